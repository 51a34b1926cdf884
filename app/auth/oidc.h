// The OpenID Connect and OAuth 2.0 pieces of the sign-in: provider discovery,
// the provider's key set with its cache, ID-token verification, the
// authorization address with a PKCE challenge, the code exchange and the
// claims record. Every outgoing request is bound to a CancelToken, so that it
// ends when the browser request it serves goes away; none has a time-out of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/http_client.h"
#include "http/message.h"
#include "lib/error.h"
#include "lib/jose.h"
#include "lib/json.h"
#include "sync/signal.h"
#include "sync/single_flight.h"

namespace trellios::oidc {

// What discovery learns about a provider.
struct Provider {
  std::string issuer;
  std::string authorizationEndpoint;
  std::string tokenEndpoint;
  std::string deviceAuthorizationEndpoint;  // empty when the provider has none
  std::string jwksURI;
  std::vector<std::string> signingAlgs;       // "id_token_signing_alg_values_supported" as published
  std::vector<std::string> tokenAuthMethods;  // "token_endpoint_auth_methods_supported" as published
};

// The issuer without its trailing slashes.
std::string_view withoutTrailingSlashes(std::string_view issuer);

// The address of the discovery document: the issuer without trailing slashes,
// followed by "/.well-known/openid-configuration" (OpenID Connect Discovery 1.0, section 4).
std::string discoveryURL(std::string_view issuer);

// Reads a discovery document and checks that it names the issuer, given as
// configured: exactly so, or so without its trailing slashes. The Provider's
// issuer is the form the document names, which ID tokens must then carry.
lib::Result<Provider> parseDiscovery(std::string_view body, std::string_view issuer);
// GET discoveryURL(issuer), then parseDiscovery. The error is the cause
// only; the caller puts the issuer in front.
lib::Result<Provider> discover(lib::http::Client& client, const std::string& issuer,
                               const lib::sync::CancelToken& cancel);

// The algorithms ID tokens may be signed with: those the provider advertises
// that can be verified here ("none" and HMAC never), RS256 when that leaves none.
std::vector<std::string> allowedAlgorithms(const Provider& p);

// The provider's key set, fetched when first needed and cached. A fetch is
// made only when no keys are held yet or a caller asks for keys newer than
// the ones it saw; callers that ask while a fetch runs wait for it and share
// its outcome (or leave when their own request is cancelled, with an error of
// kind cancelled). The wait blocks: it comes in the middle of the callback,
// after the code exchange, which cannot be done again.
class KeyCache {
 public:
  using Fetch = std::function<lib::Result<std::string>(const lib::sync::CancelToken&)>;

  struct Snapshot {
    std::shared_ptr<const std::vector<lib::jose::Key>> keys;
    std::uint64_t version = 0;  // counts successful fetches
    bool fresh = false;         // this call fetched (or waited for a fetch)
  };

  explicit KeyCache(Fetch fetch) : fetch_(std::move(fetch)) {}

  // The cached keys; fetched first when none are held.
  lib::Result<Snapshot> current(const lib::sync::CancelToken& cancel);
  // Keys newer than version seen: fetched unless another call already did.
  lib::Result<Snapshot> newerThan(std::uint64_t seen, const lib::sync::CancelToken& cancel);
  // Fetches started so far, successful or not.
  std::uint64_t fetches() const;

 private:
  // One fetch and its parsing, unless keys newer than seen came in meanwhile.
  lib::Result<Snapshot> fetchNewerThan(std::uint64_t seen, const lib::sync::CancelToken& cancel);

  Fetch fetch_;
  lib::sync::SingleFlight<Snapshot> flight_;
  mutable std::mutex mu_;  // guards snap_ and attempts_
  Snapshot snap_;
  std::uint64_t attempts_ = 0;
};

// Verifies ID tokens: a compact JWS signed by a key of the provider's set with
// an allowed algorithm; "iss" equal to the issuer; "aud" the client id or a
// list holding it; "exp" a number not in the past (no leeway); "nbf", when
// present, not more than five minutes ahead; "sub", "iat" of the right JSON
// type when present. A token whose "kid" names no cached key makes the key set
// be fetched once more (key rotation), at most once per token.
class Verifier {
 public:
  using Clock = std::function<double()>;  // seconds since 1970

  Verifier(std::string issuer, std::string clientID, std::vector<std::string> algs, KeyCache::Fetch fetch,
           Clock now = {});

  // The verified claims, as a JSON object.
  lib::Result<lib::json::Value> Verify(std::string_view rawIDToken, const lib::sync::CancelToken& cancel) const;

  std::uint64_t keyFetches() const { return keys_->fetches(); }
  const std::vector<std::string>& algorithms() const { return algs_; }

 private:
  std::string issuer_;
  std::string clientID_;
  std::vector<std::string> algs_;
  std::unique_ptr<KeyCache> keys_;
  Clock now_;
};

// How the client authenticates at the token endpoint.
enum class AuthStyle {
  basic,  // HTTP Basic with the form-encoded id and secret
  post,   // client_id and client_secret in the form
  none,   // client_id in the form, no secret (for an empty secret)
};

// client_secret_basic when the provider lists it or lists nothing, else
// client_secret_post when listed, else basic; none whenever the secret is empty.
AuthStyle chooseAuthStyle(const std::vector<std::string>& methods, bool haveSecret);

// The OAuth 2.0 client settings.
struct OAuthConfig {
  std::string clientID;
  std::string clientSecret;
  std::string authURL;
  std::string tokenURL;
  std::string deviceAuthURL;
  std::string redirectURL;
  std::vector<std::string> scopes;
  AuthStyle style = AuthStyle::basic;

  // The authorization endpoint with response_type, client_id, redirect_uri,
  // scope, state, code_challenge, code_challenge_method=S256 and, when not
  // empty, nonce added to its query, form-encoded.
  std::string AuthCodeURL(std::string_view state, std::string_view challenge, std::string_view nonce = {}) const;
  // The POST to the token endpoint: grant_type, code, redirect_uri and
  // code_verifier, and the client authentication of style.
  lib::http::ClientRequest exchangeRequest(std::string_view code, std::string_view verifier) const;
  // Sends exchangeRequest and reads the answer with readTokenAnswer.
  lib::Result<lib::json::Value> Exchange(lib::http::Client& client, std::string_view code, std::string_view verifier,
                                         const lib::sync::CancelToken& cancel) const;
};

// A token endpoint answer: a 2xx JSON object without "error" and with a text
// "access_token"; otherwise an error naming the status and, when the answer
// is JSON, the provider's "error" and "error_description".
lib::Result<lib::json::Value> readTokenAnswer(const lib::http::ClientResponse& res);

// The S256 code challenge of a verifier: SHA-256, base64url without padding.
std::string s256Challenge(std::string_view verifier);
// The nonce of a sign-in attempt, derived from its code verifier (which stays
// secret in the state cookie): SHA-256 of "trellios_nonce|" and the verifier,
// base64url without padding. Its ID token must carry it.
std::string nonceOf(std::string_view verifier);

// The claims the sign-in uses. Absent (or null) claims are empty.
struct Claims {
  std::string Sub;
  std::string Name;
  std::string PreferredUsername;
  std::string Picture;
};

// Fails when one of the four claims is present with another JSON type than text.
lib::Result<Claims> readClaims(const lib::json::Value& claims);

}  // namespace trellios::oidc
