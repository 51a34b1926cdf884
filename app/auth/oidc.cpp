/*
 * Turns a provider's discovery document into endpoints, builds the authorization address and the
 * code exchange of the sign-in, and checks the ID token that comes back. Control runs in that
 * order: discover feeds the Verifier and OAuthConfig, AuthCodeURL sends the browser away, Exchange
 * trades the returned code for a JSON answer, Verify checks the ID token in it, and readClaims
 * picks out the user's fields. The PKCE verifier ties the two halves together, since both the
 * challenge and the nonce are hashes of it. The key cache is the state that changes between
 * sign-ins; its mutex guards the snapshot, and its single flight lets concurrent callers share one
 * fetch.
 */
#include "auth/oidc.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "lib/crypto.h"
#include "lib/log.h"
#include "lib/text.h"
#include "lib/url.h"
#include "sync/signal.h"

namespace trellios::oidc {

using lib::json::Value;

namespace {

// A text member: unchanged when absent or null; an error for another type.
lib::Status textMember(const Value& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  return lib::json::read(*it, out, key);
}

// Elements are read under the list's own key, so an error about one of them names the member it
// stands in.
lib::Status textListMember(const Value& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  return lib::json::readArray<std::string>(
      *it, out, key, [key](const Value& e, std::string& s) { return lib::json::read(e, s, key); });
}

// At most n bytes of an outside text for an error message (the log escapes it).
std::string snippet(std::string_view s, std::size_t n = 200) {
  // The ellipsis comes on top of the limit: with n = 200, a text of 200 bytes stays whole, and one
  // of 201 becomes 200 bytes and the mark.
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(0, n)) + "…";
}

std::string statusLine(int status) { return fmt::format("{} {}", status, lib::http::statusText(status)); }

// Standard base64 with padding, for the Basic scheme.
std::string base64Std(std::string_view bytes) {
  // The url-safe form differs in two characters and lacks the padding; both are put back here. Two
  // bytes give three characters and one "=", one byte gives two characters and two "=", three
  // bytes need none.
  std::string s = lib::crypto::base64url(bytes);
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s.push_back('=');
  return s;
}

// Seconds since the Unix epoch with their fraction, as a double, so that they compare directly
// with the numbers in "exp" and "nbf". The Verifier falls back to this clock when it is given
// none.
double systemNow() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string quotedList(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += " ";
    out += lib::text::quote(v[i]);
  }
  return out + "]";
}

}  // namespace

// ---- discovery -------------------------------------------------------------

std::string_view withoutTrailingSlashes(std::string_view issuer) {
  while (issuer.ends_with('/')) issuer.remove_suffix(1);
  return issuer;
}

// Slashes are dropped before the path is added, so an issuer ending in "/realm//" and one ending
// in "/realm" lead to the same address.
std::string discoveryURL(std::string_view issuer) {
  return std::string(withoutTrailingSlashes(issuer)) + "/.well-known/openid-configuration";
}

lib::Result<Provider> parseDiscovery(std::string_view body, std::string_view issuer) {
  auto doc = lib::json::parse(body);
  if (!doc) return lib::fail(lib::Error::wrap("Anbieterbeschreibung", doc.error()));
  if (!doc->is_object()) return lib::fail("Anbieterbeschreibung ist kein JSON-Objekt");
  Provider p;
  // The braced list reads the seven members before the loop looks at a result, so p may be partly
  // filled when an error is returned; the first failure in list order is the one reported.
  for (auto st :
       {textMember(*doc, "issuer", p.issuer), textMember(*doc, "authorization_endpoint", p.authorizationEndpoint),
        textMember(*doc, "token_endpoint", p.tokenEndpoint),
        textMember(*doc, "device_authorization_endpoint", p.deviceAuthorizationEndpoint),
        textMember(*doc, "jwks_uri", p.jwksURI),
        textListMember(*doc, "id_token_signing_alg_values_supported", p.signingAlgs),
        textListMember(*doc, "token_endpoint_auth_methods_supported", p.tokenAuthMethods)}) {
    if (!st) return lib::fail(lib::Error::wrap("Anbieterbeschreibung", st.error()));
  }
  // A provider names itself as configured, with or without the trailing
  // slashes written there; one that adds a slash the configuration lacks is
  // another issuer.
  const std::string_view bare = withoutTrailingSlashes(issuer);
  // Configured as "x/", both "x/" and "x" pass; configured as "x", only "x" does. p.issuer keeps
  // the provider's own spelling, and Auth hands that spelling to the Verifier for the comparison
  // with "iss".
  if (p.issuer != issuer && p.issuer != bare) {
    std::string expected = lib::text::quote(issuer);
    if (bare != issuer) expected += " oder " + lib::text::quote(bare);
    return lib::fail("Aussteller passt nicht: erwartet " + expected + ", erhalten " + lib::text::quote(p.issuer));
  }
  // The sign-in cannot work without these three. The device authorization endpoint may be missing
  // and then stays empty.
  for (auto [name, value] : {std::pair{"authorization_endpoint", &p.authorizationEndpoint},
                             std::pair{"token_endpoint", &p.tokenEndpoint}, std::pair{"jwks_uri", &p.jwksURI}}) {
    if (value->empty()) return lib::fail(fmt::format("Anbieterbeschreibung ohne \"{}\"", name));
  }
  return p;
}

lib::Result<Provider> discover(lib::http::Client& client, const std::string& issuer,
                               const lib::sync::CancelToken& cancel) {
  // The address is built without trailing slashes, but parseDiscovery below gets the issuer as
  // passed in, because it has to accept both spellings.
  auto res = client.get(discoveryURL(issuer), cancel);
  if (!res) return lib::fail(res.error());
  if (res->status != 200) {
    std::string msg = statusLine(res->status);
    if (auto body = lib::text::trimSpace(res->body); !body.empty()) msg += ": " + snippet(body);
    return lib::fail(std::move(msg));
  }
  return parseDiscovery(res->body, issuer);
}

// Keeps the provider's order and drops duplicates and algorithms that checkAlgorithm refuses. When
// nothing is left, whether the list was missing or wholly refused, RS256 stands in, so the result
// is never empty.
std::vector<std::string> allowedAlgorithms(const Provider& p) {
  std::vector<std::string> out;
  for (const auto& a : p.signingAlgs)
    if (lib::jose::checkAlgorithm(a, p.signingAlgs) && std::find(out.begin(), out.end(), a) == out.end())
      out.push_back(a);
  if (out.empty()) out.push_back("RS256");
  return out;
}

// ---- key cache -------------------------------------------------------------

lib::Result<KeyCache::Snapshot> KeyCache::current(const lib::sync::CancelToken& cancel) {
  {
    std::lock_guard lock(mu_);
    // Version 0 means no fetch has succeeded yet. Cached keys are handed out with fresh = false,
    // which tells Verify that a fetch may still bring a key it misses.
    if (snap_.version > 0) {
      Snapshot s = snap_;
      s.fresh = false;
      return s;
    }
  }
  // The lock is released by now: newerThan takes it itself and may wait for the network. The first
  // successful fetch makes version 1, which is above 0.
  return newerThan(0, cancel);
}

lib::Result<KeyCache::Snapshot> KeyCache::newerThan(std::uint64_t seen, const lib::sync::CancelToken& cancel) {
  // Example: the cache holds version 2, and a caller that saw 2 joins a flight begun for one that
  // saw 1. That flight may end with version 2 without fetching; 2 is not above 2, so the caller
  // goes round again and starts or joins another flight.
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (snap_.version > seen) {
        Snapshot s = snap_;
        s.fresh = true;
        return s;
      }
    }
    // One fetch at a time: a caller that finds one running waits for it and
    // shares its outcome.
    auto snap = flight_.run(cancel, [&] { return fetchNewerThan(seen, cancel); });
    // A failed or cancelled wait ends the loop; retrying is left to the next call.
    if (!snap) return snap;
    // The fetch waited for was made for keys another caller had not seen yet;
    // these keys may be no newer than the ones this caller saw.
    if (snap->version > seen) return snap;
  }
}

lib::Result<KeyCache::Snapshot> KeyCache::fetchNewerThan(std::uint64_t seen, const lib::sync::CancelToken& cancel) {
  {
    std::lock_guard lock(mu_);
    // Checked again inside the flight: another flight may have stored newer keys between the
    // caller's own check and this start, and then no request is needed.
    if (snap_.version > seen) {
      Snapshot s = snap_;
      s.fresh = true;
      return s;
    }
    ++attempts_;
  }
  // Starts as a failure because the last handler only logs: without this value an unknown
  // exception would leave no error to return.
  lib::Result<std::vector<lib::jose::Key>> keys = lib::fail("Schlüsselsatz: unbekannter Fehler");
  try {
    auto body = fetch_(cancel);
    keys = body ? lib::jose::parseKeySet(*body) : lib::Result<std::vector<lib::jose::Key>>(lib::fail(body.error()));
  } catch (const std::exception& e) {
    keys = lib::fail(std::string("Schlüsselsatz: ") + e.what());
  } catch (...) {
    lib::log::line("Schlüsselsatz: Abruf mit unbekannter Ausnahme abgebrochen");
  }
  // A failed fetch returns before the snapshot is touched, so keys fetched earlier stay usable and
  // the version does not move.
  if (!keys) return lib::fail(keys.error());
  std::lock_guard lock(mu_);
  // A new vector replaces the old one instead of changing it, so snapshots already handed out keep
  // their keys. Keys and version change under one lock, and the fetch itself ran outside it, so
  // readers of cached keys do not wait for the provider.
  snap_.keys = std::make_shared<const std::vector<lib::jose::Key>>(std::move(*keys));
  ++snap_.version;
  Snapshot s = snap_;
  s.fresh = true;
  return s;
}

// Counts attempts that reached the fetch, failed ones included; a flight that found newer keys
// already stored does not count.
std::uint64_t KeyCache::fetches() const {
  std::lock_guard lock(mu_);
  return attempts_;
}

// ---- verification ----------------------------------------------------------

Verifier::Verifier(std::string issuer, std::string clientID, std::vector<std::string> algs, KeyCache::Fetch fetch,
                   Clock now)
    : issuer_(std::move(issuer)),
      clientID_(std::move(clientID)),
      algs_(std::move(algs)),
      keys_(std::make_unique<KeyCache>(std::move(fetch))),
      now_(now ? std::move(now) : Clock(&systemNow)) {
  if (algs_.empty()) algs_.push_back("RS256");
}

namespace {

// A token with a kid is held to keys of that kid; one without tries each key that fits its
// algorithm. With fitting keys "a" and "b", kid "b" leaves one candidate and no kid leaves two.
std::vector<lib::jose::Key> candidatesFor(const lib::jose::Signed& jws, const std::vector<lib::jose::Key>& keys) {
  std::vector<lib::jose::Key> out;
  for (const auto& k : keys) {
    if (jws.hasKid() && k.kid() != jws.kid()) continue;
    if (lib::jose::keyFits(k, jws.alg())) out.push_back(k);
  }
  return out;
}

// A registered claim that must be a number when present (null counts as absent).
lib::Result<std::optional<double>> numberClaim(const Value& claims, const char* key) {
  // Callers have two things to test: the Result fails for a wrong type, and the optional inside it
  // is empty for a missing claim.
  auto it = claims.find(key);
  if (it == claims.end() || it->is_null()) return std::optional<double>();
  if (!it->is_number()) return lib::fail(lib::json::typeErrorText(*it, "Zahl", key));
  return std::optional<double>(it->get<double>());
}

}  // namespace

lib::Result<Value> Verifier::Verify(std::string_view rawIDToken, const lib::sync::CancelToken& cancel) const {
  auto jws = lib::jose::Signed::parse(rawIDToken);
  if (!jws) return lib::fail(jws.error());
  // The algorithm first: a token that cannot be accepted costs no fetch.
  if (auto st = lib::jose::checkAlgorithm(jws->alg(), algs_); !st) return lib::fail(st.error());

  auto snap = keys_->current(cancel);
  if (!snap) return lib::fail(snap.error());
  auto candidates = candidatesFor(*jws, *snap->keys);
  // At most one extra fetch per token: when current had to fetch for an empty cache, fresh is true
  // and a second try is skipped. A candidate whose signature does not match causes no fetch
  // either.
  if (candidates.empty() && !snap->fresh) {
    // A key the cache does not hold: the provider may have rotated its keys.
    snap = keys_->newerThan(snap->version, cancel);
    if (!snap) return lib::fail(snap.error());
    candidates = candidatesFor(*jws, *snap->keys);
  }
  if (candidates.empty()) {
    if (jws->hasKid()) return lib::fail("kein Schlüssel mit kid " + lib::text::quote(jws->kid()));
    return lib::fail("kein Schlüssel für " + lib::text::quote(jws->alg()));
  }
  // Claims are read from the payload this returns, so nothing the token says about issuer,
  // audience or user is used before its signature has been checked.
  auto payload = jws->verify(candidates, algs_);
  if (!payload) return lib::fail(payload.error());

  auto claims = lib::json::parse(*payload);
  if (!claims) return lib::fail(lib::Error::wrap("Anspruchsmenge", claims.error()));
  if (!claims->is_object()) return lib::fail("Anspruchsmenge ist kein JSON-Objekt");

  std::string iss;
  if (auto st = textMember(*claims, "iss", iss); !st) return lib::fail(st.error());
  // Compared byte for byte; a trailing slash makes a different issuer.
  if (iss != issuer_)
    return lib::fail("Token eines anderen Ausstellers: erwartet " + lib::text::quote(issuer_) + ", erhalten " +
                     lib::text::quote(iss));

  std::vector<std::string> aud;
  // "aud" may be one text or a list; both end up in the list. Absent or null leaves it empty,
  // which the search below refuses.
  if (auto it = claims->find("aud"); it != claims->end() && !it->is_null()) {
    if (it->is_string()) {
      aud.push_back(it->get<std::string>());
    } else if (auto st = textListMember(*claims, "aud", aud); !st) {
      return lib::fail(st.error());
    }
  }
  if (std::find(aud.begin(), aud.end(), clientID_) == aud.end())
    return lib::fail("Token für eine andere Zielgruppe: erwartet " + lib::text::quote(clientID_) + ", erhalten " +
                     quotedList(aud));

  std::string sub;
  // "sub" and "iat" are checked for their type only. An empty subject passes here and is refused
  // by Auth::Callback after readClaims.
  if (auto st = textMember(*claims, "sub", sub); !st) return lib::fail(st.error());
  auto iat = numberClaim(*claims, "iat");
  if (!iat) return lib::fail(iat.error());

  // One reading of the clock serves both time checks.
  const double now = now_();
  auto exp = numberClaim(*claims, "exp");
  if (!exp) return lib::fail(exp.error());
  if (!*exp) return lib::fail("Token ohne \"exp\"");
  // No leeway here: with exp 1000, a clock at 1000 still passes and 1000.6 is refused as expired
  // for 1 s.
  if (!std::isfinite(**exp) || now > **exp)
    return lib::fail(fmt::format("Token abgelaufen seit {} s", std::max<long long>(0, std::llround(now - **exp))));
  auto nbf = numberClaim(*claims, "nbf");
  if (!nbf) return lib::fail(nbf.error());
  // A token may start up to 300 s ahead of this clock: at 1000, nbf 1300 passes and 1301 does not.
  if (*nbf && now + 300 < **nbf) return lib::fail("Token noch nicht gültig");

  return std::move(*claims);
}

// ---- OAuth 2.0 -------------------------------------------------------------

AuthStyle chooseAuthStyle(const std::vector<std::string>& methods, bool haveSecret) {
  // Without a secret there is nothing to authenticate with. Otherwise basic wins when listed or
  // when the provider lists nothing; a list with only "client_secret_post" gives post, and a list
  // with neither falls back to basic.
  if (!haveSecret) return AuthStyle::none;
  auto listed = [&](std::string_view m) { return std::find(methods.begin(), methods.end(), m) != methods.end(); };
  if (methods.empty() || listed("client_secret_basic")) return AuthStyle::basic;
  if (listed("client_secret_post")) return AuthStyle::post;
  return AuthStyle::basic;
}

std::string OAuthConfig::AuthCodeURL(std::string_view state, std::string_view challenge, std::string_view nonce) const {
  lib::url::Values v;
  v["response_type"] = {"code"};
  v["client_id"] = {clientID};
  if (!redirectURL.empty()) v["redirect_uri"] = {redirectURL};
  if (!scopes.empty()) {
    std::string scope;
    for (const auto& s : scopes) scope += (scope.empty() ? "" : " ") + s;
    v["scope"] = {scope};
  }
  v["state"] = {std::string(state)};
  v["code_challenge"] = {std::string(challenge)};
  v["code_challenge_method"] = {"S256"};
  if (!nonce.empty()) v["nonce"] = {std::string(nonce)};
  std::string out = authURL;
  // An authorization address that already has a query keeps it, and the parameters are appended to
  // it.
  out += authURL.find('?') != std::string::npos ? '&' : '?';
  out += lib::url::encodeQuery(v);
  return out;
}

lib::http::ClientRequest OAuthConfig::exchangeRequest(std::string_view code, std::string_view verifier) const {
  lib::url::Values form;
  form["grant_type"] = {"authorization_code"};
  form["code"] = {std::string(code)};
  // The token endpoint compares this with the address in the authorization request; both come from
  // redirectURL under the same condition, so they must be changed together.
  if (!redirectURL.empty()) form["redirect_uri"] = {redirectURL};
  // The authorization request carried only the hash; the provider now hashes this text and
  // compares.
  form["code_verifier"] = {std::string(verifier)};
  lib::http::ClientRequest req;
  req.method = "POST";
  req.url = tokenURL;
  req.headers.set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.set("Accept", "application/json");
  switch (style) {
    case AuthStyle::basic:
      // Both halves are escaped before they are joined, as OAuth 2.0 asks, so that a colon within
      // the client ID is not taken for the separator.
      req.headers.set("Authorization", "Basic " + base64Std(lib::text::escapeQuery(clientID) + ":" +
                                                            lib::text::escapeQuery(clientSecret)));
      break;
    case AuthStyle::post:
      form["client_id"] = {clientID};
      form["client_secret"] = {clientSecret};
      break;
    // A client without a secret still has to name itself.
    case AuthStyle::none: form["client_id"] = {clientID}; break;
  }
  // Encoded last, because the switch may have added members to the form.
  req.body = lib::url::encodeQuery(form);
  return req;
}

lib::Result<Value> OAuthConfig::Exchange(lib::http::Client& client, std::string_view code, std::string_view verifier,
                                         const lib::sync::CancelToken& cancel) const {
  auto res = client.send(exchangeRequest(code, verifier), cancel);
  if (!res) return lib::fail(res.error());
  return readTokenAnswer(*res);
}

lib::Result<Value> readTokenAnswer(const lib::http::ClientResponse& res) {
  // Parsed before the status is looked at, since refusals often carry JSON too. A parse error is
  // held back until the status has been judged, so a 502 with an HTML page is reported as a 502.
  auto doc = lib::json::parse(res.body);
  // The provider's own words on a refusal, when it gave them as JSON.
  std::string detail;
  if (doc && doc->is_object()) {
    if (auto e = doc->find("error"); e != doc->end() && e->is_string() && !e->get<std::string>().empty()) {
      detail = e->get<std::string>();
      if (auto d = doc->find("error_description"); d != doc->end() && d->is_string() && !d->get<std::string>().empty())
        detail += ": " + snippet(d->get<std::string>());
    }
  }
  if (res.status < 200 || res.status > 299) {
    std::string msg = "Token-Endpunkt antwortete " + statusLine(res.status);
    if (!detail.empty()) msg += ": " + detail;
    return lib::fail(std::move(msg));
  }
  // An "error" member counts as a refusal even under a 2xx status.
  if (!detail.empty()) return lib::fail("Token-Endpunkt meldet " + detail);
  if (!doc) return lib::fail(lib::Error::wrap("Token-Antwort", doc.error()));
  if (!doc->is_object()) return lib::fail("Token-Antwort ist kein JSON-Objekt");
  auto at = doc->find("access_token");
  // Required of every answer, although the sign-in goes on to read "id_token", whose absence
  // Auth::Callback reports.
  if (at == doc->end() || !at->is_string() || at->get<std::string>().empty())
    return lib::fail("Token-Antwort ohne \"access_token\"");
  return std::move(*doc);
}

// The hash is encoded from its 32 raw bytes, not from hex, as the S256 method requires; that gives
// 43 characters.
std::string s256Challenge(std::string_view verifier) { return lib::crypto::base64url(lib::crypto::sha256(verifier)); }

// Derived from the verifier, so the state cookie needs no further field: Auth::Callback computes
// it again from the stored verifier. The prefix keeps it different from the challenge, which
// travels in the same address.
std::string nonceOf(std::string_view verifier) {
  return lib::crypto::base64url(lib::crypto::sha256("trellios_nonce|" + std::string(verifier)));
}

// ---- claims ----------------------------------------------------------------

lib::Result<Claims> readClaims(const Value& claims) {
  if (!claims.is_object()) return lib::fail("Anspruchsmenge ist kein JSON-Objekt");
  Claims c;
  // Each of the four may be missing and then stays empty; a wrong type fails the whole record,
  // even for a member used only for display.
  for (auto st :
       {textMember(claims, "sub", c.Sub), textMember(claims, "name", c.Name),
        textMember(claims, "preferred_username", c.PreferredUsername), textMember(claims, "picture", c.Picture)}) {
    if (!st) return lib::fail(st.error());
  }
  return c;
}

}  // namespace trellios::oidc
