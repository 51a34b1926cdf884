// Who is asking: session cookies, the CSRF check and the proxy's user header.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "lib/error.h"
#include "lib/http.h"
#include "main/config.h"

namespace trellios {

inline constexpr std::string_view kSessionCookie = "trellios_session";
inline constexpr std::string_view kCSRFCookie = "trellios_csrf";
inline constexpr std::int64_t kSessionLifetime = 2592000;  // 30 days, in seconds

class Auth {
 public:
  explicit Auth(Config cfg);

  // OpenID Connect sign-in is configured.
  bool Enabled() const { return !cfg.OIDCIssuer.empty(); }

  // The subject of a request and whether one was found: the subject of a valid
  // session cookie with sign-in on; otherwise "proxy:" and the user header's
  // value, or "local".
  std::pair<std::string, bool> SubFromRequest(const lib::http::Request& req) const;

  // With sign-in on: the "X-CSRF-Token" header must equal the CSRF cookie.
  lib::Status checkCSRF(const lib::http::Request& req) const;

  // Sets the session and CSRF cookies for subject. Fails only when the random
  // source fails ("kein Zufall verfügbar: ..."); the request is then abandoned.
  lib::Status issueSession(lib::http::Response& res, const lib::http::Request& req, std::string_view subject) const;
  // Deletes both cookies.
  void clearSession(lib::http::Response& res, const lib::http::Request& req) const;

  // HMAC-SHA256 of payload under the session secret, base64url without padding.
  std::string sign(std::string_view payload) const;

  // A session cookie value for subject, valid until the given Unix time.
  std::string sessionValue(std::string_view subject, std::int64_t expiry) const;

 private:
  Config cfg;
  std::string secret;
};

// The sign-in component for a configuration.
Auth NewAuth(const Config& cfg);

// Adds one "Set-Cookie" header: name=value; Path=/; Max-Age=n (0 for a
// negative lifetime); HttpOnly when asked; Secure over HTTPS; SameSite=Lax.
void setCookie(lib::http::Response& res, const lib::http::Request& req, std::string_view name, std::string_view value,
               std::int64_t lifetime, bool httpOnly);

// The request arrived over HTTPS: a TLS connection, or a first
// "X-Forwarded-Proto" value equal to "https" in any letter case.
bool isHTTPS(const lib::http::Request& req);

// The first text that holds a character other than white space, unchanged;
// empty when there is none.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

// n random bytes in base64url without padding; fails with "kein Zufall verfügbar: ...".
lib::Result<std::string> randomString(std::size_t n);

}  // namespace trellios
