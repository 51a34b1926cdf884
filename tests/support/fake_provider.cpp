/*
 * Plays an OpenID Connect provider on loopback: it serves a discovery document and a key set,
 * redirects an authorization request back with a code, and trades that code for tokens. Requests
 * arrive in handle() on the server's worker threads, which records them and passes them on;
 * authorize() leaves a grant under its code, and token() takes it out again and checks it.
 * Settings, grants, recorded requests and handed-out secrets are shared with the test's thread and
 * guarded by mu_. Between stop() and start() the port is kept where possible, so the issuer's
 * address survives a restart.
 */
#include "support/fake_provider.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <stdexcept>

#include "lib/crypto.h"
#include "lib/text.h"
#include "support/net.h"

namespace testing_support {

using nlohmann::json;

namespace {

std::string b64(std::string_view s) { return lib::crypto::base64url(s); }

// Returns a key's number as big-endian bytes. Without pad it has the shortest form, so an RSA
// exponent of 65537 gives the three bytes 01 00 01; with pad it is filled with zeros on the left
// up to that length.
std::string bnParam(EVP_PKEY* key, const char* name, int pad = 0) {
  BIGNUM* bn = nullptr;
  // OpenSSL allocates the number because bn starts as null, so it is ours to free below.
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error("no key parameter");
  std::string out(pad > 0 ? static_cast<std::size_t>(pad) : static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
  BN_free(bn);
  return out;
}

// Goes by the ending alone, so RS, PS and ES names share it. Any other ending gets SHA-256.
const EVP_MD* digestFor(std::string_view alg) {
  if (alg.ends_with("384")) return EVP_sha384();
  if (alg.ends_with("512")) return EVP_sha512();
  return EVP_sha256();
}

// The first two parts of a compact token, which are also exactly the bytes that get signed.
std::string compact(const json& header, const json& claims) { return b64(header.dump()) + "." + b64(claims.dump()); }

// Reads a form body or a query string. The first value of a repeated key wins, a key without "="
// gets an empty value, and a pair that cannot be unescaped is dropped: "a=1&a=2&b" gives a="1" and
// b="".
std::map<std::string, std::string> parseForm(std::string_view s) {
  std::map<std::string, std::string> out;
  while (!s.empty()) {
    auto amp = s.find('&');
    std::string_view pair = s.substr(0, amp);
    s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = lib::text::unescapeQuery(pair.substr(0, eq));
    auto value = lib::text::unescapeQuery(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (key && value && !out.contains(*key)) out[*key] = *value;
  }
  return out;
}

void answerJSON(lib::http::Response& res, int status, const json& body) {
  res.status = status;
  res.headers.set("Content-Type", "application/json");
  res.headers.set("Cache-Control", "no-store");
  res.setBody(body.dump());
}

}  // namespace

// ---- keys ------------------------------------------------------------------

SigningKey SigningKey::rsa(std::string kid, int bits) {
  SigningKey k;
  EVP_PKEY* p = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (p == nullptr) throw std::runtime_error("RSA key generation failed");
  // From here on the key is owned by key_ and freed with EVP_PKEY_free.
  k.key_.reset(p, EVP_PKEY_free);
  k.kid_ = std::move(kid);
  return k;
}

SigningKey SigningKey::ec(std::string kid) {
  SigningKey k;
  EVP_PKEY* p = EVP_EC_gen("P-256");
  if (p == nullptr) throw std::runtime_error("EC key generation failed");
  k.key_.reset(p, EVP_PKEY_free);
  k.kid_ = std::move(kid);
  // Selects the EC fields in publicJWK() and the conversion of the signature in signRaw().
  k.ec_ = true;
  return k;
}

// Holds the public numbers only. No "alg" is given, so one RSA key can serve for RS and PS
// signatures alike.
json SigningKey::publicJWK() const {
  json j = json::object();
  if (ec_) {
    j["kty"] = "EC";
    j["crv"] = "P-256";
    // A JWK wants P-256 coordinates at their full 32 bytes. One that begins with a zero byte would
    // come out too short without the padding.
    j["x"] = b64(bnParam(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32));
    j["y"] = b64(bnParam(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32));
  } else {
    j["kty"] = "RSA";
    j["n"] = b64(bnParam(key_.get(), OSSL_PKEY_PARAM_RSA_N));
    j["e"] = b64(bnParam(key_.get(), OSSL_PKEY_PARAM_RSA_E));
  }
  j["kid"] = kid_;
  j["use"] = "sig";
  return j;
}

// Returns the signature bytes as a JWS carries them, before base64url. The alg picks digest and
// padding; whether it suits the kind of key is up to the caller.
std::string SigningKey::signRaw(std::string_view alg, std::string_view data) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Belongs to ctx and is freed along with it.
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit(ctx.get(), &pctx, digestFor(alg), nullptr, key_.get()) != 1)
    throw std::runtime_error("sign init failed");
  // RSA keys sign with PKCS #1 v1.5 padding unless told otherwise. PS algorithms need PSS with a
  // salt as long as the digest, 32 bytes for PS256, and it has to be set before signing starts.
  if (alg.starts_with("PS")) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  std::size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  // Without an output buffer this call only reports the largest possible length.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1) throw std::runtime_error("sign failed");
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, data.size()) != 1)
    throw std::runtime_error("sign failed");
  // A DER-encoded ECDSA signature varies in length and can be shorter than that maximum.
  sig.resize(len);
  if (!ec_) return sig;
  // DER to r || s.
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  // The parser moves p forward, which is why it gets a pointer of its own.
  ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
  if (es == nullptr) throw std::runtime_error("bad ECDSA signature");
  // Two halves of 32 bytes. An r of 31 bytes gets a leading zero, so s begins at offset 32 in any
  // case.
  std::string out(64, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
  // r and s are borrowed from es, so it is freed after both have been copied.
  ECDSA_SIG_free(es);
  return out;
}

// Fields already in header win. A test can thus write one "alg" in the header and sign with
// another: the header may say RS512 while alg RS256 decides the signature. withKid=false omits the
// key's own kid, but not one given in header.
std::string SigningKey::token(std::string_view alg, const json& claims, json header, bool withKid) const {
  if (!header.contains("alg")) header["alg"] = alg;
  if (withKid && !header.contains("kid")) header["kid"] = kid_;
  std::string input = compact(header, claims);
  return input + "." + b64(signRaw(alg, input));
}

// The trailing dot stays, followed by an empty signature, as the compact form asks for.
std::string unsignedToken(const json& claims, json header) {
  header["alg"] = "none";
  return compact(header, claims) + ".";
}

// Overwrites an "alg" given in header, unlike SigningKey::token().
std::string hmacToken(const json& claims, std::string_view secret, json header) {
  header["alg"] = "HS256";
  std::string input = compact(header, claims);
  return input + "." + b64(lib::crypto::hmacSHA256(secret, input));
}

// Changes one character and keeps the length. In "h.c.ABCDEFGH" the last dot is at 3, so at is 4 +
// 8 / 2 = 8 and the E becomes an A; an A would become a B, so the result is different either way.
std::string tamperSignature(std::string token) {
  // A character in the middle of the signature: every bit of it counts.
  auto dot = token.rfind('.');
  std::size_t at = dot + 1 + (token.size() - dot - 1) / 2;
  token[at] = token[at] == 'A' ? 'B' : 'A';
  return token;
}

// Generated on first use and then kept for the whole process, so providers and tests that ask for
// it share the same key.
const SigningKey& rsaKey1() {
  static const SigningKey k = SigningKey::rsa("rsa-1");
  return k;
}
const SigningKey& rsaKey2() {
  static const SigningKey k = SigningKey::rsa("rsa-2");
  return k;
}
const SigningKey& ecKey1() {
  static const SigningKey k = SigningKey::ec("ec-1");
  return k;
}

namespace {

// The names have to match the kids given to the keys above. For an unknown name the null makes
// jwks() skip it and mint() throw.
const SigningKey* keyByID(std::string_view kid) {
  if (kid == "rsa-1") return &rsaKey1();
  if (kid == "rsa-2") return &rsaKey2();
  if (kid == "ec-1") return &ecKey1();
  return nullptr;
}

}  // namespace

// ---- the provider ------------------------------------------------------------

FakeProvider::FakeProvider(std::uint16_t port, bool started) : port_(port) {
  // Make the keys before the first request needs them.
  (void)rsaKey1();
  (void)rsaKey2();
  (void)ecKey1();
  if (started) {
    start();  // a port of 0 is picked by the listener itself
  } else {
    // With port 0 the system picks one, which port_ takes over at once: the address is known, and
    // stays the same, before the provider is started.
    held_.emplace(port_);
    if (held_->ok()) {
      port_ = held_->port();
    } else if (port_ == 0) {
      throw std::runtime_error("fake provider: no port to hold");
    } else {
      held_.reset();  // a port given by the test is kept even when it cannot be held now
    }
  }
}

// Joins the serving thread before the members its handler uses are destroyed.
FakeProvider::~FakeProvider() { stop(); }

void FakeProvider::start() {
  if (server_) return;
  lib::http::ServerOptions opt;
  opt.addr = "127.0.0.1:" + std::to_string(port_);
  opt.ioThreads = 1;
  // A held answer blocks its worker, so there have to be others to serve the remaining requests
  // meanwhile.
  opt.workerThreads = 8;
  auto server = std::make_unique<lib::http::HttpServer>(
      opt,
      [](const lib::http::Request&) {
        return lib::http::RouteTraits{1 << 16, true};
      },
      [this](lib::http::Request& req, lib::http::Response& res) { handle(req, res); });
  // The listener sets SO_REUSEADDR, the holding socket does not, so the hold
  // has to end before the bind.
  held_.reset();
  if (auto st = server->listen(); !st) throw std::runtime_error("fake provider: " + st.error().message);
  // Replaces a port of 0 by the real one, so that a later start() comes back on the same address.
  port_ = server->port();
  server_ = std::move(server);
  // The thread gets its own copy of the pointer and never reads server_; stop() joins it before
  // the server is destroyed.
  thread_ = std::thread([s = server_.get()] { (void)s->serve(); });
}

void FakeProvider::stop() {
  if (!server_) return;
  // Makes serve() return, without which the join below would wait forever.
  server_->stop();
  thread_.join();
  server_.reset();
  // Kept closed until start(). Connections that were open leave the port in
  // TIME_WAIT, which no socket without SO_REUSEADDR can bind; then nothing is held.
  held_.emplace(port_);
  if (!held_->ok()) held_.reset();
}

// The change runs with mu_ held, so others see the settings from before it or after it, never half
// of it. It should touch nothing but the Settings it is given.
void FakeProvider::configure(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(mu_);
  change(settings_);
}

FakeProvider::Settings FakeProvider::settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

namespace {

// Where the discovery document of an issuer with this path lies.
std::string discoveryPathOf(std::string issuerPath) {
  while (!issuerPath.empty() && issuerPath.back() == '/') issuerPath.pop_back();
  // "/realms/x/" and "/realms/x" lead to the same document, while issuer() keeps the slash as
  // configured.
  return issuerPath + "/.well-known/openid-configuration";
}

}  // namespace

// Leaves out issuerSuffix, which goes into the discovery document alone; setting it makes that
// document disagree with the "iss" of the tokens.
std::string FakeProvider::issuer() const { return origin() + settings().issuerPath; }

std::string FakeProvider::discoveryPath() const { return discoveryPathOf(settings().issuerPath); }

// The claims of a good ID token, valid for 300 seconds, with the test's changes laid over them.
json FakeProvider::claims() const {
  Settings s = settings();
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  json c = {{"iss", issuer()},
            {"sub", s.sub},
            {"aud", s.clientID},
            {"exp", now + 300},
            {"iat", now},
            {"name", s.name},
            {"preferred_username", s.preferredUsername}};
  for (auto& [k, v] : s.claimsPatch.items()) {
    // A null in the patch removes the claim, any other value replaces or adds it:
    // {"sub":null,"exp":0} gives a token without subject that has long expired.
    if (v.is_null()) c.erase(k);
    else c[k] = v;
  }
  return c;
}

// Returns copies in order of arrival; an empty path matches all of them.
std::vector<ProviderRequest> FakeProvider::requests(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<ProviderRequest> out;
  for (const auto& r : requests_)
    if (path.empty() || r.path == path) out.push_back(r);
  return out;
}

std::size_t FakeProvider::count(std::string_view path) const { return requests(path).size(); }

std::vector<std::string> FakeProvider::secretsHandedOut() const {
  std::lock_guard lock(mu_);
  return handedOut_;
}

json FakeProvider::jwks() {
  std::lock_guard lock(mu_);
  ++jwksFetches_;
  std::vector<std::string> kids = settings_.publishedKeys;
  // The fetch has been counted already. With rotateAfter at {1, ...} the first fetch still sees
  // publishedKeys and the second gets the new list.
  if (settings_.rotateAfter && jwksFetches_ > settings_.rotateAfter->first) kids = settings_.rotateAfter->second;
  json keys = json::array();
  for (const auto& kid : kids)
    if (const SigningKey* k = keyByID(kid)) keys.push_back(k->publicJWK());
  return {{"keys", keys}};
}

void FakeProvider::handle(lib::http::Request& req, lib::http::Response& res) {
  ProviderRequest r{req.method, req.path, req.rawQuery, req.headers, req.body, {}};
  r.form = parseForm(req.method == "POST" ? std::string_view(req.body) : std::string_view(req.rawQuery));
  Settings s;
  {
    std::lock_guard lock(mu_);
    // Recorded before any hold, so a test can see that a request has arrived while its answer is
    // still kept back.
    requests_.push_back(r);
    // Working on a copy lets the waits below run without mu_, which the test may need in order to
    // look at requests or change settings.
    s = settings_;
  }
  if (r.path == discoveryPathOf(s.issuerPath)) {
    if (s.discoveryDelay.count() > 0) {
      // Held back, unless the client goes away first.
      req.inputEnded.waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(s.discoveryDelay));
    }
    if (s.discoveryHold) {
      // Two things can end the hold, the test's signal or the client going away. One is waited for
      // in slices of 20 ms and the other checked in between.
      while (!s.discoveryHold->fired() && !req.inputEnded.cancelled())
        s.discoveryHold->waitFor(std::chrono::milliseconds(20));
    }
    // Comes after the holds, so an outage can be made slow as well.
    if (!s.discoveryUp) {
      res.status = 503;
      res.setBody("gleich wieder da");
      return;
    }
    const std::string base = origin();
    json doc = {{"issuer", base + s.issuerPath + s.issuerSuffix},
                {"authorization_endpoint", base + "/authorize"},
                {"token_endpoint", base + "/token"},
                {"jwks_uri", base + "/jwks"},
                {"response_types_supported", {"code"}},
                {"subject_types_supported", {"public"}}};
    // Unset lists are left out altogether, which leaves the client to its own defaults.
    if (s.signingAlgs) doc["id_token_signing_alg_values_supported"] = *s.signingAlgs;
    if (s.authMethods) doc["token_endpoint_auth_methods_supported"] = *s.authMethods;
    answerJSON(res, 200, doc);
  } else if (r.path == "/jwks") {
    answerJSON(res, 200, jwks());
  } else if (r.path == "/authorize") {
    authorize(r, res);
  } else if (r.path == "/token" && r.method == "POST") {
    token(r, req.inputEnded, res);
  } else {
    res.status = 404;
    res.setBody("nicht hier");
  }
}

// Grants at once, without a sign-in page, and remembers what token() will have to compare.
void FakeProvider::authorize(const ProviderRequest& r, lib::http::Response& res) {
  auto get = [&](const char* k) { return r.form.contains(k) ? r.form.at(k) : std::string(); };
  const std::string redirect = get("redirect_uri");
  if (redirect.empty()) {
    res.status = 400;
    res.setBody("redirect_uri fehlt");
    return;
  }
  std::string code;
  {
    std::lock_guard lock(mu_);
    // The counter keeps codes distinct within this provider, and the random part keeps them from
    // being predictable.
    code = "code-" + std::to_string(nextCode_++) + "-" + lib::crypto::base64url(*lib::crypto::randomBytes(9));
    grants_[code] = Grant{get("code_challenge"), get("code_challenge_method"), redirect, get("nonce")};
    handedOut_.push_back(code);
  }
  res.status = 302;
  // The redirect address may already carry a query; then the parameters are appended with "&".
  res.headers.set("Location", redirect + (redirect.find('?') == std::string::npos ? "?" : "&") + "code=" +
                                  lib::text::escapeQuery(code) + "&state=" + lib::text::escapeQuery(get("state")) +
                                  "&iss=" + lib::text::escapeQuery(issuer()));
}

// Checks the client first, then grant type, code, redirect address and PKCE. A refusal set by the
// test comes last, so it is given to requests that are otherwise in order.
void FakeProvider::token(const ProviderRequest& r, const lib::sync::CancelToken& ended, lib::http::Response& res) {
  Settings s = settings();
  auto refuse = [&](int status, const std::string& error, const std::string& why) {
    answerJSON(res, status, {{"error", error}, {"error_description", why}});
  };
  auto get = [&](const char* k) { return r.form.contains(k) ? r.form.at(k) : std::string(); };

  // Client authentication: Basic or in the form.
  std::string id, secret;
  if (auto auth = r.headers.get("Authorization"); auth.starts_with("Basic ")) {
    std::string b = std::string(auth.substr(6));
    // The header uses the standard base64 alphabet, so it is translated and stripped of its
    // padding for the base64url decoder.
    for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!b.empty() && b.back() == '=') b.pop_back();
    auto decoded = lib::crypto::unbase64url(b).value_or("");
    auto colon = decoded.find(':');
    // Split first, unescaped afterwards: OAuth form-encodes both halves, so "a%3Ab:s" yields the
    // id "a:b" and the secret "s".
    id = lib::text::unescapeQuery(decoded.substr(0, colon)).value_or("");
    secret = colon == std::string::npos ? "" : lib::text::unescapeQuery(decoded.substr(colon + 1)).value_or("");
  } else {
    id = get("client_id");
    secret = get("client_secret");
  }
  if (id != s.clientID || secret != s.clientSecret) return refuse(401, "invalid_client", "Client unbekannt");

  if (get("grant_type") != "authorization_code") return refuse(400, "unsupported_grant_type", "nur Codes");
  Grant g;
  bool known = false;
  {
    std::lock_guard lock(mu_);
    auto it = grants_.find(get("code"));
    if (it != grants_.end()) {
      g = it->second;
      // Taken out as soon as it is found, so a code is spent even if a later check refuses the
      // request. A second try is answered as unknown.
      grants_.erase(it);
      known = true;
    }
  }
  if (!known) {
    if (s.unknownCodeHold) {
      while (!s.unknownCodeHold->fired() && !ended.cancelled())
        s.unknownCodeHold->waitFor(std::chrono::milliseconds(20));
    }
    return refuse(400, "invalid_grant", "Code unbekannt");
  }
  if (get("redirect_uri") != g.redirectURI) return refuse(400, "invalid_grant", "redirect_uri passt nicht");
  // The challenge has to be the base64url form of the verifier's SHA-256. The "plain" method is
  // refused.
  if (g.method != "S256" || b64(lib::crypto::sha256(get("code_verifier"))) != g.challenge)
    return refuse(400, "invalid_grant", "PKCE-Prüfung fehlgeschlagen");

  if (s.tokenStatus != 200) return refuse(s.tokenStatus, s.tokenError, s.tokenErrorDescription);

  json answer = {{"access_token", s.accessToken}, {"token_type", "Bearer"}, {"expires_in", 3600}};
  std::string idToken;
  if (!s.omitIdToken) {
    if (s.idTokenValue) {
      answer["id_token"] = *s.idTokenValue;
    } else {
      json c = claims();
      // As a provider echoes it, unless the test patches the claim.
      if (!g.nonce.empty() && !s.claimsPatch.contains("nonce")) c["nonce"] = g.nonce;
      idToken = mint(s, c);
      answer["id_token"] = idToken;
    }
  }
  {
    std::lock_guard lock(mu_);
    handedOut_.push_back(s.accessToken);
    // A token preset through idTokenValue leaves idToken empty and is not listed.
    if (!idToken.empty()) handedOut_.push_back(idToken);
  }
  answerJSON(res, 200, answer);
}

// The algorithm decides who signs: nobody for "none", the client secret for HS names, otherwise
// the key named in the settings.
std::string FakeProvider::mint(const Settings& s, const json& claims) const {
  json header = json::object();
  // Set before token() runs, which keeps a kid it finds, so the override appears even with withKid
  // off.
  if (!s.kidOverride.empty()) header["kid"] = s.kidOverride;
  std::string t;
  if (s.alg == "none") {
    t = unsignedToken(claims, header);
  } else if (s.alg.starts_with("HS")) {
    t = hmacToken(claims, s.clientSecret, header);
  } else {
    const SigningKey* k = keyByID(s.signingKey);
    if (k == nullptr) throw std::runtime_error("unknown signing key");
    t = k->token(s.alg, claims, header, s.withKid);
  }
  return s.tamper ? tamperSignature(t) : t;
}

}  // namespace testing_support
