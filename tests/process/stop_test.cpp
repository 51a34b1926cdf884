// Signals and the running binary: the graceful stop on SIGTERM and SIGINT
// (also as PID 1 of a PID namespace), the second signal that ends it at once,
// and SIGPIPE, which never ends the process.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_service.h"
#include "support/net.h"
#include "support/proc.h"

namespace ts = testing_support;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

using Env = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

constexpr const char* kForecast = R"({"current":{"time":"2025-03-14T09:15","temperature_2m":7.3,"weather_code":61}})";
constexpr const char* kBerlin = R"({"weatherCity":"Berlin","weatherLat":"52.52","weatherLon":"13.405"})";

const char* signalName(int sig) { return sig == SIGTERM ? "SIGTERM" : "SIGINT"; }

long long msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The log's lines without their date prefix.
std::vector<std::string> messages(const std::string& log) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < log.size()) {
    auto nl = log.find('\n', at);
    std::string line = log.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    out.push_back(line.size() >= 20 ? line.substr(20) : line);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

// The only child of pid (the server under a wrapper such as unshare); 0 while there is none.
pid_t childOf(pid_t pid) {
  const std::string children =
      ts::readFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  return static_cast<pid_t>(std::atol(children.c_str()));
}

// A request whose answer is read later.
struct Pending {
  explicit Pending(std::uint16_t port) : conn(port) {}
  ts::Connection conn;
  std::optional<ts::HttpResponse> answer;
};

std::string put(const std::string& target, const std::string& user, const std::string& body, bool close = false) {
  return "PUT " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-User: " + user +
         "\r\nContent-Length: " + std::to_string(body.size()) + (close ? "\r\nConnection: close" : "") + "\r\n\r\n" +
         body;
}

std::string get(const std::string& target, const std::string& user) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-User: " + user + "\r\n\r\n";
}

bool answers(std::uint16_t port) {
  auto r = ts::request(port, "GET", "/healthz");
  return r && r->status == 200 && r->body == "ok\n";
}

}  // namespace

// An idle server stops at once on either signal, long before the grace
// (60 s here) runs out, with one line when the stop begins and one when it
// has ended, and status 0.
TEST(Stop, IdleServerStopsOnSigtermAndSigint) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signalName(sig));
    ts::TempDir dir;
    auto srv = ts::startServer({{"TRELLIOS_DATA_DIR", dir.file("data")}, {"TRELLIOS_STOP_TIMEOUT", "60"}});
    ASSERT_TRUE(srv.proc) << srv.failure;
    ASSERT_TRUE(answers(srv.port));
    const auto sent = Clock::now();
    ASSERT_EQ(::kill(srv.proc->pid(), sig), 0);
    const auto status = srv.proc->wait(20s);
    const long long took = msSince(sent);
    ASSERT_TRUE(status) << "still running 20 s after " << signalName(sig) << ":\n" << srv.proc->stderrText();
    EXPECT_EQ(*status, 0) << srv.proc->stderrText();
    const auto lines = messages(srv.proc->stderrText());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2],
              std::string("Signal ") + signalName(sig) + ": TrelliOS hält an, laufende Anfragen haben bis zu 60 s");
    // Judged by the process and its log: once it has exited, its port is
    // free for any other program to take.
    EXPECT_EQ(lines.back(), "TrelliOS angehalten");
    std::printf("stop: idle server, %s to exit: %lld ms\n", signalName(sig), took);
  }
}

// A second signal while the stop waits for a request ends the process at once
// with status 1, without waiting for the request or the grace.
TEST(Stop, SecondSignalEndsTheStopAtOnce) {
  ts::FakeService weather(ts::FakeAnswer{200, kForecast, {}, 60s});
  ts::TempDir dir;
  auto srv = ts::startServer({{"TRELLIOS_DATA_DIR", dir.file("data")},
                              {"TRELLIOS_USER_HEADER", "X-User"},
                              {"TRELLIOS_STOP_TIMEOUT", "60"},
                              {"TRELLIOS_WEATHER_URL", weather.url("/v1/forecast")}});
  ASSERT_TRUE(srv.proc) << srv.failure;
  auto placed = ts::request(srv.port, "PUT", "/api/settings", {"X-User: w"}, kBerlin);
  ASSERT_TRUE(placed && placed->status == 204);

  // The weather question stays under way: the service holds its answer back
  // for longer than the server waits for it (6 s).
  ts::Connection question(srv.port);
  ASSERT_TRUE(question.send(get("/api/weather", "w")));
  ASSERT_TRUE(weather.waitForRequests(1, 10s));
  ASSERT_EQ(::kill(srv.proc->pid(), SIGTERM), 0);
  ASSERT_TRUE(srv.proc->waitForLog("Signal SIGTERM: TrelliOS hält an", 10s)) << srv.proc->stderrText();
  ASSERT_FALSE(srv.proc->wait(0ms)) << "the stop did not wait for the weather question:\n" << srv.proc->stderrText();
  const auto sent = Clock::now();
  ASSERT_EQ(::kill(srv.proc->pid(), SIGINT), 0);
  const auto status = srv.proc->wait(5s);
  const long long took = msSince(sent);
  ASSERT_TRUE(status) << "still running 5 s after the second signal:\n" << srv.proc->stderrText();
  EXPECT_EQ(*status, 1);
  const auto lines = messages(srv.proc->stderrText());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Signal SIGINT: TrelliOS bricht das Anhalten ab und endet sofort");
  EXPECT_EQ(srv.proc->stderrText().find("TrelliOS angehalten"), std::string::npos);
  std::printf("stop: second signal to exit: %lld ms\n", took);
}

namespace {

// The whole stop under load: writers that change their settings over and
// over, idle keep-alive connections and a slow weather question, then
// SIGTERM. Every acknowledged write must be in the file, the weather question
// answered, the idle connections closed, and the process gone with status 0,
// long before the 60 s grace. With wrapper, the server runs under it (as PID 1
// of a PID namespace with unshare) and the signal goes to the wrapper's child.
void stopUnderLoad(const std::vector<std::string>& wrapper) {
  constexpr int kWriters = 8;
  constexpr int kIdle = 16;
  constexpr auto kWeatherDelay = 2s;  // less than the 6 s the server waits for the service
  ts::FakeService weather(ts::FakeAnswer{200, kForecast, {}, kWeatherDelay});
  ts::TempDir dir;
  ts::ProcessOptions options;
  options.wrapper = wrapper;
  auto srv = ts::startServer({{"TRELLIOS_DATA_DIR", dir.file("data")},
                              {"TRELLIOS_USER_HEADER", "X-User"},
                              {"TRELLIOS_STOP_TIMEOUT", "60"},
                              {"TRELLIOS_WEATHER_URL", weather.url("/v1/forecast")}},
                             options);
  ASSERT_TRUE(srv.proc) << srv.failure;
  pid_t server = srv.proc->pid();
  if (!wrapper.empty()) {
    for (auto until = Clock::now() + 10s; (server = childOf(srv.proc->pid())) == 0 && Clock::now() < until;)
      std::this_thread::sleep_for(10ms);
    ASSERT_NE(server, 0) << "no server under " << wrapper.front();
    const std::string status = ts::readFile("/proc/" + std::to_string(server) + "/status");
    EXPECT_NE(status.find("NSpid:\t" + std::to_string(server) + "\t1\n"), std::string::npos)
        << "the server is not PID 1 of a PID namespace of its own:\n"
        << status;
  }
  auto placed = ts::request(srv.port, "PUT", "/api/settings", {"X-User: weather"}, kBerlin);
  ASSERT_TRUE(placed && placed->status == 204);

  // Writers: each its own user and connection, each write a higher number.
  struct Writer {
    std::atomic<long> acked{0};
    long sent = 0;
    std::string end;  // how its connection ended
  };
  std::vector<Writer> writers(kWriters);
  // Each writer goes on until its connection ends (the stop closes it), for a
  // minute at most.
  const auto writersUntil = Clock::now() + 60s;
  std::vector<std::thread> threads;
  // On an early return the server goes first, which ends every writer.
  struct Joiner {
    ts::RunningServer& srv;
    std::vector<std::thread>& threads;
    ~Joiner() {
      if (srv.proc) srv.proc->kill();
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } joiner{srv, threads};
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      Writer& w = writers[static_cast<std::size_t>(i)];
      ts::Connection c(srv.port);
      for (long n = 1; Clock::now() < writersUntil; ++n) {
        const std::string body = R"({"n":")" + std::to_string(n) + R"("})";
        if (!c.send(put("/api/settings", "w" + std::to_string(i), body))) {
          w.end = "send failed";
          return;
        }
        w.sent = n;
        auto r = c.read(false, 30s);
        if (!r) {
          w.end = "closed without an answer";
          return;
        }
        if (r->status != 204) {
          w.end = "status " + std::to_string(r->status);
          return;
        }
        w.acked = n;
        if (r->header("Connection") == "close") {
          w.end = "Connection: close";
          return;
        }
      }
      w.end = "still open after a minute";
    });
  }
  // Idle keep-alive connections, each after one answer.
  std::vector<ts::Connection> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.emplace_back(srv.port);
    ASSERT_TRUE(idle.back().send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto r = idle.back().read();
    ASSERT_TRUE(r && r->status == 200);
  }
  // Everybody is busy, and the weather question waits for the service.
  for (auto until = Clock::now() + 20s; Clock::now() < until;) {
    bool all = true;
    for (const auto& w : writers) all = all && w.acked >= 3;
    if (all) break;
    std::this_thread::sleep_for(5ms);
  }
  auto question = std::make_optional<ts::Connection>(srv.port);
  ASSERT_TRUE(question->send(get("/api/weather", "weather")));
  ASSERT_TRUE(weather.waitForRequests(1, 10s));

  const auto sent = Clock::now();
  ASSERT_EQ(::kill(server, SIGTERM), 0);
  const auto answer = question->read(false, 30s);
  const long long answered = msSince(sent);
  question.reset();  // as a client does after "Connection: close"
  const auto status = srv.proc->wait(30s);
  const long long took = msSince(sent);
  for (auto& t : threads) t.join();
  ASSERT_TRUE(status) << "still running 30 s after SIGTERM:\n" << srv.proc->stderrText();
  EXPECT_EQ(*status, 0) << srv.proc->stderrText();
  const std::string log = srv.proc->stderrText();
  EXPECT_NE(log.find("Signal SIGTERM: TrelliOS hält an, laufende Anfragen haben bis zu 60 s\n"), std::string::npos)
      << log;
  EXPECT_TRUE(log.ends_with(" TrelliOS angehalten\n")) << log;

  EXPECT_TRUE(answer) << "the weather question under way was not answered";
  if (answer) {
    EXPECT_EQ(answer->status, 200);
    EXPECT_NE(answer->body.find(R"("grad":7.3,)"), std::string::npos) << answer->body;
    EXPECT_EQ(answer->header("Connection"), "close");
  }
  for (std::size_t i = 0; i < idle.size(); ++i) EXPECT_TRUE(idle[i].closedWithin(0ms)) << "idle connection " << i;

  const json file = json::parse(ts::readFile(dir.file("data/trellios.json")), nullptr, false);
  ASSERT_TRUE(file.is_object()) << "the store file does not read";
  long acked = 0;
  for (int i = 0; i < kWriters; ++i) {
    const Writer& w = writers[static_cast<std::size_t>(i)];
    SCOPED_TRACE("writer " + std::to_string(i) + " (" + w.end + ")");
    acked += w.acked;
    const auto settings = file["users"].value("proxy:w" + std::to_string(i), json::object()).value("settings", json());
    ASSERT_TRUE(settings.is_object()) << file.dump();
    const long stored = std::atol(settings.value("n", "0").c_str());
    EXPECT_GE(stored, w.acked.load()) << "an acknowledged write is missing";
    EXPECT_LE(stored, w.sent);
  }
  std::printf(
      "stop: under load%s: SIGTERM to the weather answer %lld ms (held back %lld ms by the service), to exit %lld "
      "ms; %ld writes acknowledged\n",
      wrapper.empty() ? "" : " as PID 1", answered,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(kWeatherDelay).count()), took,
      acked);
}

}  // namespace

TEST(Stop, StopUnderLoad) { stopUnderLoad({}); }

TEST(Stop, StopUnderLoadAsPidOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "a PID namespace of its own needs root";
  const char* unshare = "/usr/bin/unshare";
  const std::vector<std::string> wrapper = {unshare, "--pid", "--fork", "--kill-child"};
  {
    ts::ProcessOptions probe;
    probe.wrapper = wrapper;
    ts::Process p("/bin/true", {}, probe);
    const auto status = p.wait(20s);
    if (status != 0) GTEST_SKIP() << "unshare --pid is refused here: " << p.stderrText();
  }
  stopUnderLoad(wrapper);
}

// SIGPIPE ends nothing: a log line written to a stderr pipe whose reader has
// gone is dropped, and the server serves on.
TEST(Signals, LogIntoAPipeWithoutReader) {
  ts::ClosedPort refused;
  ts::TempDir dir;
  ts::ProcessOptions options;
  options.stderrPipe = true;
  auto srv =
      ts::startServer({{"TRELLIOS_DATA_DIR", dir.file("data")},
                       {"TRELLIOS_WEATHER_URL", "http://127.0.0.1:" + std::to_string(refused.port()) + "/v1/forecast"}},
                      options);
  ASSERT_TRUE(srv.proc) << srv.failure;
  auto placed = ts::request(srv.port, "PUT", "/api/settings", {}, kBerlin);
  ASSERT_TRUE(placed && placed->status == 204);
  auto first = ts::request(srv.port, "GET", "/api/weather");
  ASSERT_TRUE(first && first->status == 204);
  ASSERT_TRUE(srv.proc->waitForLog("wetter: ", 10s)) << "the failed weather question is not logged";

  srv.proc->closeStderr();
  for (int i = 0; i < 3; ++i) {
    auto r = ts::request(srv.port, "GET", "/api/weather");  // each logs "wetter: ..."
    ASSERT_TRUE(r) << "no answer to weather question " << i;
    EXPECT_EQ(r->status, 204);
  }
  EXPECT_TRUE(answers(srv.port));
  EXPECT_FALSE(srv.proc->wait(0ms)) << "the server ended";
}

// A client with a small receive window asks for a large file many times over,
// reads a little and resets the connection, while the server is still sending
// (with sendfile, which has no flag against SIGPIPE). The server serves on.
TEST(Signals, ClientResetWhileSendingAFile) {
  ts::TempDir dir;
  auto srv = ts::startServer({{"TRELLIOS_DATA_DIR", dir.file("data")}});
  ASSERT_TRUE(srv.proc) << srv.failure;
  std::string requests;
  for (int i = 0; i < 300; ++i) requests += "GET /os.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(srv.port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    std::size_t sent = 0;
    while (sent < requests.size()) {
      ssize_t n = ::send(fd, requests.data() + sent, requests.size() - sent, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << std::strerror(errno);
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::size_t got = 0;
    char buf[1000];
    while (got < 1000) {
      ssize_t n = ::recv(fd, buf, sizeof buf - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    EXPECT_GT(got, 0u);
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
  EXPECT_TRUE(answers(srv.port)) << srv.proc->stderrText();
  EXPECT_FALSE(srv.proc->wait(0ms)) << "the server ended";
}
