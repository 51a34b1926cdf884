// Matching rules of the router, with the route table of the server.
#include <gtest/gtest.h>

#include "support/request.h"

#include "http/router.h"
#include "lib/path.h"

using lib::http::Request;
using lib::http::Response;
using lib::http::Router;

namespace {

using testing_support::makeRequest;

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* pattern : {"GET /healthz", "GET /api/public", "GET /api/auth/login", "GET /api/auth/callback",
                                "POST /api/auth/logout", "GET /api/me", "PUT /api/settings", "GET /api/apps",
                                "PUT /api/apps", "GET /api/weather", "GET /api/weather/search", "GET /"}) {
      std::string name = pattern;
      router.handle(pattern, [name](Request&, Response& res) { res.setBody(name); },
                    {name.starts_with("PUT") ? 65537u : 0u, false});
    }
  }
  Response serve(const std::string& method, const std::string& target) {
    auto req = makeRequest(method, target);
    Response res;
    router.serve(req, res);
    return res;
  }
  Router router;
};

}  // namespace

TEST_F(RouterTest, PicksTheMatchingPattern) {
  struct Case {
    const char* method;
    const char* target;
    const char* handledBy;
  } cases[] = {
      {"GET", "/healthz", "GET /healthz"},   {"HEAD", "/healthz", "GET /healthz"},
      {"GET", "/api/me?x=1", "GET /api/me"}, {"PUT", "/api/settings", "PUT /api/settings"},
      {"GET", "/api/settings", "GET /"},  // only PUT has this path: the catch-all takes GET
      {"GET", "/api/nothing", "GET /"},   // a path below /api/ that no route names
      {"GET", "/healthz/", "GET /"},      // exact paths only
      {"HEAD", "/style.css", "GET /"},       {"GET", "/api/weather/search", "GET /api/weather/search"},
      {"GET", "/api/%6De", "GET /api/me"},  // matched on the decoded path
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto res = serve(c.method, c.target);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.handledBy);
  }
}

TEST_F(RouterTest, MethodNotAllowedListsTheMethodsOfThePath) {
  struct Case {
    const char* method;
    const char* target;
    const char* allow;
  } cases[] = {
      {"DELETE", "/api/apps", "GET, HEAD, PUT"},
      {"POST", "/api/me", "GET, HEAD"},
      {"OPTIONS", "/", "GET, HEAD"},
      {"OPTIONS", "/does/not/exist", "GET, HEAD"},
      {"GET", "/api/auth/logout", nullptr},  // GET falls to the catch-all
      {"PUT", "/api/auth/logout", "GET, HEAD, POST"},
      {"POST", "/api/settings", "GET, HEAD, PUT"},
      {"get", "/healthz", "GET, HEAD"},  // methods are case-sensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto res = serve(c.method, c.target);
    if (!c.allow) {
      EXPECT_EQ(res.status, 200);
      continue;
    }
    EXPECT_EQ(res.status, 405);
    EXPECT_EQ(res.headers.get("Allow"), c.allow);
    EXPECT_EQ(res.body, "Method Not Allowed\n");
    EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(RouterTest, UncleanPathsRedirectToTheCleanFormWithTheQuery) {
  struct Case {
    const char* method;
    const char* target;
    const char* location;
  } cases[] = {
      {"GET", "//healthz", "/healthz"},
      {"GET", "/api//me?a=1&b=2", "/api/me?a=1&b=2"},
      {"GET", "/a/./b", "/a/b"},
      {"GET", "/a/../healthz", "/healthz"},
      {"GET", "/../..", "/"},
      {"PUT", "/api/./settings", "/api/settings"},
      {"DELETE", "/x//y/", "/x/y/"},  // the trailing slash stays
      // Judged by the decoded path: escaped dots are dots, an escaped slash
      // separates; the other escapes stay as sent.
      {"GET", "/looks/%2e%2e/os.js", "/os.js"},
      {"GET", "/looks/%2E%2e/os.js?v=1", "/os.js?v=1"},
      {"GET", "/%2e%2e/x", "/x"},
      {"GET", "/a/.%2E/b", "/b"},
      {"GET", "/a/%2e/b/", "/a/b/"},
      {"GET", "/a/%2e", "/a"},
      {"GET", "/looks%2F..%2Fos.js", "/os.js"},
      {"GET", "/a%2F%2F%41%20b/./c", "/a%2F%41%20b/c"},
      {"GET", "/a%2fb/../c", "/a/c"},
      {"GET", "/a/b%2F", nullptr},        // decodes to "/a/b/": clean
      {"GET", "/a%2Fb.js", nullptr},      // decodes to "/a/b.js": clean
      {"GET", "/%2e%2e%2e/x", nullptr},   // "..." is a name
      {"GET", "/a%2e/x", nullptr},        // so is "a."
      {"GET", "/%252e%252e/x", nullptr},  // decodes to "%2e%2e", a name
      // A raw backslash would turn "/\\host" into another host in a browser; escapes stay.
      {"GET", "/\\evil.example/.", "/%5Cevil.example"},
      {"GET", "/a/./%41\"<b>\x01", "/a/%41%22%3Cb%3E%01"},
      {"GET", "/a/./%zz", "/a/%25zz"},
      {"GET", "/a/b/", nullptr},  // already clean
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto res = serve(c.method, c.target);
    if (!c.location) {
      EXPECT_NE(res.status, 301);
      continue;
    }
    EXPECT_EQ(res.status, 301);
    EXPECT_EQ(res.headers.get("Location"), c.location);
  }
}

TEST_F(RouterTest, TraitsFollowTheMatchedRoute) {
  EXPECT_EQ(router.traits(makeRequest("PUT", "/api/settings")).bodyLimit, 65537u);
  EXPECT_EQ(router.traits(makeRequest("PUT", "/api//settings")).bodyLimit, 0u);  // redirected, body unread
  EXPECT_EQ(router.traits(makeRequest("DELETE", "/api/settings")).bodyLimit, 0u);
  EXPECT_EQ(router.traits(makeRequest("GET", "/api/settings")).bodyLimit, 0u);
}

TEST(CleanPath, QuickCheckAgreesWithTheCleanForm) {
  for (const char* p :
       {"",      "/",      "//",    "/a",  "/a/",  "/a//", "/a//b",    "/a/b/c.js", "/.", "/..", "/./a",      "/a/.",
        "/a/..", "/a/../", "/a/./", "/.a", "/..a", "/a..", "/a/.../b", "a",         "a/", "./a", "/%2e%2e/x", "/a b"}) {
    EXPECT_EQ(lib::path::isCleanURL(p), lib::path::cleanURL(p) == p) << "\"" << p << "\"";
  }
}
