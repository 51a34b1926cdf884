// The JSON API, its guards and the cross-origin rules against the running binary.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cctype>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "lib/crypto.h"
#include "support/fake_service.h"
#include "support/net.h"
#include "support/proc.h"

namespace ts = testing_support;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";
constexpr const char* kKey = "K3y\"<&";

using Env = std::map<std::string, std::string>;

// A server of one sign-in mode with a data directory of its own.
// The public address "http://127.0.0.1" in an environment stands for the
// server's own, with the port it listens on.
constexpr const char* kOwnAddress = "http://127.0.0.1";

struct Desk {
  explicit Desk(Env env) {
    env["TRELLIOS_DATA_DIR"] = dir.file("data");
    if (env["TRELLIOS_PUBLIC_URL"] == kOwnAddress) {
      srv = ts::startServer([&](std::uint16_t port) {
        Env own = env;
        own["TRELLIOS_PUBLIC_URL"] = std::string(kOwnAddress) + ":" + std::to_string(port);
        return own;
      });
    } else {
      if (env["TRELLIOS_PUBLIC_URL"].empty()) env.erase("TRELLIOS_PUBLIC_URL");
      srv = ts::startServer(env);
    }
    EXPECT_TRUE(srv.proc) << "server did not start: " << srv.failure;
  }
  std::optional<ts::HttpResponse> call(std::string_view method, std::string_view target,
                                       const std::vector<std::string>& headers = {}, std::string_view body = {}) {
    return ts::request(srv.port, method, target, headers, body);
  }
  std::string file() const { return ts::readFile(dir.file("data/trellios.json")); }
  ts::TempDir dir;
  ts::RunningServer srv;
};

std::map<std::string, std::string> oidcEnv(bool withKey) {
  std::map<std::string, std::string> env{{"TRELLIOS_OIDC_ISSUER", "http://127.0.0.1:1"},
                                         {"TRELLIOS_SESSION_SECRET", kSecret},
                                         {"TRELLIOS_OIDC_CLIENT_ID", "trellios"},
                                         {"TRELLIOS_PUBLIC_URL", kOwnAddress}};
  if (withKey) env["TRELLIOS_APPS_KEY"] = kKey;
  return env;
}

// A session cookie as the server issues it.
std::string session(const std::string& subject, std::int64_t expiry, const std::string& secret = kSecret) {
  std::string payload = lib::crypto::base64url(subject) + "." + std::to_string(expiry);
  return payload + "." + lib::crypto::base64url(lib::crypto::hmacSHA256(secret, payload));
}
// The CSRF token the server derives from a session cookie's value.
std::string csrfOf(const std::string& sessionValue, const std::string& secret = kSecret) {
  return lib::crypto::base64url(lib::crypto::hmacSHA256(secret, "trellios_csrf|" + sessionValue));
}
std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }
std::string cookieHeader(const std::string& value) { return "Cookie: trellios_session=" + value; }

json body(const std::optional<ts::HttpResponse>& r) {
  if (!r) return json();
  return json::parse(r->body, nullptr, false);
}

const char* kTwoApps = R"([{"id":" Cloud ","url":"https://cloud.example:8443/x","glyph":"cloud","key":"c"},
                            {"id":"notes","name":"Notizen","url":"http://notes.example/","glyph":"Cloud"}])";

// The entity tag the server gives a JSON text: the first 10 bytes of its
// SHA-256 in hex, in double quotes.
std::string tagOf(const std::string& text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string tag = "\"";
  const std::string digest = lib::crypto::sha256(text);
  for (int i = 0; i < 10; ++i) {
    tag += hex[static_cast<unsigned char>(digest[i]) >> 4];
    tag += hex[static_cast<unsigned char>(digest[i]) & 15];
  }
  return tag + "\"";
}

std::string etag(const std::optional<ts::HttpResponse>& r) { return r ? r->header("ETag").value_or("") : ""; }

}  // namespace

TEST(Api, PublicAndMeWithoutSignIn) {
  Desk d(Env{{"TRELLIOS_BUTTON_LABEL", " Los "}});
  auto pub = d.call("GET", "/api/public");
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->status, 200);
  EXPECT_EQ(pub->header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(pub->body, "{\"buttonLabel\":\"Los\",\"oidc\":false,\"signedIn\":true,\"version\":\"0.7\"}\n");
  EXPECT_FALSE(pub->header("Cache-Control"));

  auto me = d.call("GET", "/api/me");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->body,
            "{\"admin\":true,\"name\":\"jorv\",\"oidc\":false,\"picture\":\"\",\"settings\":{},\"sub\":\"local\","
            "\"version\":\"0.7\"}\n");

  auto post = d.call("POST", "/api/me");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->header("Allow"), "GET, HEAD");
  auto del = d.call("DELETE", "/api/apps");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 405);
  EXPECT_EQ(del->header("Allow"), "GET, HEAD, PUT");
}

TEST(Api, ProxyUserHeader) {
  Desk d(Env{{"TRELLIOS_USER_HEADER", "X-Remote-User"}});
  struct Case {
    std::vector<std::string> headers;
    const char* sub;
  } cases[] = {
      {{"X-Remote-User:   anna  "}, "proxy:anna"},
      {{"X-Remote-User:   "}, "local"},
      {{}, "local"},
  };
  for (const auto& c : cases) {
    auto me = d.call("GET", "/api/me", c.headers);
    ASSERT_TRUE(me);
    EXPECT_EQ(body(me)["sub"], c.sub);
  }
  // Two lines of the header (a proxy that appends its own to the client's)
  // would let the client choose the user: refused, on every route but the
  // health check.
  for (const char* target : {"/api/me", "/api/apps", "/"}) {
    auto twice = d.call("GET", target, {"x-remote-user: mallory", "X-Remote-User: anna"});
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->status, 400) << target;
    EXPECT_EQ(body(twice)["error"], "Kopfzeile X-Remote-User mehrfach") << target;
  }
  EXPECT_EQ(d.call("GET", "/healthz", {"X-Remote-User: a", "X-Remote-User: b"})->status, 200);
  // Settings are kept per proxy user.
  ASSERT_EQ(d.call("PUT", "/api/settings", {"X-Remote-User: anna"}, R"({"mode":"desktop"})")->status, 204);
  EXPECT_EQ(body(d.call("GET", "/api/me", {"X-Remote-User: anna"}))["settings"], json({{"mode", "desktop"}}));
  EXPECT_EQ(body(d.call("GET", "/api/me", {"X-Remote-User: ben"}))["settings"], json::object());
}

TEST(Api, SettingsRoundTripAndBadBodies) {
  Desk d(Env{});
  ASSERT_EQ(d.call("PUT", "/api/settings", {}, R"({"mode":"terminal","phosphor":"amber","bad-key":"x"} )")->status,
            204);
  EXPECT_EQ(body(d.call("GET", "/api/me"))["settings"], json({{"mode", "terminal"}, {"phosphor", "amber"}}));
  ASSERT_EQ(d.call("PUT", "/api/settings", {}, R"({"mode":"desktop"})")->status, 204);
  EXPECT_EQ(body(d.call("GET", "/api/me"))["settings"], json({{"mode", "desktop"}}));
  const std::string stored = d.file();

  const std::string huge = "{\"a\":\"" + std::string(70000, 'x') + "\"}";
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  std::string fortyOne = "{";
  for (int i = 0; i < 41; ++i) fortyOne += (i ? "," : "") + std::string("\"-") + std::to_string(i) + "\":\"v\"";
  fortyOne += "}";
  struct Case {
    const char* name;
    std::string body;
    const char* errorStart;  // the error text begins with this
  } cases[] = {
      {"empty", "", "unerwartetes Ende"},
      {"blank", "   ", "unerwartetes Ende"},
      {"truncated", R"({"mode":"desk)", "unerwartetes Ende"},
      {"number value", R"({"mode":1})", "JSON: Zahl statt Text"},
      {"array", R"(["mode"])", "JSON: Liste statt Objekt"},
      {"string", R"("mode")", "JSON: Text statt Objekt"},
      {"syntax", R"({mode:1})", "JSON-Syntaxfehler"},
      {"text after the value", R"({"mode":"desktop"} trailing)", R"(JSON: unerwartetes Zeichen "t" nach dem Wert)"},
      {"a second value", R"({} {"mode":"desktop"})", R"(JSON: unerwartetes Zeichen "{" nach dem Wert)"},
      {"deep nesting", deep, "JSON"},
      {"huge number", R"({"a":1e400})", "JSON: Zahl"},
      {"over the limit", huge, "Anfrage ist größer als 65536 Bytes"},
      {"41 entries", fortyOne, "zu viele Einstellungen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = d.call("PUT", "/api/settings", {}, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    std::string error = body(res).value("error", "");
    EXPECT_EQ(error.rfind(c.errorStart, 0), 0u) << error;
    EXPECT_EQ(d.file(), stored);
  }
  // Blanks may follow the value; the whole body counts against the limit.
  const std::string value = R"({"mode":"x"})";
  EXPECT_EQ(d.call("PUT", "/api/settings", {}, value + std::string(65536 - value.size(), ' '))->status, 204);
  auto padded = d.call("PUT", "/api/settings", {}, value + std::string(70000, ' '));
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->status, 400);
  EXPECT_EQ(body(padded)["error"], "Anfrage ist größer als 65536 Bytes");
  // Invalid UTF-8 and a lone surrogate are stored as U+FFFD.
  ASSERT_EQ(d.call("PUT", "/api/settings", {}, "{\"a\":\"x\xff\",\"b\":\"\\ud800\"}")->status, 204);
  EXPECT_EQ(body(d.call("GET", "/api/me"))["settings"], json({{"a", "x\uFFFD"}, {"b", "\uFFFD"}}));
  // null clears the settings.
  ASSERT_EQ(d.call("PUT", "/api/settings", {}, "null")->status, 204);
  EXPECT_EQ(body(d.call("GET", "/api/me"))["settings"], json::object());
}

TEST(Api, AppList) {
  Desk d(Env{});
  auto put = d.call("PUT", "/api/apps", {}, kTwoApps);
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 200) << put->body;
  EXPECT_EQ(
      put->body,
      "{\"apps\":[{\"id\":\"cloud\",\"name\":\"CLOUD\",\"url\":\"https://cloud.example:8443/x\",\"glyph\":\"cloud\","
      "\"key\":\"c\"},{\"id\":\"notes\",\"name\":\"Notizen\",\"url\":\"http://notes.example/\"}],\"settings\":{}}\n");
  EXPECT_EQ(d.call("GET", "/api/apps")->body, put->body);

  std::string many = "[";
  for (int i = 0; i < 25; ++i)
    many += (i ? "," : "") + std::string("{\"id\":\"a") + std::to_string(i) + "\",\"url\":\"http://x/\"}";
  many += "]";
  const std::string stored = d.file();
  struct Case {
    std::string body;
    const char* error;
  } cases[] = {
      {many, "höchstens 24 Apps"},
      {R"([{"id":"ok","url":"http://x/"},{"id":"-bad","url":"ftp://x"}])",
       "App 2: Kennung muss klein geschrieben sein und mit Buchstabe oder Ziffer beginnen"},
      {R"([{"id":"a","url":"http://x/"},{"id":"A","url":"http://y/"}])", "Kennung \"a\" kommt doppelt vor"},
      {R"([{"id":"a","url":"ftp://x/"}])", "App \"a\": Adresse muss mit http:// oder https:// beginnen"},
      {R"({"id":"a"})", nullptr},
      {R"([{"id":5}])", nullptr},
      {R"([{"id":"a","url":"http://a/","x":1e400}])", nullptr},  // out of range, even where nothing reads it
      // Text behind the one value would otherwise empty the list.
      {"[]garbage", "JSON: unerwartetes Zeichen \"g\" nach dem Wert an Byte 3"},
      {R"([] [{"id":"a","url":"http://a/"}])", "JSON: unerwartetes Zeichen \"[\" nach dem Wert an Byte 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    auto res = d.call("PUT", "/api/apps", {}, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    if (c.error) {
      EXPECT_EQ(body(res)["error"], c.error);
    } else {
      EXPECT_FALSE(body(res).value("error", "").empty());
    }
    EXPECT_EQ(d.file(), stored);
  }
  // An app name holding "<" goes out escaped.
  auto esc = d.call("PUT", "/api/apps", {}, R"([{"id":"rd","name":"R&D <1>","url":"http://x/"}])");
  ASSERT_TRUE(esc);
  EXPECT_NE(esc->body.find("\"R\\u0026D \\u003c1\\u003e\""), std::string::npos) << esc->body;
  for (const char* empty : {"null", "[]"}) {
    auto res = d.call("PUT", "/api/apps", {}, empty);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "{\"apps\":[],\"settings\":{}}\n");
  }
}

// The app list's version: GET gives it as ETag; PUT with If-Match stores only
// while the list is still that version and otherwise answers 412 with the
// list as it is now; PUT without If-Match replaces the list as before.
TEST(Api, AppListVersions) {
  Desk d(Env{});
  auto first = d.call("GET", "/api/apps");
  ASSERT_TRUE(first);
  const std::string empty = etag(first);
  EXPECT_EQ(empty, tagOf("[]"));

  auto put = d.call("PUT", "/api/apps", {"If-Match: " + empty}, kTwoApps);
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 200) << put->body;
  const std::string two = etag(put);
  EXPECT_NE(two, empty);
  EXPECT_EQ(etag(d.call("GET", "/api/apps")), two);
  const json listed = body(put)["apps"];
  const std::string stored = d.file();

  // A writer that still holds the first version: 412, the current list, nothing stored.
  const std::string other = R"([{"id":"papyrin","url":"http://papyrin.example/"}])";
  auto stale = d.call("PUT", "/api/apps", {"If-Match: " + empty}, other);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 412);
  EXPECT_EQ(stale->header("Content-Type").value_or(""), "application/json; charset=utf-8");
  EXPECT_EQ(etag(stale), two);
  const json answer = body(stale);
  EXPECT_EQ(answer["error"], "Die App-Liste wurde inzwischen anderswo geändert.");
  EXPECT_EQ(answer["apps"], listed);
  EXPECT_EQ(answer["settings"], json::object());
  EXPECT_EQ(d.file(), stored);

  struct Case {
    const char* name;
    std::string ifMatch;
    int status;
  } cases[] = {
      {"weak tag", "W/" + two, 412},    {"tag without quotes", two.substr(1, two.size() - 2), 412},
      {"another tag", "\"0000\"", 412}, {"list holding the tag", "\"0000\", " + two, 200},
      {"any version", "*", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = d.call("PUT", "/api/apps", {"If-Match: " + c.ifMatch}, kTwoApps);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    // The same list again: the same version, and the same list in the answer.
    EXPECT_EQ(etag(res), two);
    EXPECT_EQ(body(res)["apps"], listed);
  }

  // A refused list is refused whatever the version; nothing is stored.
  auto bad = d.call("PUT", "/api/apps", {"If-Match: " + two}, R"([{"id":"a","url":"ftp://x/"}])");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(body(bad)["error"], "App \"a\": Adresse muss mit http:// oder https:// beginnen");
  EXPECT_EQ(d.file(), stored);

  // Without If-Match (the bar, scripts, older pages) the list is replaced as ever.
  auto plain = d.call("PUT", "/api/apps", {}, other);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(body(plain)["apps"][0]["id"], "papyrin");
  EXPECT_NE(etag(plain), two);
}

// The settings record's version: GET /api/me gives it as ETag; PUT /api/settings
// with If-Match stores only while the record is still that version and answers
// with the new version, otherwise 412 with the record as it is now. Two tabs
// that each change one key both keep their change.
TEST(Api, SettingsVersions) {
  Desk d(Env{});
  ASSERT_EQ(d.call("PUT", "/api/settings", {}, R"({"phosphor":"amber","scanlines":"on"})")->status, 204);
  const std::string seen = etag(d.call("GET", "/api/me"));
  EXPECT_EQ(seen, tagOf(R"({"phosphor":"amber","scanlines":"on"})"));

  // Tab A, then tab B, both from the version they loaded.
  auto a = d.call("PUT", "/api/settings", {"If-Match: " + seen}, R"({"phosphor":"green","scanlines":"on"})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 204);
  EXPECT_EQ(etag(a), etag(d.call("GET", "/api/me")));
  const std::string afterA = d.file();
  auto b = d.call("PUT", "/api/settings", {"If-Match: " + seen}, R"({"phosphor":"amber","scanlines":"off"})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 412);
  EXPECT_EQ(etag(b), etag(a));
  EXPECT_EQ(body(b)["error"], "Die Einstellungen wurden inzwischen anderswo geändert.");
  EXPECT_EQ(body(b)["settings"], json({{"phosphor", "green"}, {"scanlines", "on"}}));
  EXPECT_EQ(d.file(), afterA);
  // B puts its own change on the record it was given and sends it with that version.
  auto again = d.call("PUT", "/api/settings", {"If-Match: " + etag(b)}, R"({"phosphor":"green","scanlines":"off"})");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 204);
  EXPECT_EQ(body(d.call("GET", "/api/me"))["settings"], json({{"phosphor", "green"}, {"scanlines", "off"}}));

  // The tag is that of the record as stored: dropped keys play no part.
  auto filtered = d.call("PUT", "/api/settings", {"If-Match: *"}, R"({"mode":"desktop","bad-key":"x"})");
  ASSERT_TRUE(filtered);
  EXPECT_EQ(filtered->status, 204);
  EXPECT_EQ(etag(filtered), tagOf(R"({"mode":"desktop"})"));
  // A refusal stays a 400, version or not.
  std::string fortyOne = "{";
  for (int i = 0; i < 41; ++i) fortyOne += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":\"v\"";
  fortyOne += "}";
  auto refused = d.call("PUT", "/api/settings", {"If-Match: " + etag(filtered)}, fortyOne);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(body(refused)["error"], "zu viele Einstellungen");
  // Without If-Match the record is replaced as a whole, as ever.
  ASSERT_EQ(d.call("PUT", "/api/settings", {}, R"({"glow":"off"})")->status, 204);
  EXPECT_EQ(body(d.call("GET", "/api/me"))["settings"], json({{"glow", "off"}}));
  // A subject without settings has the version of the empty record.
  Desk fresh(Env{});
  EXPECT_EQ(etag(fresh.call("GET", "/api/me")), tagOf("{}"));
  EXPECT_EQ(fresh.call("PUT", "/api/settings", {"If-Match: " + tagOf("{}")}, R"({"mode":"desktop"})")->status, 204);
}

// The proxy's sign-out address reaches the desktop in GET /api/me, in proxy mode only.
TEST(Api, LogoutAddressInProxyMode) {
  struct Case {
    const char* name;
    Env env;
    const char* logoutUrl;  // nullptr: the key is absent
  } cases[] = {
      {"proxy with an address",
       {{"TRELLIOS_PROXY_AUTH", "true"}, {"TRELLIOS_LOGOUT_URL", "https://auth.example/out"}},
       "https://auth.example/out"},
      {"proxy without one", {{"TRELLIOS_PROXY_AUTH", "true"}}, nullptr},
      {"no sign-in, with an address", {{"TRELLIOS_LOGOUT_URL", "https://auth.example/out"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk d(c.env);
    const json me = body(d.call("GET", "/api/me"));
    if (c.logoutUrl) {
      EXPECT_EQ(me["logoutUrl"], c.logoutUrl);
    } else {
      EXPECT_FALSE(me.contains("logoutUrl")) << me.dump();
    }
    EXPECT_EQ(me["sub"], "local");
  }
}

TEST(Api, CrossOrigin) {
  Desk d(Env{{"TRELLIOS_APPS_KEY", kKey}});
  ASSERT_EQ(d.call("PUT", "/api/apps", {}, kTwoApps)->status, 200);
  const std::string origin = "Origin: https://cloud.example:8443";

  auto pre = d.call("OPTIONS", "/does/not/exist", {origin});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204);
  EXPECT_TRUE(pre->body.empty());
  EXPECT_EQ(pre->header("Access-Control-Allow-Origin"), "https://cloud.example:8443");
  EXPECT_EQ(pre->header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(pre->header("Access-Control-Allow-Headers"), "Content-Type, X-CSRF-Token, X-TrelliOS-Key");
  EXPECT_EQ(pre->header("Access-Control-Allow-Methods"), "GET, PUT, POST");
  EXPECT_EQ(pre->headerValues("Vary"), std::vector<std::string>{"Origin"});
  EXPECT_FALSE(pre->header("Access-Control-Max-Age"));

  for (const char* other : {"Origin: https://Cloud.example:8443", "Origin: https://cloud.example",
                            "Origin: http://evil.example", "Origin: https://cloud.example:8443/"}) {
    SCOPED_TRACE(other);
    auto res = d.call("OPTIONS", "/api/apps", {other});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 405);
    EXPECT_EQ(res->header("Allow"), "GET, HEAD, PUT");
    EXPECT_FALSE(res->header("Access-Control-Allow-Origin"));
  }

  const std::string q = lib::crypto::base64url("x");  // not the key
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {"key as query parameter", "/api/apps?key=K3y%22%3C%26", {origin}, 200},
      {"key as header", "/api/apps", {origin, std::string("X-TrelliOS-Key: ") + kKey}, 200},
      {"wrong key", "/api/apps?key=nope", {origin}, 401},
      {"no key", "/api/apps", {origin}, 401},
      {"wrong header wins over right query", "/api/apps?key=K3y%22%3C%26", {origin, "X-TrelliOS-Key: nope"}, 401},
      {"key differs in case", "/api/apps?key=k3y%22%3C%26", {origin}, 401},
      {"key with a blank", "/api/apps?key=K3y%22%3C%26%20", {origin}, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = d.call("GET", c.target, c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->header("Access-Control-Allow-Origin"), "https://cloud.example:8443");
    if (c.status == 401) {
      EXPECT_EQ(body(res)["error"], "Schlüssel fehlt oder passt nicht");
    }
  }
  // requireAuth ignores the key: with sign-in off everybody is "local".
  EXPECT_EQ(d.call("GET", "/api/me")->status, 200);
  EXPECT_EQ(d.call("PUT", "/api/settings", {}, "{}")->status, 204);
}

namespace {

// The bytes of one answer as they arrive: the request, then a health check
// that closes the connection, so that everything the server sends can be read
// to its end. Each Date value is masked as "<date>" once its shape is checked.
std::string wireAnswer(std::uint16_t port, const std::string& request) {
  ts::Connection c(port);
  EXPECT_TRUE(c.ok());
  EXPECT_TRUE(c.send(request + "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  std::string bytes = c.readAll(10s);
  const std::string closing =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 3\r\n"
      "Connection: close\r\n\r\nok\n";
  for (auto at = bytes.find("\r\nDate: "); at != std::string::npos; at = bytes.find("\r\nDate: ", at + 1)) {
    const std::string date = bytes.substr(at + 8, 29);
    EXPECT_EQ(date.size(), 29u);
    EXPECT_TRUE(date.size() == 29 && date[3] == ',' && date.compare(25, 4, " GMT") == 0) << date;
    bytes.replace(at + 8, 29, "<date>");
  }
  const bool closed =
      bytes.size() >= closing.size() && bytes.compare(bytes.size() - closing.size(), closing.size(), closing) == 0;
  EXPECT_TRUE(closed) << bytes;
  return closed ? bytes.substr(0, bytes.size() - closing.size()) : bytes;
}

}  // namespace

// The exact bytes of the answers that cross origins and of the health check:
// status line, every header in its order, the body.
TEST(Api, ExactAnswerBytes) {
  Desk d(Env{{"TRELLIOS_APPS_KEY", kKey}});
  ASSERT_EQ(d.call("PUT", "/api/apps", {}, kTwoApps)->status, 200);
  ASSERT_EQ(d.call("PUT", "/api/settings", {}, R"({"look":"paper","weatherCity":"Zürich <Alt>"})")->status, 204);
  const std::string cors =
      "Access-Control-Allow-Origin: https://cloud.example:8443\r\nAccess-Control-Allow-Credentials: true\r\n"
      "Access-Control-Allow-Headers: Content-Type, X-CSRF-Token, X-TrelliOS-Key\r\n"
      "Access-Control-Allow-Methods: GET, PUT, POST\r\nVary: Origin\r\n";
  const std::string list =
      "{\"apps\":[{\"id\":\"cloud\",\"name\":\"CLOUD\",\"url\":\"https://cloud.example:8443/x\",\"glyph\":\"cloud\","
      "\"key\":\"c\"},{\"id\":\"notes\",\"name\":\"Notizen\",\"url\":\"http://notes.example/\"}],"
      "\"settings\":{\"look\":\"paper\",\"weatherCity\":\"Zürich \\u003cAlt\\u003e\"}}\n";
  const std::string json = "Content-Type: application/json; charset=utf-8\r\nDate: <date>\r\n";
  // The list's version: its apps as JSON, hashed.
  const std::string listTag = tagOf(list.substr(8, list.find(",\"settings\"") - 8));
  const std::string versioned =
      "Content-Type: application/json; charset=utf-8\r\nETag: " + listTag + "\r\nDate: <date>\r\n";
  const std::string origin = "Origin: https://cloud.example:8443\r\n";
  const std::string key = std::string("X-TrelliOS-Key: ") + kKey + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  } cases[] = {
      {"health check", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 3\r\n\r\nok\n"},
      {"app list across origins", "GET /api/apps HTTP/1.1\r\nHost: 127.0.0.1\r\n" + origin + key + "\r\n",
       "HTTP/1.1 200 OK\r\n" + cors + versioned + "Content-Length: 234\r\n\r\n" + list},
      {"app list with the key as query",
       "GET /api/apps?key=K3y%22%3C%26 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + origin + "\r\n",
       "HTTP/1.1 200 OK\r\n" + cors + versioned + "Content-Length: 234\r\n\r\n" + list},
      {"app list, same origin", "GET /api/apps HTTP/1.1\r\nHost: 127.0.0.1\r\n" + key + "\r\n",
       "HTTP/1.1 200 OK\r\n" + versioned + "Content-Length: 234\r\n\r\n" + list},
      {"app list, HEAD", "HEAD /api/apps HTTP/1.1\r\nHost: 127.0.0.1\r\n" + origin + key + "\r\n",
       "HTTP/1.1 200 OK\r\n" + cors + versioned + "Content-Length: 234\r\n\r\n"},
      {"app list over HTTP/1.0", "GET /api/apps HTTP/1.0\r\nConnection: keep-alive\r\n" + key + "\r\n",
       "HTTP/1.1 200 OK\r\n" + versioned + "Content-Length: 234\r\nConnection: keep-alive\r\n\r\n" + list},
      {"app list without the key", "GET /api/apps HTTP/1.1\r\nHost: 127.0.0.1\r\n" + origin + "\r\n",
       "HTTP/1.1 401 Unauthorized\r\n" + cors + json +
           "Content-Length: 46\r\n\r\n{\"error\":\"Schlüssel fehlt oder passt nicht\"}\n"},
      {"preflight",
       "OPTIONS /api/apps HTTP/1.1\r\nHost: 127.0.0.1\r\n" + origin +
           "Access-Control-Request-Method: GET\r\nAccess-Control-Request-Headers: x-trellios-key\r\n\r\n",
       "HTTP/1.1 204 No Content\r\n" + cors + "Date: <date>\r\n\r\n"},
      {"preflight on a path no route names", "OPTIONS /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n" + origin + "\r\n",
       "HTTP/1.1 204 No Content\r\n" + cors + "Date: <date>\r\n\r\n"},
      {"preflight from an origin not listed",
       "OPTIONS /api/apps HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD, PUT\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\nMethod Not Allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wireAnswer(d.srv.port, c.request), c.answer);
  }
}

TEST(Api, SessionsAndCSRF) {
  Desk d(oidcEnv(true));
  const std::string good = session("user.1/ä", now() + 3600);
  auto fixed = [](std::string cookie) { return [cookie](std::int64_t) { return cookie; }; };
  struct Case {
    const char* name;
    std::function<std::string(std::int64_t t)> cookie;  // made in second t
    bool signedIn;
    bool sameSecond;  // the outcome holds only while the server is still in second t
  } cases[] = {
      {"valid", fixed(good), true, false},
      {"expiry now is still valid", [](std::int64_t t) { return session("u", t); }, true, true},
      {"expired a second ago", [](std::int64_t t) { return session("u", t - 1); }, false, false},
      {"fourth part", fixed(good + ".x"), false, false},
      {"two parts", fixed(good.substr(0, good.rfind('.'))), false, false},
      {"changed subject", fixed("X" + good.substr(1)), false, false},
      {"other secret", [](std::int64_t t) { return session("u", t + 60, std::string(32, 'z')); }, false, false},
      {"expiry not a number", fixed([] {
         std::string p = lib::crypto::base64url("u") + ".soon";
         return p + "." + lib::crypto::base64url(lib::crypto::hmacSHA256(kSecret, p));
       }()),
       false, false},
      {"padding in part one",
       [](std::int64_t t) {
         std::string p = lib::crypto::base64url("u") + "==." + std::to_string(t + 60);
         return p + "." + lib::crypto::base64url(lib::crypto::hmacSHA256(kSecret, p));
       },
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ts::HttpResponse> me, pub;
    // A case bound to the second is only judged when both answers came within
    // the second its cookie was made in; otherwise it is tried again.
    bool judged = false;
    for (int attempt = 0; attempt < 5 && !judged; ++attempt) {
      const std::int64_t t = now();
      const std::string cookie = c.cookie(t);
      me = d.call("GET", "/api/me", {cookieHeader(cookie)});
      pub = d.call("GET", "/api/public", {cookieHeader(cookie)});
      judged = !c.sameSecond || now() == t;
    }
    ASSERT_TRUE(judged) << "every attempt crossed a second boundary";
    ASSERT_TRUE(me);
    EXPECT_EQ(me->status, c.signedIn ? 200 : 401);
    if (!c.signedIn) {
      EXPECT_EQ(body(me)["error"], "nicht angemeldet");
    }
    EXPECT_EQ(body(pub)["signedIn"], c.signedIn);
  }
  EXPECT_EQ(body(d.call("GET", "/api/me", {cookieHeader(good)}))["sub"], "user.1/ä");

  // The token is the session's own: the CSRF cookie that comes along has no say.
  const std::string token = csrfOf(good);
  std::string upper = token;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_NE(upper, token);
  const std::string csrf = "Cookie: trellios_session=" + good + "; trellios_csrf=" + token;
  const std::string tossed = "Cookie: trellios_session=" + good + "; trellios_csrf=tossed";
  struct Write {
    const char* name;
    std::string method;
    std::vector<std::string> headers;
    int status;
    const char* error;
  } writes[] = {
      {"a tossed CSRF cookie and its value",
       "PUT",
       {tossed, "X-CSRF-Token: tossed"},
       403,
       "CSRF-Kopfzeile passt nicht"},
      {"two CSRF cookies, the tossed one first",
       "PUT",
       {"Cookie: trellios_csrf=tossed; trellios_session=" + good + "; trellios_csrf=" + token, "X-CSRF-Token: tossed"},
       403,
       "CSRF-Kopfzeile passt nicht"},
      {"an empty CSRF cookie and an empty header",
       "PUT",
       {"Cookie: trellios_session=" + good + "; trellios_csrf=", "X-CSRF-Token: "},
       403,
       "CSRF-Kopfzeile passt nicht"},
      {"the session's token without a CSRF cookie",
       "PUT",
       {cookieHeader(good), "X-CSRF-Token: " + token},
       204,
       nullptr},
      {"the session's token beside a tossed cookie", "PUT", {tossed, "X-CSRF-Token: " + token}, 204, nullptr},
      {"the token of another session",
       "PUT",
       {csrf, "X-CSRF-Token: " + csrfOf(session("other", now() + 3600))},
       403,
       "CSRF-Kopfzeile passt nicht"},
      {"header differs in case", "PUT", {csrf, "X-CSRF-Token: " + upper}, 403, "CSRF-Kopfzeile passt nicht"},
      {"no header", "PUT", {csrf}, 403, "CSRF-Kopfzeile passt nicht"},
      {"matching", "PUT", {csrf, "X-CSRF-Token: " + token}, 204, nullptr},
      {"HEAD needs the token too", "HEAD", {cookieHeader(good)}, 403, nullptr},
  };
  // GET /api/me names the session's token in a header of its own.
  auto me = d.call("GET", "/api/me", {tossed});
  ASSERT_TRUE(me);
  EXPECT_EQ(me->header("X-CSRF-Token"), token);
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    const std::string target = w.method == "HEAD" ? "/api/me" : "/api/settings";
    if (w.method == "HEAD") {
      ts::Connection c(d.srv.port);
      std::string req = "HEAD /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      for (const auto& h : w.headers) req += h + "\r\n";
      ASSERT_TRUE(c.send(req + "\r\n"));
      auto res = c.read(true);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, w.status);
      continue;
    }
    auto res = d.call(w.method, target, w.headers, R"({"weatherCity":"Berlin"})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, w.status);
    if (w.error) {
      EXPECT_EQ(body(res)["error"], w.error);
    }
  }
}

TEST(Api, AppsKeyWithSessions) {
  Desk d(oidcEnv(true));
  const std::string anna = cookieHeader(session("anna", now() + 3600));
  const std::string annaSession = session("anna", now() + 3600), benSession = session("ben", now() + 3600);
  const std::string csrfAnna = cookieHeader(annaSession), csrfBen = cookieHeader(benSession);
  ASSERT_EQ(d.call("PUT", "/api/settings", {csrfAnna, "X-CSRF-Token: " + csrfOf(annaSession)}, R"({"phosphor":"anna"})")
                ->status,
            204);
  const std::string key = std::string("X-TrelliOS-Key: ") + kKey;

  // One user with settings: a keyed read without a session falls back to them.
  EXPECT_EQ(body(d.call("GET", "/api/apps", {key}))["settings"], json({{"phosphor", "anna"}}));
  ASSERT_EQ(
      d.call("PUT", "/api/settings", {csrfBen, "X-CSRF-Token: " + csrfOf(benSession)}, R"({"phosphor":"ben"})")->status,
      204);
  // Two users: "local" reads none, while each session keeps its own, with the key or without.
  EXPECT_EQ(body(d.call("GET", "/api/apps", {key}))["settings"], json::object());
  EXPECT_EQ(body(d.call("GET", "/api/apps", {key, anna}))["settings"], json({{"phosphor", "anna"}}));
  EXPECT_EQ(body(d.call("GET", "/api/apps", {"X-TrelliOS-Key: wrong", anna}))["settings"],
            json({{"phosphor", "anna"}}));
  EXPECT_EQ(d.call("GET", "/api/apps", {"X-TrelliOS-Key: wrong"})->status, 401);
  EXPECT_EQ(body(d.call("GET", "/api/apps", {"X-TrelliOS-Key: wrong"}))["error"], "nicht angemeldet");
  // requireAuth does not take the key.
  EXPECT_EQ(d.call("GET", "/api/me", {key})->status, 401);
  // The desktop page carries the key only for a signed-in browser.
  EXPECT_EQ(d.call("GET", "/")->body.find("trellios-key"), std::string::npos);
  EXPECT_NE(d.call("GET", "/", {anna})->body.find("<meta name=\"trellios-key\" content=\"K3y&quot;&lt;&amp;\" />"),
            std::string::npos);
}

TEST(Api, LogoutCookies) {
  Desk d(oidcEnv(false));
  struct Case {
    std::vector<std::string> headers;
    const char* secure;
  } cases[] = {
      {{}, ""},
      {{"X-Forwarded-Proto: HTTPS"}, "; Secure"},
      {{"X-Forwarded-Proto: http"}, ""},
      {{"X-Forwarded-Proto: https, http"}, ""},
  };
  for (const auto& c : cases) {
    auto res = d.call("POST", "/api/auth/logout", c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 204);
    EXPECT_TRUE(res->body.empty());
    EXPECT_EQ(res->headerValues("Set-Cookie"),
              (std::vector<std::string>{
                  std::string("trellios_session=; Path=/; Max-Age=0; HttpOnly") + c.secure + "; SameSite=Lax",
                  std::string("trellios_csrf=; Path=/; Max-Age=0") + c.secure + "; SameSite=Lax"}));
  }
}

TEST(Api, FailedWriteKeepsTheChangeInMemory) {
  Desk d(Env{});
  ASSERT_EQ(d.call("PUT", "/api/settings", {}, R"({"mode":"terminal"})")->status, 204);
  // A directory in the place of the temporary file makes every write fail.
  const std::string tmp = d.dir.file("data/trellios.json.tmp");
  ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
  auto res = d.call("PUT", "/api/settings", {}, R"({"mode":"desktop"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_NE(body(res).value("error", "").find("trellios.json.tmp"), std::string::npos) << res->body;
  auto apps = d.call("PUT", "/api/apps", {}, R"([{"id":"a","url":"http://a/"}])");
  EXPECT_EQ(apps->status, 400);
  EXPECT_EQ(body(d.call("GET", "/api/me"))["settings"], json({{"mode", "desktop"}}));
  EXPECT_EQ(body(d.call("GET", "/api/apps"))["apps"].size(), 1u);
  EXPECT_NE(d.file().find("terminal"), std::string::npos);
  // Once the way is clear, the next write persists everything.
  ASSERT_EQ(::rmdir(tmp.c_str()), 0);
  ASSERT_EQ(d.call("PUT", "/api/settings", {}, R"({"mode":"desktop","phosphor":"green"})")->status, 204);
  auto stored = json::parse(d.file());
  EXPECT_EQ(stored["users"]["local"]["settings"], json({{"mode", "desktop"}, {"phosphor", "green"}}));
  EXPECT_EQ(stored["apps"].size(), 1u);
}

namespace {

// However a test ends: the server goes first, so that every thread waiting
// on one of its answers returns, then the threads are joined.
struct KillThenJoin {
  ts::RunningServer& srv;
  std::vector<std::thread>& threads;
  ~KillThenJoin() {
    if (srv.proc) srv.proc->kill();
    for (auto& t : threads) t.join();
  }
};

// The answers of sign-ins awaited on several threads: where each was sent.
// finished counts the answers recorded, so a count read at any moment never
// runs ahead of the list.
struct SignInAnswers {
  std::atomic<int> finished{0};
  std::mutex mu;
  std::vector<std::string> locations;

  // Waits for the answer on c and records it.
  void await(ts::Connection& c) {
    auto res = c.read(false, 60s);
    if (!res) return;
    std::lock_guard lock(mu);
    locations.push_back(res->header("Location").value_or(""));
    ++finished;
  }
};

// A provider that takes every connection and never answers.
class SilentProvider {
 public:
  SilentProvider() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 128) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      throw std::runtime_error("silent provider: no socket");
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        held_.push_back(c);
      }
    });
  }
  ~SilentProvider() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : held_) ::close(c);
  }
  std::string issuer() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::size_t taken() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  // True once a connection was taken, checking until the deadline.
  bool reachedWithin(std::chrono::steady_clock::time_point deadline) {
    while (taken() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return taken() > 0;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> held_;
};

}  // namespace

// Anonymous sign-ins waiting on a provider that never answers neither starve
// a signed-in user's writes nor wait for ever.
TEST(Api, SilentProviderNeverHoldsUpWrites) {
  SilentProvider provider;
  auto env = oidcEnv(false);
  env["TRELLIOS_OIDC_ISSUER"] = provider.issuer();
  Desk d(env);
  ASSERT_TRUE(d.srv.proc) << d.srv.failure;

  constexpr int kLogins = 24;  // more than all workers together
  SignInAnswers answers;
  std::vector<std::thread> logins;
  KillThenJoin join{d.srv, logins};
  for (int i = 0; i < kLogins; ++i) {
    logins.emplace_back([&] {
      ts::Connection c(d.srv.port);
      if (c.send("GET /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) answers.await(c);
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  ASSERT_TRUE(provider.reachedWithin(deadline)) << "the sign-in never reached the provider";

  // A signed-in write while every sign-in still waits.
  const std::string annSession = session("ann", now() + 3600);
  const std::string cookie = cookieHeader(annSession);
  const std::string record = R"({"phosphor":"ice"})";
  ts::Connection w(d.srv.port);
  ASSERT_TRUE(w.send("PUT /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie +
                     "\r\nX-CSRF-Token: " + csrfOf(annSession) +
                     "\r\nContent-Length: " + std::to_string(record.size()) + "\r\n\r\n" + record));
  auto put = w.read(false, 60s);
  const int finishedAtThePut = answers.finished.load();
  ASSERT_TRUE(put) << "the write was never answered";
  EXPECT_EQ(put->status, 204);
  EXPECT_EQ(finishedAtThePut, 0) << "the write was answered only after sign-ins had given up";

  // The provider's time-out ends the sign-ins: back to the desktop with a code.
  while (answers.finished.load() == 0 && std::chrono::steady_clock::now() < deadline + 40s)
    std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(answers.mu);
    ASSERT_FALSE(answers.locations.empty()) << "no sign-in ended";
    EXPECT_EQ(answers.locations.front(), "/?fehler=anbieter");
  }
}

// Anonymous sign-ins waiting for the set-up of a provider that never answers
// hold no network worker: only the one that makes the attempt does. A request
// that needs a network worker is answered while they wait, and they end as
// before when the provider's time-out ends the attempt. The waiting sign-ins
// are handed back to the HTTP layer to be run again (Response::resumeOn).
TEST(Api, SignInsWaitingForTheProviderHoldNoNetworkWorker) {
  SilentProvider provider;
  ts::FakeService geocoding(ts::FakeAnswer{
      200, R"({"results":[{"name":"Berlin","country":"Deutschland","latitude":52.52,"longitude":13.405}]})", {}});
  auto env = oidcEnv(false);
  env["TRELLIOS_OIDC_ISSUER"] = provider.issuer();
  env["TRELLIOS_GEOCODING_URL"] = geocoding.url("/v1/search");
  Desk d(env);
  ASSERT_TRUE(d.srv.proc) << d.srv.failure;

  constexpr int kLogins = 30;  // far more than the network pool's 8 workers
  SignInAnswers answers;
  std::vector<std::thread> readers;
  KillThenJoin join{d.srv, readers};
  // Every sign-in is on its way before the first answer is awaited.
  std::vector<ts::Connection> logins;
  logins.reserve(kLogins);
  for (int i = 0; i < kLogins; ++i) {
    logins.emplace_back(d.srv.port);
    ASSERT_TRUE(logins.back().send("GET /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  for (auto& c : logins) readers.emplace_back([&] { answers.await(c); });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  ASSERT_TRUE(provider.reachedWithin(deadline)) << "the sign-in never reached the provider";

  // A place search needs a network worker: it is answered while every sign-in still waits.
  const std::string cookie = "Cookie: trellios_session=" + session("ann", now() + 3600);
  ts::Connection search(d.srv.port);
  ASSERT_TRUE(search.send("GET /api/weather/search?q=Berlin HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie + "\r\n\r\n"));
  auto found = search.read(false, 60s);
  const int finishedAtTheSearch = answers.finished.load();
  ASSERT_TRUE(found) << "the search was never answered";
  EXPECT_EQ(found->status, 200) << found->body;
  EXPECT_EQ(json::parse(found->body, nullptr, false)[0]["name"], "Berlin") << found->body;
  EXPECT_EQ(finishedAtTheSearch, 0) << "the search was answered only after sign-ins had ended";
  EXPECT_EQ(geocoding.count(), 1u);
  // One attempt at the set-up, however many wait for it.
  EXPECT_EQ(provider.taken(), 1u);

  // The provider's time-out ends the attempt, and every sign-in with it: back to the desktop with a code.
  while (answers.finished.load() < kLogins && std::chrono::steady_clock::now() < deadline + 40s)
    std::this_thread::sleep_for(50ms);
  std::lock_guard lock(answers.mu);
  ASSERT_EQ(answers.locations.size(), static_cast<std::size_t>(kLogins)) << "not every sign-in ended";
  for (const auto& l : answers.locations) EXPECT_EQ(l, "/?fehler=anbieter");
  const std::string log = d.srv.proc->stderrText();
  const std::string line = "anmeldung: OIDC-Anbieter " + provider.issuer() + ": ";
  std::size_t lines = 0;
  for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, static_cast<std::size_t>(kLogins)) << log;
}

// Without a provider configured, anybody may ask the sign-in routes: each is
// answered with its redirect, and their log line is written once a minute at
// most, not once a request.
TEST(Api, SignInRoutesWithoutAProviderCannotFillTheLog) {
  Desk d(Env{});
  for (int i = 0; i < 20; ++i) {
    for (const char* target : {"/api/auth/login", "/api/auth/callback?state=s&code=c"}) {
      auto res = d.call("GET", target);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 302) << target;
    }
  }
  const std::string log = d.srv.proc->stderrText();
  const auto first = log.find("anmeldung: ");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("anmeldung: ", first + 1), std::string::npos) << log;
  EXPECT_EQ(log.find("rückruf: "), std::string::npos) << log;
}
