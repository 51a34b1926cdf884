// How connections end: the lingering close after an answer that closes, a
// body that comes too slowly, the shared head budget, the connection cap, a
// broken pipe under sendfile, and the graceful stop.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using http_test::get;
using http_test::serves;
using http_test::TestServer;
using testing_support::Connection;

// Sends filler bytes for as long as keepGoing() says, without reading;
// waits while the socket takes no more. False when the server ended the
// connection meanwhile.
template <class Pred>
bool sendWhile(int fd, Pred keepGoing) {
  const std::string chunk(16 << 10, 'x');
  while (keepGoing()) {
    const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) continue;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 20);
  }
  return true;
}

// A PUT whose stated body is far past what the route keeps and may skip:
// the server answers without reading it all, and closes.
const std::string kEndlessUpload = "PUT /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000000000\r\n\r\n";

// The answer reaches a client that goes on sending after it and reads it
// only later: the server keeps taking the bytes in, so its close is no reset
// that would destroy the answer in the client's buffer.
TEST(HttpClosing, AnswerReachesAClientThatSendsOnAndReadsLate) {
  TestServer srv;
  Connection c(srv.port());
  ASSERT_TRUE(c.send(kEndlessUpload));
  // Well past the moment the server answered: it has closed its sending side
  // and still reads.
  const auto until = Clock::now() + 1500ms;
  ASSERT_TRUE(sendWhile(c.fd(), [&] { return Clock::now() < until; })) << "the server reset the connection";
  auto r = c.read(false, 5s);
  ASSERT_TRUE(r) << "the answer was lost";
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_EQ(http_test::field(r->body, "truncated"), "yes");
  EXPECT_TRUE(c.closedWithin(30s));
}

// The lingering ends: lingerTimeout after the client's last byte, and at
// lingerTime from the answer however long the client goes on. The client
// sees the end of stream at the answer already; the server's close shows as
// its socket gone from this process. Neither end comes early (each is counted
// from a moment before the server's); the bounds after are generous beside
// the limits.
TEST(HttpClosing, LingeringEndsAtItsLimits) {
  using http_test::openDescriptors;
  {
    SCOPED_TRACE("a client that stops sending");
    lib::http::ServerOptions opt;
    opt.lingerTimeout = 400ms;
    TestServer srv(opt);
    const int base = openDescriptors();
    Connection c(srv.port());
    const auto lastByte = Clock::now();
    ASSERT_TRUE(c.send(kEndlessUpload + std::string(100, 'y')));
    auto r = c.read(false, 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(http_test::descriptorsBackTo(base + 1, 30s)) << "the server's socket is still open";
    EXPECT_GE(Clock::now() - lastByte, opt.lingerTimeout);
    EXPECT_TRUE(serves(srv.port()));
  }
  {
    SCOPED_TRACE("a client that never stops");
    lib::http::ServerOptions opt;
    opt.lingerTime = 1500ms;
    TestServer srv(opt);
    const int base = openDescriptors();
    Connection c(srv.port());
    ASSERT_TRUE(http_test::descriptorsBackTo(base + 2, 30s)) << "not accepted";
    const auto start = Clock::now();
    ASSERT_TRUE(c.send(kEndlessUpload));
    // Sends until the server's socket is gone (or its reset ends the sending).
    const auto giveUp = start + 60s;
    sendWhile(c.fd(), [&] { return Clock::now() < giveUp && openDescriptors() > base + 1; });
    EXPECT_TRUE(http_test::descriptorsBackTo(base + 1, 30s)) << "still lingering";
    EXPECT_GE(Clock::now() - start, opt.lingerTime);
    EXPECT_TRUE(serves(srv.port()));
  }
}

// A body must come at the minimum rate after its start: one that trickles
// is closed (without an answer, never before bodyTimeout); one that keeps
// the rate, however unevenly, is read whole.
TEST(HttpClosing, BodySlowerThanTheMinimumRateIsClosed) {
  lib::http::ServerOptions opt;
  opt.bodyTimeout = 600ms;
  opt.bodyMinRate = 100;  // bytes a second
  TestServer srv(opt);
  {
    SCOPED_TRACE("trickling");
    Connection c(srv.port());
    const auto start = Clock::now();
    ASSERT_TRUE(c.send("PUT /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n"));
    const auto giveUp = start + 60s;
    bool closed = false;
    while (!closed && Clock::now() < giveUp) {
      c.send("z");                    // a byte a gap, far below the rate
      closed = c.closedWithin(50ms);  // the gap itself
    }
    EXPECT_TRUE(closed) << "the trickle was not closed";
    EXPECT_GE(Clock::now() - start, opt.bodyTimeout);
    EXPECT_EQ(c.readAll(100ms), "");
  }
  {
    SCOPED_TRACE("at the rate");
    Connection c(srv.port());
    const int pieces = 10, piece = 200;  // each piece earns two seconds at the rate
    ASSERT_TRUE(
        c.send("PUT /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(pieces * piece) + "\r\n\r\n"));
    for (int i = 0; i < pieces; ++i) {
      ASSERT_TRUE(c.send(std::string(piece, 'r')));
      std::this_thread::sleep_for(50ms);  // the pace of a slow client, not a wait for anything
    }
    auto r = c.read(false, 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(http_test::field(r->body, "body"), "17");  // the route keeps its limit and one byte more
  }
}

// Heads past the allowance draw on the shared budget only while they are
// being read: heads read whole, whose bodies then trickle, leave room for
// the next large head.
TEST(HttpClosing, HeadBudgetIsGivenBackOnceTheHeadIsRead) {
  lib::http::ServerOptions opt;
  opt.headBudget = 128 << 10;
  TestServer srv(opt);
  const std::size_t over = 32 << 10;  // past the allowance, per head
  const std::string pad(lib::http::ServerOptions::kHeadAllowance + over, 'p');
  std::vector<Connection> holders;
  // Twice what the budget could hold at once.
  for (std::size_t i = 0; i < 2 * opt.headBudget / over; ++i) {
    holders.emplace_back(srv.port());
    ASSERT_TRUE(holders.back().send("PUT /upload HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nX-Pad: " + pad +
                                    "\r\nContent-Length: 10\r\n\r\n"));
    // "100 Continue" comes once the head is read and accepted.
    auto interim = holders.back().read(true, 5s);
    ASSERT_TRUE(interim) << "holder " << i;
    EXPECT_EQ(interim->status, 100) << "holder " << i;
    ASSERT_TRUE(holders.back().send("a"));  // a body that has begun and goes slowly
  }
  // A browser's head with a large cookie.
  auto r = testing_support::request(srv.port(), "GET", "/echo", {"Cookie: c=" + std::string(20 << 10, 'c')});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Past the cap, a new connection is closed at once; those open are served,
// and once one goes there is room again.
TEST(HttpClosing, ConnectionsPastTheCapAreClosedOnAccept) {
  lib::http::ServerOptions opt;
  opt.maxConnections = 4;
  TestServer srv(opt);
  std::vector<Connection> open;
  for (int i = 0; i < 4; ++i) {
    open.emplace_back(srv.port());
    ASSERT_TRUE(open.back().send(get("/echo")));
    ASSERT_TRUE(open.back().read()) << "connection " << i;
  }
  {
    Connection past(srv.port());
    past.send(get("/echo"));
    EXPECT_TRUE(past.closedWithin(5s));
  }
  for (auto& c : open) {
    ASSERT_TRUE(c.send(get("/echo")));
    EXPECT_TRUE(c.read());
  }
  open.pop_back();
  // The server counts a connection gone once it has seen the close.
  bool served = false;
  for (auto until = Clock::now() + 10s; !served && Clock::now() < until;)
    served = static_cast<bool>(serves(srv.port()));
  EXPECT_TRUE(served);
}

// A client that resets while large answers go out by sendfile, which has no
// flag against SIGPIPE: the process lives on.
TEST(HttpClosing, ResetDuringSendfileDoesNotEndTheProcess) {
  TestServer srv;
  std::string batch;
  for (int i = 0; i < 300; ++i) batch += get("/file?n=1048576");
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(srv.port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL), static_cast<ssize_t>(batch.size()));
    ::shutdown(fd, SHUT_WR);
    char buf[1000];
    std::size_t got = 0;
    while (got < sizeof buf) {
      const ssize_t n = ::recv(fd, buf, sizeof buf - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(got, sizeof buf);
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    EXPECT_TRUE(serves(srv.port()));
  }
}

// ---- the graceful stop ---------------------------------------------------------

// Idle connections close at once, the listener closes, and with nothing under
// way serve() returns long before the grace is up.
TEST(HttpDrain, IdleConnectionsCloseAndServeReturns) {
  TestServer srv;
  std::vector<Connection> idle;
  for (int i = 0; i < 3; ++i) {
    idle.emplace_back(srv.port());
    ASSERT_TRUE(idle.back().send(get("/echo")));
    ASSERT_TRUE(idle.back().read());
  }
  const auto asked = Clock::now();
  srv.shutdown(60s);
  for (auto& c : idle) EXPECT_TRUE(c.closedWithin(10s));
  auto result = srv.waitServed(30s);
  ASSERT_TRUE(result) << "serve() still runs";
  EXPECT_TRUE(*result) << result->error().message;
  EXPECT_LT(Clock::now() - asked, 30s);
  EXPECT_FALSE(Connection(srv.port()).send(get("/echo")) && serves(srv.port()));
}

// A request under way is answered, with "Connection: close", and then its
// connection closes; a silent new connection does not hold the stop up.
TEST(HttpDrain, RequestUnderWayIsAnsweredThenClosed) {
  TestServer srv;
  Connection busy(srv.port());
  ASSERT_TRUE(busy.send(get("/wait?ms=500")));
  ASSERT_TRUE(srv.probe.waitStarted(5s));
  Connection silent(srv.port());
  srv.shutdown(60s);
  auto r = busy.read(false, 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "waited");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_FALSE(srv.probe.cancelled);
  EXPECT_TRUE(busy.closedWithin(10s));
  EXPECT_TRUE(silent.closedWithin(10s));
  auto result = srv.waitServed(30s);
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
}

// Past the grace, what still runs is cancelled and its connection dropped.
TEST(HttpDrain, GraceOverCancelsWhatStillRuns) {
  TestServer srv;
  Connection busy(srv.port());
  ASSERT_TRUE(busy.send(get("/wait?ms=60000")));
  ASSERT_TRUE(srv.probe.waitStarted(5s));
  const auto asked = Clock::now();
  srv.shutdown(300ms);
  ASSERT_TRUE(srv.probe.waitFinished(30s));
  EXPECT_TRUE(srv.probe.cancelled);
  EXPECT_GE(Clock::now() - asked, 300ms);
  EXPECT_TRUE(busy.closedWithin(10s));
  auto result = srv.waitServed(30s);
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
}

}  // namespace
