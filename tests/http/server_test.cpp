// The server layer over real sockets: framing, keep-alive, bodies, handlers.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_server.h"

namespace {

using namespace std::chrono_literals;
using http_test::field;
using http_test::fileBytes;
using http_test::get;
using http_test::serves;
using http_test::TestServer;
using testing_support::Connection;

// Content-Length is taken from the body, so the two always agree. Text passed as extra must be
// whole field lines, each with its CRLF, because the blank line that ends the head follows
// directly.
std::string post(std::string_view target, std::string_view body, std::string_view extra = "") {
  return std::string("POST ") + std::string(target) +
         " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) +
         "\r\n" + std::string(body);
}

// Writes each string as one chunk. None may be empty: its size line would be "0", which marks the
// end of the body. The trailer, like extra in post(), needs the CRLF of each field line.
std::string chunked(std::string_view target, const std::vector<std::string>& chunks, std::string_view trailer = "") {
  std::string s =
      std::string("POST ") + std::string(target) + " HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  for (const auto& c : chunks) {
    // Chunk sizes are hexadecimal: 500 bytes give "1f4".
    std::snprintf(size, sizeof size, "%zx", c.size());
    s += size;
    s += "\r\n" + c + "\r\n";
  }
  // The zero chunk ends the data, trailer fields may follow it, and the blank line closes the
  // message even when there are none.
  s += "0\r\n";
  s += trailer;
  s += "\r\n";
  return s;
}

TEST(HttpServer, KeepAliveServesRequestsInTurnOnOneConnection) {
  TestServer srv;
  Connection c(srv.port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send(get("/echo?n=" + std::to_string(i))));
    auto r = c.read();
    ASSERT_TRUE(r) << "request " << i;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->reason, "OK");
    EXPECT_EQ(field(r->body, "rawQuery"), "n=" + std::to_string(i));
    // The header is held against the bytes received, and the echoed query shows that the answer
    // belongs to this request and not to the one before.
    EXPECT_EQ(r->header("Content-Length"), std::to_string(r->body.size()));
    // Staying open is the default in HTTP/1.1, so the server has nothing to announce.
    EXPECT_FALSE(r->header("Connection"));
    auto date = r->header("Date");
    ASSERT_TRUE(date);
    EXPECT_TRUE(
        std::regex_match(*date, std::regex(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)")))
        << *date;
  }
  // Three answers must not have used the connection up: it is still open when nothing more is
  // asked.
  EXPECT_FALSE(c.closedWithin(100ms));
}

TEST(HttpServer, PipelinedRequestsAreAnsweredInOrder) {
  TestServer srv;
  Connection c(srv.port());
  std::string batch;
  for (int i = 0; i < 5; ++i) batch += get("/echo?n=" + std::to_string(i));
  // A body in the middle of the batch: if the server read one byte too many or too few of "hello",
  // the request for n=6 would not parse.
  batch += post("/echo?n=5", "hello");
  batch += get("/echo?n=6");
  ASSERT_TRUE(c.send(batch));
  for (int i = 0; i < 7; ++i) {
    auto r = c.read();
    ASSERT_TRUE(r) << "answer " << i;
    EXPECT_EQ(field(r->body, "rawQuery"), "n=" + std::to_string(i));
  }
}

TEST(HttpServer, ConnectionHeaderDecidesKeepAlive) {
  struct Case {
    std::string request;
    std::optional<std::string> connection;  // expected Connection field of the answer
    bool closes;
  };
  // HTTP/1.0 closes unless keep-alive is asked for, and HTTP/1.1 stays open unless close is. The
  // option is matched without regard to case and also inside a list, as in "te, CLOSE".
  const std::vector<Case> cases = {
      {"GET /echo HTTP/1.0\r\n\r\n", "close", true},
      {"GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", false},
      {"GET /echo HTTP/1.0\r\nConnection: Keep-Alive\r\nHost: t\r\n\r\n", "keep-alive", false},
      {"GET /echo HTTP/1.1\r\nHost: t\r\n\r\n", std::nullopt, false},
      {"GET /echo HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "close", true},
      {"GET /echo HTTP/1.1\r\nHost: t\r\nConnection: te, CLOSE\r\n\r\n", "close", true},
  };
  TestServer srv;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    // Each case gets a new connection, since some of them end with the server closing it.
    Connection c(srv.port());
    ASSERT_TRUE(c.send(tc.request));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Connection"), tc.connection);
    if (tc.closes) {
      EXPECT_TRUE(c.closedWithin(2s));
    } else {
      // Still open: a second request is answered.
      ASSERT_TRUE(c.send(tc.request));
      auto again = c.read();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->status, 200);
    }
  }
}

TEST(HttpServer, Http10RequestIsSeenAsVersion10) {
  TestServer srv;
  Connection c(srv.port());
  // No Host field is sent: HTTP/1.0 does not require one, while the same request as HTTP/1.1 is
  // refused with 400.
  ASSERT_TRUE(c.send("GET /echo HTTP/1.0\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(field(r->body, "version"), "10");
}

TEST(HttpServer, HeadSendsTheHeadersOfGetWithoutTheBody) {
  TestServer srv;
  Connection c(srv.port());
  ASSERT_TRUE(c.send(get("/shared?300")));
  auto g = c.read();
  ASSERT_TRUE(g);
  ASSERT_EQ(g->body.size(), 300u);

  ASSERT_TRUE(c.send("HEAD /shared?300 HTTP/1.1\r\nHost: t\r\n\r\n"));
  // The reader has to be told that this answers a HEAD: Content-Length says 300, but those bytes
  // never come, and it would wait for them.
  auto h = c.read(/*head=*/true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->header("Content-Length"), "300");

  // A handler's own length is kept for HEAD.
  ASSERT_TRUE(c.send("HEAD /length HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto l = c.read(true);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->header("Content-Length"), "1234");

  // No body bytes were sent: the next answer starts right where it should.
  ASSERT_TRUE(c.send(get("/echo?after")));
  auto next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(field(next->body, "rawQuery"), "after");
}

TEST(HttpServer, StatusesWithoutBodyCarryNoLengthAndNoBytes) {
  TestServer srv;
  Connection c(srv.port());
  for (const char* q : {"204", "204body", "304", "304body"}) {
    SCOPED_TRACE(q);
    ASSERT_TRUE(c.send(get(std::string("/status?") + q)));
    auto r = c.read();
    ASSERT_TRUE(r);
    // The first three characters of the query are the expected status: "304body" gives 304.
    EXPECT_EQ(r->status, std::stoi(std::string(q).substr(0, 3)));
    EXPECT_FALSE(r->header("Content-Length"));
  }
  // A body byte sent in spite of the status would be taken for the start of this answer, so
  // reading it correctly proves that none was.
  ASSERT_TRUE(c.send(get("/echo?after")));
  auto next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(field(next->body, "rawQuery"), "after");
}

TEST(HttpServer, HeadersKeepTheHandlersOrderAndRepeats) {
  TestServer srv;
  Connection c(srv.port());
  ASSERT_TRUE(c.send(get("/cookies")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headerValues("Set-Cookie"), (std::vector<std::string>{"a=1; Path=/", "b=2; Path=/", "c=3"}));
  std::vector<std::string> names;
  for (const auto& [n, v] : r->headers) names.push_back(n);
  // Stops the test before begin() + 4 could run past the end of the list.
  ASSERT_GE(names.size(), 4u);
  // Only the first four names are compared, because the server's own fields, such as Date, come in
  // the same list. X-Between shows that repeated fields are not gathered together.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"Set-Cookie", "X-Between", "Set-Cookie", "Set-Cookie"}));
  EXPECT_EQ(r->body, "cookies");
}

TEST(HttpServer, RequestTargetIsSplitAndDecoded) {
  TestServer srv;
  struct Case {
    std::string target;
    std::string path, rawPath, rawQuery, host;
  };
  // The path is decoded, so %2F becomes a slash, while rawPath and rawQuery keep their escapes. A
  // fragment is dropped from the query but stays in the target. In the absolute form the host of
  // the target wins over the Host field "t", the scheme may be in capitals, and a missing path
  // becomes "/".
  const std::vector<Case> cases = {
      {"/echo/a%20b/c%2Fd?x=1&y=%41", "/echo/a b/c/d", "/echo/a%20b/c%2Fd", "x=1&y=%41", "t"},
      {"/echo/plain", "/echo/plain", "/echo/plain", "", "t"},
      {"/echo?", "/echo", "/echo", "", "t"},
      {"/echo?a?b#c", "/echo", "/echo", "a?b#c", "t"},
      {"http://example.test:8080/echo/p?z=9", "/echo/p", "/echo/p", "z=9", "example.test:8080"},
      {"HTTPS://example.test?only", "/", "/", "only", "example.test"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    Connection c(srv.port());
    ASSERT_TRUE(c.send("GET " + tc.target + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(field(r->body, "path"), tc.path);
    EXPECT_EQ(field(r->body, "rawPath"), tc.rawPath);
    EXPECT_EQ(field(r->body, "rawQuery"), tc.rawQuery);
    EXPECT_EQ(field(r->body, "target"), tc.target);
    EXPECT_EQ(field(r->body, "host"), tc.host);
  }
}

TEST(HttpServer, RequestCarriesRemoteAddressAndNoTls) {
  TestServer srv;
  Connection c(srv.port());
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // The client's own address is what the server must report as the remote one, so it is read from
  // the connected socket.
  ASSERT_EQ(::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&local), &len), 0);
  ASSERT_TRUE(c.send(get("/echo")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(field(r->body, "remote"), "127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
  EXPECT_EQ(field(r->body, "tls"), "no");
  EXPECT_EQ(field(r->body, "method"), "GET");
}

TEST(HttpServer, BadTargetsAndHostsAreRefused) {
  TestServer srv;
  struct Case {
    std::string request;
    int status;
  };
  // The first two escapes are broken: "%zz" is not hexadecimal and "%4" is cut short. The star is
  // valid for OPTIONS but not for GET.
  const std::vector<Case> cases = {
      {"GET /a%zzb HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"GET /a%4 HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"GET * HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"GET echo HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"GET ftp://x/echo HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"GET /echo HTTP/1.1\r\n\r\n", 400},                        // HTTP/1.1 needs Host
      {"GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},  // one Host only
      {"GET /echo HTTP/1.1\r\nHost: a b\r\n\r\n", 400},           // not a host
      {"GET /echo HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"GET /echo HTTP/1.1\r\nHost: a:8x\r\n\r\n", 400},         // not a port
      {"GET http://u@a/echo HTTP/1.1\r\nHost: t\r\n\r\n", 400},  // user information
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    Connection c(srv.port());
    ASSERT_TRUE(c.send(tc.request));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_EQ(r->body, "400 Bad Request\n");
    // Closing is part of the refusal: after a bad head the server does not go on to read another
    // request from the stream.
    EXPECT_TRUE(c.closedWithin(2s));
  }
  // Zero shows that the refusals were made before any handler ran. It is read ahead of serves(),
  // which talks to the server itself.
  EXPECT_EQ(srv.handled.load(), 0);
  EXPECT_TRUE(serves(srv.port()));
}

TEST(HttpServer, OptionsStarIsAnsweredByTheServer) {
  TestServer srv;
  Connection c(srv.port());
  ASSERT_TRUE(c.send("OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Length"), "0");
  // The counter tells an answer by the server itself from one by a handler that happens to return
  // 200.
  EXPECT_EQ(srv.handled.load(), 0);
  ASSERT_TRUE(c.send(get("/echo")));
  ASSERT_TRUE(c.read());
}

// Body limit 16 on /upload: the handler sees at most 17 bytes.
TEST(HttpServer, BodyIsCutAtTheRouteLimitPlusOne) {
  TestServer srv;
  struct Case {
    std::size_t size;
    std::size_t seen;
    bool truncated;
  };
  // The one byte past the limit lets a handler tell a body of exactly 16 bytes from a longer one.
  // At 17 everything was delivered, so truncated is still "no"; 18 is the first size where a byte
  // is left out.
  const std::vector<Case> cases = {{0, 0, false},   {10, 10, false}, {16, 16, false},
                                   {17, 17, false}, {18, 17, true},  {5000, 17, true}};
  for (bool useChunks : {false, true}) {
    Connection c(srv.port());  // one connection for all: each body is read to its end
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::to_string(tc.size) + (useChunks ? " chunked" : ""));
      std::string body(tc.size, 'b');
      std::string req;
      if (useChunks) {
        std::vector<std::string> parts;
        // Pieces of 7 bytes put the cut inside a chunk: 18 bytes travel as 7, 7 and 4, and the
        // handler gets 3 of the last 4.
        for (std::size_t at = 0; at < body.size(); at += 7) parts.push_back(body.substr(at, 7));
        req = chunked("/upload", parts);
      } else {
        req = post("/upload", body);
      }
      ASSERT_TRUE(c.send(req));
      auto r = c.read();
      ASSERT_TRUE(r);
      EXPECT_EQ(field(r->body, "body"), std::to_string(tc.seen));
      EXPECT_EQ(field(r->body, "truncated"), tc.truncated ? "yes" : "no");
      // Even after the 5000 byte body the connection stays usable, so the 4983 bytes the handler
      // did not get were skipped.
      EXPECT_FALSE(r->header("Connection"));
    }
  }
}

TEST(HttpServer, UnreadBodyIsSkippedUpToTheDiscardLimitThenTheConnectionCloses) {
  lib::http::ServerOptions opt;
  opt.discardLimit = 1000;
  TestServer srv(opt);
  // /upload keeps 17 bytes; up to 1000 more bytes of the body on the wire are
  // skipped: of its content, and of a chunked body's framing too.
  for (bool useChunks : {false, true}) {
    for (std::size_t extra : {std::size_t{1000}, std::size_t{1001}, std::size_t{100000}}) {
      SCOPED_TRACE(std::to_string(extra) + (useChunks ? " chunked" : ""));
      // The number of body bytes to put on the wire, chunk framing included: the 17 the handler
      // gets plus those to be skipped.
      const std::size_t wire = 17 + extra;
      std::string req;
      // Looks for the content size whose encoded form is exactly wire bytes long. For 1017
      // chunked, the first try encodes to 1036 bytes because of 19 bytes of framing; the next,
      // with 998 bytes of content, comes to 1017. A plain body fits on the first pass.
      for (std::size_t content = wire;;) {
        const std::string body(content, 'd');
        req = useChunks ? chunked("/upload", {body.substr(0, 500), body.substr(500)}) : post("/upload", body);
        // Everything behind the head counts; the 4 steps over the blank line that was searched
        // for.
        const std::size_t sent = req.size() - (req.find("\r\n\r\n") + 4);
        if (sent == wire) break;
        // The sizes are unsigned, so a result below wire would make the subtraction wrap around to
        // a huge number.
        ASSERT_GT(sent, wire);
        content -= sent - wire;
      }
      Connection c(srv.port());
      // The next request travels in the same write. It can be read only if skipping ends exactly
      // at the last byte of the body.
      ASSERT_TRUE(c.send(req + get("/echo?next")));
      auto r = c.read();
      ASSERT_TRUE(r);
      EXPECT_EQ(field(r->body, "body"), "17");
      EXPECT_EQ(field(r->body, "truncated"), "yes");
      // The limit is inclusive: 1000 extra bytes are still skipped, while 1001 already cost the
      // connection.
      if (extra <= opt.discardLimit) {
        EXPECT_FALSE(r->header("Connection"));
        auto next = c.read();
        ASSERT_TRUE(next);
        EXPECT_EQ(field(next->body, "rawQuery"), "next");
      } else {
        EXPECT_EQ(r->header("Connection"), "close");
        EXPECT_TRUE(c.closedWithin(2s));
      }
    }
  }
}

TEST(HttpServer, DeclaredLengthPastTheBudgetIsAnsweredWithoutWaitingForTheBody) {
  lib::http::ServerOptions opt;
  opt.discardLimit = 1000;
  TestServer srv(opt);
  Connection c(srv.port());
  // Claims a gigabyte, sends only the part the handler gets.
  ASSERT_TRUE(c.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000000\r\n\r\n" + std::string(17, 'x')));
  // The short wait is the point: the missing bytes never come, so the server has to decide from
  // the declared length alone.
  auto r = c.read(false, 2s);
  ASSERT_TRUE(r);
  EXPECT_EQ(field(r->body, "body"), "17");
  EXPECT_EQ(field(r->body, "truncated"), "yes");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c.closedWithin(2s));
}

TEST(HttpServer, ClientStillSendingItsBodyWhenTheAnswerComesMayFinish) {
  lib::http::ServerOptions opt;
  opt.discardLimit = 1000;
  TestServer srv(opt);
  Connection c(srv.port());
  // The server answers after 17 of the 16 MiB and closes. A plain close with
  // unread bytes would reset the connection under the sender's feet; the
  // server reads on for a moment instead.
  bool sentAll = c.send(post("/upload", std::string(16 << 20, 'u')));
  // True only if the server did not break the connection while all 16777216 bytes were on their
  // way.
  EXPECT_TRUE(sentAll);
  // The answer is read only after the whole upload. A reset could also have thrown away an answer
  // already waiting in the client's buffer.
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(field(r->body, "truncated"), "yes");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c.closedWithin(2s));
}

TEST(HttpServer, ChunkedBodyWithExtensionsAndTrailersIsJoined) {
  TestServer srv;
  Connection c(srv.port());
  // The chunks carry 5, 1 and 5 bytes, the middle one a single space, and give the 11 bytes of
  // "hello world". The text behind the semicolon belongs to the size line and must not reach the
  // content.
  std::string req =
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;name=value\r\nhello\r\n"
      "1\r\n \r\n"
      "5\r\nworld\r\n"
      "0\r\nX-Trailer: yes\r\n\r\n";
  ASSERT_TRUE(c.send(req + get("/echo?next")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(field(r->body, "content"), "hello world");
  EXPECT_EQ(field(r->body, "trailer"), "no");  // trailer fields do not join the header
  auto next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(field(next->body, "rawQuery"), "next");
}

TEST(HttpServer, TransferEncodingOtherThanChunkedIsRefused) {
  TestServer srv;
  struct Case {
    std::string fields;
    int status;
  };
  // A coding the server does not handle gives 501, even when chunked comes last in the list.
  // Lengths that contradict each other, clash with chunked or are not plain numbers give 400.
  const std::vector<Case> cases = {
      {"Transfer-Encoding: gzip\r\n", 501},
      {"Transfer-Encoding: gzip, chunked\r\n", 501},
      {"Transfer-Encoding: identity\r\n", 501},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", 400},
      {"Content-Length: -1\r\n", 400},
      {"Content-Length: 1x\r\n", 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.fields);
    Connection c(srv.port());
    // The same bytes mean different things under each framing: read as chunked they are "hello",
    // but with a length of 5 the body would be "5", CRLF and "he".
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: t\r\n" + tc.fields + "\r\n5\r\nhello\r\n0\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    // Where the body ends is not certain in these requests, so nothing behind them may be read as
    // a new one.
    EXPECT_TRUE(c.closedWithin(2s));
  }
  EXPECT_EQ(srv.handled.load(), 0);
}

// "100 Continue" comes once the server starts on the request, also when its
// head came behind another request (answered on the I/O thread or by a
// worker) in the same write.
TEST(HttpServer, ExpectContinueGetsAnInterimAnswer) {
  TestServer srv;
  // The head promises 5 bytes that are held back here; they go out only after the interim answer.
  const std::string expect = "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n";
  for (const std::string before : {std::string(), get("/echo?first"), get("/wait?ms=50")}) {
    SCOPED_TRACE(before);
    Connection c(srv.port());
    ASSERT_TRUE(c.send(before + expect));
    // The earlier request is answered first: an interim answer sent too soon would be read here,
    // with status 100 in place of 200.
    if (!before.empty()) {
      auto first = c.read();
      ASSERT_TRUE(first);
      EXPECT_EQ(first->status, 200);
    }
    auto interim = c.read(false, 5s);
    ASSERT_TRUE(interim) << "no interim answer";
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(c.send("hello"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(field(r->body, "content"), "hello");
  }

  // HTTP/1.0 knows no interim answers: the expectation is ignored.
  Connection old(srv.port());
  ASSERT_TRUE(old.send("POST /echo HTTP/1.0\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\nhello"));
  auto plain = old.read();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(field(plain->body, "content"), "hello");

  // A body longer than the route takes is not asked for: the answer comes at
  // once, and the connection closes.
  Connection over(srv.port());
  // The route limit is 16, so a declared 17 is already too long. No body byte is ever sent, yet
  // the answer must come.
  ASSERT_TRUE(over.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 17\r\nExpect: 100-continue\r\n\r\n"));
  auto early = over.read(false, 5s);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 200);
  EXPECT_EQ(field(early->body, "truncated"), "yes");
  EXPECT_EQ(early->header("Connection"), "close");

  Connection other(srv.port());
  ASSERT_TRUE(other.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: something\r\n\r\nhello"));
  auto refused = other.read();
  ASSERT_TRUE(refused);
  // An expectation the server does not know is refused, even though the body came along with the
  // head.
  EXPECT_EQ(refused->status, 417);
}

// Empty lines before a request line are skipped: on a new connection, and a
// CRLF a client sent behind a body, on its own or before the next request.
TEST(HttpServer, EmptyLinesBeforeARequestAreSkipped) {
  TestServer srv;
  Connection c(srv.port());
  ASSERT_TRUE(c.send("\r\n" + get("/echo?one")));
  auto one = c.read();
  ASSERT_TRUE(one);
  EXPECT_EQ(field(one->body, "rawQuery"), "one");
  // This CRLF arrives with nothing behind it. It must not be taken for a broken request while the
  // connection waits for the next one.
  ASSERT_TRUE(c.send(post("/echo", "ab") + "\r\n"));
  auto two = c.read();
  ASSERT_TRUE(two);
  EXPECT_EQ(field(two->body, "content"), "ab");
  ASSERT_TRUE(c.send(post("/echo", "cd") + "\r\n" + get("/echo?four")));
  // The POST has no query, so its rawQuery is empty; "four" belongs to the GET behind the stray
  // CRLF.
  for (const char* query : {"", "four"}) {
    auto r = c.read();
    ASSERT_TRUE(r) << query;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(field(r->body, "rawQuery"), query);
  }
}

TEST(HttpServer, OffloadedHandlerAnswersOnTheConnection) {
  TestServer srv;
  Connection c(srv.port());
  // Several rounds on one connection, because after each answer from a worker the connection has
  // to go back to reading requests.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.send(post("/offload", "payload" + std::to_string(i))));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "offloaded:payload" + std::to_string(i));
  }
  EXPECT_TRUE(srv.ranOnWorker.load());
}

TEST(HttpServer, HandlerMayMoveItselfToAWorker) {
  TestServer srv;
  Connection c(srv.port());
  ASSERT_TRUE(c.send(get("/later?memory")));
  auto fromMemory = c.read();
  ASSERT_TRUE(fromMemory);
  EXPECT_EQ(fromMemory->body, "memory");
  // Checked before the POSTs below, which do run on a worker and set the flag.
  EXPECT_FALSE(srv.ranOnWorker.load());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.send(post("/later", "b" + std::to_string(i))));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // The body shows that the request's content is still there for the worker after the move.
    EXPECT_EQ(r->body, "worker:b" + std::to_string(i));
    EXPECT_FALSE(r->header("X-Io-Thread"));
  }
  EXPECT_TRUE(srv.ranOnWorker.load());
}

TEST(HttpServer, OffloadedHandlerIsCancelledWhenTheClientGoes) {
  TestServer srv;
  {
    Connection c(srv.port());
    ASSERT_TRUE(c.send(get("/wait")));
    // The reset must hit a running handler; sent earlier, it could end the connection before the
    // handler had started.
    ASSERT_TRUE(srv.probe.waitStarted(2s));
    c.reset();
  }
  ASSERT_TRUE(srv.probe.waitFinished(2s)) << "the handler was not cancelled";
  // Looked at only after waitFinished(), when the handler has made up its mind. A handler that
  // merely ended would pass the line above but not this one.
  EXPECT_TRUE(srv.probe.cancelled);
  EXPECT_TRUE(serves(srv.port()));
}

// A client that closes its sending side while its handler runs sends no
// more, and may wait for the answer: the request is not cancelled, and the
// handler's answer comes, the final one alone (no interim "102 Processing"),
// then the close.
TEST(HttpServer, HalfClosedClientGetsTheFinalAnswerAlone) {
  TestServer srv;
  Connection c(srv.port());
  ASSERT_TRUE(c.send(get("/wait?ms=500")));
  ASSERT_TRUE(srv.probe.waitStarted(2s));
  ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);  // done sending, still reading
  // Reads the raw bytes up to the close, so that an extra interim answer cannot be hidden by the
  // parsing in read().
  const std::string all = c.readAll(10s);
  EXPECT_TRUE(all.starts_with("HTTP/1.1 200 OK\r\n")) << all;
  // The search starts at 1 to pass over the status line at 0; a second match would be another
  // answer.
  EXPECT_EQ(all.find("HTTP/1.1", 1), std::string::npos) << all;
  EXPECT_NE(all.find("\r\nConnection: close\r\n"), std::string::npos) << all;
  EXPECT_TRUE(all.ends_with("waited")) << all;
  EXPECT_FALSE(srv.probe.cancelled);
  EXPECT_TRUE(serves(srv.port()));
}

// Requests pipelined behind one that runs on a worker, then the end of
// stream in the same write: every one is answered, in order, then the close.
TEST(HttpServer, HalfCloseBehindAWorkerRequestAnswersEveryRequestReceived) {
  TestServer srv;
  // Whether the server sees the end of stream before or after the worker is done depends on
  // timing, so the case is repeated to meet both orders.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Connection c(srv.port());
    ASSERT_TRUE(c.send(get("/wait?ms=20") + get("/echo?second") + get("/offload") + get("/echo?fourth")));
    ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
    const std::string all = c.readAll(10s);
    std::size_t at = 0;
    for (const char* part : {"waited", "rawQuery=second", "offloaded:", "rawQuery=fourth"}) {
      // Each search starts where the last one matched, so the parts have to appear in the order of
      // the requests.
      at = all.find(part, at);
      ASSERT_NE(at, std::string::npos) << part << " missing from\n" << all;
    }
    // Both searches agree only if the text occurs no more than once: no answer before the last may
    // announce the close.
    EXPECT_EQ(all.find("Connection: close"), all.rfind("Connection: close")) << all;
  }
  EXPECT_FALSE(srv.probe.cancelled);
}

// The end of stream arrives with the requests of a kept-alive connection (one
// segment: corked, then sent with the FIN): the server answers them and then
// sees the end at once, not at the idle limit.
TEST(HttpServer, EndOfStreamBehindRequestsClosesAfterTheAnswers) {
  lib::http::ServerOptions opt;
  // Far longer than the wait at the end of the test, so that a close seen there cannot come from
  // the idle limit.
  opt.idleTimeout = 60s;
  TestServer srv(opt);
  Connection c(srv.port());
  ASSERT_TRUE(c.send(get("/echo?zero")));
  ASSERT_TRUE(c.read());
  const int on = 1;
  // The cork holds back a segment that is not full, so the requests wait in the kernel until the
  // shutdown sends them together with the FIN.
  ASSERT_EQ(::setsockopt(c.fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on), 0);
  ASSERT_TRUE(c.send(get("/echo?one") + get("/echo?two")));
  ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
  for (const char* query : {"one", "two"}) {
    auto r = c.read();
    ASSERT_TRUE(r) << query;
    EXPECT_EQ(field(r->body, "rawQuery"), query);
  }
  // Half of the idle limit, 30 seconds, leaves room for a slow machine and still rules out the
  // timeout as the cause.
  EXPECT_TRUE(c.closedWithin(opt.idleTimeout / 2)) << "the end of stream was not seen";
}

TEST(HttpServer, PipelinedRequestBehindAnOffloadedOneIsNoDisconnect) {
  TestServer srv;
  Connection c(srv.port());
  ASSERT_TRUE(c.send(get("/wait?ms=300")));
  ASSERT_TRUE(srv.probe.waitStarted(2s));
  // New bytes make the socket readable just as a disconnect does. The server must tell the two
  // apart and keep this request until the first is answered.
  ASSERT_TRUE(c.send(get("/echo?second")));
  auto first = c.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "waited");
  // Read after the first answer has come, so the handler is finished and the value is final.
  EXPECT_FALSE(srv.probe.cancelled);
  auto second = c.read();
  ASSERT_TRUE(second);
  EXPECT_EQ(field(second->body, "rawQuery"), "second");
}

TEST(HttpServer, OffloadedHandlerMayOutlastTheTimeouts) {
  lib::http::ServerOptions opt;
  opt.headerTimeout = 200ms;
  opt.idleTimeout = 300ms;
  TestServer srv(opt);
  Connection c(srv.port());
  // 700 ms is past both the 200 ms and the 300 ms limit: the time a handler takes must not be
  // counted against the client.
  ASSERT_TRUE(c.send(get("/wait?ms=700")));
  auto r = c.read(false, 3s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "waited");
  EXPECT_FALSE(srv.probe.cancelled);
}

TEST(HttpServer, AbandonClosesWithoutAnswer) {
  TestServer srv;
  Connection c(srv.port());
  ASSERT_TRUE(c.send(get("/abandon")));
  // An empty result alone could also mean a silent connection that is still open; the check that
  // follows makes sure it was closed.
  EXPECT_EQ(c.readAll(2s), "");
  EXPECT_TRUE(c.closedWithin(100ms));
  EXPECT_TRUE(serves(srv.port()));
}

TEST(HttpServer, HandlerExceptionGives500AndTheConnectionGoesOn) {
  TestServer srv;
  Connection c(srv.port());
  ASSERT_TRUE(c.send(get("/throw")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  // Sent on the same connection: the exception costs one request its answer, not the client its
  // connection.
  ASSERT_TRUE(c.send(get("/echo?after")));
  auto next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_TRUE(serves(srv.port()));
}

TEST(HttpServer, LargeSharedBodyIsWrittenWhole) {
  TestServer srv;
  Connection c(srv.port());
  // Larger than the socket buffers: the write has to wait for the reader.
  ASSERT_TRUE(c.send(get("/shared?1048576") + get("/shared?10")));
  auto r = c.read(false, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), 1048576u);
  // The right size does not prove the right content: this finds any byte that is not 'z', such as
  // one written from a wrong place after a partial write.
  EXPECT_EQ(r->body.find_first_not_of('z'), std::string::npos);
  // The second answer starts correctly only if the large one ended exactly at its declared length.
  auto small = c.read();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, "zzzzzzzzzz");
}

TEST(HttpServer, BodyOfAMemoryFileIsSentFromTheFile) {
  TestServer srv;
  Connection c(srv.port());
  // The first answer is larger than the socket buffers, so sending it has to
  // wait for the reader; the answers behind it must start where they should.
  ASSERT_TRUE(c.send(get("/file?from=0&n=1048576") + get("/file?from=4095&n=70000") +
                     "HEAD /file?from=10&n=300000 HTTP/1.1\r\nHost: t\r\n\r\n" + get("/echo?after")));
  auto whole = c.read(false, 5s);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->header("Content-Length"), "1048576");
  // Compared with == inside EXPECT_TRUE, so that a failure does not print two strings of a
  // megabyte each.
  EXPECT_TRUE(whole->body == fileBytes()) << "first byte " << whole->body.substr(0, 1);
  auto part = c.read();
  ASSERT_TRUE(part);
  // The offset 4095 is one byte short of 4096, so the part starts at an odd position in the file
  // and not on a round block boundary.
  EXPECT_TRUE(part->body == fileBytes().substr(4095, 70000));
  // No file bytes may follow this head; if they did, the echo answer behind it could not be read.
  auto head = c.read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Length"), "300000");
  auto after = c.read();
  ASSERT_TRUE(after);
  EXPECT_EQ(field(after->body, "rawQuery"), "after");
}

TEST(HttpServer, ManyClientsAtOnceOnSeveralLoops) {
  lib::http::ServerOptions opt;
  opt.ioThreads = 4;
  TestServer srv(opt);
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 16; ++t) {
    clients.emplace_back([&, t] {
      Connection c(srv.port());
      for (int i = 0; i < 50; ++i) {
        // The text is different for every request of every client, as in "3-17", so an answer that
        // reached the wrong connection would not match.
        const std::string q = std::to_string(t) + "-" + std::to_string(i);
        // Every fifth request goes to a worker, 10 of the 50, so that answers from both kinds of
        // thread alternate on each connection.
        std::string req = (i % 5 == 4) ? post("/offload?" + q, q) : get("/echo?" + q);
        // A client that fails just stops; its missing answers then show up in the total.
        if (!c.send(req)) return;
        auto r = c.read();
        if (!r) return;
        if (i % 5 == 4 ? r->body == "offloaded:" + q : field(r->body, "rawQuery") == q) ++ok;
      }
    });
  }
  // All clients are joined before the count is read, so no increment can still be on its way to
  // the expected 800.
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 16 * 50);
}

}  // namespace
