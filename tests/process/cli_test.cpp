// The binary's command line: "--version", "healthcheck", and every other
// argument refused before anything of the server starts.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/fake_service.h"
#include "support/net.h"
#include "support/proc.h"

namespace ts = testing_support;
using namespace std::chrono_literals;

namespace {

using Env = std::map<std::string, std::string>;

// An empty status means the process had not ended when run() stopped waiting, so comparing it with
// a number fails the test as well.
struct Outcome {
  std::optional<int> status;
  std::string out;
  std::string err;
  std::chrono::milliseconds took{};
};

// Runs the binary to its end, or for 20 s at most. The output is read only after the wait, so the
// texts are those of a finished process; took includes the process start.
Outcome run(const std::vector<std::string>& args, const Env& env = {}) {
  const auto start = std::chrono::steady_clock::now();
  ts::ProcessOptions options;
  options.args = args;
  ts::Process p(TRELLIOS_BINARY, env, options);
  Outcome o;
  o.status = p.wait(20s);
  o.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  o.out = p.stdoutText();
  o.err = p.stderrText();
  return o;
}

// Counts newline characters, not lines: "a\nb" gives 1, and text without a final newline gives one
// less than a reader would count.
std::size_t lineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Binding to ::1 is the real test, since a kernel may offer IPv6 sockets while the loopback
// address is not configured. The port stays 0, so the kernel picks a free one and no running
// service can make the bind fail.
bool haveIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// A socket that listens on loopback and never accepts: connections complete
// (the kernel's backlog takes them), requests are never answered.
struct Mute {
  Mute() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // The order matters: bind on port 0 makes the kernel choose a port, and getsockname then
    // writes it into sa, from where it is read below.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ::close(fd);
      // Keeps the destructor from closing the descriptor a second time, and is what the test
      // asserts on before using the port.
      fd = -1;
    }
    port = ntohs(sa.sin_port);
  }
  ~Mute() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  std::uint16_t port = 0;
};

}  // namespace

TEST(Cli, VersionGoesToStandardOutput) {
  auto o = run({"--version"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "TrelliOS 0.7\n");
  EXPECT_EQ(o.err, "");
}

// Anything else is refused with one line on stderr and status 2, before the
// server reads its settings or touches the data directory.
TEST(Cli, OtherArgumentsAreRefused) {
  const std::vector<std::vector<std::string>> cases = {
      {"--help"}, {"version"}, {"-v"}, {""}, {"healthcheck", "now"}, {"--version", "--version"}, {"serve"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
    ts::TempDir dir;
    // The data directory is named but not created, so its absence afterwards shows that nothing
    // was set up there. Port 0 avoids a clash should a server start after all.
    auto o = run(args, {{"TRELLIOS_DATA_DIR", dir.file("data")}, {"TRELLIOS_ADDR", "127.0.0.1:0"}});
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(lineCount(o.err), 1u) << o.err;
    // With two arguments the message must name the second: "now" for "healthcheck now".
    const std::string& named = args.size() > 1 ? args[1] : args[0];
    EXPECT_NE(o.err.find("unbekanntes Argument \"" + named + "\""), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
    struct stat st {};
    EXPECT_NE(::stat(dir.file("data").c_str(), &st), 0) << "the server must not start";
  }
}

// The health check asks GET /healthz where TRELLIOS_ADDR says, on loopback
// for an address of every interface, and tells by its status alone.
TEST(Cli, HealthcheckAsksTheServer) {
  ts::TempDir dir;
  auto srv = ts::startServer({{"TRELLIOS_DATA_DIR", dir.file("data")}});
  ASSERT_TRUE(srv.proc) << srv.failure;
  const std::string port = std::to_string(srv.port);

  ts::FakeService unwell(ts::FakeAnswer{503, "nein\n", {}, {}});
  ts::FakeService elsewhere(ts::FakeAnswer{404, "", {}, {}});
  ts::ClosedPort closed;
  Mute mute;
  ASSERT_GE(mute.fd, 0);

  struct Case {
    std::string addr;
    int status;
    const char* said;  // in stderr; "" for none at all
  };
  // The padded " :port " covers both surrounding blanks and an empty host. "8080" has no colon, so
  // it fails as an address, whatever listens on that port.
  std::vector<Case> cases = {
      {"127.0.0.1:" + port, 0, ""},
      {" :" + port + " ", 0, ""},
      {"0.0.0.0:" + port, 0, ""},
      {"localhost:" + port, 0, ""},
      {"127.0.0.1:" + std::to_string(unwell.port()), 1, "antwortet mit 503"},
      {"127.0.0.1:" + std::to_string(elsewhere.port()), 1, "antwortet mit 404"},
      {"127.0.0.1:" + std::to_string(closed.port()), 1, "Connection refused"},
      {"127.0.0.1:" + std::to_string(mute.port), 1, "binnen 3 s"},
      {"8080", 1, "missing port in address"},
  };
  // Declared outside the if so that the second server lives until the loop below has asked it.
  ts::RunningServer v6;
  if (haveIPv6Loopback()) {
    // A data directory of its own, because the first server is still running on "data".
    v6 = ts::startServer({{"TRELLIOS_DATA_DIR", dir.file("data6")}, {"TRELLIOS_ADDR", "[::1]:0"}});
    ASSERT_TRUE(v6.proc) << v6.failure;
    cases.push_back({"[::]:" + std::to_string(v6.port), 0, ""});
    cases.push_back({"[::1]:" + std::to_string(v6.port), 0, ""});
  } else {
    std::printf("cli: no IPv6 loopback here, the IPv6 cases are not tried\n");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto o = run({"healthcheck"}, {{"TRELLIOS_ADDR", c.addr}});
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(o.status) << "the health check did not end within 20 s";
    EXPECT_EQ(*o.status, c.status) << o.err;
    // An empty said marks a healthy case, which must leave stderr empty too.
    if (*c.said) {
      EXPECT_EQ(lineCount(o.err), 1u) << o.err;
      EXPECT_NE(o.err.find(c.said), std::string::npos) << o.err;
    } else {
      EXPECT_EQ(o.err, "");
    }
    EXPECT_EQ(o.out, "");
    // The string_view makes this compare characters; two plain const char* would compare
    // addresses.
    if (c.said == std::string_view("binnen 3 s"))
      std::printf("cli: the health check gave up on a server that never answers after %lld ms\n",
                  static_cast<long long>(o.took.count()));
  }
  // Exactly one request: a 503 is reported at once and not retried.
  EXPECT_EQ(unwell.count(), 1u);
  EXPECT_EQ(unwell.requests().at(0).path, "/healthz");
}
