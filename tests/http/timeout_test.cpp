// Time limits, each with a server whose limit under test is short and whose
// other limits are long (30 s). A close must not come before its limit,
// counted from a moment before the server's own clock starts; and it must
// come well before the long limits, so that a close by the wrong limit shows.
// The room above a limit is generous: a busy machine may be slow to note a
// close, never early.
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

constexpr std::chrono::milliseconds kShort = 300ms;  // the limit under test
constexpr std::chrono::milliseconds kLong = 30s;     // every other limit
constexpr std::chrono::milliseconds kRoom = 10s;     // how late a close may be noted

lib::http::ServerOptions limits(std::chrono::milliseconds header, std::chrono::milliseconds idle) {
  lib::http::ServerOptions opt;
  opt.headerTimeout = header;
  opt.idleTimeout = idle;
  return opt;
}

// Milliseconds from start until the server closed c (or -1 when it did not within limit).
long closedAfter(Connection& c, Clock::time_point start, std::chrono::milliseconds limit) {
  if (!c.closedWithin(limit)) return -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void expectClosedAt(long ms, std::chrono::milliseconds limit) {
  EXPECT_GE(ms, limit.count()) << "closed early (-1: not closed at all)";
  EXPECT_LT(ms, (limit + kRoom).count()) << "closed by another limit";
}

TEST(HttpTimeout, SilentConnectionIsClosedAfterTheHeaderTimeout) {
  TestServer srv{limits(kShort, kLong)};
  auto start = Clock::now();  // before the connect, so before the accept
  Connection c(srv.port());
  expectClosedAt(closedAfter(c, start, kShort + kRoom), kShort);
  EXPECT_TRUE(serves(srv.port()));
}

TEST(HttpTimeout, TricklingHeaderIsClosedAfterTheHeaderTimeout) {
  TestServer srv{limits(kShort, kLong)};
  auto start = Clock::now();
  Connection c(srv.port());
  const std::string req = get("/echo");
  std::size_t sent = 0;
  long ms = -1;
  while (Clock::now() - start < kShort + kRoom) {
    if (sent < req.size() - 1) c.send(req.substr(sent++, 1));  // never the last byte
    if (c.closedWithin(20ms)) {
      ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      break;
    }
  }
  expectClosedAt(ms, kShort);
}

TEST(HttpTimeout, IdleConnectionIsClosedAfterTheIdleTimeout) {
  constexpr std::chrono::milliseconds kIdle = 1200ms;
  TestServer srv{limits(kLong, kIdle)};
  Connection c(srv.port());
  // The idle time starts when the answer is written, which is after the send
  // and may be well before the read here returns.
  auto start = Clock::now();
  ASSERT_TRUE(c.send(get("/echo")));
  ASSERT_TRUE(c.read());
  expectClosedAt(closedAfter(c, start, kIdle + kRoom), kIdle);
}

TEST(HttpTimeout, HeaderTimeoutOfALaterRequestStartsAtItsFirstByte) {
  TestServer srv{limits(kShort, kLong)};
  Connection c(srv.port());
  ASSERT_TRUE(c.send(get("/echo")));
  ASSERT_TRUE(c.read());
  // Idle past the header limit: counted from the answer, it would close the
  // connection at once when the next bytes come.
  std::this_thread::sleep_for(2 * kShort);
  auto start = Clock::now();
  ASSERT_TRUE(c.send("GET /echo HTTP/1.1\r\n"));
  expectClosedAt(closedAfter(c, start, kShort + kRoom), kShort);
}

// Each request starts the idle time anew: four gaps of a third of the idle
// limit each, more than the limit in all.
TEST(HttpTimeout, KeptAliveConnectionLivesWhileRequestsCome) {
  constexpr std::chrono::milliseconds kIdle = 3s;
  TestServer srv{limits(kLong, kIdle)};
  Connection c(srv.port());
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(c.send(get("/echo")));
    ASSERT_TRUE(c.read()) << i;
    std::this_thread::sleep_for(kIdle / 3);
  }
  ASSERT_TRUE(c.send(get("/echo")));
  EXPECT_TRUE(c.read());
}

// Idle past a sweep, a connection has given back its buffers; what comes next
// (a large body, pipelined requests) is read into new ones. Its own server has
// limits far beyond the pauses, so that a slow machine cannot close it first.
TEST(HttpTimeout, IdleConnectionReadsOnAfterGivingBackItsBuffers) {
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

TEST(HttpTimeout, StalledBodyIsClosedAfterTheHeaderTimeout) {
  TestServer srv{limits(kShort, kLong)};
  Connection c(srv.port());
  auto start = Clock::now();  // before the send, so before the server's last read
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
  expectClosedAt(closedAfter(c, start, kShort + kRoom), kShort);
}

// The header limit is the longest gap between two pieces of a body: gaps of a
// twentieth of it, more than the limit in all.
TEST(HttpTimeout, BodyThatKeepsComingIsNotCutOff) {
  constexpr std::chrono::milliseconds kGapLimit = 2s;
  TestServer srv{limits(kGapLimit, kLong)};
  Connection c(srv.port());
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 24\r\n\r\n"));
  for (int i = 0; i < 24; ++i) {
    std::this_thread::sleep_for(kGapLimit / 20);  // the pace of a slow client, 2.4 s in all
    ASSERT_TRUE(c.send("x"));
  }
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(http_test::field(r->body, "content"), std::string(24, 'x'));
}

}  // namespace
