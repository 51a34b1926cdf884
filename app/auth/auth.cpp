#include "auth/auth.h"

#include <atomic>
#include <charconv>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "auth/oidc.h"
#include "client/http_client.h"
#include "lib/crypto.h"
#include "lib/log.h"
#include "lib/text.h"
#include "store/store.h"
#include "sync/signal.h"
#include "sync/single_flight.h"

namespace trellios {

namespace {

lib::http::ClientOptions providerClient() {
  lib::http::ClientOptions o;
  o.timeout = kProviderTimeout;
  o.connectTimeout = kProviderConnectTimeout;
  return o;
}

std::int64_t nowUnix() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

// The set-up guard: one attempt at a time under the single flight, whose
// callers wait for the attempt in flight and share its outcome; a failed
// attempt leaves the guard as it was before, so the next caller tries anew.
// provider, oauth and verifier are written once, by the successful attempt,
// before done is set (release), and only read after done has been seen
// (acquire) or after that attempt's success has been handed over by the
// single flight (under its lock).
struct Auth::OIDC {
  lib::sync::SingleFlight<> once;
  std::atomic<bool> done{false};
  std::optional<oidc::Provider> provider;
  std::optional<oidc::OAuthConfig> oauth;
  std::unique_ptr<oidc::Verifier> verifier;

  // Every call is bound to the incoming request, and ends at the latest after
  // its time-outs: a provider that accepts and never answers holds nobody long.
  std::shared_ptr<lib::http::Client> client = std::make_shared<lib::http::Client>(providerClient());

  // Without a provider configured, anybody can ask the sign-in routes: their
  // line is written at most once a minute.
  lib::log::Throttle unconfigured{std::chrono::seconds(60)};

  // The states whose callback went on to the token exchange, until they
  // expire: a state is accepted once (RFC 9700 §4.7).
  struct Spent {
    std::mutex mu;
    std::unordered_map<std::string, std::int64_t> expiry;
    std::multimap<std::int64_t, std::string> byExpiry;
  } spent;

  // Token exchanges under way, by client.
  struct Exchanges {
    std::mutex mu;
    std::unordered_map<std::string, int> under;
  } exchanges;
  lib::log::Throttle tooMany{std::chrono::seconds(60)};

  enum class Claim { taken, spentBefore, full };
  // Marks the state spent; spentBefore when it was, full when too many are remembered.
  Claim claimState(const std::string& state, std::int64_t expiry, std::int64_t now) {
    std::lock_guard lock(spent.mu);
    while (!spent.byExpiry.empty() && spent.byExpiry.begin()->first < now) {
      spent.expiry.erase(spent.byExpiry.begin()->second);
      spent.byExpiry.erase(spent.byExpiry.begin());
    }
    if (spent.expiry.contains(state)) return Claim::spentBefore;
    if (spent.expiry.size() >= kMaxSpentStates) return Claim::full;
    spent.expiry.emplace(state, expiry);
    spent.byExpiry.emplace(expiry, state);
    return Claim::taken;
  }

  // One more exchange for client, unless it has kExchangesPerClient under way.
  bool beginExchange(const std::string& client) {
    std::lock_guard lock(exchanges.mu);
    int& n = exchanges.under[client];
    if (n >= kExchangesPerClient) return false;
    ++n;
    return true;
  }
  void endExchange(const std::string& client) {
    std::lock_guard lock(exchanges.mu);
    auto it = exchanges.under.find(client);
    if (it != exchanges.under.end() && --it->second <= 0) exchanges.under.erase(it);
  }
};

Auth::Auth(AuthSettings s) : cfg(std::move(s)), secret(cfg.SessionSecret), oidc(std::make_shared<OIDC>()) {
  // A list start-up refused never gets this far; should it, it trusts nobody.
  if (auto list = lib::net::PeerList::parse(cfg.TrustedProxies)) trusted = std::move(*list);
}

std::string Auth::clientOf(const lib::http::Request& req) const {
  return lib::net::clientAddress(req.remote, req.headers.values("X-Forwarded-For"), trusted);
}

std::string Auth::sign(std::string_view payload) const {
  return lib::crypto::base64url(lib::crypto::hmacSHA256(secret, payload));
}

namespace {

// What the state cookie's signature covers: the cookie's name in front keeps
// it apart from a session signature.
std::string statePayload(std::string_view state, std::string_view verifier, std::string_view expiry) {
  std::string p;
  p.reserve(kStateCookie.size() + state.size() + verifier.size() + expiry.size() + 3);
  p.append(kStateCookie).append("|").append(state).append("|").append(verifier).append("|").append(expiry);
  return p;
}

// A decimal Unix time as written by std::to_string: digits only, no sign, no leading zero.
std::optional<std::int64_t> unixTime(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace

std::string Auth::stateValue(std::string_view state, std::string_view verifier, std::int64_t expiry) const {
  const std::string exp = std::to_string(expiry);
  std::string v;
  v.append(state).append("|").append(verifier).append("|").append(exp).append("|");
  v.append(sign(statePayload(state, verifier, exp)));
  return v;
}

std::optional<Auth::StateCookie> Auth::readState(std::string_view value) const {
  // Four parts: state, verifier, expiry, signature; none holds a "|".
  std::string_view parts[4];
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    const auto bar = value.find('|', at);
    if ((i < 3) != (bar != std::string_view::npos)) return std::nullopt;
    parts[i] = value.substr(at, i < 3 ? bar - at : std::string_view::npos);
    at = bar + 1;
  }
  if (parts[0].empty() || parts[1].empty()) return std::nullopt;
  if (!lib::crypto::constantTimeEqual(sign(statePayload(parts[0], parts[1], parts[2])), parts[3])) return std::nullopt;
  auto expiry = unixTime(parts[2]);
  if (!expiry) return std::nullopt;
  return StateCookie{std::string(parts[0]), std::string(parts[1]), *expiry};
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

std::string Auth::csrfToken(std::string_view sessionCookie) const {
  // The cookie's name in front keeps it apart from the other signatures.
  std::string payload;
  payload.reserve(kCSRFCookie.size() + 1 + sessionCookie.size());
  payload.append(kCSRFCookie).append("|").append(sessionCookie);
  return sign(payload);
}

std::string Auth::csrfTokenOf(const lib::http::Request& req) const {
  if (!Enabled()) return {};
  auto session = req.cookie(kSessionCookie);
  if (!session || session->empty()) return {};
  return csrfToken(*session);
}

// The token is the session's own (signed double submit): whatever CSRF cookie
// came with the request (one a sibling domain set, two of them, none) has no
// say; the header must carry the token of the session cookie that signed the
// request in.
lib::Status Auth::checkCSRF(const lib::http::Request& req) const {
  if (!Enabled()) return {};
  const std::string expected = csrfTokenOf(req);
  if (expected.empty()) return lib::fail("kein CSRF-Cookie");
  if (!lib::crypto::constantTimeEqual(req.header("X-CSRF-Token"), expected))
    return lib::fail("CSRF-Kopfzeile passt nicht");
  return {};
}

lib::Status Auth::issueSession(lib::http::Response& res, const lib::http::Request& req,
                               std::string_view subject) const {
  const std::string session = sessionValue(subject, nowUnix() + kSessionLifetime);
  setCookie(res, req, kSessionCookie, session, kSessionLifetime, true);
  setCookie(res, req, kCSRFCookie, csrfToken(session), kSessionLifetime, false);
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

// ---- OpenID Connect sign-in ---------------------------------------------------

namespace {

// What one successful set-up attempt makes.
struct SetupResult {
  oidc::Provider provider;
  oidc::OAuthConfig oauth;
  std::unique_ptr<oidc::Verifier> verifier;
};

lib::Result<SetupResult> setUpProvider(const AuthSettings& cfg, const std::shared_ptr<lib::http::Client>& client,
                                       const lib::sync::CancelToken& cancel) {
  auto p = oidc::discover(*client, cfg.OIDCIssuerAsWritten.empty() ? cfg.OIDCIssuer : cfg.OIDCIssuerAsWritten, cancel);
  if (!p) return lib::fail(lib::Error::wrap("OIDC-Anbieter " + cfg.OIDCIssuer, p.error()));
  SetupResult r;
  r.provider = std::move(*p);
  const std::string jwksURI = r.provider.jwksURI;
  auto fetchKeys = [client, jwksURI](const lib::sync::CancelToken& c) -> lib::Result<std::string> {
    auto res = client->get(jwksURI, c);
    if (!res) return lib::fail(res.error());
    if (res->status != 200)
      return lib::fail("Schlüsselsatz: " + std::to_string(res->status) + " " +
                       std::string(lib::http::statusText(res->status)));
    return std::move(res->body);
  };
  r.verifier = std::make_unique<oidc::Verifier>(r.provider.issuer, cfg.OIDCClientID,
                                                oidc::allowedAlgorithms(r.provider), std::move(fetchKeys));
  r.oauth.clientID = cfg.OIDCClientID;
  r.oauth.clientSecret = cfg.OIDCClientSecret;
  r.oauth.authURL = r.provider.authorizationEndpoint;
  r.oauth.tokenURL = r.provider.tokenEndpoint;
  r.oauth.deviceAuthURL = r.provider.deviceAuthorizationEndpoint;
  r.oauth.redirectURL = cfg.RedirectURL;
  r.oauth.scopes = {"openid", "profile"};
  r.oauth.style = oidc::chooseAuthStyle(r.provider.tokenAuthMethods, !cfg.OIDCClientSecret.empty());
  return r;
}

// A 302 to location, with the short HTML body browsers never show.
void redirect(lib::http::Response& res, const lib::http::Request& req, const std::string& location) {
  res.status = 302;
  res.headers.set("Location", location);
  if (req.method == "GET" || req.method == "HEAD") res.headers.set("Content-Type", "text/html; charset=utf-8");
  if (req.method == "GET") res.setBody("<a href=\"" + lib::text::htmlEscape(location) + "\">Found</a>.\n\n");
}

// The random source failed: the request ends without an answer.
void abandon(lib::http::Response& res, const lib::Error& err) {
  lib::log::line(lib::text::escapeControl(err.message));
  res.abandon = true;
}

// Outside text (provider answers, names, error texts) for a log line: control
// characters escaped, so that one event is always one line.
std::string outside(std::string_view s) { return lib::text::escapeControl(s); }

}  // namespace

void Auth::logSetupFailure(std::string_view route, const lib::Error& err) const {
  const std::string text = std::string(route) + ": " + outside(err.message);
  if (Enabled()) lib::log::line(text);
  else oidc->unconfigured.line(text);
}

lib::Status Auth::attemptSetup(const lib::sync::CancelToken& cancel) const {
  OIDC& o = *oidc;
  // An attempt that ended just before this one started may have succeeded.
  if (o.done.load(std::memory_order_acquire)) return {};
  lib::Result<SetupResult> r = lib::fail("OIDC-Anbieter " + cfg.OIDCIssuer + ": Einrichtung fehlgeschlagen");
  try {
    r = setUpProvider(cfg, o.client, cancel);
  } catch (const std::exception& e) {
    r = lib::fail(lib::Error::wrap("OIDC-Anbieter " + cfg.OIDCIssuer, e.what()));
  } catch (...) {
    lib::log::line("OIDC-Anbieter " + outside(cfg.OIDCIssuer) + ": Einrichtung mit unbekannter Ausnahme abgebrochen");
  }
  if (!r) return lib::fail(r.error());
  o.provider = std::move(r->provider);
  o.oauth = std::move(r->oauth);
  o.verifier = std::move(r->verifier);
  o.done.store(true, std::memory_order_release);
  return {};
}

lib::Status Auth::setup(const lib::sync::CancelToken& cancel) const {
  if (oidc->done.load(std::memory_order_acquire)) return {};
  // A waiter whose own browser goes away stops waiting.
  return oidc->once.run(
      cancel, [&] { return attemptSetup(cancel); },
      lib::Error::wrap("OIDC-Anbieter " + cfg.OIDCIssuer, lib::sync::SingleFlight<>::cancelledError()));
}

std::variant<lib::Status, lib::sync::Signal> Auth::setupOrSignal(const lib::sync::CancelToken& cancel) const {
  if (oidc->done.load(std::memory_order_acquire)) return lib::Status{};
  return oidc->once.runOrSignal([&] { return attemptSetup(cancel); });
}

bool Auth::ready() const { return oidc->done.load(std::memory_order_acquire); }

void Auth::Login(lib::http::Request& req, lib::http::Response& res) const {
  if (!ready() && !req.onWorker) {
    // The set-up calls the provider: not on an I/O thread.
    res.toWorker = true;
    return;
  }
  auto setUp = setupOrSignal(req.cancel);
  if (auto* pending = std::get_if<lib::sync::Signal>(&setUp)) {
    // Another request sets the provider up: run again once it has ended.
    res.resumeOn = *pending;
    return;
  }
  if (auto& st = std::get<lib::Status>(setUp); !st) {
    logSetupFailure("anmeldung", st.error());
    redirect(res, req, "/?fehler=anbieter");
    return;
  }
  auto state = randomString(16);
  if (!state) return abandon(res, state.error());
  // The PKCE code verifier: 32 random bytes, 43 characters of base64url.
  auto verifier = randomString(32);
  if (!verifier) return abandon(res, verifier.error());
  setCookie(res, req, kStateCookie, stateValue(*state, *verifier, nowUnix() + kStateLifetime), kStateLifetime, true);
  redirect(res, req, oidc->oauth->AuthCodeURL(*state, oidc::s256Challenge(*verifier), oidc::nonceOf(*verifier)));
}

void Auth::Callback(lib::http::Request& req, lib::http::Response& res, Store& store) const {
  bool spent = false;  // the state cookie's deletion is on the answer already
  auto failure = [&](std::string_view code) {
    if (!spent) setCookie(res, req, kStateCookie, "", -1, true);
    redirect(res, req, "/?fehler=" + std::string(code));
  };

  // 1. The provider. Its set-up calls it: not on an I/O thread. While another
  // request sets it up, nothing is done yet: run again once that has ended.
  if (!ready() && !req.onWorker) {
    res.toWorker = true;
    return;
  }
  auto setUp = setupOrSignal(req.cancel);
  if (auto* pending = std::get_if<lib::sync::Signal>(&setUp)) {
    res.resumeOn = *pending;
    return;
  }
  if (auto& st = std::get<lib::Status>(setUp); !st) {
    logSetupFailure("rückruf", st.error());
    return failure("anbieter");
  }
  // 2. The attempt this browser started.
  auto cookie = req.cookie(kStateCookie);
  if (!cookie) return failure("abgelaufen");
  // 3. A cookie this server issued, whose state comes back unchanged. One it
  // did not issue (forged, changed, of another secret) is a mismatch; one it
  // issued more than its lifetime ago has expired, as the browser would have
  // dropped it.
  const auto stored = readState(*cookie);
  if (!stored) return failure("state");
  if (stored->expiry < nowUnix()) return failure("abgelaufen");
  if (req.query("state").value_or("") != stored->state) return failure("state");
  // 4. The cookie is spent, whatever follows.
  setCookie(res, req, kStateCookie, "", -1, true);
  spent = true;
  // 5. The code (a provider's refusal comes without one; "access_denied" is
  // the user's own cancel there).
  auto code = req.query("code");
  if (!code || code->empty()) return failure(req.query("error") == "access_denied" ? "abgebrochen" : "kein_code");
  // 6. The exchange, with the PKCE verifier: a call to the provider, not on an I/O thread.
  if (!req.onWorker) {
    res.toWorker = true;
    return;
  }
  // Each client has only a few exchanges under way, so that one that floods
  // the callback holds no more than those of the sign-in's workers; and each
  // state goes to the provider once.
  const std::string client = clientOf(req);
  if (!oidc->beginExchange(client)) {
    oidc->tooMany.line("rückruf: zu viele Anmeldeversuche von " + outside(client));
    return failure("zu_viele");
  }
  struct EndExchange {
    OIDC& o;
    const std::string& client;
    ~EndExchange() { o.endExchange(client); }
  } endExchange{*oidc, client};
  switch (oidc->claimState(stored->state, stored->expiry, nowUnix())) {
    case OIDC::Claim::taken: break;
    case OIDC::Claim::spentBefore: return failure("state");
    case OIDC::Claim::full:
      oidc->tooMany.line("rückruf: zu viele Anmeldeversuche binnen zehn Minuten");
      return failure("zu_viele");
  }
  auto answer = oidc->oauth->Exchange(*oidc->client, *code, stored->verifier, req.cancel);
  if (!answer) {
    lib::log::line("tausch fehlgeschlagen: " + outside(answer.error().message));
    return failure("tausch");
  }
  // 7. The ID token.
  auto idToken = answer->find("id_token");
  if (idToken == answer->end() || !idToken->is_string()) return failure("kein_id_token");
  // 8. Its verification.
  auto verified = oidc->verifier->Verify(idToken->get<std::string>(), req.cancel);
  if (!verified) {
    lib::log::line("id-token ungültig: " + outside(verified.error().message));
    return failure("token");
  }
  // The nonce the authorization request carried (OpenID Connect Core 3.1.3.7).
  if (auto nonce = verified->find("nonce");
      nonce == verified->end() || !nonce->is_string() || nonce->get<std::string>() != oidc::nonceOf(stored->verifier)) {
    lib::log::line("id-token ungültig: nonce fehlt oder passt nicht");
    return failure("token");
  }
  // 9. The claims record.
  auto claims = oidc::readClaims(*verified);
  if (!claims || claims->Sub.empty()) return failure("claims");
  // 10. The name to show.
  const std::string name = firstNonEmpty({claims->Name, claims->PreferredUsername, claims->Sub});
  // 11. The allow-list.
  if (!allowed(claims->PreferredUsername, claims->Sub)) {
    // The subject too: a provider that sends no username is listed by it.
    lib::log::line("anmeldung abgelehnt: " + lib::text::quote(name) + " (sub " + lib::text::quote(claims->Sub) +
                   ") steht nicht in TRELLIOS_ALLOWED_USERS");
    return failure("nicht_erlaubt");
  }
  // 12. The user's record; a failure does not stop the sign-in.
  if (auto st = store.SeenUser(claims->Sub, name, claims->Picture, claims->PreferredUsername); !st)
    lib::log::line("konnte Nutzer nicht merken: " + outside(st.error().message));
  // 13. The session.
  if (auto st = issueSession(res, req, claims->Sub); !st) return abandon(res, st.error());
  // 14, 15.
  lib::log::line("angemeldet: " + outside(name));
  redirect(res, req, "/");
}

bool Auth::allowed(std::string_view username, std::string_view subject) const {
  if (cfg.AllowedUsers.empty()) return true;
  for (const auto& entry : cfg.AllowedUsers)
    if (lib::text::equalFold(entry, username) || entry == subject) return true;
  return false;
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
