// URL parsing: scheme and host as a standard parser yields them, and the
// addresses it refuses.
#include <gtest/gtest.h>

#include "http/message.h"
#include "lib/url.h"

// The scheme comes back in lower case while the host keeps its case and its port, even an empty
// one as in "h:". User data ends at the last @, so a@b@host has the host "host". Without "scheme:"
// or "//" the whole text is a path.
TEST(URL, ParsesSchemeAndHost) {
  struct Case {
    const char* raw;
    const char* scheme;
    const char* host;
    const char* path;
    const char* query;
  } cases[] = {
      {"https://cloud.example/", "https", "cloud.example", "/", ""},
      {"HTTPS://Cloud.Example:8443/a%20b?x=1#frag", "https", "Cloud.Example:8443", "/a b", "x=1"},
      {"http://user:pw@host.example:81/p", "http", "host.example:81", "/p", ""},
      {"http://a@b@host/", "http", "host", "/", ""},
      {"https:///path", "https", "", "/path", ""},
      {"http://[::1]:8080/x", "http", "[::1]:8080", "/x", ""},
      {"ftp://files.example", "ftp", "files.example", "", ""},
      {"cloud.example/path", "", "", "cloud.example/path", ""},
      {"//host.example/x", "", "host.example", "/x", ""},
      {"http://h:/", "http", "h:", "/", ""},
      {"http://host?q", "http", "host", "", "q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = lib::url::parse(c.raw);
    ASSERT_TRUE(u.has_value()) << u.error().message;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->rawQuery, c.query);
  }
  // Nothing after the colon starts with a slash, so the rest is kept as one opaque part and the
  // host stays empty.
  auto opaque = lib::url::parse("mailto:x@y");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->host, "");
  EXPECT_EQ(opaque->opaque, "x@y");
}

// Each row breaks one rule: an empty scheme, a letter in the port, a space in the host, an escape
// of a plain ASCII letter in the host, an escape without hex digits, a control character, an
// unclosed bracket, a space in the user data, a scheme starting with a digit.
TEST(URL, Refuses) {
  for (const char* raw : {"://x", "http://host:80a/", "http://ho st/", "http://h%41/", "http://host/%zz",
                          "http://host/\n", "http://[::1/", "http://us er@host/", "1http://x:y"}) {
    SCOPED_TRACE(raw);
    EXPECT_FALSE(lib::url::parse(raw).has_value());
  }
}

TEST(URL, QueryEncoding) {
  // Keys come out sorted, whatever order they are listed in. A space becomes +, and ö becomes
  // %C3%B6, its two UTF-8 bytes.
  lib::url::Values v{{"name", {"Bad Tölz"}}, {"count", {"6"}}, {"current", {"temperature_2m,weather_code"}}};
  EXPECT_EQ(lib::url::encodeQuery(v), "count=6&current=temperature_2m%2Cweather_code&name=Bad+T%C3%B6lz");
  auto u = lib::url::parse("https://api.example/v1/forecast?old=1#x");
  ASSERT_TRUE(u);
  // The address is put together from its parts on each call, so a query assigned after parsing
  // replaces old=1.
  u->rawQuery = "a=1";
  EXPECT_EQ(u->withoutFragment(), "https://api.example/v1/forecast?a=1");
}

// What withoutFragment writes parses back to the same parts; the host, held
// decoded, keeps an escaped percent sign escaped.
TEST(URL, WithoutFragmentParsesBack) {
  struct Case {
    const char* raw;
    const char* written;
  } cases[] = {
      {"http://c%25d.example/x?y=1#f", "http://c%25d.example/x?y=1"},
      {"https://b%C3%BCcher.example/", "https://bücher.example/"},
      {"http://u%40v:pw@host:81/a%2Fb", "http://u%40v:pw@host:81/a%2Fb"},
      {"mailto:x@y#z", "mailto:x@y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto u = lib::url::parse(c.raw);
    ASSERT_TRUE(u) << u.error().message;
    EXPECT_EQ(u->withoutFragment(), c.written);
    auto back = lib::url::parse(u->withoutFragment());
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->host, u->host);
    // The raw path is compared because a%2Fb and a/b decode to the same path; only the raw form
    // shows that the escaped slash survived.
    EXPECT_EQ(back->rawPath, u->rawPath);
    EXPECT_EQ(back->userinfo, u->userinfo);
  }
}

// The one query parser serves both the server's requests and the addresses it builds.
TEST(URL, QueryParsing) {
  // A faulty pair is dropped alone: "a=1;b=2" goes because of its semicolon, "a=%zz" because of
  // its escape, and the pairs around them stay. Empty pieces between two & are skipped, and only
  // the first = separates key from value.
  struct Case {
    const char* query;
    lib::url::Values want;
  } cases[] = {
      {"", {}},
      {"a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}},
      {"q=Bad+T%C3%B6lz", {{"q", {"Bad Tölz"}}}},
      {"key&=v&&x=", {{"key", {""}}, {"", {"v"}}, {"x", {""}}}},
      {"a=1;b=2&c=3", {{"c", {"3"}}}},
      {"a=%zz&b=%41", {{"b", {"A"}}}},
      {"a=1=2", {{"a", {"1=2"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(lib::url::parseQuery(c.query), c.want);
    lib::http::Request req;
    req.rawQuery = c.query;
    // Of several values the request returns the first: for a=1&b=2&a=3 the key a gives "1". A key
    // present with an empty value gives empty text, an absent one nullopt.
    for (const auto& [key, values] : c.want) EXPECT_EQ(req.query(key), values.front()) << key;
    EXPECT_EQ(req.query("absent"), std::nullopt);
  }
}
