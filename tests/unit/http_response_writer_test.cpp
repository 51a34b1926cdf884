// The bytes of an answer's head, without a socket: framing fields, bodies that
// may not be sent, what a handler's fields may not break, and keep-alive.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "http/message.h"
#include "http/reply.h"
#include "http/response_writer.h"

namespace {

using lib::http::AnswerContext;
using lib::http::Response;

// A fixed date makes the whole head comparable byte by byte. The writer takes the date as an
// argument and so needs no clock. The conversions to std::string below are there because a string
// and a string_view cannot be joined with +.
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

// One answer: setup plays the handler, ctx holds what the request decided, and the remaining
// members are what the writer must give.
struct Case {
  std::string name;
  std::function<void(Response&)> setup;
  AnswerContext ctx;
  std::string head;  // the exact bytes
  std::string body;
  bool close;
};

// The heads are compared as a whole, so order counts too: the handler's fields come first, then
// Date, then the length if the writer adds it.
TEST(HttpResponseWriter, HeadBytesBodyAndClose) {
  // By position: whether the request was HEAD, its version, and whether the connection may be
  // kept. The two contexts differ in the first value alone.
  const AnswerContext get11{false, 11, true};
  const AnswerContext head11{true, 11, true};
  const std::vector<Case> cases = {
      {"plain answer",
       [](Response& r) {
         r.headers.add("Content-Type", "text/plain");
         r.setBody("hi");
       },
       get11,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: " + std::string(kDate) + "\r\nContent-Length: 2\r\n\r\n",
       "hi", false},
      {"empty answer still tells its length", [](Response&) {}, get11,
       "HTTP/1.1 200 OK\r\nDate: " + std::string(kDate) + "\r\nContent-Length: 0\r\n\r\n", "", false},
      {"HEAD keeps the length and sends no body", [](Response& r) { r.setBody("hello"); }, head11,
       "HTTP/1.1 200 OK\r\nDate: " + std::string(kDate) + "\r\nContent-Length: 5\r\n\r\n", "", false},
      {"HEAD keeps a handler's own length", [](Response& r) { r.headers.add("Content-Length", "1234"); }, head11,
       "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nDate: " + std::string(kDate) + "\r\n\r\n", "", false},
      {"HEAD without body or length tells none", [](Response&) {}, head11,
       "HTTP/1.1 200 OK\r\nDate: " + std::string(kDate) + "\r\n\r\n", "", false},
      {"304 carries no length and no body",
       [](Response& r) {
         r.status = 304;
         // A body is set on purpose. The handler need not know which statuses forbid one; the
         // writer leaves out both the body and its length.
         r.setBody("not sent");
       },
       get11, "HTTP/1.1 304 Not Modified\r\nDate: " + std::string(kDate) + "\r\n\r\n", "", false},
      {"204 carries no length and no body",
       [](Response& r) {
         r.status = 204;
         r.setBody("not sent");
       },
       get11, "HTTP/1.1 204 No Content\r\nDate: " + std::string(kDate) + "\r\n\r\n", "", false},
      {"1xx carries no length and no body",
       [](Response& r) {
         r.status = 100;
         r.setBody("not sent");
       },
       get11, "HTTP/1.1 100 Continue\r\nDate: " + std::string(kDate) + "\r\n\r\n", "", false},
      {"a status out of range is a 500", [](Response& r) { r.status = 42; }, get11,
       "HTTP/1.1 500 Internal Server Error\r\nDate: " + std::string(kDate) + "\r\nContent-Length: 0\r\n\r\n", "",
       false},
      {"CR and LF in a value become blanks",
       [](Response& r) { r.headers.add("X-Note", "a\r\nSet-Cookie: evil=1\rb\nc"); }, get11,
       "HTTP/1.1 200 OK\r\nX-Note: a  Set-Cookie: evil=1 b c\r\nDate: " + std::string(kDate) +
           "\r\nContent-Length: 0\r\n\r\n",
       "", false},
      {"fields with an invalid name are dropped",
       [](Response& r) {
         // A blank, an empty name and a colon would each break the field line. Such fields are
         // left out one by one, and the valid X-Ok beside them is still sent.
         r.headers.add("Bad Name", "x");
         r.headers.add("", "x");
         r.headers.add("X:Y", "x");
         r.headers.add("X-Ok", "y");
       },
       get11, "HTTP/1.1 200 OK\r\nX-Ok: y\r\nDate: " + std::string(kDate) + "\r\nContent-Length: 0\r\n\r\n", "", false},
      {"a length that does not match the body is replaced",
       [](Response& r) {
         // A length of 10 with 2 bytes of body would leave the client waiting for 8 more. The
         // handler's field goes, and the writer's own stands behind Date.
         r.headers.add("Content-Length", "10");
         r.setBody("hi");
       },
       get11, "HTTP/1.1 200 OK\r\nDate: " + std::string(kDate) + "\r\nContent-Length: 2\r\n\r\n", "hi", false},
      {"a matching length is kept once",
       [](Response& r) {
         // The blanks are ignored when the value is compared with the body size but are written as
         // given, hence the two blanks after the colon in the expected head. The second field says
         // the same and is left out.
         r.headers.add("Content-Length", " 2 ");
         r.headers.add("Content-Length", "2");
         r.setBody("hi");
       },
       get11, "HTTP/1.1 200 OK\r\nContent-Length:  2 \r\nDate: " + std::string(kDate) + "\r\n\r\n", "hi", false},
      {"Transfer-Encoding is dropped",
       [](Response& r) {
         // The body goes out as it is, with its length. A field announcing chunks would make the
         // client look for chunk sizes in "hi".
         r.headers.add("Transfer-Encoding", "chunked");
         r.setBody("hi");
       },
       get11, "HTTP/1.1 200 OK\r\nDate: " + std::string(kDate) + "\r\nContent-Length: 2\r\n\r\n", "hi", false},
      {"a handler's Date is kept and no other added",
       [](Response& r) { r.headers.add("date", "Thu, 01 Jan 1970 00:00:00 GMT"); }, get11,
       "HTTP/1.1 200 OK\r\ndate: Thu, 01 Jan 1970 00:00:00 GMT\r\nContent-Length: 0\r\n\r\n", "", false},
      {"repeated fields keep their order",
       [](Response& r) {
         r.headers.add("Set-Cookie", "a=1");
         // Stands between the two cookies to show that equal names are neither joined nor moved
         // together.
         r.headers.add("X-Between", "x");
         r.headers.add("Set-Cookie", "b=2");
       },
       get11,
       "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nX-Between: x\r\nSet-Cookie: b=2\r\nDate: " + std::string(kDate) +
           "\r\nContent-Length: 0\r\n\r\n",
       "", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Response res;
    tc.setup(res);
    // The buffer may be used again for the next answer on a connection. The writer has to replace
    // its content, and appending would show up here at once.
    std::string out = "left over from the last answer";
    auto written = lib::http::writeResponseHead(res, tc.ctx, kDate, out);
    EXPECT_EQ(out, tc.head);
    EXPECT_EQ(written.body, tc.body);
    // Stays false throughout this table: both contexts allow keep-alive, and no handler here sets
    // a Connection field.
    EXPECT_EQ(written.close, tc.close);
  }
}

// Keeping is the default on HTTP/1.1 and needs no field, while HTTP/1.0 has to be told with
// keep-alive. Closing is announced on both.
TEST(HttpResponseWriter, KeepAliveAndCloseOnBothVersions) {
  struct KeepCase {
    unsigned version;
    bool keepAlive;
    std::string handlerConnection;  // the handler's Connection field, empty for none
    std::string kept;               // the handler's field as written among its fields
    std::string own;                // the writer's own Connection field, at the end
    bool close;
  };
  // A handler can turn keeping into closing, also from within a list and in any case, but not the
  // other way: with keepAlive false its keep-alive is dropped. Another option such as upgrade is
  // passed on for 1.1, and for 1.0 it gives way to the writer's own field.
  const std::vector<KeepCase> cases = {
      {11, true, "", "", "", false},
      {11, false, "", "", "Connection: close\r\n", true},
      {10, true, "", "", "Connection: keep-alive\r\n", false},
      {10, false, "", "", "Connection: close\r\n", true},
      {11, true, "close", "", "Connection: close\r\n", true},
      {11, true, "te, CLOSE", "", "Connection: close\r\n", true},
      {11, true, "upgrade", "Connection: upgrade\r\n", "", false},
      {10, true, "close", "", "Connection: close\r\n", true},
      {10, true, "upgrade", "", "Connection: keep-alive\r\n", false},
      {11, false, "keep-alive", "", "Connection: close\r\n", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.version) + (tc.keepAlive ? " keep-alive " : " close ") + tc.handlerConnection);
    Response res;
    // No field is added for an empty entry, since an empty Connection field would be a different
    // case.
    if (!tc.handlerConnection.empty()) res.headers.add("Connection", tc.handlerConnection);
    std::string out;
    auto written = lib::http::writeResponseHead(res, AnswerContext{false, tc.version, tc.keepAlive}, kDate, out);
    EXPECT_EQ(written.close, tc.close);
    // The handler's field stands before Date and the writer's own after the length. In this table
    // at most one of the two is there, so the answer has no second Connection line.
    EXPECT_EQ(out, "HTTP/1.1 200 OK\r\n" + tc.kept + "Date: " + std::string(kDate) + "\r\nContent-Length: 0\r\n" +
                       tc.own + "\r\n");
  }
}

TEST(HttpResponseWriter, SharedBodyIsSentFromWhereItLives) {
  // Static, because a shared body is not copied and its text has to outlive the response and the
  // sending.
  static const std::string page = "<!doctype html>";
  Response res;
  res.setSharedBody(page);
  std::string out;
  auto written = lib::http::writeResponseHead(res, AnswerContext{}, kDate, out);
  // Compares addresses, not text: an equal copy would pass a comparison of content and still fail
  // here.
  EXPECT_EQ(written.body.data(), page.data());
  EXPECT_EQ(written.body.size(), page.size());
  EXPECT_NE(out.find("Content-Length: 15\r\n"), std::string::npos);
}

TEST(HttpResponseWriter, DatesInImfFixdate) {
  // The second time is the one kDate spells out. The third is a leap day in a century year, which
  // exists because 2000 is divisible by 400.
  const std::vector<std::pair<std::time_t, std::string>> cases = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
  };
  for (const auto& [t, text] : cases) {
    char out[lib::http::kDateLength];
    lib::http::formatDate(t, out);
    // The length is passed because formatDate leaves no terminating NUL: the buffer is filled by
    // the 29 characters of the date.
    EXPECT_EQ(std::string(out, sizeof out), text);
  }
}

TEST(HttpResponseWriter, DateCacheGivesTheCurrentSecond) {
  // One cache for the three rounds, so the later ones normally fall into the same second and also
  // cover the stored text.
  lib::http::DateCache cache;
  for (int i = 0; i < 3; ++i) {
    // The second may change between the calls, so the clock is read before and after, and either
    // date is right. With a single reading the test would fail now and then.
    const std::time_t before = std::time(nullptr);
    const std::string now(cache.now());
    const std::time_t after = std::time(nullptr);
    char a[lib::http::kDateLength], b[lib::http::kDateLength];
    lib::http::formatDate(before, a);
    lib::http::formatDate(after, b);
    EXPECT_TRUE(now == std::string(a, sizeof a) || now == std::string(b, sizeof b)) << now;
  }
}

// Every answer the server makes up itself has one form, whichever part of
// it refused the request or failed.
TEST(LocalReply, OneFormForEveryStatusTheServerMakesUp) {
  // The text is the status line's reason with a newline. 501 differs and names the transfer
  // encoding as what was not supported.
  const std::vector<std::pair<int, std::string>> cases = {
      {400, "400 Bad Request\n"},
      {417, "417 Expectation Failed\n"},
      {431, "431 Request Header Fields Too Large\n"},
      {500, "500 Internal Server Error\n"},
      {501, "Unsupported transfer encoding\n"},
  };
  for (const auto& [status, body] : cases) {
    Response res;
    // Leftovers of a handler that failed halfway. A length of 99 kept beside the new body would be
    // wrong, so localReply must remove it and replace the body.
    res.headers.set("Content-Length", "99");
    res.setBody("left over");
    lib::http::localReply(res, status);
    EXPECT_EQ(res.status, status);
    EXPECT_EQ(res.bodyView(), body);
    EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(res.headers.has("Content-Length"));
  }
  Response res;
  // A text given by the caller takes the place of the standard one; the newline is still added.
  lib::http::localReply(res, 404, "404 page not found");
  EXPECT_EQ(res.bodyView(), "404 page not found\n");
}

}  // namespace
