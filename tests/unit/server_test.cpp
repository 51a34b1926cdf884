// The server's routes without a socket: health check, desktop page, web files.
#include <brotli/decode.h>
#include <gtest/gtest.h>

#include "support/codings.h"
#include "support/proc.h"
#include "support/request.h"

#include "http/encoding.h"
#include "main/server.h"

using namespace trellios;
using lib::http::Request;
using lib::http::Response;

namespace {

using testing_support::gunzip;
using testing_support::makeRequest;

// What a server refers to: a store in a directory of its own, and a weather service.
struct Parts {
  // Members are initialised in declaration order, so dir exists by the time the lambda asks it for
  // a path, and it outlives the store. A fatal gtest assertion expands to a plain return, which
  // would not compile in a lambda that returns a value; hence EXPECT_TRUE.
  Parts()
      : store([this] {
          auto s = OpenStore(dir.file("trellios.json"));
          EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
          return s ? std::move(*s) : nullptr;
        }()),
        wetter(std::string(kDefaultWeatherURL), std::string(kDefaultGeocodingURL)) {}
  testing_support::TempDir dir;
  std::unique_ptr<Store> store;
  wetterDienst wetter;
};

// The parts sit in a base class because bases are built before members and destroyed after them:
// server is handed *store and wetter, so both have to be there first and go last.
struct Fixture : Parts {
  explicit Fixture(Config c) : server(c, NewAuth(c), *store, wetter) {
    auto st = server.buildRoutes(webFS());
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message);
  }
  Response serve(const std::string& method, const std::string& target,
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto req = makeRequest(method, target, std::move(headers));
    Response res;
    server.serve(req, res);
    return res;
  }
  Server server;
};

// Switches sign-in on: with this config a visitor without a session gets the page without the apps
// key. The issuer is a loopback address, so no outside provider takes part.
Config oidcConfig() {
  Config c;
  c.OIDCIssuer = "http://127.0.0.1:1";
  c.SessionSecret = std::string(32, 's');
  return c;
}

// size goes in as the capacity of the buffer, 1 << 20 = 1048576 bytes, and comes out as the
// decoded length, to which the string is then cut. Data that is damaged or decodes to more than
// the buffer holds yields the text in brackets, which makes the caller's comparison fail.
std::string unbrotli(std::string_view data) {
  std::string out(1 << 20, '\0');
  std::size_t size = out.size();
  if (BrotliDecoderDecompress(data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS)
    return "(not a brotli stream)";
  out.resize(size);
  return out;
}

// The page as embedded, before a key is put in. The copy outlives the temporary tree it is read
// from and can be edited by a test.
std::string storedPage() { return std::string(*(*webFS().sub("web")).read("index.html")); }

}  // namespace

TEST(Server, HealthCheck) {
  Fixture f{Config{}};
  auto res = f.serve("GET", "/healthz");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("Content-Type"), "text/plain");
  EXPECT_EQ(res.bodyView(), "ok\n");
  EXPECT_FALSE(res.headers.has("Cache-Control"));
}

TEST(Server, StoredPageEndsItsHeadWithAnIndentedClosingTag) {
  // The apps key lands on a line of its own only if the head closes this way.
  EXPECT_NE(storedPage().find("\n  </head>"), std::string::npos);
}

TEST(Server, DesktopPageWithAndWithoutKey) {
  const std::string page = storedPage();
  Config keyed;
  keyed.AppsKey = "a\"b<c>&d'e";
  // The expected page is built by hand, not with indexHTML. The 7 characters of the first
  // "</head>" are replaced. The stored page already has two spaces before that tag; with the two
  // in the replacement the meta line is indented by four, and the new line restores the two before
  // the closing tag. The apostrophe stays, since the attribute is in double quotes.
  const std::string keyedPage = [&] {
    std::string p = page;
    p.replace(p.find("</head>"), 7,
              "  <meta name=\"trellios-key\" content=\"a&quot;b&lt;c&gt;&amp;d'e\" />\n  </head>");
    return p;
  }();
  Config oidcKeyed = oidcConfig();
  oidcKeyed.AppsKey = keyed.AppsKey;

  struct Case {
    const char* name;
    Config cfg;
    const char* target;
    const std::string* expected;
  } cases[] = {
      {"no key: byte for byte", Config{}, "/", &page},
      {"no key, index.html with query", Config{}, "/index.html?x=1", &page},
      {"key, sign-in off: every visitor gets it", keyed, "/", &keyedPage},
      {"key, sign-in off, index.html", keyed, "/index.html?fehler=state", &keyedPage},
      {"key, sign-in on, no session: without the key", oidcKeyed, "/", &page},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f{c.cfg};
    auto res = f.serve("GET", c.target);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.bodyView(), *c.expected);
    EXPECT_EQ(res.headers.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(res.headers.get("Cache-Control"), "no-cache");
    EXPECT_EQ(res.headers.get("Accept-Ranges"), "bytes");
    EXPECT_EQ(res.headers.get("Content-Length"), std::to_string(c.expected->size()));
    EXPECT_FALSE(res.headers.has("Last-Modified"));
    // Worked out from the page expected in this row, so the keyed page has to carry the tag of its
    // own bytes, not that of the stored file.
    EXPECT_EQ(res.headers.get("ETag"), lib::http::entityTag(*c.expected));
  }
}

// The page a request gets is the one its validator is checked against: a tag
// of the page without the key never revalidates the keyed page, and back.
TEST(Server, DesktopPageRevalidates) {
  Config oidcKeyed = oidcConfig();
  oidcKeyed.AppsKey = "k";
  Fixture f{oidcKeyed};
  // No cookie is sent, so this is the page without the key. Both codings are offered with equal
  // weight and br is taken, so the tag kept for later belongs to the br form.
  auto plain = f.serve("GET", "/", {{"Accept-Encoding", "gzip, br"}});
  ASSERT_EQ(plain.status, 200);
  const std::string tag(plain.headers.get("ETag"));
  EXPECT_EQ(plain.headers.get("Content-Encoding"), "br");
  EXPECT_EQ(plain.headers.get("Vary"), "Accept-Encoding");

  // The tag matches, so the answer is 304 without a body. It repeats ETag, Cache-Control and Vary,
  // from which a cache can refresh its stored copy.
  auto again = f.serve("GET", "/", {{"Accept-Encoding", "gzip, br"}, {"If-None-Match", tag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.bodyView().empty());
  EXPECT_EQ(again.headers.get("ETag"), tag);
  EXPECT_EQ(again.headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(again.headers.get("Vary"), "Accept-Encoding");

  // Signed in, the same tag gets the keyed page.
  Response issued;
  // A second Auth issues the session. It is built from the same config as the server's own,
  // session secret included, and the server accepts the cookie.
  ASSERT_TRUE(NewAuth(oidcKeyed).issueSession(issued, makeRequest("GET", "/"), "user-1").has_value());
  std::string session;
  // Set-Cookie may carry attributes after the first semicolon, while a Cookie header takes just
  // name=value, so the rest is cut off. If no value matches, session stays empty and the test
  // stops below.
  for (auto v : issued.headers.values("Set-Cookie"))
    if (v.starts_with("trellios_session=")) session = std::string(v.substr(0, v.find(';')));
  ASSERT_FALSE(session.empty());
  auto keyed = f.serve("GET", "/", {{"Accept-Encoding", "gzip, br"}, {"If-None-Match", tag}, {"Cookie", session}});
  EXPECT_EQ(keyed.status, 200);
  EXPECT_NE(keyed.headers.get("ETag"), tag);
  // HEAD gives the chosen form's length and tag.
  auto head = f.serve("HEAD", "/", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(head.headers.get("Content-Encoding"), "gzip");
  EXPECT_EQ(head.headers.get("Content-Length"), std::to_string(head.bodyView().size()));
  // tag names the br form; the gzip form of the same page has other bytes and so another tag.
  EXPECT_NE(head.headers.get("ETag"), tag);
}

// The embedded tree as the build made it: each file tagged, the text files
// also compressed, each form with a tag of its own, the icons PNG files of
// the sizes the manifest names.
TEST(Server, EmbeddedFilesCarryTagsAndCompressedForms) {
  const auto web = *webFS().sub("web");
  for (const char* path : {"os.js", "style.css", "index.html", "trellibar/trellibar.js", "manifest.webmanifest"}) {
    SCOPED_TRACE(path);
    const auto c = web.content(path);
    EXPECT_EQ(c.identity.etag, lib::http::entityTag(c.identity.data));
    // Checked before the sizes: a missing form has empty data and would pass the "smaller than"
    // test below.
    ASSERT_FALSE(c.gzip.data.empty());
    EXPECT_EQ(c.gzip.etag, lib::http::entityTag(c.gzip.data));
    EXPECT_LT(c.gzip.data.size(), c.identity.data.size() / 2);
    ASSERT_FALSE(c.br.data.empty());
    EXPECT_EQ(c.br.etag, lib::http::entityTag(c.br.data));
    EXPECT_LT(c.br.data.size(), c.gzip.data.size());
    EXPECT_EQ(unbrotli(c.br.data), c.identity.data);
    EXPECT_EQ(gunzip(c.gzip.data), c.identity.data);
  }
  Fixture f{Config{}};
  auto manifest = f.serve("GET", "/manifest.webmanifest");
  EXPECT_EQ(manifest.status, 200);
  EXPECT_EQ(manifest.headers.get("Content-Type"), "application/manifest+json");
  const auto icon = web.content("icons/icon-192.png");
  EXPECT_TRUE(icon.gzip.data.empty());  // compressed already
  EXPECT_FALSE(icon.identity.etag.empty());
  // gzip is offered, but the icon goes out as it is. With no second form to choose, the answer
  // does not depend on Accept-Encoding, and Vary is left out.
  auto png = f.serve("GET", "/icons/icon-192.png", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.headers.get("Content-Type"), "image/png");
  EXPECT_FALSE(png.headers.has("Content-Encoding"));
  EXPECT_FALSE(png.headers.has("Vary"));
}

TEST(Server, DesktopPageRange) {
  Fixture f{Config{}};
  // Both ends of a byte range are inclusive: 0-14 is 15 bytes, the same as substr(0, 15).
  auto res = f.serve("GET", "/", {{"Range", "bytes=0-14"}});
  EXPECT_EQ(res.status, 206);
  EXPECT_EQ(res.bodyView(), storedPage().substr(0, 15));
}

TEST(Server, WebFilesCarryNoCache) {
  Fixture f{Config{}};
  // A null type or location means the row does not check that header. The locations are relative
  // and resolve against the target: "looks/" from /looks gives /looks/, "./" from
  // /looks/index.html gives /looks/, and "../os.js" from /os.js/ gives /os.js.
  struct Case {
    const char* target;
    int status;
    const char* type;
    const char* location;
  } cases[] = {
      {"/os.js", 200, "text/javascript; charset=utf-8", nullptr},
      {"/style.css", 200, "text/css; charset=utf-8", nullptr},
      {"/trellibar/trellibar.js", 200, "text/javascript; charset=utf-8", nullptr},
      {"/trellibar/demo.html", 200, "text/html; charset=utf-8", nullptr},
      {"/looks/system7.html", 200, "text/html; charset=utf-8", nullptr},
      {"/looks/win95.html", 200, "text/html; charset=utf-8", nullptr},
      {"/api/unknown", 404, "text/plain; charset=utf-8", nullptr},
      {"/nothing.js", 404, "text/plain; charset=utf-8", nullptr},
      {"/looks", 301, nullptr, "looks/"},
      {"/looks/", 200, "text/html; charset=utf-8", nullptr},
      {"/looks/index.html", 301, nullptr, "./"},
      {"/os.js/", 301, nullptr, "../os.js"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = f.serve("GET", c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.get("Cache-Control"), "no-cache");
    if (c.type) {
      EXPECT_EQ(res.headers.get("Content-Type"), c.type);
    }
    if (c.location) {
      EXPECT_EQ(res.headers.get("Location"), c.location);
    }
    if (c.status == 200) {
      EXPECT_FALSE(res.bodyView().empty());
    }
    if (c.status == 404) {
      EXPECT_EQ(res.bodyView(), "404 page not found\n");
    }
  }
  auto listing = f.serve("GET", "/looks/");
  EXPECT_NE(listing.bodyView().find("<a href=\"system7.html\">system7.html</a>"), std::string_view::npos);
  EXPECT_NE(listing.bodyView().find("<a href=\"win95.html\">win95.html</a>"), std::string_view::npos);
}

TEST(Server, IndexHTML) {
  const lib::files::EmbeddedFile noHead[] = {{"index.html", "<p>no head</p>"}};
  const lib::files::EmbeddedFile twoHeads[] = {{"index.html", "<head>\n  </head></head>"}};
  const lib::files::EmbeddedFile none[] = {{"other.html", "x"}};
  Config c;
  c.AppsKey = "k&1";
  // parts has to be declared before s, which refers to the store and the weather service in it.
  // The routes are not built here, since indexHTML takes its tree as an argument.
  Parts parts;
  Server s(c, NewAuth(c), *parts.store, parts.wetter);
  // Without a closing head tag there is no place for the key, and the page comes back unchanged
  // rather than as an error.
  EXPECT_EQ(*s.indexHTML(lib::files::Tree(noHead, 1)), "<p>no head</p>");
  EXPECT_EQ(*s.indexHTML(lib::files::Tree(twoHeads, 1)),
            "<head>\n    <meta name=\"trellios-key\" content=\"k&amp;1\" />\n  </head></head>");
  auto missing = s.indexHTML(lib::files::Tree(none, 1));
  ASSERT_FALSE(missing.has_value());
  // rfind with position 0 can match at the very start alone, so this tests for the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(missing.error().message.rfind("index.html fehlt im Binary: ", 0), 0u);
}

// Text that looks escaped already is escaped again: "&amp;" becomes "&amp;amp;", so a browser
// reads back the very characters that went in. The ampersands of new entities are not escaped a
// second time: "<" gives "&lt;". Apostrophes, line breaks and bytes outside ASCII pass through.
TEST(Server, HtmlAttr) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""}, {"plain", "plain"}, {"&amp;", "&amp;amp;"}, {"\"<>&'", "&quot;&lt;&gt;&amp;'"}, {"ä\n", "ä\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(htmlAttr(c.in), c.out) << c.in;
}

TEST(Server, CrossOriginReadsTheStoreItWasGiven) {
  // The app list changes after the routes are built: the next preflight knows the new origin.
  Fixture f{Config{}};
  const std::vector<std::pair<std::string, std::string>> origin = {{"Origin", "https://cloud.example:8443"}};
  // No app has this origin yet, so the request is answered like any OPTIONS on a path without such
  // a handler: 405.
  EXPECT_EQ(f.serve("OPTIONS", "/api/apps", origin).status, 405);
  App app;
  app.ID = "cloud";
  app.URL = "https://cloud.example:8443/x";
  ASSERT_TRUE(f.store->SetApps({app}).has_value());
  // The origin is scheme, host and port of the app's URL; its path /x does not count. The same
  // request now gives 204.
  auto res = f.serve("OPTIONS", "/api/apps", origin);
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.headers.get("Access-Control-Allow-Origin"), "https://cloud.example:8443");
}

// The answers kept per store version follow every change the store holds:
// the list, each subject's settings (and the fallback to the only user with
// settings), the origins of the cross-origin check.
TEST(Server, KeptAnswersFollowTheStore) {
  Config c;
  c.AppsKey = "k";
  c.UserHeader = "X-User";
  Fixture f{c};
  // Reads the app list as a user. X-User names the subject: "anna" reads as "proxy:anna". An empty
  // name leaves the header out, which makes the subject "local".
  auto apps = [&](const std::string& user) {
    std::vector<std::pair<std::string, std::string>> h = {{"X-TrelliOS-Key", "k"}};
    if (!user.empty()) h.emplace_back("X-User", user);
    auto req = makeRequest("GET", "/api/apps", h);
    Response res;
    f.server.serve(req, res);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.get("Content-Type"), "application/json; charset=utf-8");
    return std::string(res.bodyView());
  };
  auto preflight = [&](const std::string& origin) {
    return f.serve("OPTIONS", "/api/apps", {{"Origin", origin}}).status;
  };
  EXPECT_EQ(apps(""), "{\"apps\":[],\"settings\":{}}\n");
  EXPECT_EQ(preflight("https://a.example"), 405);

  App a;
  a.ID = "a";
  a.URL = "https://a.example/x";
  ASSERT_TRUE(f.store->SetApps({a}).has_value());
  EXPECT_EQ(apps(""), "{\"apps\":[{\"id\":\"a\",\"name\":\"A\",\"url\":\"https://a.example/x\"}],\"settings\":{}}\n");
  EXPECT_EQ(preflight("https://a.example"), 204);

  // "local" falls back to the only user with settings (the keys the bar
  // reads of them), then to none once two have some.
  ASSERT_TRUE(f.store->SetSettings("proxy:anna", {{"phosphor", "green"}, {"look", "paper"}}).has_value());
  // The closing brace in the searched text counts: it shows that "look" is left out of the answer.
  EXPECT_NE(apps("").find("\"settings\":{\"phosphor\":\"green\"}"), std::string::npos) << apps("");
  ASSERT_TRUE(f.store->SetSettings("proxy:ben", {{"look", "win95"}}).has_value());
  EXPECT_NE(apps("").find("\"settings\":{}"), std::string::npos);

  // A response holds its own share of the bytes: a later change does not touch them.
  auto req = makeRequest("GET", "/api/apps", {{"X-TrelliOS-Key", "k"}});
  Response held;
  f.server.serve(req, held);
  const std::string before(held.bodyView());
  ASSERT_TRUE(f.store->SetApps({}).has_value());
  // The settings are empty for another reason than at the start: anna and ben both have some by
  // now, so the fallback gives none.
  EXPECT_EQ(apps(""), "{\"apps\":[],\"settings\":{}}\n");
  EXPECT_EQ(held.bodyView(), before);
  EXPECT_EQ(preflight("https://a.example"), 405);

  // More subjects than are kept per version, read twice in one version: each
  // gets its own settings.
  const std::size_t n = StoreAnswers::kSubjects + 4;
  for (std::size_t i = 0; i < n; ++i)
    ASSERT_TRUE(f.store->SetSettings("proxy:u" + std::to_string(i), {{"n", std::to_string(i)}}).has_value());
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::string body = apps("u" + std::to_string(i));
      EXPECT_NE(body.find("\"settings\":{\"n\":\"" + std::to_string(i) + "\"}"), std::string::npos) << body;
    }
  }
}
