/*
 * Plays the browser's part in a sign-in by following each redirect by hand. A step is taken only
 * if the one before gave the expected redirect, so a trip that breaks off leaves its later
 * responses unset, and the accessors then answer "?" or empty strings.
 */
#include "support/browser_flow.h"

#include "lib/url.h"

namespace testing_support {

std::optional<std::string> setCookieValue(const HttpResponse& r, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  for (const auto& v : r.headerValues("Set-Cookie")) {
    // Without a ';' the count is far too large, and substr cuts it to the rest of the value.
    if (v.starts_with(prefix)) return v.substr(prefix.size(), v.find(';') - prefix.size());
  }
  return std::nullopt;
}

std::string SignInTrip::outcome() const {
  if (!callback || callback->status != 302) return "?";
  const auto loc = callback->header("Location").value_or("");
  if (loc == "/") return "";
  // 9 is the length of "/?fehler=".
  if (loc.starts_with("/?fehler=")) return loc.substr(9);
  return "?";
}

std::string SignInTrip::session() const {
  return callback ? setCookieValue(*callback, "trellios_session").value_or("") : "";
}

std::string SignInTrip::csrf() const { return callback ? setCookieValue(*callback, "trellios_csrf").value_or("") : ""; }

std::string SignInTrip::cookieHeader() const {
  return "Cookie: trellios_session=" + session() + "; trellios_csrf=" + csrf();
}

SignInTrip signInThrough(std::uint16_t deskPort, const FakeProvider& provider) {
  const std::string base = "http://127.0.0.1:" + std::to_string(deskPort);
  SignInTrip t;
  t.login = request(deskPort, "GET", "/api/auth/login");
  if (!t.login || t.login->status != 302) return t;
  t.state = setCookieValue(*t.login, "trellios_state").value_or("");
  const std::string loc = t.login->header("Location").value_or("");
  if (!loc.starts_with(provider.issuer() + "/authorize?")) return t;
  // Taking the issuer off the address leaves the path and query to request.
  t.authorize = request(provider.port(), "GET", loc.substr(provider.issuer().size()));
  if (!t.authorize || t.authorize->status != 302) return t;
  const std::string back = t.authorize->header("Location").value_or("");
  if (!back.starts_with(base)) return t;
  const std::string target = back.substr(base.size());
  if (auto q = target.find('?'); q != std::string::npos) {
    const auto values = lib::url::parseQuery(std::string_view(target).substr(q + 1));
    if (auto it = values.find("code"); it != values.end() && !it->second.empty()) t.code = it->second.front();
  }
  // Sent even when no code was found, so the server's own handling of that shows in outcome().
  t.callback = request(deskPort, "GET", target, {"Cookie: trellios_state=" + t.state});
  return t;
}

}  // namespace testing_support
