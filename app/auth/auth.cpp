#include "auth/auth.h"

#include <charconv>
#include <ctime>

#include "lib/crypto.h"
#include "lib/text.h"

namespace trellios {

namespace {

std::int64_t nowUnix() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

Auth::Auth(Config c) : cfg(std::move(c)), secret(cfg.SessionSecret) {}

Auth NewAuth(const Config& cfg) { return Auth(cfg); }

std::string Auth::sign(std::string_view payload) const {
  return lib::crypto::base64url(lib::crypto::hmacSHA256(secret, payload));
}

std::string Auth::sessionValue(std::string_view subject, std::int64_t expiry) const {
  std::string payload = lib::crypto::base64url(subject) + "." + std::to_string(expiry);
  return payload + "." + sign(payload);
}

std::pair<std::string, bool> Auth::SubFromRequest(const lib::http::Request& req) const {
  if (Enabled()) {
    auto cookie = req.cookie(kSessionCookie);
    if (!cookie) return {{}, false};
    std::string_view v = *cookie;
    auto dot1 = v.find('.');
    if (dot1 == std::string_view::npos) return {{}, false};
    auto dot2 = v.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || v.find('.', dot2 + 1) != std::string_view::npos) return {{}, false};
    std::string_view part1 = v.substr(0, dot1);
    std::string_view part2 = v.substr(dot1 + 1, dot2 - dot1 - 1);
    std::string_view part3 = v.substr(dot2 + 1);
    if (!lib::crypto::constantTimeEqual(sign(v.substr(0, dot2)), part3)) return {{}, false};
    std::int64_t expiry = 0;
    auto [end, ec] = std::from_chars(part2.data(), part2.data() + part2.size(), expiry);
    if (ec != std::errc() || end != part2.data() + part2.size() || part2.empty()) return {{}, false};
    if (expiry < nowUnix()) return {{}, false};
    auto subject = lib::crypto::unbase64url(part1);
    if (!subject) return {{}, false};
    return {std::move(*subject), true};
  }
  if (!cfg.UserHeader.empty()) {
    auto name = lib::text::trimSpace(req.header(cfg.UserHeader));
    if (!name.empty()) return {"proxy:" + std::string(name), true};
  }
  return {"local", true};
}

lib::Status Auth::checkCSRF(const lib::http::Request& req) const {
  if (!Enabled()) return {};
  auto cookie = req.cookie(kCSRFCookie);
  if (!cookie || cookie->empty()) return lib::fail("kein CSRF-Cookie");
  if (req.header("X-CSRF-Token") != *cookie) return lib::fail("CSRF-Kopfzeile passt nicht");
  return {};
}

lib::Status Auth::issueSession(lib::http::Response& res, const lib::http::Request& req, std::string_view subject) const {
  auto token = randomString(24);
  if (!token) return lib::fail(token.error());
  setCookie(res, req, kSessionCookie, sessionValue(subject, nowUnix() + kSessionLifetime), kSessionLifetime, true);
  setCookie(res, req, kCSRFCookie, *token, kSessionLifetime, false);
  return {};
}

void Auth::clearSession(lib::http::Response& res, const lib::http::Request& req) const {
  setCookie(res, req, kSessionCookie, "", -1, true);
  setCookie(res, req, kCSRFCookie, "", -1, false);
}

void setCookie(lib::http::Response& res, const lib::http::Request& req, std::string_view name, std::string_view value,
               std::int64_t lifetime, bool httpOnly) {
  std::string c;
  c.reserve(name.size() + value.size() + 64);
  c.append(name).append("=").append(value).append("; Path=/; Max-Age=");
  c.append(lifetime > 0 ? std::to_string(lifetime) : "0");
  if (httpOnly) c.append("; HttpOnly");
  if (isHTTPS(req)) c.append("; Secure");
  c.append("; SameSite=Lax");
  res.headers.add("Set-Cookie", std::move(c));
}

bool isHTTPS(const lib::http::Request& req) {
  if (req.tls) return true;
  return lib::http::equalsIgnoreCase(req.header("X-Forwarded-Proto"), "https");
}

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (auto t : texts)
    if (!lib::text::trimSpace(t).empty()) return std::string(t);
  return {};
}

lib::Result<std::string> randomString(std::size_t n) {
  auto bytes = lib::crypto::randomBytes(n);
  if (!bytes) return lib::fail(lib::Error::wrap("kein Zufall verfügbar", bytes.error()));
  return lib::crypto::base64url(*bytes);
}

}  // namespace trellios
