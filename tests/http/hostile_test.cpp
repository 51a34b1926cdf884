// Requests meant to hurt: each is refused or survived, and the server still serves.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <list>
#include <string>
#include <thread>
#include <vector>

#include "test_server.h"

namespace {

using namespace std::chrono_literals;
using http_test::field;
using http_test::get;
using http_test::serves;
using http_test::TestServer;
using testing_support::Connection;

TEST(HttpHostile, HeaderFieldOf100KiBIsAccepted) {
  TestServer srv;
  Connection c(srv.port());
  const std::string value(100 << 10, 'v');
  ASSERT_TRUE(c.send(get("/echo", "X-Probe: " + value + "\r\n")));
  auto r = c.read(false, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(field(r->body, "probe"), std::to_string(value.size()));
  // And again on the same connection: the big buffer is handled across requests.
  ASSERT_TRUE(c.send(get("/echo", "X-Probe: " + value + value + "\r\n")));
  auto again = c.read(false, 5s);
  ASSERT_TRUE(again);
  EXPECT_EQ(field(again->body, "probe"), std::to_string(2 * value.size()));
  EXPECT_TRUE(serves(srv.port()));
}

// The answer to an oversized header: 431 and a close (or just the close).
void expect431OrClose(Connection& c) {
  std::string all = c.readAll(5s);
  if (!all.empty()) {
    EXPECT_TRUE(all.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << all.substr(0, 60);
  }
  EXPECT_TRUE(c.closedWithin(1s));
}

TEST(HttpHostile, HeaderBlockOverTheLimitIsRefused) {
  TestServer srv;
  Connection c(srv.port());
  std::string fields;
  const std::string value(8000, 'h');
  for (int i = 0; fields.size() <= (1 << 20); ++i) fields += "X-F" + std::to_string(i) + ": " + value + "\r\n";
  c.send(get("/echo", fields));  // the server may close while this is being sent
  expect431OrClose(c);
  EXPECT_EQ(srv.handled.load(), 0);
  EXPECT_TRUE(serves(srv.port()));
}

TEST(HttpHostile, HeaderLimitCountsTheWholeHeaderAcrossReads) {
  lib::http::ServerOptions opt;
  opt.headerLimit = 4096;
  TestServer srv(opt);
  // Exactly at the limit: fine. One byte more: refused. Sent in pieces, so
  // that the parser takes in the fields bit by bit.
  for (std::size_t total : {std::size_t{4096}, std::size_t{4097}}) {
    SCOPED_TRACE(total);
    std::string head = "GET /echo HTTP/1.1\r\nHost: t\r\n";
    std::string pad = "X-Pad: ";
    const std::size_t fixed = head.size() + pad.size() + 2 + 2;
    std::string req = head + pad + std::string(total - fixed, 'p') + "\r\n\r\n";
    ASSERT_EQ(req.size(), total);
    Connection c(srv.port());
    for (std::size_t at = 0; at < req.size(); at += 500) {
      c.send(req.substr(at, 500));
      std::this_thread::sleep_for(2ms);
    }
    if (total <= opt.headerLimit) {
      auto r = c.read();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
    } else {
      expect431OrClose(c);
    }
  }
}

// The parser takes in complete fields of a first read, so the limit must
// count what it took as well as what waits in the buffer.
TEST(HttpHostile, HeaderThatNeverEndsIsRefusedOnceItPassesTheLimit) {
  lib::http::ServerOptions opt;
  opt.headerLimit = 4096;
  TestServer srv(opt);  // the header time-out (10 s) is far off
  Connection c(srv.port());
  auto fields = [](int from, int count) {
    std::string out;
    for (int i = from; i < from + count; ++i)
      out += "X-" + std::to_string(100 + i) + ": " + std::string(93, 'f') + "\r\n";
    return out;
  };
  ASSERT_TRUE(c.send("GET /echo HTTP/1.1\r\nHost: t\r\n" + fields(0, 30) + "X-Partial: abc"));  // ~3000 bytes
  std::this_thread::sleep_for(50ms);
  c.send(fields(30, 30));  // ~3000 more, still no end
  auto start = std::chrono::steady_clock::now();
  expect431OrClose(c);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);  // before the header time-out (10 s)
}

// Heads past each connection's allowance share one budget: while two
// connections hold large unfinished heads that take most of it, a third large
// head is refused with 431 and a small request is still served; once the two
// are gone, a large head fits again.
TEST(HttpHostile, LargeHeadsShareOneBudget) {
  lib::http::ServerOptions opt;
  opt.headBudget = 256 << 10;
  opt.headerTimeout = 60s;  // the holders stay for as long as the test needs them
  TestServer srv(opt);
  std::string big;  // 136 KiB of fields: 120 KiB past the allowance
  for (int i = 0; big.size() < lib::http::ServerOptions::kHeadAllowance + (120 << 10); ++i)
    big += "X-F" + std::to_string(i) + ": " + std::string(8000, 'h') + "\r\n";
  auto largeRequest = [&] {
    Connection c(srv.port());
    c.send(get("/echo", big));  // the server may refuse before all is sent
    auto r = c.read(false, 5s);
    return r ? r->status : 0;
  };
  ASSERT_EQ(largeRequest(), 200) << "a large head alone fits the budget";

  // Two connections hold large heads without an end. A holder whose bytes
  // the server read while a probe held its share of the budget was refused
  // (answered or closed): it is opened again before the next probe.
  std::list<Connection> holders;
  auto holdersInPlace = [&] {
    holders.remove_if([](Connection& h) {
      pollfd p{h.fd(), POLLIN, 0};
      return ::poll(&p, 1, 0) != 0;
    });
    while (holders.size() < 2) {
      holders.emplace_back(srv.port());
      if (!holders.back().send("GET /echo HTTP/1.1\r\nHost: t\r\n" + big)) return false;  // no end of the head
    }
    return true;
  };
  // Once the server has taken the holders' bytes, a third large head finds the budget spent.
  const auto until = std::chrono::steady_clock::now() + 20s;
  int status = 0;
  do {
    ASSERT_TRUE(holdersInPlace());
    status = largeRequest();
  } while (status != 431 && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(status, 431);
  EXPECT_TRUE(serves(srv.port()));
  holders.clear();
  const auto again = std::chrono::steady_clock::now() + 20s;
  while ((status = largeRequest()) != 200 && std::chrono::steady_clock::now() < again) {
  }
  EXPECT_EQ(status, 200) << "the budget is given back when the holders go";
}

TEST(HttpHostile, RequestLineOf1MiBIsRefused) {
  TestServer srv;
  Connection c(srv.port());
  c.send("GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n");
  expect431OrClose(c);
  EXPECT_TRUE(serves(srv.port()));
}

TEST(HttpHostile, MalformedRequestsGet400AndAClose) {
  TestServer srv;
  const std::vector<std::string> cases = {
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),  // a TLS hello
      "\r\n\r\nGARBAGE\r\n\r\n",
      "GARBAGE\r\n\r\n",
      "GET\r\n\r\n",
      "GET / HTTP/1.1 extra\r\nHost: t\r\n\r\n",
      "GET / HTTX/1.1\r\nHost: t\r\n\r\n",
      "GET / HTTP/1.1\nHost: t\n\n",
      "GET / HTTP/1.1\r\nHost t\r\n\r\n",
      "GET / HTTP/1.1\r\nHo st: t\r\n\r\n",
      "GET / HTTP/1.1\r\n: empty\r\n\r\n",
      std::string("GET /\0 HTTP/1.1\r\nHost: t\r\n\r\n", 28),
      std::string("GE\0T / HTTP/1.1\r\nHost: t\r\n\r\n", 28),
      std::string("GET / HTTP/1.1\r\nHost: t\r\nX-Nul: a\0b\r\n\r\n", 39),
      std::string("GET / HTTP/1.1\r\nHost: t\r\nX-N\0ul: ab\r\n\r\n", 39),
      "GET / HTTP/1.1\r\nHost: t\r\nX-Bad: a\x7f\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n",
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    Connection c(srv.port());
    c.send(bytes);
    std::string all = c.readAll(3s);
    if (!all.empty()) {
      EXPECT_EQ(all.substr(0, 25), "HTTP/1.1 400 Bad Request\r");
      EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos);
      EXPECT_EQ(all.substr(all.size() - 16), "400 Bad Request\n");
    }
    EXPECT_TRUE(c.closedWithin(100ms));
  }
  EXPECT_EQ(srv.handled.load(), 0);
  EXPECT_TRUE(serves(srv.port()));
}

TEST(HttpHostile, FieldsBeyondTheLimitAreRefused) {
  lib::http::ServerOptions opt;
  opt.fieldLimit = 20;
  TestServer srv(opt);
  for (const auto& [fields, status] : std::vector<std::pair<int, int>>{{19, 200}, {20, 431}, {400, 431}}) {
    SCOPED_TRACE(fields);
    std::string extra;
    for (int i = 0; i < fields; ++i) extra += "a:\r\n";  // with Host, one field more
    Connection c(srv.port());
    ASSERT_TRUE(c.send(get("/echo", extra)));
    auto r = c.read(false, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
    if (status == 431) {
      EXPECT_TRUE(c.closedWithin(2s));
    }
  }
  EXPECT_TRUE(serves(srv.port()));
}

TEST(HttpHostile, Http10WithTransferEncodingIsAnsweredThenClosed) {
  TestServer srv;
  Connection c(srv.port());
  ASSERT_TRUE(
      c.send("POST /echo HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
             "3\r\nabc\r\n0\r\n\r\n"
             "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = c.read(false, 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_NE(first->header("Connection"), std::optional<std::string>("keep-alive"));
  EXPECT_TRUE(c.closedWithin(2s)) << "the second request must not be read";
  EXPECT_EQ(srv.handled.load(), 1);
  // HTTP/1.0 with keep-alive and a length keeps the connection.
  Connection k(srv.port());
  ASSERT_TRUE(k.send("POST /echo HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nabc"));
  auto kept = k.read(false, 5s);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->header("Connection"), std::optional<std::string>("keep-alive"));
  ASSERT_TRUE(k.send(get("/echo")));
  EXPECT_TRUE(k.read(false, 5s));
}

TEST(HttpHostile, RandomBytesNeverHurtTheServer) {
  TestServer srv;
  std::uint32_t x = 12345;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  const std::string prefixes[] = {"", "GET / HTTP/1.1\r\n",
                                  "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n",
                                  "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n"};
  for (int round = 0; round < 60; ++round) {
    std::string bytes = prefixes[round % 4];
    std::size_t n = next() % 300;
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(next() & 0xff));
    Connection c(srv.port());
    c.send(bytes);
    ::shutdown(c.fd(), SHUT_WR);
    c.readAll(2s);
  }
  EXPECT_TRUE(serves(srv.port()));
}

TEST(HttpHostile, EndlessChunkLineIsCutOff) {
  TestServer srv;
  Connection c(srv.port());
  c.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=");
  std::string ext(256 << 10, 'e');
  c.send(ext);
  std::string all = c.readAll(3s);
  if (!all.empty()) {
    EXPECT_EQ(all.substr(0, 13), "HTTP/1.1 400 ");
  }
  EXPECT_TRUE(c.closedWithin(1s));
  EXPECT_TRUE(serves(srv.port()));
}

TEST(HttpHostile, BodyOverTheLimitNeverReachesTheHandlerWhole) {
  lib::http::ServerOptions opt;
  opt.discardLimit = 4096;
  TestServer srv(opt);
  Connection c(srv.port());
  const std::string body(4 << 20, 'B');
  ASSERT_TRUE(c.send("POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"));
  std::thread sender([&] {
    char size[32];
    for (std::size_t at = 0; at < body.size(); at += 65536) {
      std::snprintf(size, sizeof size, "%x\r\n", 65536);
      if (!c.send(size) || !c.send(body.substr(at, 65536)) || !c.send("\r\n")) return;
    }
  });
  auto r = c.read(false, 5s);
  ::shutdown(c.fd(), SHUT_RDWR);
  sender.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(field(r->body, "body"), "17");
  EXPECT_EQ(field(r->body, "truncated"), "yes");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(serves(srv.port()));
}

// A short request arriving in two pieces, split at every offset, and once
// byte by byte; twice in a row, so that a split also falls between two
// pipelined requests.
TEST(HttpHostile, RequestSplitAtEveryOffsetIsParsedTheSame) {
  TestServer srv;
  const std::string one = "POST /echo?x=1 HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc";
  const std::string two = one + one;
  for (std::size_t split = 1; split < two.size(); ++split) {
    SCOPED_TRACE(split);
    Connection c(srv.port());
    ASSERT_TRUE(c.send(two.substr(0, split)));
    std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(c.send(two.substr(split)));
    for (int i = 0; i < 2; ++i) {
      auto r = c.read();
      ASSERT_TRUE(r);
      EXPECT_EQ(field(r->body, "content"), "abc");
      EXPECT_EQ(field(r->body, "rawQuery"), "x=1");
    }
  }
  Connection c(srv.port());
  for (char ch : one) {
    ASSERT_TRUE(c.send(std::string(1, ch)));
    std::this_thread::sleep_for(1ms);
  }
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(field(r->body, "content"), "abc");
}

TEST(HttpHostile, ChunkedBodyByteByByte) {
  TestServer srv;
  const std::string req =
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3;a=b\r\nabc\r\n2\r\nde\r\n0\r\nT: "
      "x\r\n\r\n";
  Connection c(srv.port());
  for (char ch : req) {
    ASSERT_TRUE(c.send(std::string(1, ch)));
    std::this_thread::sleep_for(1ms);
  }
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(field(r->body, "content"), "abcde");
}

TEST(HttpHostile, ManyConnectionsLeftHalfOpenDoNotBlockOthers) {
  TestServer srv;
  std::vector<Connection> idle;
  for (int i = 0; i < 200; ++i) {
    idle.emplace_back(srv.port());
    idle.back().send(i % 2 ? "GET / HTTP/1.1\r\nHo" : "");
  }
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(serves(srv.port()));
}

}  // namespace
