/*
 * Turns the environment into one Config and derives from it what start-up and the healthcheck
 * command need: the peer list, the sign-in settings, the store's path and the address to probe.
 * Single values are read through env, so a blank variable counts as unset throughout. An unusable
 * number or logout address does not stop loading: it is replaced or cleared, and a line in Notes
 * tells the operator. The proxy list is only cut up here; trustedProxies parses it later, and its
 * error ends the start.
 */
#include "main/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "lib/net.h"
#include "lib/path.h"
#include "lib/text.h"
#include "lib/url.h"

namespace trellios {

namespace {

// A text of slashes alone comes back empty, which loadConfig relies on for the issuer.
std::string withoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// An absolute http or https address with a host, or a path from "/" (not "//",
// which a browser reads as another host), without blanks or control characters.
bool usableLogoutURL(std::string_view s) {
  for (const char ch : s) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
    // control characters, so that any UTF-8 text would be refused.
    if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f) return false;
  }
  // A browser reads "\" in a path as "/": "/\host" leads to another host too.
  if (s.starts_with("/")) return !s.starts_with("//") && !s.starts_with("/\\");
  auto u = lib::url::parse(s);
  return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

}  // namespace

std::string env(const char* key, std::string_view fallback) {
  const char* raw = std::getenv(key);
  // getenv gives null for an unset variable, and a string_view must not be built from null.
  std::string_view v = raw ? lib::text::trimSpace(raw) : std::string_view{};
  return std::string(v.empty() ? fallback : v);
}

std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    auto comma = s.find(',');
    // Without a further comma, substr takes the whole rest, so the last piece is stored before the
    // loop ends: "a, ,b" gives "a" and "b".
    auto piece = lib::text::trimSpace(s.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

Config loadConfig() {
  Config c;
  c.Addr = env("TRELLIOS_ADDR", ":80");
  c.PublicURL = env("TRELLIOS_PUBLIC_URL", "");
  c.DataDir = env("TRELLIOS_DATA_DIR", "/data");
  c.SessionSecret = env("TRELLIOS_SESSION_SECRET", "");
  c.OIDCIssuerAsWritten = env("TRELLIOS_OIDC_ISSUER", "");
  c.OIDCIssuer = withoutTrailingSlashes(c.OIDCIssuerAsWritten);
  // An issuer of "/" is empty once trimmed; clearing the written form too keeps both fields
  // agreeing that there is none.
  if (c.OIDCIssuer.empty()) c.OIDCIssuerAsWritten.clear();
  c.OIDCClientID = env("TRELLIOS_OIDC_CLIENT_ID", "");
  c.OIDCClientSecret = env("TRELLIOS_OIDC_CLIENT_SECRET", "");
  c.OIDCRedirect = env("TRELLIOS_OIDC_REDIRECT_URL", "");
  c.ButtonLabel = env("TRELLIOS_BUTTON_LABEL", "Anmelden");
  c.AllowedUsers = splitList(env("TRELLIOS_ALLOWED_USERS", ""));
  c.Admins = splitList(env("TRELLIOS_ADMINS", ""));
  // Only the exact text "true" switches this on; "1" or "TRUE" leaves it off.
  c.ProxyAuth = env("TRELLIOS_PROXY_AUTH", "") == "true";
  c.UserHeader = env("TRELLIOS_USER_HEADER", "");
  c.AppsKey = env("TRELLIOS_APPS_KEY", "");
  c.LogoutURL = env("TRELLIOS_LOGOUT_URL", "");
  if (!c.LogoutURL.empty() && !usableLogoutURL(c.LogoutURL)) {
    // The note quotes the value, so it has to be built before the value is cleared.
    c.Notes.push_back("TRELLIOS_LOGOUT_URL=" + c.LogoutURL +
                      " ist weder eine http(s)-Adresse noch ein Pfad ab / — es gibt kein Abmelden über den Proxy");
    c.LogoutURL.clear();
  }

  c.IOThreads = wholeNumber("TRELLIOS_IO_THREADS", 4, 1, 256, c.Notes);
  c.WeatherURL = env("TRELLIOS_WEATHER_URL", kDefaultWeatherURL);
  c.GeocodingURL = env("TRELLIOS_GEOCODING_URL", kDefaultGeocodingURL);
  c.StopTimeout = wholeNumber("TRELLIOS_STOP_TIMEOUT", 8, 0, 300, c.Notes);
  c.TrustedProxies = splitList(env("TRELLIOS_TRUSTED_PROXIES", ""));
  // A value of commas alone names no peer: kept as written, so that the check
  // at start refuses it instead of admitting everybody.
  if (c.TrustedProxies.empty()) {
    if (auto v = env("TRELLIOS_TRUSTED_PROXIES", ""); !v.empty()) c.TrustedProxies.push_back(v);
  }
  return c;
}

int wholeNumber(const char* key, int fallback, int lo, int hi, std::vector<std::string>& notes) {
  const std::string text = env(key, "");
  if (text.empty()) return fallback;
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that does not fit: "8s" yields 8 with end before the
  // "s", hence the comparison with the text's end. A number too large for int sets ec.
  if (ec == std::errc() && end == text.data() + text.size() && n >= lo && n <= hi) return n;
  notes.push_back(fmt::format("{}={} ist keine ganze Zahl von {} bis {} — es gelten {}", key, text, lo, hi, fallback));
  return fallback;
}

lib::Result<lib::net::PeerList> trustedProxies(const Config& cfg) {
  auto list = lib::net::PeerList::parse(cfg.TrustedProxies);
  if (!list) return lib::fail("TRELLIOS_TRUSTED_PROXIES: " + list.error().message);
  return list;
}

AuthSettings authSettings(const Config& cfg) {
  AuthSettings s;
  s.OIDCIssuer = cfg.OIDCIssuer;
  s.OIDCIssuerAsWritten = cfg.OIDCIssuerAsWritten;
  s.OIDCClientID = cfg.OIDCClientID;
  s.OIDCClientSecret = cfg.OIDCClientSecret;
  s.RedirectURL = cfg.RedirectURL();
  s.AllowedUsers = cfg.AllowedUsers;
  s.SessionSecret = cfg.SessionSecret;
  s.UserHeader = cfg.UserHeader;
  s.TrustedProxies = cfg.TrustedProxies;
  return s;
}

Auth NewAuth(const Config& cfg) { return Auth(authSettings(cfg)); }

bool issuerInTheClear(const Config& cfg) {
  auto u = lib::url::parse(cfg.OIDCIssuer);
  return u && u->scheme == "http" && !lib::net::isLoopbackHost(u->host);
}

std::string Config::RedirectURL() const {
  if (!OIDCRedirect.empty()) return OIDCRedirect;
  return withoutTrailingSlashes(PublicURL) + "/api/auth/callback";
}

lib::Result<lib::http::ListenAddress> healthcheckAddress(std::string_view addr) {
  auto a = lib::http::parseListenAddress(addr);
  if (!a) return a;
  in_addr v4{};
  in6_addr v6{};
  // A wildcard address is one to listen on, not to connect to. Comparing parsed addresses instead
  // of text catches every spelling, "::" as well as "0:0:0:0:0:0:0:0"; a host name parses as
  // neither family and stays as it is.
  if (a->host.empty() || (::inet_pton(AF_INET, a->host.c_str(), &v4) == 1 && v4.s_addr == htonl(INADDR_ANY)))
    a->host = "127.0.0.1";
  else if (::inet_pton(AF_INET6, a->host.c_str(), &v6) == 1 && IN6_IS_ADDR_UNSPECIFIED(&v6)) a->host = "::1";
  return a;
}

std::string dataPath(std::string_view dir) {
  // Joining an empty dir would give "/trellios.json", in the root directory instead of the working
  // directory.
  if (dir.empty()) return "trellios.json";
  return lib::path::clean(std::string(dir) + "/trellios.json");
}

}  // namespace trellios
