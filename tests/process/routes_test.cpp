// The real binary over real connections: health check, desktop page, web
// files, the router's answers and HEAD handling.
#include <gtest/gtest.h>

#include "support/codings.h"
#include "support/net.h"
#include "support/proc.h"

namespace ts = testing_support;
using namespace std::chrono_literals;

namespace {

// Runs one server process for the whole suite and checks its HTTP answers over real sockets.
// SetUpTestSuite starts the server on a temporary data directory, and the tests share it through
// the two static pointers, so they only read from it and do not depend on each other's order. A
// test uses ts::request for a single exchange, and a ts::Connection where several requests must
// travel over the same socket or a HEAD answer has to be read.
class Routes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new ts::TempDir();
    // The key holds a quote, a less-than sign and an ampersand so that DesktopPageCarriesTheKey
    // can see each of them escaped in the page.
    server = new ts::RunningServer(
        ts::startServer({{"TRELLIOS_DATA_DIR", dir->file("data")}, {"TRELLIOS_APPS_KEY", "k\"<&"}}));
    ASSERT_TRUE(server->proc) << server->failure;
  }
  static void TearDownTestSuite() {
    // The server goes before the directory, since its data path lies inside it.
    delete server;
    delete dir;
  }
  static ts::TempDir* dir;
  static ts::RunningServer* server;
};
ts::TempDir* Routes::dir;
ts::RunningServer* Routes::server;

}  // namespace

TEST_F(Routes, HealthCheckBytes) {
  ts::Connection c(server->port);
  ASSERT_TRUE(c.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto res = c.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->header("Content-Type"), "text/plain");
  EXPECT_EQ(res->header("Content-Length"), "3");
  EXPECT_EQ(res->body, "ok\n");
  EXPECT_FALSE(res->header("Cache-Control"));
  // The connection stays open for the next request.
  ASSERT_TRUE(c.send("HEAD /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto head = c.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), "3");
  EXPECT_TRUE(head->body.empty());
}

TEST_F(Routes, DesktopPageCarriesTheKey) {
  auto res = ts::request(server->port, "GET", "/?fehler=state");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->header("Cache-Control"), "no-cache");
  EXPECT_EQ(res->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(res->body.find("\n    <meta name=\"trellios-key\" content=\"k&quot;&lt;&amp;\" />\n  </head>"),
            std::string::npos);
  // HEAD: the same length, no body.
  ts::Connection c(server->port);
  ASSERT_TRUE(c.send("HEAD /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto head = c.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Length"), std::to_string(res->body.size()));
  EXPECT_EQ(head->header("Accept-Ranges"), "bytes");
  EXPECT_TRUE(head->body.empty());
  // Nothing else arrives on the connection after a HEAD answer.
  ASSERT_TRUE(c.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  auto next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "ok\n");
}

TEST_F(Routes, RouterAnswers) {
  auto notFound = ts::request(server->port, "GET", "/api/unknown");
  ASSERT_TRUE(notFound);
  EXPECT_EQ(notFound->status, 404);
  EXPECT_EQ(notFound->body, "404 page not found\n");
  EXPECT_EQ(notFound->header("Cache-Control"), "no-cache");

  auto options = ts::request(server->port, "OPTIONS", "/healthz");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 405);
  EXPECT_EQ(options->header("Allow"), "GET, HEAD");
  EXPECT_EQ(options->body, "Method Not Allowed\n");

  auto unclean = ts::request(server->port, "GET", "/looks//win95.html?a=b");
  ASSERT_TRUE(unclean);
  EXPECT_EQ(unclean->status, 301);
  // The doubled slash collapses to one, and the query survives the redirect.
  EXPECT_EQ(unclean->header("Location"), "/looks/win95.html?a=b");

  auto range = ts::request(server->port, "GET", "/os.js", {"Range: bytes=0-1"});
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206);
  // Both ends of a byte range are inclusive, so 0-1 means two bytes.
  EXPECT_EQ(range->body.size(), 2u);
  // rfind from position 0 is a prefix test. The total after the slash is left open, so the script
  // may change size, and a missing header becomes "" and fails.
  EXPECT_EQ(range->header("Content-Range").value_or("").rfind("bytes 0-1/", 0), 0u);
}

// Over real connections, with the bytes the build stored: the compressed form
// as Accept-Encoding asks (sent from its memory file where it has one), its
// validator and 304, HEAD with the form's length.
TEST_F(Routes, CompressedFormsAndRevalidation) {
  auto plain = ts::request(server->port, "GET", "/os.js");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->header("Content-Encoding"));
  for (const char* accept : {"gzip", "gzip, deflate, br"}) {
    SCOPED_TRACE(accept);
    auto packed = ts::request(server->port, "GET", "/os.js", {std::string("Accept-Encoding: ") + accept});
    ASSERT_TRUE(packed);
    EXPECT_EQ(packed->status, 200);
    EXPECT_EQ(packed->header("Vary"), "Accept-Encoding");
    EXPECT_EQ(packed->header("Cache-Control"), "no-cache");
    EXPECT_EQ(packed->header("Content-Length"), std::to_string(packed->body.size()));
    EXPECT_LT(packed->body.size(), plain->body.size() / 2);
    const std::string tag = packed->header("ETag").value_or("");
    ASSERT_FALSE(tag.empty());
    EXPECT_NE(tag, plain->header("ETag").value_or(""));
    if (std::string_view(accept) == "gzip") {
      EXPECT_EQ(packed->header("Content-Encoding"), "gzip");
      EXPECT_EQ(ts::gunzip(packed->body), plain->body);
    } else {
      EXPECT_EQ(packed->header("Content-Encoding"), "br");
    }

    auto again = ts::request(server->port, "GET", "/os.js",
                             {std::string("Accept-Encoding: ") + accept, "If-None-Match: " + tag});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 304);
    EXPECT_TRUE(again->body.empty());
    EXPECT_EQ(again->header("ETag"), tag);
    EXPECT_EQ(again->header("Cache-Control"), "no-cache");

    ts::Connection c(server->port);
    ASSERT_TRUE(
        c.send(std::string("HEAD /os.js HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: ") + accept + "\r\n\r\n"));
    auto head = c.read(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header("Content-Length"), std::to_string(packed->body.size()));
    EXPECT_EQ(head->header("ETag"), tag);
    EXPECT_TRUE(head->body.empty());
  }
  // The whole identity form, large enough to go from its memory file.
  auto range = ts::request(server->port, "GET", "/os.js",
                           {"Range: bytes=100-", "If-Range: " + plain->header("ETag").value_or("")});
  ASSERT_TRUE(range);
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, plain->body.substr(100));
}
