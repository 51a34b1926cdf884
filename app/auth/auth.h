// Who is asking: session cookies, the CSRF check and the proxy's user header;
// and the OpenID Connect sign-in (authorization code flow with PKCE).
#pragma once

#include <chrono>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "http/message.h"
#include "lib/error.h"
#include "lib/net.h"
#include "sync/signal.h"

namespace trellios {

class Store;

inline constexpr std::string_view kSessionCookie = "trellios_session";
inline constexpr std::string_view kCSRFCookie = "trellios_csrf";
inline constexpr std::int64_t kSessionLifetime = 2592000;  // 30 days, in seconds
// The sign-in attempt in the browser: state, PKCE code verifier, expiry (Unix
// time) and the signature over the three, joined by "|" (Auth::stateValue).
inline constexpr std::string_view kStateCookie = "trellios_state";
inline constexpr std::int64_t kStateLifetime = 600;  // 10 minutes, in seconds
// Each call to the provider (discovery, key set, token exchange) ends at the latest after these.
inline constexpr std::chrono::milliseconds kProviderTimeout{10'000};
inline constexpr std::chrono::milliseconds kProviderConnectTimeout{5'000};

// What the sign-in reads of the configuration, taken as it stands there.
struct AuthSettings {
  std::string OIDCIssuer;  // without trailing slashes; empty: no OpenID Connect sign-in
  // As configured, trailing slashes kept; empty: the same as OIDCIssuer.
  // The provider must name itself with this form or with OIDCIssuer.
  std::string OIDCIssuerAsWritten;
  std::string OIDCClientID;
  std::string OIDCClientSecret;
  std::string RedirectURL;                // the address the provider sends the browser back to
  std::vector<std::string> AllowedUsers;  // the allow-list; empty admits everybody
  std::string SessionSecret;              // the key of session signatures, its bytes as written
  std::string UserHeader;                 // the proxy's user header; empty for none
  // TRELLIOS_TRUSTED_PROXIES as written (checked at start): which peers'
  // X-Forwarded-For names the client.
  std::vector<std::string> TrustedProxies;
};

// A sign-in state is accepted once: those spent are remembered until they
// expire, at most this many at a time (more sign-ins within a state's
// lifetime are refused as too many).
inline constexpr std::size_t kMaxSpentStates = 65536;
// Token exchanges one client may have under way at once; more are refused.
inline constexpr int kExchangesPerClient = 2;

class Auth {
 public:
  explicit Auth(AuthSettings settings);

  // OpenID Connect sign-in is configured.
  bool Enabled() const { return !cfg.OIDCIssuer.empty(); }

  // The subject of a request and whether one was found: the subject of a valid
  // session cookie with sign-in on; otherwise "proxy:" and the user header's
  // value, or "local".
  std::pair<std::string, bool> SubFromRequest(const lib::http::Request& req) const;

  // With sign-in on: the "X-CSRF-Token" header must carry the CSRF token of
  // the request's session cookie ("kein CSRF-Cookie" without a session cookie,
  // "CSRF-Kopfzeile passt nicht" otherwise).
  lib::Status checkCSRF(const lib::http::Request& req) const;
  // The CSRF token of a session: HMAC-SHA256 under the session secret over
  // the session cookie's value, base64url. The CSRF cookie carries it for the
  // desktop to read; it is never compared with what comes in that cookie.
  std::string csrfToken(std::string_view sessionCookie) const;
  // The token of the request's session cookie; empty with sign-in off or
  // without a session cookie.
  std::string csrfTokenOf(const lib::http::Request& req) const;

  // Sets the session cookie for subject and the CSRF cookie with its token.
  lib::Status issueSession(lib::http::Response& res, const lib::http::Request& req, std::string_view subject) const;
  // Deletes both cookies.
  void clearSession(lib::http::Response& res, const lib::http::Request& req) const;

  // HMAC-SHA256 of payload under the session secret, base64url without padding.
  std::string sign(std::string_view payload) const;

  // A session cookie value for subject, valid until the given Unix time.
  std::string sessionValue(std::string_view subject, std::int64_t expiry) const;

  // The state cookie's value for one sign-in attempt: state, verifier and
  // expiry, signed with the session secret.
  std::string stateValue(std::string_view state, std::string_view verifier, std::int64_t expiry) const;
  // What a state cookie value holds, when this server issued it (under this
  // secret) and it is whole; nullopt for anything else. The expiry is not
  // checked here.
  struct StateCookie {
    std::string state;
    std::string verifier;
    std::int64_t expiry = 0;
  };
  std::optional<StateCookie> readState(std::string_view value) const;

  // GET /api/auth/login: sets the state cookie and redirects (302) to the
  // provider's authorization address; "/?fehler=anbieter" when the provider
  // cannot be set up. While another request sets the provider up, it answers
  // nothing and asks to be run again once that has ended (Response::resumeOn).
  // On an I/O thread (req.onWorker false) it answers at once once the
  // provider is set up, and otherwise asks for a worker (Response::toWorker)
  // for the set-up.
  void Login(lib::http::Request& req, lib::http::Response& res) const;
  // GET /api/auth/callback: checks the state, exchanges the code, verifies the
  // ID token, applies the allow-list, records the user and issues the session;
  // redirects to "/" or to "/?fehler=" and a code. Waits for another
  // request's set-up of the provider as Login does, before anything else.
  // On an I/O thread it answers what needs no call to the provider (a missing,
  // forged or mismatched state, a missing code) and asks for a worker for the rest.
  void Callback(lib::http::Request& req, lib::http::Response& res, Store& store) const;
  // The provider is set up: Login needs no outgoing call any more.
  bool ready() const;

  // Sets the provider up once (discovery, verifier, client settings). Callers
  // that arrive while an attempt runs wait for it and share its outcome (a
  // caller whose cancel fires stops waiting); after a success it is never run
  // again; after a failure the next call tries anew. The attempt's outgoing
  // requests end when cancel fires.
  lib::Status setup(const lib::sync::CancelToken& cancel) const;
  // The same without waiting: while another caller's attempt runs, a signal
  // that fires when it ends, for the handler to be resumed on; a caller that
  // comes back on it shares that attempt's outcome. Otherwise the outcome, of
  // an attempt made on this thread when one is needed.
  std::variant<lib::Status, lib::sync::Signal> setupOrSignal(const lib::sync::CancelToken& cancel) const;

  // The client of a request, for limits and log lines (lib::net::clientAddress).
  std::string clientOf(const lib::http::Request& req) const;

  // With an allow-list: an entry equal to username under Unicode simple case
  // folding, or equal to subject byte for byte. Without one: everybody.
  bool allowed(std::string_view username, std::string_view subject) const;

 private:
  struct OIDC;

  // One set-up attempt, unless an earlier one succeeded.
  lib::Status attemptSetup(const lib::sync::CancelToken& cancel) const;
  // The line of a sign-in route whose provider could not be set up.
  void logSetupFailure(std::string_view route, const lib::Error& err) const;

  AuthSettings cfg;
  std::string secret;
  lib::net::PeerList trusted;
  // The sign-in's shared state (the one-time guard with the outcome of the
  // last attempt, the provider, the client settings and the ID-token
  // verifier); copies of an Auth share it.
  std::shared_ptr<OIDC> oidc;
};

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
