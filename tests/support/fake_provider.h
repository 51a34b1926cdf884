// A small OpenID Connect provider on 127.0.0.1 that tests control: its own RSA
// and EC keys (made with OpenSSL at test time), discovery, a key set that can
// be rotated, an authorization endpoint that hands out codes at once, and a
// token endpoint that checks PKCE and client authentication, records what it
// was sent and mints ID tokens as the test sets them up (wrong audience,
// expired, bad signature, alg "none", unknown key id, missing or mistyped
// claims, ...). It can be stopped and started again on the same port.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/message.h"
#include "http/server.h"
#include "support/net.h"
#include "sync/signal.h"

namespace testing_support {

// An asymmetric signing key with its public JWK. Signatures are made with
// OpenSSL directly, not with the library under test.
class SigningKey {
 public:
  static SigningKey rsa(std::string kid, int bits = 2048);
  static SigningKey ec(std::string kid);  // P-256

  const std::string& kid() const { return kid_; }
  // The public key as a JWK object ("kty", "kid", "use": "sig", and n/e or crv/x/y).
  nlohmann::json publicJWK() const;
  // The raw signature over data for alg (RS256/384/512, PS256, ES256); ES256
  // signatures are r || s as JWS wants them.
  std::string signRaw(std::string_view alg, std::string_view data) const;
  // A compact JWS of header and claims; header gets "alg" (and "kid" unless
  // withKid is false) unless it already has them.
  std::string token(std::string_view alg, const nlohmann::json& claims,
                    nlohmann::json header = nlohmann::json::object(), bool withKid = true) const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
  std::string kid_;
  bool ec_ = false;
};

// A compact JWS with alg "none" and an empty signature.
std::string unsignedToken(const nlohmann::json& claims, nlohmann::json header = nlohmann::json::object());
// A compact JWS with an HMAC-SHA256 signature under secret.
std::string hmacToken(const nlohmann::json& claims, std::string_view secret,
                      nlohmann::json header = nlohmann::json::object());
// The token with one character of its signature changed.
std::string tamperSignature(std::string token);

// Keys shared by all tests of a process (RSA key generation takes a moment).
const SigningKey& rsaKey1();  // kid "rsa-1"
const SigningKey& rsaKey2();  // kid "rsa-2", published only after rotation
const SigningKey& ecKey1();   // kid "ec-1"

struct ProviderRequest {
  std::string method;
  std::string path;
  std::string rawQuery;
  lib::http::Headers headers;
  std::string body;
  std::map<std::string, std::string> form;  // the body or the query, decoded (first values)
};

class FakeProvider {
 public:
  // What the provider does; tests change it with configure().
  struct Settings {
    // Discovery.
    bool discoveryUp = true;                         // false: 503 for the discovery document
    std::chrono::milliseconds discoveryDelay{0};     // held back this long before answering
    std::optional<lib::sync::Signal> discoveryHold;  // held back until this fires (or the client goes away)
    // The issuer's path: "" for the bare origin, "/" for the origin with a
    // slash, "/application/o/desk/" or "/realms/home" for one under a path.
    // The discovery document is served at this path without its trailing
    // slashes, followed by "/.well-known/openid-configuration"; the issuer it
    // names and the "iss" of ID tokens are origin() followed by this path.
    std::string issuerPath;
    std::string issuerSuffix;  // appended to the issuer named in the document ("/" for the trailing-slash case)
    std::optional<std::vector<std::string>> signingAlgs = std::vector<std::string>{"RS256", "ES256"};
    std::optional<std::vector<std::string>> authMethods =
        std::vector<std::string>{"client_secret_basic", "client_secret_post"};
    // The key set: the keys it publishes, by kid ("rsa-1", "rsa-2", "ec-1").
    std::vector<std::string> publishedKeys = {"rsa-1", "ec-1"};
    // After this many fetches of the key set, publish these keys instead (rotation).
    std::optional<std::pair<int, std::vector<std::string>>> rotateAfter;

    // The client the token endpoint accepts.
    std::string clientID = "trellios";
    std::string clientSecret = "s3cret-client";

    // The ID token the token endpoint mints.
    std::string signingKey = "rsa-1";  // kid of the signing key
    std::string alg = "RS256";         // "none" and "HS256" make unsigned and HMAC tokens
    bool withKid = true;
    std::string kidOverride;                                // a kid to put in the header instead of the key's own
    bool tamper = false;                                    // change the signature after signing
    nlohmann::json claimsPatch = nlohmann::json::object();  // merged over the default claims; null removes
    // The default claims.
    std::string sub = "user-1";
    std::string name = "Ada Lovelace";
    std::string preferredUsername = "ada";

    // The token answer.
    // A code the provider never handed out is refused only once this fires
    // (or the client's stream ends): a provider slow to refuse junk.
    std::optional<lib::sync::Signal> unknownCodeHold;
    int tokenStatus = 200;  // another status answers {"error": tokenError, "error_description": ...}
    std::string tokenError = "invalid_grant";
    std::string tokenErrorDescription = "der Code ist ungültig";
    bool omitIdToken = false;
    std::optional<nlohmann::json> idTokenValue;  // sent as "id_token" instead of the minted token
    std::string accessToken = "access-token-value";
  };

  // Listens on port (0: one the kernel picks, kept for restarts); started
  // unless told otherwise. While not started the port is held closed, so
  // connections to it are refused and nobody else takes it.
  explicit FakeProvider(std::uint16_t port = 0, bool started = true);
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  void start();
  void stop();  // connections refused until start(); the port stays held

  std::uint16_t port() const { return port_; }
  // Where the provider listens, "http://127.0.0.1:PORT"; its endpoints
  // ("/authorize", "/token", "/jwks") lie directly under it.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The issuer: origin() followed by Settings::issuerPath.
  std::string issuer() const;
  // The path of the discovery document.
  std::string discoveryPath() const;

  void configure(const std::function<void(Settings&)>& change);
  Settings settings() const;

  // The claims an ID token gets with the current settings.
  nlohmann::json claims() const;

  // Requests seen, all or those of one path.
  std::vector<ProviderRequest> requests(std::string_view path = {}) const;
  std::size_t count(std::string_view path) const;

  // The ID tokens, codes and access tokens the provider handed out.
  std::vector<std::string> secretsHandedOut() const;

 private:
  void handle(lib::http::Request& req, lib::http::Response& res);
  void authorize(const ProviderRequest& r, lib::http::Response& res);
  void token(const ProviderRequest& r, const lib::sync::CancelToken& ended, lib::http::Response& res);
  nlohmann::json jwks();
  std::string mint(const Settings& s, const nlohmann::json& claims) const;

  std::uint16_t port_ = 0;
  std::optional<ClosedPort> held_;  // the port while not started
  std::unique_ptr<lib::http::HttpServer> server_;
  std::thread thread_;

  mutable std::mutex mu_;
  Settings settings_;
  std::vector<ProviderRequest> requests_;
  int jwksFetches_ = 0;
  struct Grant {
    std::string challenge;
    std::string method;
    std::string redirectURI;
    std::string nonce;  // of the authorization request, put into the ID token
  };
  std::map<std::string, Grant> grants_;  // by code, until used
  int nextCode_ = 1;
  std::vector<std::string> handedOut_;
};

}  // namespace testing_support
