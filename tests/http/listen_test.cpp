// Binding: addresses, ports taken by anyone, and serve/stop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>

#include "http/server.h"
#include "support/net.h"

namespace {

using namespace std::chrono_literals;

// Builds a server without binding it: each test calls listen() itself, so it can look at the
// error. Whatever the request, the answer has the body "hi", which AddressForms checks to know
// that this server replied.
lib::http::HttpServer makeServer(const std::string& addr) {
  lib::http::ServerOptions opt;
  opt.addr = addr;
  return lib::http::HttpServer(
      opt, [](const lib::http::Request&) { return lib::http::RouteTraits{}; },
      [](lib::http::Request&, lib::http::Response& res) { res.setBody("hi"); });
}

// A plain listening socket on 127.0.0.1 (port 0: any), optionally with SO_REUSEPORT.
struct Listener {
  // A failed bind or listen leaves fd at -1, so callers read a negative fd as "the port could not
  // be taken".
  explicit Listener(bool reusePort, std::uint16_t port = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Both options are set ahead of bind, because bind is where the kernel checks them against the
    // sockets already on the port.
    if (reusePort) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    // With port 0 the kernel picks the port during bind, so the real number has to be read back.
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    // The parameter hides the member of the same name; without this-> the member would stay 0.
    this->port = ntohs(sa.sin_port);
  }
  // The port stays taken for as long as the object lives, so its scope decides how long a test
  // blocks the port.
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  std::uint16_t port = 0;
};

// Binds ::1 and does not stop at creating the socket, since a kernel can offer AF_INET6 while no
// IPv6 loopback address is set up.
bool haveIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

TEST(HttpListen, PortTakenByAnyListenerIsAnError) {
  // SO_REUSEPORT shares a port only among sockets that all set it, so the second round would fail
  // if the server set it on its own socket.
  for (bool reusePort : {false, true}) {
    SCOPED_TRACE(reusePort ? "SO_REUSEPORT" : "plain");
    Listener other(reusePort);
    ASSERT_GE(other.fd, 0);
    for (std::string addr : {"127.0.0.1:", ":"}) {
      addr += std::to_string(other.port);
      SCOPED_TRACE(addr);
      auto srv = makeServer(addr);
      auto st = srv.listen();
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, "listen tcp " + addr + ": bind: Address already in use");
    }
  }
}

TEST(HttpListen, SecondServerOnTheSameAddressFails) {
  auto first = makeServer("127.0.0.1:0");
  ASSERT_TRUE(first.listen());
  // Port 0 is resolved by listen(), so port() has the number to reuse only after that call.
  auto addr = "127.0.0.1:" + std::to_string(first.port());
  auto second = makeServer(addr);
  auto st = second.listen();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("Address already in use"), std::string::npos);
  // Nor can anyone else join with SO_REUSEPORT.
  Listener sneaky(true, first.port());
  EXPECT_LT(sneaky.fd, 0);
}

// A port held closed refuses connections, and nobody can listen on it or hold it
// meanwhile, with SO_REUSEADDR (as the server sets it) or SO_REUSEPORT.
TEST(HttpListen, ClosedPortRefusesAndCannotBeTaken) {
  testing_support::ClosedPort closed;
  ASSERT_TRUE(closed.ok());
  ASSERT_NE(closed.port(), 0);
  EXPECT_FALSE(testing_support::Connection(closed.port()).ok());
  const auto addr = "127.0.0.1:" + std::to_string(closed.port());
  auto srv = makeServer(addr);
  auto st = srv.listen();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "listen tcp " + addr + ": bind: Address already in use");
  for (bool reusePort : {false, true}) {
    Listener other(reusePort, closed.port());
    EXPECT_LT(other.fd, 0) << (reusePort ? "SO_REUSEPORT" : "SO_REUSEADDR");
  }
  EXPECT_FALSE(testing_support::ClosedPort(closed.port()).ok());
  // Asked again at the end: the failed attempts above must not have turned the held port into a
  // listening one.
  EXPECT_FALSE(testing_support::Connection(closed.port()).ok());
}

TEST(HttpListen, AddressForms) {
  struct Case {
    std::string host;  // "" for every interface
    bool v4, v6;       // reachable on 127.0.0.1 / ::1
  };
  // "localhost" is expected on IPv4 alone, unlike the empty host, which must answer on both
  // families.
  std::vector<Case> cases = {{"", true, true}, {"127.0.0.1", true, false}, {"localhost", true, false}};
  const bool v6 = haveIPv6Loopback();
  if (v6) cases.push_back({"[::1]", false, true});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.host);
    auto srv = makeServer(tc.host + ":0");
    ASSERT_TRUE(srv.listen());
    ASSERT_NE(srv.port(), 0);
    // serve() blocks until stop(), so it runs on a thread of its own while this one plays the
    // client.
    auto done = std::async(std::launch::async, [&] { return srv.serve(); });
    if (tc.v4) {
      auto r = testing_support::request(srv.port(), "GET", "/");
      ASSERT_TRUE(r) << testing_support::lastConnectFailure();
      EXPECT_EQ(r->body, "hi");
    }
    if (v6) {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_addr = in6addr_loopback;
      sa.sin6_port = htons(srv.port());
      const int fd = testing_support::connectSocket(reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      if (fd >= 0) ::close(fd);
      EXPECT_EQ(fd >= 0, tc.v6) << testing_support::lastConnectFailure();
    }
    srv.stop();
    EXPECT_TRUE(done.get());
  }
}

TEST(HttpListen, BadAddressesAreErrors) {
  struct Case {
    std::string addr;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"8080", "listen tcp 8080: address 8080: missing port in address"},
      {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: address 99999: invalid port"},
      {"[::1:80", "listen tcp [::1:80: address [::1:80: missing ']' in address"},
      {"127.0.0.1:no-such-service",
       "listen tcp 127.0.0.1:no-such-service: address 127.0.0.1:no-such-service: unknown port"},
      {"::1:80", "listen tcp ::1:80: address ::1:80: too many colons in address"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.addr);
    auto srv = makeServer(tc.addr);
    auto st = srv.listen();
    ASSERT_FALSE(st);
    // Only the beginning is compared, so a message may go on after the expected text.
    EXPECT_EQ(st.error().message.substr(0, tc.message.size()), tc.message);
  }
}

TEST(HttpListen, ServeReturnsAfterStopAndFreesThePort) {
  // Kept outside the inner scope because the number is needed after the server is destroyed.
  std::uint16_t port = 0;
  {
    auto srv = makeServer("127.0.0.1:0");
    ASSERT_TRUE(srv.listen());
    port = srv.port();
    auto done = std::async(std::launch::async, [&] { return srv.serve(); });
    testing_support::Connection open(port);  // a connection that is still open when the server stops
    ASSERT_TRUE(open.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
    // Reading the answer proves that the server has taken the connection, so stop() meets one it
    // really owns and not one still in the backlog.
    ASSERT_TRUE(open.read());
    srv.stop();
    // The bounded wait comes first, as get() would block for as long as serve() does.
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(done.get());
    EXPECT_TRUE(open.closedWithin(2s));
  }
  // The server closed a live connection, which can leave the port in TIME_WAIT; SO_REUSEADDR is
  // what lets a new listener bind it at once.
  auto again = makeServer("127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(again.listen());
}

TEST(HttpListen, StopBeforeServeReturnsAtOnce) {
  auto srv = makeServer("127.0.0.1:0");
  ASSERT_TRUE(srv.listen());
  // The stop has to be remembered: serve() starts later and must still see it, or it would run on
  // with nobody left to end it.
  srv.stop();
  auto done = std::async(std::launch::async, [&] { return srv.serve(); });
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

}  // namespace
