// Reading requests from bytes, without a socket: framing, the head's checks
// and the body's budget. Every message is also fed split at each byte offset,
// as a connection may receive it, and must read the same.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/message.h"
#include "http/request_head.h"

namespace {

using lib::http::ReadLimits;
using lib::http::Request;
using lib::http::RequestReader;

// What reading one request gave.
struct Outcome {
  int refused = 0;  // the refusal's status, 0 when the request was read
  std::string method, path, rawPath, rawQuery, host, body;
  // Major and minor version as one number: 11 for HTTP/1.1, 10 for HTTP/1.0.
  unsigned version = 0;
  bool truncated = false;
  bool keepAlive = false, expectContinue = false, optionsStar = false, headRequest = false;
  bool stoppedEarly = false;
  bool sawHead = false;
  std::size_t rest = 0;  // bytes behind the request, not taken

  // Compares every member, so a new field takes part in all the checks at once. It has to be added
  // to PrintTo by hand, or a mismatch in it prints two outcomes that look alike.
  bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Outcome. The body goes through PrintToString, which quotes it and escapes control bytes.
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "{refused=" << o.refused << " " << o.method << " path=" << o.path << " raw=" << o.rawPath
      << " query=" << o.rawQuery << " host=" << o.host << " body=" << ::testing::PrintToString(o.body)
      << " v=" << o.version << " truncated=" << o.truncated << " keepAlive=" << o.keepAlive
      << " expect=" << o.expectContinue << " star=" << o.optionsStar << " head=" << o.headRequest
      << " early=" << o.stoppedEarly << " sawHead=" << o.sawHead << " rest=" << o.rest << "}";
}

// Feeds the pieces as a connection does: each arrives behind what was not
// taken yet. nullopt when the pieces end before the request does.
std::optional<Outcome> read(const std::vector<std::string>& pieces, std::size_t bodyLimit = 1024,
                            ReadLimits limits = {}) {
  Request req;
  RequestReader reader(limits);
  // The reader fills req from here on, so begin() comes before the first feed() and req has to
  // stay alive until the reading ends.
  reader.begin(req);
  Outcome out;
  std::string pending;
  // Captures by reference and reads req, reader and pending at the moment of the call. The callers
  // therefore move all unread pieces into pending first, or rest would count too few bytes.
  auto finish = [&](int refused) {
    out.refused = refused;
    out.method = req.method;
    out.path = req.path;
    out.rawPath = req.rawPath;
    out.rawQuery = req.rawQuery;
    // Read back from the headers, not from the target. That the absolute-target cases expect the
    // target's authority here shows that the reader puts it in place of the Host that was sent.
    out.host = std::string(req.header("Host"));
    out.body = req.body;
    out.version = req.version;
    out.truncated = req.bodyTruncated;
    out.stoppedEarly = reader.stoppedEarly();
    out.rest = pending.size();
    return out;
  };
  std::size_t next = 0;
  for (;;) {
    auto step = reader.feed(pending);
    // Taken bytes are dropped before the event is looked at, whatever it is. What stays is offered
    // again at the next feed(), in front of the next piece, so the reader may leave an unfinished
    // line untaken.
    pending.erase(0, step.used);
    switch (step.event) {
      case RequestReader::Event::NeedMore:
        // The reader wants bytes and there are none left. Tests use this nullopt to tell a message
        // that is still waited for from one that was refused.
        if (next == pieces.size()) return std::nullopt;
        pending += pieces[next++];
        break;
      case RequestReader::Event::Head: {
        const auto& h = reader.head();
        // The head's flags are copied only at this event. A message refused before its head was
        // accepted keeps sawHead and the other flags false.
        out.sawHead = true;
        out.keepAlive = h.keepAlive;
        out.expectContinue = h.expectContinue;
        out.optionsStar = h.optionsStar;
        out.headRequest = h.headRequest;
        // The body limit is set between the head and the first body byte, as a server can do once
        // it knows the route. No feed() may come between the Head event and this call.
        reader.setBodyLimit(bodyLimit);
        // A request that is already complete after its head, such as a GET without a body, ends
        // here and is not fed again for a Done event. Feeding on would offer the reader the bytes
        // of the next request.
        if (reader.complete()) {
          // Pieces not yet delivered count as left behind too. Without this, rest would depend on
          // the split: a following request of 30 bytes would give 30 when read whole and 0 when
          // fed byte by byte.
          for (; next < pieces.size(); ++next) pending += pieces[next];
          return finish(0);
        }
        // Goes round again without adding a piece, because pending may already hold body bytes
        // that came together with the head.
        break;
      }
      case RequestReader::Event::Done:
        for (; next < pieces.size(); ++next) pending += pieces[next];
        return finish(0);
      case RequestReader::Event::Refused:
        for (; next < pieces.size(); ++next) pending += pieces[next];
        return finish(step.status);
    }
  }
}

// The same message whole, split in two at every offset, and byte by byte.
void expectSameAtEverySplit(const std::string& bytes, const Outcome& want, std::size_t bodyLimit = 1024,
                            ReadLimits limits = {}) {
  auto whole = read({bytes}, bodyLimit, limits);
  // An ASSERT leaves only this helper, which is why it returns void. The calling test goes on with
  // its next case, so one incomplete message does not hide the others.
  ASSERT_TRUE(whole) << "incomplete";
  // What is left behind a refusal depends on where the parser stopped; only a read request must leave its rest.
  if (want.refused != 0) {
    EXPECT_EQ(whole->refused, want.refused);
  } else {
    EXPECT_EQ(*whole, want);
  }
  // Starts at 1 and stops before the size, so neither piece is empty. Each offset reads the
  // message anew, so the work grows with the square of its length; very long messages are better
  // read once.
  for (std::size_t at = 1; at < bytes.size(); ++at) {
    auto split = read({bytes.substr(0, at), bytes.substr(at)}, bodyLimit, limits);
    ASSERT_TRUE(split) << "incomplete when split at " << at;
    if (want.refused != 0) {
      EXPECT_EQ(split->refused, want.refused) << "split at " << at;
    } else {
      EXPECT_EQ(*split, want) << "split at " << at;
    }
  }
  std::vector<std::string> bytewise;
  // Builds a string from a count and a character, so a NUL becomes a piece of one byte. Building
  // it from a C string would give an empty piece and lose the byte.
  for (char c : bytes) bytewise.emplace_back(1, c);
  auto slow = read(bytewise, bodyLimit, limits);
  ASSERT_TRUE(slow) << "incomplete byte by byte";
  if (want.refused != 0) {
    EXPECT_EQ(slow->refused, want.refused);
  } else {
    EXPECT_EQ(*slow, want);
  }
}

// The outcome of a plain HTTP/1.1 request: kept alive, nothing truncated, no query and nothing
// left behind. Cases change only the fields in which they differ.
Outcome accepted(std::string method, std::string path, std::string host, std::string body = "") {
  Outcome o;
  o.method = std::move(method);
  // Copied before the next line moves from path; in the other order path would be left with a
  // moved-from string.
  o.path = path;
  o.rawPath = std::move(path);
  o.host = std::move(host);
  o.body = std::move(body);
  o.version = 11;
  o.keepAlive = true;
  o.sawHead = true;
  return o;
}

// Only the status is filled in, as expectSameAtEverySplit compares nothing else for a refused
// message.
Outcome refused(int status) {
  Outcome o;
  o.refused = status;
  return o;
}

struct Case {
  std::string name;
  std::string bytes;
  Outcome want;
};

TEST(HttpRequestHead, AcceptedMessages) {
  std::vector<Case> cases;
  cases.push_back({"plain GET", "GET /a/b?x=1 HTTP/1.1\r\nHost: t\r\n\r\n", [] {
                     auto o = accepted("GET", "/a/b", "t");
                     o.rawQuery = "x=1";
                     return o;
                   }()});
  // Both escapes are decoded in path, so "%2F" becomes a slash that can't be told from a real one.
  // rawPath keeps "/a%20b/c%2Fd" for code that needs the difference.
  cases.push_back({"escaped path", "GET /a%20b/c%2Fd HTTP/1.1\r\nHost: t\r\n\r\n", [] {
                     auto o = accepted("GET", "/a b/c/d", "t");
                     o.rawPath = "/a%20b/c%2Fd";
                     return o;
                   }()});
  cases.push_back(
      {"absolute target names the host", "GET http://example.test:8080/p?z=9 HTTP/1.1\r\nHost: t\r\n\r\n", [] {
         auto o = accepted("GET", "/p", "example.test:8080");
         o.rawQuery = "z=9";
         return o;
       }()});
  // The scheme is matched in any case. With no path before the query, both path and rawPath become
  // "/", and "only" is the query.
  cases.push_back({"absolute target without path", "GET HTTPS://example.test?only HTTP/1.1\r\nHost: t\r\n\r\n", [] {
                     auto o = accepted("GET", "/", "example.test");
                     o.rawQuery = "only";
                     return o;
                   }()});
  cases.push_back({"body by length", "POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello",
                   accepted("POST", "/up", "t", "hello")});
  // Chunks of 5, 1 and 5 bytes join to the 11 bytes of "hello world". The extension and the
  // trailer are consumed without showing in the body, so rest stays 0.
  cases.push_back({"chunked body with extension and trailer",
                   "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "5;name=value\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\nX-Trailer: yes\r\n\r\n",
                   accepted("POST", "/up", "t", "hello world")});
  const std::string second = "GET /two HTTP/1.1\r\nHost: t\r\n\r\n";
  cases.push_back({"pipelined request stays behind", "GET /one HTTP/1.1\r\nHost: t\r\n\r\n" + second, [&] {
                     auto o = accepted("GET", "/one", "t");
                     o.rest = second.size();
                     return o;
                   }()});
  cases.push_back({"HTTP/1.0 needs no Host and closes", "GET /old HTTP/1.0\r\n\r\n", [] {
                     auto o = accepted("GET", "/old", "");
                     o.version = 10;
                     o.keepAlive = false;
                     return o;
                   }()});
  cases.push_back({"HTTP/1.0 may ask to keep alive", "GET /old HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", [] {
                     auto o = accepted("GET", "/old", "");
                     o.version = 10;
                     return o;
                   }()});
  // The client asks to keep the connection and the body is read in full, yet keepAlive must be
  // false: on HTTP/1.0, Transfer-Encoding outweighs the Connection header.
  cases.push_back({"HTTP/1.0 with Transfer-Encoding is read, then the connection closes",
                   "POST /old HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "3\r\nabc\r\n0\r\n\r\n",
                   [] {
                     auto o = accepted("POST", "/old", "x", "abc");
                     o.version = 10;
                     o.keepAlive = false;
                     return o;
                   }()});
  // "close" is found as one item of a comma-separated list, not by comparing the whole value.
  cases.push_back({"HTTP/1.1 asking to close", "GET / HTTP/1.1\r\nHost: t\r\nConnection: te, close\r\n\r\n", [] {
                     auto o = accepted("GET", "/", "t");
                     o.keepAlive = false;
                     return o;
                   }()});
  cases.push_back(
      {"100-continue", "POST /up HTTP/1.1\r\nHost: t\r\nExpect: 100-Continue\r\nContent-Length: 2\r\n\r\nok", [] {
         auto o = accepted("POST", "/up", "t", "ok");
         o.expectContinue = true;
         return o;
       }()});
  // The header is neither an error nor acted on: expectContinue keeps its default of false and the
  // body is read at once.
  cases.push_back({"100-continue on HTTP/1.0 is ignored",
                   "POST /up HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok", [] {
                     auto o = accepted("POST", "/up", "", "ok");
                     o.version = 10;
                     o.keepAlive = false;
                     return o;
                   }()});
  cases.push_back({"empty lines before the request line are skipped", "\r\n\n\r\nGET /e HTTP/1.1\r\nHost: t\r\n\r\n",
                   accepted("GET", "/e", "t")});
  cases.push_back({"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n", [] {
                     auto o = accepted("OPTIONS", "*", "t");
                     o.optionsStar = true;
                     return o;
                   }()});
  // The version handed on is 11, not 12, so code behind the reader needs to know only 10 and 11.
  cases.push_back({"HTTP/1.2 is read as HTTP/1.1", "GET /v?x HTTP/1.2\r\nHost: t\r\n\r\n", [] {
                     auto o = accepted("GET", "/v", "t");
                     o.rawQuery = "x";
                     return o;
                   }()});
  cases.push_back({"HTTP/1.9 too, and may ask to close", "GET / HTTP/1.9\r\nHost: t\r\nConnection: close\r\n\r\n", [] {
                     auto o = accepted("GET", "/", "t");
                     o.keepAlive = false;
                     return o;
                   }()});
  cases.push_back(
      {"hosts of every form", "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", accepted("GET", "/", "[::1]:8080")});
  // Host is checked but not rewritten: "%41" is not decoded to "A", and the colon at the end, a
  // port without digits, stays.
  cases.push_back({"a registered name with escapes and sub-delims",
                   "GET / HTTP/1.1\r\nHost: a-b.c_d~%41!$&'()*+,;=:\r\n\r\n",
                   accepted("GET", "/", "a-b.c_d~%41!$&'()*+,;=:")});
  cases.push_back({"an empty Host", "GET / HTTP/1.1\r\nHost: \r\n\r\n", accepted("GET", "/", "")});
  cases.push_back({"HEAD", "HEAD /h HTTP/1.1\r\nHost: t\r\n\r\n", [] {
                     auto o = accepted("HEAD", "/h", "t");
                     o.headRequest = true;
                     return o;
                   }()});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    expectSameAtEverySplit(tc.bytes, tc.want);
  }
}

TEST(HttpRequestHead, RefusedMessages) {
  const std::string post = "POST /up HTTP/1.1\r\nHost: t\r\n";
  // The status tells the kind of refusal: 400 for a malformed message, 501 for a transfer coding
  // other than chunked alone, 417 for an unknown Expect and 505 for a major version other than 1.
  // Literals holding a NUL need their length spelled out, here 39 or 28 bytes, or the string would
  // end at the NUL; change the number along with the text. The chunk size of 1 and sixteen zeros
  // is 2 to the power of 64, one more than 64 bits can hold.
  const std::vector<Case> cases = {
      {"length and chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       refused(400)},
      {"chunked and length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       refused(400)},
      {"two different lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", refused(400)},
      {"negative length", post + "Content-Length: -1\r\n\r\n", refused(400)},
      {"length with a letter", post + "Content-Length: 1x\r\n\r\n", refused(400)},
      {"chunk size not hex", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", refused(400)},
      {"chunk longer than its size", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n", refused(400)},
      {"chunk size past 64 bits", post + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", refused(400)},
      {"coding other than chunked", post + "Transfer-Encoding: gzip\r\n\r\n", refused(501)},
      {"chunked not last", post + "Transfer-Encoding: gzip, chunked\r\n\r\n", refused(501)},
      {"bare CR in a value", "GET / HTTP/1.1\r\nHost: t\r\nX-A: a\rb\r\n\r\n", refused(400)},
      {"bare LF in a value", "GET / HTTP/1.1\r\nHost: t\r\nX-A: a\nb\r\n\r\n", refused(400)},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nHost: t\r\nX-Nul: a\0b\r\n\r\n", 39), refused(400)},
      {"NUL in a name", std::string("GET / HTTP/1.1\r\nHost: t\r\nX-N\0ul: ab\r\n\r\n", 39), refused(400)},
      {"NUL in the target", std::string("GET /\0 HTTP/1.1\r\nHost: t\r\n\r\n", 28), refused(400)},
      {"DEL in a value", "GET / HTTP/1.1\r\nHost: t\r\nX-Bad: a\x7f\r\n\r\n", refused(400)},
      {"space in a name", "GET / HTTP/1.1\r\nHo st: t\r\n\r\n", refused(400)},
      {"no Host on 1.1", "GET / HTTP/1.1\r\n\r\n", refused(400)},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", refused(400)},
      {"Expect other than 100-continue", post + "Expect: something\r\nContent-Length: 2\r\n\r\nok", refused(417)},
      {"other Expect on HTTP/1.0", "POST /up HTTP/1.0\r\nExpect: x\r\nContent-Length: 2\r\n\r\nok", refused(417)},
      {"empty lines, then not a request line", "\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", refused(400)},
      {"bad escape", "GET /a%zzb HTTP/1.1\r\nHost: t\r\n\r\n", refused(400)},
      {"short escape", "GET /a%4 HTTP/1.1\r\nHost: t\r\n\r\n", refused(400)},
      {"star without OPTIONS", "GET * HTTP/1.1\r\nHost: t\r\n\r\n", refused(400)},
      {"relative target", "GET echo HTTP/1.1\r\nHost: t\r\n\r\n", refused(400)},
      {"other scheme", "GET ftp://x/echo HTTP/1.1\r\nHost: t\r\n\r\n", refused(400)},
      {"absolute target without authority", "GET http:///p HTTP/1.1\r\nHost: t\r\n\r\n", refused(400)},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", refused(505)},
      {"HTTP/0.9", "GET / HTTP/0.9\r\nHost: t\r\n\r\n", refused(505)},
      {"HTTP/3.1", "GET / HTTP/3.1\r\nHost: t\r\n\r\n", refused(505)},
      {"a blank in Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", refused(400)},
      {"a slash in Host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", refused(400)},
      {"a bad port in Host", "GET / HTTP/1.1\r\nHost: a:8x\r\n\r\n", refused(400)},
      {"an open bracket in Host", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", refused(400)},
      {"a bad escape in Host", "GET / HTTP/1.1\r\nHost: a%zz\r\n\r\n", refused(400)},
      {"user information in the target", "GET http://u@a/ HTTP/1.1\r\nHost: t\r\n\r\n", refused(400)},
      {"a response", "HTTP/1.1 200 OK\r\n\r\n", refused(400)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    expectSameAtEverySplit(tc.bytes, tc.want);
  }
}

// Whole, a head with bare LF line ends is refused at once. Cut before its end,
// the parser waits for a CR LF CR LF before it parses again, so it is refused
// only once the header limit (or the header time-out) ends it; it is never
// taken for a request.
TEST(HttpRequestHead, BareLineFeedsAreNeverAccepted) {
  const std::string bytes = "GET / HTTP/1.1\nHost: t\n\n";
  auto whole = read({bytes});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->refused, 400);
  ReadLimits limits;
  // The message has 24 bytes, well within 100, so the split read runs out of pieces and gives
  // nullopt. The padding brings it to 124 bytes, which passes the limit and gives 431.
  limits.headerLimit = 100;
  EXPECT_FALSE(read({bytes.substr(0, 4), bytes.substr(4)}, 1024, limits));
  auto padded = read({bytes.substr(0, 4), bytes.substr(4), std::string(100, 'x')}, 1024, limits);
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->refused, 431);
}

TEST(HttpRequestHead, HeaderLimitCountsEveryByteOfTheHead) {
  ReadLimits limits;
  limits.headerLimit = 200;
  const std::string start = "GET / HTTP/1.1\r\nHost: t\r\nX-Pad: ";
  for (std::size_t total : {std::size_t{200}, std::size_t{201}}) {
    SCOPED_TRACE(total);
    // The padding is what remains after the 32 bytes of start and the 4 that end the head: 164
    // letters for a total of 200, 165 for 201. The limit thus includes the request line and the
    // closing blank line.
    const std::string bytes = start + std::string(total - start.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(bytes.size(), total);
    if (total <= limits.headerLimit) {
      auto want = accepted("GET", "/", "t");
      expectSameAtEverySplit(bytes, want, 1024, limits);
    } else {
      expectSameAtEverySplit(bytes, refused(431), 1024, limits);
    }
  }
  // A head that never ends is refused once it passes the limit.
  auto endless = read({start + std::string(500, 'p')}, 1024, limits);
  // These 532 bytes hold no end of the head. A result at all shows that the reader gives up by
  // size and does not wait for the blank line.
  ASSERT_TRUE(endless);
  EXPECT_EQ(endless->refused, 431);
}

TEST(HttpRequestHead, FieldLimit) {
  ReadLimits limits;
  limits.fieldLimit = 3;
  // Host is the first field, so the loop adds n - 1 more: withFields(3) has Host and two "a:"
  // lines. These repeat a name and have empty values, which is allowed; only their number counts.
  auto withFields = [](int n) {
    std::string s = "GET / HTTP/1.1\r\nHost: t\r\n";
    for (int i = 1; i < n; ++i) s += "a:\r\n";
    return s + "\r\n";
  };
  expectSameAtEverySplit(withFields(3), accepted("GET", "/", "t"), 1024, limits);
  expectSameAtEverySplit(withFields(4), refused(431), 1024, limits);
}

TEST(HttpRequestHead, BodyIsKeptToTheLimitPlusOneAndTheRestSkippedWithinTheBudget) {
  // The route keeps 5 bytes (its limit 4, plus one); the body may take 35
  // bytes on the wire, content and chunk framing alike.
  ReadLimits limits;
  limits.discardLimit = 30;
  struct BodyCase {
    std::string name;
    std::string bytes;
    std::string kept;
    // Says that content or framing was left out, not that the route's limit was passed. A body of
    // 5 bytes against a limit of 4 is whole and not truncated; the extra byte kept is what shows
    // that it is too long.
    bool truncated;
    bool stoppedEarly;
    std::size_t rest;
  };
  const std::string head = "POST /up HTTP/1.1\r\nHost: t\r\n";
  const std::string next = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
  // The budget is 5 + 30 = 35 bytes. The first chunked body takes 8 + 17 + 5 = 30 on the wire and
  // fits. The second announces hex 20, which is 32 bytes, and with its framing comes to 43. In the
  // third, each chunk spends 19 bytes to carry one, so three of them and the last chunk make 62.
  const std::vector<BodyCase> cases = {
      {"at the limit", head + "Content-Length: 4\r\n\r\nabcd" + next, "abcd", false, false, next.size()},
      {"one past the limit", head + "Content-Length: 5\r\n\r\nabcde" + next, "abcde", false, false, next.size()},
      {"skipped within the budget", head + "Content-Length: 35\r\n\r\nabcde" + std::string(30, 's') + next, "abcde",
       true, false, next.size()},
      {"past the budget", head + "Content-Length: 36\r\n\r\nabcde" + std::string(31, 's'), "abcde", true, true, 0},
      {"chunked, skipped within the budget",
       head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nc\r\nde0123456789\r\n0\r\n\r\n" + next, "abcde", true,
       false, next.size()},
      {"chunked, past the budget",
       head + "Transfer-Encoding: chunked\r\n\r\n20\r\nabcde" + std::string(27, 's') + "\r\n0\r\n\r\n", "abcde", true,
       true, 0},
      // Three bytes of content, kept whole, in framing past the budget.
      {"chunked, framing past the budget",
       head + "Transfer-Encoding: "
              "chunked\r\n\r\n1;e=xxxxxxxxxx\r\na\r\n1;e=xxxxxxxxxx\r\na\r\n1;e=xxxxxxxxxx\r\na\r\n0\r\n\r\n",
       "aaa", true, true, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Outcome want = accepted("POST", "/up", "t", tc.kept);
    want.truncated = tc.truncated;
    want.stoppedEarly = tc.stoppedEarly;
    want.rest = tc.rest;
    if (tc.stoppedEarly) {
      // Where reading stops decides what is left: check the rest only whole.
      auto whole = read({tc.bytes}, 4, limits);
      ASSERT_TRUE(whole);
      EXPECT_EQ(whole->body, tc.kept);
      EXPECT_TRUE(whole->truncated);
      EXPECT_TRUE(whole->stoppedEarly);
      continue;
    }
    // The 4 is the route's limit given to setBodyLimit(). Cases that fit the budget must leave
    // exactly the next request behind at every split, so the connection can go on with it.
    expectSameAtEverySplit(tc.bytes, want, 4, limits);
  }
}

TEST(HttpRequestHead, DeclaredLengthPastTheBudgetStopsAtTheLimitWithoutWaiting) {
  ReadLimits limits;
  // Kept and skipped bytes together may reach 5 + 10 = 15, far below the declared length, so the
  // reader can decide from the header alone that it won't skip the rest.
  limits.discardLimit = 10;
  // A gigabyte is declared; the request is complete once the kept part is in.
  auto r = read({"POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000000\r\n\r\nabcde"}, 4, limits);
  // Only five body bytes are ever delivered, so a reader that waited for more would give nullopt
  // here. Stopping early is not a refusal: the status stays 0 and the route gets its truncated
  // body.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->refused, 0);
  EXPECT_EQ(r->body, "abcde");
  EXPECT_TRUE(r->truncated);
  EXPECT_TRUE(r->stoppedEarly);
}

// What a chunked body holds unparsed is bounded: extensions up to their
// limit are read (at every split), longer ones and endless lines are refused,
// and a line that ends in a bare LF is refused as soon as it is seen, not
// waited on.
TEST(HttpRequestHead, ChunkLinesAreBounded) {
  using lib::http::kLongestChunkExtensions;
  using lib::http::kLongestChunkLine;
  const std::string head = "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Makes one chunk whose extensions are exactly size bytes long, the semicolon included and the
  // chunk size digit not. The subtraction is unsigned, so size must be at least 3.
  auto withExtensions = [&](std::size_t size) {
    return head + "1;e=" + std::string(size - 3, 'x') + "\r\nA\r\n0\r\n\r\n";  // ";e=" and size - 3 more
  };
  expectSameAtEverySplit(withExtensions(kLongestChunkExtensions), accepted("POST", "/up", "t", "A"), 1024);
  // One byte more than the accepted message above, so the two lines pin the limit from both sides.
  expectSameAtEverySplit(withExtensions(kLongestChunkExtensions + 1), refused(400), 1024);
  expectSameAtEverySplit(head + "5\nhello\r\n0\r\n\r\n", refused(400), 1024);
  // A bare LF is refused in the trailer as well, after the whole content has been read.
  expectSameAtEverySplit(head + "5\r\nhello\r\n0\r\nX-T: y\n\r\n", refused(400), 1024);

  // Cut before its end: a line waits while it may still be one the reader
  // takes, and is refused once it is longer.
  EXPECT_FALSE(read({head + "5;ext=" + std::string(100, 'e')})) << "a short chunk line waits for its end";
  // "5;e" and the filler make exactly kLongestChunkLine bytes with no line end, the longest that
  // may still be waited on. The single byte added below tips it into a refusal.
  const std::string waiting = head + "5;e" + std::string(kLongestChunkLine - 3, 'e');
  EXPECT_FALSE(read({waiting}));
  auto endless = read({waiting + "e"});
  ASSERT_TRUE(endless);
  EXPECT_EQ(endless->refused, 400);
  // A bare LF is refused without waiting for more.
  for (const std::string& cut : {head + "5\n", head + "5\r\nhello\r\n3;a\nab", head + "0\r\nX-T: y\n"}) {
    SCOPED_TRACE(cut);
    // The whole input is one piece that ends soon after the bare LF, so nullopt would mean that
    // the reader is waiting. The three cuts cover a first size line, a later one with bytes behind
    // it, and a trailer line.
    auto r = read({cut});
    ASSERT_TRUE(r) << "waits for more";
    EXPECT_EQ(r->refused, 400);
  }
}

TEST(HttpRequestHead, LargeFieldIsReadWhole) {
  // 100 << 10 is 102400 bytes, read with default limits. Lowering the default header limit below
  // that makes this test fail with 431.
  const std::string value(100 << 10, 'v');
  auto r = read({"GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + value + "\r\n\r\n"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->refused, 0);
}

TEST(HttpRequestHead, CheckHeadAlone) {
  struct HeadCase {
    std::string name;
    unsigned version;
    // Filled by position: whether keep-alive holds so far, how many Host fields were seen, and
    // whether the body is chunked. Changing the order of ParsedHead's members changes what each
    // row means.
    lib::http::ParsedHead parsed;
    std::string expect;
    int refused;
    // Looked at only when refused is 0; in the other rows the value has no effect.
    bool keepAlive;
  };
  const std::vector<HeadCase> cases = {
      {"1.1, one Host", 11, {true, 1, false}, "", 0, true},
      {"1.1 without Host", 11, {true, 0, false}, "", 400, false},
      {"1.0 without Host", 10, {false, 0, false}, "", 0, false},
      {"two Hosts on 1.0", 10, {false, 2, false}, "", 400, false},
      {"1.0 keep-alive with chunked", 10, {true, 1, true}, "", 0, false},
      {"1.1 keep-alive with chunked", 11, {true, 1, true}, "", 0, true},
      {"Expect with blanks", 11, {true, 1, false}, " 100-continue ", 0, true},
      {"Expect of another kind", 11, {true, 1, false}, "100-continue, x", 417, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new request for each row, since checkHead writes into it and a path left from an earlier
    // row could hide a failure.
    Request req;
    req.method = "POST";
    req.target = "/x";
    req.version = tc.version;
    // An empty string stands for no Expect header at all, so these rows can't express a header
    // with an empty value.
    if (!tc.expect.empty()) req.headers.add("Expect", tc.expect);
    auto r = lib::http::checkHead(tc.parsed, req);
    if (tc.refused != 0) {
      // Has to be an ASSERT: if the head was accepted against expectation, there is no error for
      // the next line to read.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().status, tc.refused);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->keepAlive, tc.keepAlive);
      // Works because the accepted row with an Expect is HTTP/1.1. An accepted HTTP/1.0 row with
      // "100-continue" would need its own expectation, as the header is ignored there.
      EXPECT_EQ(r->expectContinue, !tc.expect.empty());
      // The test sets only target, so a path of "/x" proves that checkHead itself derives it.
      EXPECT_EQ(req.path, "/x");
    }
  }
}

}  // namespace
