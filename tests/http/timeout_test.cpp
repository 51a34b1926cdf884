// Time limits, with short settings: header 300 ms, idle 1200 ms. Each close
// must come after its limit and within a window (the sweep runs every ~37 ms
// here; the rest of the window is room for a loaded machine). The windows do
// not overlap, so a close by the wrong limit shows.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "test_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using http_test::get;
using http_test::serves;
using http_test::TestServer;
using testing_support::Connection;

constexpr auto kHeader = 300ms;
constexpr auto kIdle = 1200ms;
constexpr auto kSlack = 400ms;

lib::http::ServerOptions shortLimits() {
  lib::http::ServerOptions opt;
  opt.headerTimeout = kHeader;
  opt.idleTimeout = kIdle;
  return opt;
}

// Milliseconds from start until the server closed c (or -1 when it did not within limit).
long closedAfter(Connection& c, Clock::time_point start, std::chrono::milliseconds limit) {
  if (!c.closedWithin(limit)) return -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class HttpTimeout : public ::testing::Test {
 protected:
  TestServer srv{shortLimits()};
};

TEST_F(HttpTimeout, SilentConnectionIsClosedAfterTheHeaderTimeout) {
  auto start = Clock::now();
  Connection c(srv.port());
  long ms = closedAfter(c, start, 3s);
  EXPECT_GE(ms, kHeader.count() - 10);
  EXPECT_LE(ms, (kHeader + kSlack).count());
  EXPECT_TRUE(serves(srv.port()));
}

TEST_F(HttpTimeout, TricklingHeaderIsClosedAfterTheHeaderTimeout) {
  auto start = Clock::now();
  Connection c(srv.port());
  const std::string req = get("/echo");
  std::size_t sent = 0;
  long ms = -1;
  while (Clock::now() - start < 3s) {
    if (sent < req.size() - 1) c.send(req.substr(sent++, 1));  // never the last byte
    if (c.closedWithin(20ms)) {
      ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      break;
    }
  }
  EXPECT_GE(ms, kHeader.count() - 10);
  EXPECT_LE(ms, (kHeader + kSlack).count());
}

TEST_F(HttpTimeout, IdleConnectionIsClosedAfterTheIdleTimeout) {
  Connection c(srv.port());
  // The idle time starts when the answer is written, which is after the send
  // and may be well before the read here returns.
  auto start = Clock::now();
  ASSERT_TRUE(c.send(get("/echo")));
  ASSERT_TRUE(c.read());
  long ms = closedAfter(c, start, 3s);
  EXPECT_GE(ms, kIdle.count() - 10);
  EXPECT_LE(ms, (kIdle + kSlack).count());
}

TEST_F(HttpTimeout, HeaderTimeoutOfALaterRequestStartsAtItsFirstByte) {
  Connection c(srv.port());
  ASSERT_TRUE(c.send(get("/echo")));
  ASSERT_TRUE(c.read());
  // Idle past the header limit; the idle limit would end it 800 ms after the
  // first byte, outside the window.
  std::this_thread::sleep_for(400ms);
  auto start = Clock::now();
  ASSERT_TRUE(c.send("GET /echo HTTP/1.1\r\n"));
  long ms = closedAfter(c, start, 3s);
  EXPECT_GE(ms, kHeader.count() - 10);
  EXPECT_LE(ms, (kHeader + kSlack).count());
}

TEST_F(HttpTimeout, KeptAliveConnectionLivesWhileRequestsCome) {
  Connection c(srv.port());
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(c.send(get("/echo")));
    ASSERT_TRUE(c.read()) << i;
    std::this_thread::sleep_for(400ms);
  }
}

// Idle past a sweep, a connection has given back its buffers; what comes next
// (a large body, pipelined requests) is read into new ones. Its own server has
// limits far beyond the pauses, so that a slow machine cannot close it first.
TEST_F(HttpTimeout, IdleConnectionReadsOnAfterGivingBackItsBuffers) {
  lib::http::ServerOptions opt;
  opt.headerTimeout = 30s;
  opt.idleTimeout = 30s;
  TestServer patient{opt};
  Connection c(patient.port());
  ASSERT_TRUE(c.send(get("/echo")));
  ASSERT_TRUE(c.read());
  std::this_thread::sleep_for(600ms);  // past two sweeps (every 250 ms): idle since the last one
  const std::string body(100'000, 'b');
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" + body + get("/echo?two") +
                     get("/echo?three")));
  for (const char* query : {"", "two", "three"}) {
    auto r = c.read();
    ASSERT_TRUE(r) << query;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(http_test::field(r->body, "rawQuery"), query);
  }
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(c.send(get("/echo?four")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(http_test::field(r->body, "rawQuery"), "four");
}

TEST_F(HttpTimeout, StalledBodyIsClosedAfterTheHeaderTimeout) {
  Connection c(srv.port());
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
  auto start = Clock::now();
  long ms = closedAfter(c, start, 3s);
  EXPECT_GE(ms, kHeader.count() - 10);
  EXPECT_LE(ms, (kHeader + kSlack).count());
}

TEST_F(HttpTimeout, BodyThatKeepsComingIsNotCutOff) {
  Connection c(srv.port());
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 8\r\n\r\n"));
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(100ms);  // 800 ms in all, each gap under the limit
    ASSERT_TRUE(c.send("x"));
  }
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(http_test::field(r->body, "content"), "xxxxxxxx");
}

}  // namespace
