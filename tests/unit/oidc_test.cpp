// The pieces of the OpenID Connect sign-in that need no sockets: the
// allow-list, the display name, discovery documents, the ID-token verifier
// with its key cache (the key set comes from a function the test controls),
// the authorization address, the token request and answer, and the claims.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "auth/auth.h"
#include "auth/oidc.h"
#include "http/message.h"
#include "lib/crypto.h"
#include "store/store.h"
#include "support/fake_provider.h"
#include "support/proc.h"
#include "support/request.h"
#include "sync/signal.h"

using nlohmann::json;
namespace ts = testing_support;
using namespace trellios;

namespace {

constexpr const char* kIssuer = "http://127.0.0.1:9";
constexpr const char* kClient = "trellios";
constexpr double kNow = 1'700'000'000;

json claims(json patch = json::object()) {
  json c = {{"iss", kIssuer}, {"aud", kClient}, {"sub", "user-1"}, {"exp", kNow + 60}, {"iat", kNow}};
  for (auto& [k, v] : patch.items()) {
    if (v.is_null()) c.erase(k);
    else c[k] = v;
  }
  return c;
}

std::string jwks(const std::vector<const ts::SigningKey*>& keys) {
  json k = json::array();
  for (auto* key : keys) k.push_back(key->publicJWK());
  return json{{"keys", k}}.dump();
}

// A verifier whose key set is whatever `published` holds when it is fetched.
struct VerifierFixture {
  explicit VerifierFixture(std::vector<std::string> algs = {"RS256", "ES256"})
      : verifier(
            kIssuer, kClient, std::move(algs),
            [this](const lib::sync::CancelToken&) -> lib::Result<std::string> {
              ++fetches;
              std::lock_guard lock(mu);
              if (down) return lib::fail("Get \"jwks\": connection refused");
              return published;
            },
            [this] { return now.load(); }) {}

  std::string verify(const std::string& token) {
    auto r = verifier.Verify(token, lib::sync::CancelToken());
    return r ? "" : r.error().message;
  }
  void publish(const std::vector<const ts::SigningKey*>& keys) {
    std::lock_guard lock(mu);
    published = jwks(keys);
  }

  std::mutex mu;
  std::string published = jwks({&ts::rsaKey1(), &ts::ecKey1()});
  bool down = false;
  std::atomic<int> fetches{0};
  std::atomic<double> now{kNow};
  oidc::Verifier verifier;
};

Auth authWith(std::vector<std::string> allowList) {
  AuthSettings s;
  s.OIDCIssuer = kIssuer;
  s.AllowedUsers = std::move(allowList);
  return Auth(s);
}

}  // namespace

TEST(OIDC, AllowListFoldsTheUsernameAndComparesTheSubjectExactly) {
  struct Case {
    std::vector<std::string> list;
    std::string username, subject;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {{}, "", "", true},
      {{}, "anyone", "x", true},
      {{"ada"}, "ada", "s", true},
      {{"ADA"}, "ada", "s", true},
      {{"bob", "Ada"}, "aDA", "s", true},
      {{"ÄDA"}, "äda", "s", true},
      {{"kelvin"}, "\u212Aelvin", "s", true},  // KELVIN SIGN folds to k
      {{"ada"}, "adam", "s", false},
      {{"ada"}, "", "s", false},
      {{"user-1"}, "bob", "user-1", true},
      {{"User-1"}, "bob", "user-1", false},  // the subject is compared byte for byte
      {{"user-1"}, "", "user-1", true},
      {{"bob"}, "ada", "ada", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(authWith(c.list).allowed(c.username, c.subject), c.allowed)
        << "list[0]=" << (c.list.empty() ? "-" : c.list[0]) << " user=" << c.username << " sub=" << c.subject;
  }
}

TEST(OIDC, FirstNonEmptyKeepsTheTextAsGiven) {
  EXPECT_EQ(firstNonEmpty({"Ada", "ada", "s"}), "Ada");
  EXPECT_EQ(firstNonEmpty({"", "ada", "s"}), "ada");
  EXPECT_EQ(firstNonEmpty({" \t\n", " ada ", "s"}), " ada ");
  EXPECT_EQ(firstNonEmpty({"\u00A0\u3000", "", "s"}), "s");  // Unicode white space is blank too
  EXPECT_EQ(firstNonEmpty({" ", "", "\u2028"}), "");
  EXPECT_EQ(firstNonEmpty({}), "");
}

TEST(OIDC, ClaimsAreTextOrAbsent) {
  auto c = oidc::readClaims(json::parse(R"({"sub":"u","name":"Ada","preferred_username":"ada",
                                            "picture":"https://p/x.png","email":5,"Name":7})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Sub, "u");
  EXPECT_EQ(c->Name, "Ada");
  EXPECT_EQ(c->PreferredUsername, "ada");
  EXPECT_EQ(c->Picture, "https://p/x.png");

  auto sparse = oidc::readClaims(json::parse(R"({"sub":"u","name":null})"));
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->Name, "");
  EXPECT_EQ(sparse->PreferredUsername, "");

  for (const char* bad : {R"({"sub":1})", R"({"sub":"u","name":42})", R"({"sub":"u","preferred_username":["a"]})",
                          R"({"sub":"u","picture":{}})", R"({"sub":"u","name":true})", "[]"})
    EXPECT_FALSE(oidc::readClaims(json::parse(bad))) << bad;
}

TEST(OIDC, DiscoveryDocument) {
  const json good = {{"issuer", kIssuer},
                     {"authorization_endpoint", "http://a/auth"},
                     {"token_endpoint", "http://a/token"},
                     {"jwks_uri", "http://a/jwks"},
                     {"device_authorization_endpoint", "http://a/device"},
                     {"id_token_signing_alg_values_supported", {"ES256", "RS256"}},
                     {"token_endpoint_auth_methods_supported", {"client_secret_post"}},
                     {"userinfo_endpoint", 5}};
  auto p = oidc::parseDiscovery(good.dump(), kIssuer);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->authorizationEndpoint, "http://a/auth");
  EXPECT_EQ(p->tokenEndpoint, "http://a/token");
  EXPECT_EQ(p->jwksURI, "http://a/jwks");
  EXPECT_EQ(p->deviceAuthorizationEndpoint, "http://a/device");
  EXPECT_EQ(p->signingAlgs, (std::vector<std::string>{"ES256", "RS256"}));
  EXPECT_EQ(p->tokenAuthMethods, (std::vector<std::string>{"client_secret_post"}));

  auto with = [&](const char* key, json value) {
    json d = good;
    if (value.is_null()) d.erase(key);
    else d[key] = value;
    auto r = oidc::parseDiscovery(d.dump(), kIssuer);
    return r ? std::string() : r.error().message;
  };
  EXPECT_EQ(with("issuer", std::string(kIssuer) + "/"),
            "Aussteller passt nicht: erwartet \"http://127.0.0.1:9\", erhalten \"http://127.0.0.1:9/\"");
  EXPECT_NE(with("issuer", nullptr), "");
  EXPECT_NE(with("issuer", 7), "");
  EXPECT_NE(with("token_endpoint", nullptr), "");
  EXPECT_NE(with("jwks_uri", ""), "");
  EXPECT_NE(with("authorization_endpoint", json::array()), "");
  EXPECT_NE(with("id_token_signing_alg_values_supported", "RS256"), "");
  EXPECT_EQ(with("device_authorization_endpoint", nullptr), "");
  EXPECT_FALSE(oidc::parseDiscovery("<html>", kIssuer));
  EXPECT_FALSE(oidc::parseDiscovery("[]", kIssuer));
}

// The issuer as configured against the issuer a discovery document names: the
// document may name it as written or without its trailing slashes, never with
// a slash the configuration lacks; the form it names is the one ID tokens
// must carry. The document lies under the issuer without trailing slashes.
TEST(OIDC, DiscoveryAcceptsTheIssuerAsWrittenOrWithoutItsTrailingSlashes) {
  struct Case {
    const char* configured;
    const char* named;
    const char* url;  // of the discovery document
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"https://auth.example/application/o/desk/", "https://auth.example/application/o/desk/",
       "https://auth.example/application/o/desk/.well-known/openid-configuration", true},
      {"https://auth.example/application/o/desk/", "https://auth.example/application/o/desk", "", true},
      {"https://auth.example/application/o/desk", "https://auth.example/application/o/desk/", "", false},
      {"https://id.example/realms/home", "https://id.example/realms/home",
       "https://id.example/realms/home/.well-known/openid-configuration", true},
      {"https://id.example/realms/home", "https://id.example/realms/home/", "", false},
      {"https://id.example/realms/home", "https://id.example/realms/HOME", "", false},
      {"https://id.example", "https://id.example", "https://id.example/.well-known/openid-configuration", true},
      {"https://id.example", "https://id.example/", "", false},
      {"https://id.example/", "https://id.example/", "https://id.example/.well-known/openid-configuration", true},
      {"https://id.example/", "https://id.example", "", true},
      {"https://id.example//", "https://id.example//", "https://id.example/.well-known/openid-configuration", true},
      {"https://id.example//", "https://id.example", "", true},
      {"https://id.example//", "https://id.example/", "", false},  // neither as written nor without slashes
      {"https://id.example/", "https://other.example/", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.configured) + " vs " + c.named);
    if (*c.url) {
      EXPECT_EQ(oidc::discoveryURL(c.configured), c.url);
    }
    const json doc = {{"issuer", c.named},
                      {"authorization_endpoint", "http://a/auth"},
                      {"token_endpoint", "http://a/token"},
                      {"jwks_uri", "http://a/jwks"}};
    auto p = oidc::parseDiscovery(doc.dump(), c.configured);
    EXPECT_EQ(p.has_value(), c.accepted) << (p ? "" : p.error().message);
    if (p) {
      EXPECT_EQ(p->issuer, c.named);
    }
  }
  // The refusal names both forms when they differ.
  auto refused = oidc::parseDiscovery(json{{"issuer", "https://id.example/x"}}.dump(), "https://id.example/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Aussteller passt nicht: erwartet \"https://id.example/\" oder \"https://id.example\", erhalten "
            "\"https://id.example/x\"");
}

TEST(OIDC, AllowedAlgorithmsNeverIncludeNoneOrHMAC) {
  auto algs = [](std::vector<std::string> advertised) {
    oidc::Provider p;
    p.signingAlgs = std::move(advertised);
    return oidc::allowedAlgorithms(p);
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(algs({}), V{"RS256"});
  EXPECT_EQ(algs({"ES256"}), V{"ES256"});
  EXPECT_EQ(algs({"none", "HS256", "PS256", "RS256"}), (V{"PS256", "RS256"}));
  EXPECT_EQ(algs({"none", "HS512"}), V{"RS256"});
  EXPECT_EQ(algs({"EdDSA"}), V{"RS256"});
}

TEST(OIDC, VerifierChecksIssuerAudienceExpiryAndTypes) {
  VerifierFixture f;
  const auto& k = ts::rsaKey1();
  struct Case {
    const char* name;
    json patch;
    std::string errorStart;  // "" for success
  };
  const std::vector<Case> cases = {
      {"good", json::object(), ""},
      {"audience list holding the client", {{"aud", {"other", kClient}}}, ""},
      {"expiry this very moment", {{"exp", kNow}}, ""},
      {"fractional expiry ahead", {{"exp", kNow + 0.5}}, ""},
      {"not before within leeway", {{"nbf", kNow + 200}}, ""},
      {"issuer with trailing slash", {{"iss", std::string(kIssuer) + "/"}}, "Token eines anderen Ausstellers"},
      {"issuer missing", {{"iss", nullptr}}, "Token eines anderen Ausstellers"},
      {"issuer a number", {{"iss", 1}}, "JSON: "},
      {"wrong audience", {{"aud", "someone-else"}}, "Token für eine andere Zielgruppe"},
      {"audience list without the client", {{"aud", {"a", "b"}}}, "Token für eine andere Zielgruppe"},
      {"audience differs in case", {{"aud", "Trellios"}}, "Token für eine andere Zielgruppe"},
      {"audience missing", {{"aud", nullptr}}, "Token für eine andere Zielgruppe"},
      {"audience a number", {{"aud", 5}}, "JSON: "},
      {"audience list with a number", {{"aud", {kClient, 5}}}, "JSON: "},
      {"expired a second ago", {{"exp", kNow - 1}}, "Token abgelaufen"},
      {"expiry missing", {{"exp", nullptr}}, "Token ohne \"exp\""},
      {"expiry a text", {{"exp", "2099-01-01"}}, "JSON: "},
      {"not yet valid", {{"nbf", kNow + 301}}, "Token noch nicht gültig"},
      {"issued-at a text", {{"iat", "now"}}, "JSON: "},
      {"subject a number", {{"sub", 12}}, "JSON: "},
  };
  for (const auto& c : cases) {
    std::string err = f.verify(k.token("RS256", claims(c.patch)));
    if (c.errorStart.empty()) EXPECT_EQ(err, "") << c.name;
    else EXPECT_TRUE(err.starts_with(c.errorStart)) << c.name << ": " << err;
  }
  // A missing subject is not the verifier's business (the claims record refuses it).
  EXPECT_EQ(f.verify(k.token("RS256", claims({{"sub", nullptr}}))), "");
  // Not JSON, or not an object, as the payload.
  std::string input = lib::crypto::base64url(R"({"alg":"RS256","kid":"rsa-1"})") + "." + lib::crypto::base64url("[1]");
  EXPECT_EQ(f.verify(input + "." + lib::crypto::base64url(k.signRaw("RS256", input))),
            "Anspruchsmenge ist kein JSON-Objekt");
  EXPECT_EQ(f.fetches, 1);
}

TEST(OIDC, VerifierRefusesUnacceptableAlgorithmsBeforeFetchingKeys) {
  VerifierFixture f({"RS256"});
  EXPECT_EQ(f.verify(ts::unsignedToken(claims())), "Algorithmus \"none\" wird abgelehnt");
  EXPECT_EQ(f.verify(ts::hmacToken(claims(), "s3cret")), "HMAC-Algorithmus \"HS256\" wird abgelehnt");
  EXPECT_EQ(f.verify(ts::ecKey1().token("ES256", claims())), "Algorithmus \"ES256\" wird vom Anbieter nicht angeboten");
  EXPECT_EQ(f.verify("not.a.token"), "JWS: Kopf ist kein base64url");
  EXPECT_EQ(f.fetches, 0);
  EXPECT_EQ(f.verify(ts::tamperSignature(ts::rsaKey1().token("RS256", claims()))), "Signatur ungültig");
}

TEST(OIDC, KeySetIsCachedAndFetchedAgainOncePerUnknownKeyID) {
  VerifierFixture f;
  f.publish({&ts::rsaKey1()});
  EXPECT_EQ(f.verify(ts::rsaKey1().token("RS256", claims())), "");
  EXPECT_EQ(f.verify(ts::rsaKey1().token("RS256", claims())), "");
  EXPECT_EQ(f.fetches, 1);  // cached

  // A known key with a bad signature is no reason to ask the provider again.
  EXPECT_EQ(f.verify(ts::tamperSignature(ts::rsaKey1().token("RS256", claims()))), "Signatur ungültig");
  EXPECT_EQ(f.fetches, 1);

  // The provider rotates: a token with the new kid makes one fetch, which finds it.
  f.publish({&ts::rsaKey2()});
  EXPECT_EQ(f.verify(ts::rsaKey2().token("RS256", claims())), "");
  EXPECT_EQ(f.fetches, 2);
  // The old key is gone from the cache now; its tokens refetch once and fail.
  EXPECT_EQ(f.verify(ts::rsaKey1().token("RS256", claims())), "kein Schlüssel mit kid \"rsa-1\"");
  EXPECT_EQ(f.fetches, 3);
  // A kid nobody has: exactly one more fetch per token.
  EXPECT_EQ(f.verify(ts::rsaKey2().token("RS256", claims(), {{"kid", "nope"}})), "kein Schlüssel mit kid \"nope\"");
  EXPECT_EQ(f.fetches, 4);
  // Without a kid every key of the type is tried.
  EXPECT_EQ(f.verify(ts::rsaKey2().token("RS256", claims(), json::object(), false)), "");
  EXPECT_EQ(f.verify(ts::ecKey1().token("ES256", claims(), json::object(), false)), "kein Schlüssel für \"ES256\"");
  EXPECT_EQ(f.fetches, 5);
}

TEST(OIDC, FirstFetchCountsAsTheOneFetchOfItsToken) {
  VerifierFixture f;
  EXPECT_EQ(f.verify(ts::rsaKey2().token("RS256", claims())), "kein Schlüssel mit kid \"rsa-2\"");
  EXPECT_EQ(f.fetches, 1);
}

TEST(OIDC, FailedKeyFetchIsReportedAndRetriedLater) {
  VerifierFixture f;
  f.down = true;
  EXPECT_EQ(f.verify(ts::rsaKey1().token("RS256", claims())), "Get \"jwks\": connection refused");
  f.down = false;
  EXPECT_EQ(f.verify(ts::rsaKey1().token("RS256", claims())), "");
  EXPECT_EQ(f.fetches, 2);
}

TEST(OIDC, ConcurrentVerificationsShareOneFetch) {
  std::atomic<int> fetches{0};
  const std::string keys = jwks({&ts::rsaKey1()});
  oidc::Verifier v(
      kIssuer, kClient, {"RS256"},
      [&](const lib::sync::CancelToken&) -> lib::Result<std::string> {
        ++fetches;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return keys;
      },
      [] { return kNow; });
  const std::string token = ts::rsaKey1().token("RS256", claims());
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (v.Verify(token, lib::sync::CancelToken())) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(fetches, 1);
}

TEST(OIDC, WaiterLeavesWhenItsRequestIsCancelled) {
  std::atomic<bool> release{false};
  oidc::Verifier v(
      kIssuer, kClient, {"RS256"},
      [&](const lib::sync::CancelToken&) -> lib::Result<std::string> {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return jwks({&ts::rsaKey1()});
      },
      [] { return kNow; });
  const std::string token = ts::rsaKey1().token("RS256", claims());
  std::thread first([&] { EXPECT_TRUE(v.Verify(token, lib::sync::CancelToken())); });
  while (v.keyFetches() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  lib::sync::CancelToken gone;
  std::thread waiter([&] {
    auto r = v.Verify(token, gone);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, lib::sync::kCancelledText);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gone.cancel();
  waiter.join();
  release = true;
  first.join();
}

TEST(OIDC, AuthorizationAddress) {
  oidc::OAuthConfig c;
  c.clientID = "trellios app";
  c.authURL = "http://p/auth";
  c.redirectURL = "http://desk/api/auth/callback";
  c.scopes = {"openid", "profile"};
  EXPECT_EQ(c.AuthCodeURL("st&te", "chal"),
            "http://p/auth?client_id=trellios+app&code_challenge=chal&code_challenge_method=S256"
            "&redirect_uri=http%3A%2F%2Fdesk%2Fapi%2Fauth%2Fcallback&response_type=code&scope=openid+profile"
            "&state=st%26te");
  EXPECT_EQ(c.AuthCodeURL("s", "c", "n+1"),
            "http://p/auth?client_id=trellios+app&code_challenge=c&code_challenge_method=S256&nonce=n%2B1"
            "&redirect_uri=http%3A%2F%2Fdesk%2Fapi%2Fauth%2Fcallback&response_type=code&scope=openid+profile"
            "&state=s");
  c.authURL = "http://p/auth?tenant=x";
  EXPECT_TRUE(c.AuthCodeURL("s", "c").starts_with("http://p/auth?tenant=x&client_id="));
  // RFC 7636, appendix B.
  EXPECT_EQ(oidc::s256Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(OIDC, ClientAuthenticationFollowsTheProvider) {
  using S = oidc::AuthStyle;
  using V = std::vector<std::string>;
  EXPECT_EQ(oidc::chooseAuthStyle({}, true), S::basic);
  EXPECT_EQ(oidc::chooseAuthStyle(V{"client_secret_post", "client_secret_basic"}, true), S::basic);
  EXPECT_EQ(oidc::chooseAuthStyle(V{"client_secret_post"}, true), S::post);
  EXPECT_EQ(oidc::chooseAuthStyle(V{"private_key_jwt"}, true), S::basic);
  EXPECT_EQ(oidc::chooseAuthStyle(V{"client_secret_basic"}, false), S::none);

  oidc::OAuthConfig c;
  c.clientID = "my app";
  c.clientSecret = "p@ss:w/rd";
  c.tokenURL = "http://p/token";
  c.redirectURL = "http://desk/cb";
  c.style = S::basic;
  auto basic = c.exchangeRequest("the-code", "the-verifier");
  EXPECT_EQ(basic.method, "POST");
  EXPECT_EQ(basic.url, "http://p/token");
  EXPECT_EQ(basic.headers.get("Content-Type"), "application/x-www-form-urlencoded");
  // base64 of "my+app:p%40ss%3Aw%2Frd"
  EXPECT_EQ(basic.headers.get("Authorization"), "Basic bXkrYXBwOnAlNDBzcyUzQXclMkZyZA==");
  EXPECT_EQ(
      basic.body,
      "code=the-code&code_verifier=the-verifier&grant_type=authorization_code&redirect_uri=http%3A%2F%2Fdesk%2Fcb");

  c.style = S::post;
  auto post = c.exchangeRequest("the-code", "v");
  EXPECT_FALSE(post.headers.has("Authorization"));
  EXPECT_EQ(post.body,
            "client_id=my+app&client_secret=p%40ss%3Aw%2Frd&code=the-code&code_verifier=v&grant_type=authorization_code"
            "&redirect_uri=http%3A%2F%2Fdesk%2Fcb");

  c.style = S::none;
  auto none = c.exchangeRequest("the-code", "v");
  EXPECT_FALSE(none.headers.has("Authorization"));
  EXPECT_EQ(none.body.find("client_secret"), std::string::npos);
  EXPECT_NE(none.body.find("client_id=my+app"), std::string::npos);
}

TEST(OIDC, TokenAnswer) {
  auto answer = [](int status, std::string body) {
    lib::http::ClientResponse r;
    r.status = status;
    r.body = std::move(body);
    auto v = oidc::readTokenAnswer(r);
    return v ? std::string("ok") : v.error().message;
  };
  EXPECT_EQ(answer(200, R"({"access_token":"a","id_token":"x.y.z"})"), "ok");
  EXPECT_EQ(answer(200, R"({"access_token":"a"})"), "ok");  // the caller asks for id_token
  EXPECT_EQ(answer(400, R"({"error":"invalid_grant","error_description":"Code\nabgelaufen"})"),
            "Token-Endpunkt antwortete 400 Bad Request: invalid_grant: Code\nabgelaufen");
  EXPECT_EQ(answer(401, "<html>nope</html>"), "Token-Endpunkt antwortete 401 Unauthorized");
  EXPECT_EQ(answer(200, R"({"error":"slow_down"})"), "Token-Endpunkt meldet slow_down");
  EXPECT_EQ(answer(200, R"({"id_token":"x.y.z"})"), "Token-Antwort ohne \"access_token\"");
  EXPECT_EQ(answer(200, R"({"access_token":5})"), "Token-Antwort ohne \"access_token\"");
  EXPECT_EQ(answer(200, "[]"), "Token-Antwort ist kein JSON-Objekt");
  EXPECT_TRUE(answer(200, "access_token=a&id_token=b").starts_with("Token-Antwort: "));
}

namespace {

// Polls until cond holds (at most 10 s); false when it never did.
template <class F>
bool eventually(F cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A request that has reached a handler, and the answer it got there.
struct Handled {
  lib::http::Request req;
  lib::http::Response res;
};

// A request as a worker thread runs it.
lib::http::Request onWorker(lib::http::Request req) {
  req.onWorker = true;
  return req;
}

AuthSettings settingsFor(const ts::FakeProvider& p) {
  AuthSettings settings;
  settings.OIDCIssuer = p.issuer();
  settings.OIDCClientID = "trellios";
  settings.OIDCClientSecret = p.settings().clientSecret;
  settings.RedirectURL = "http://127.0.0.1/api/auth/callback";
  settings.SessionSecret = std::string(32, 's');
  return settings;
}

// The value of the first Set-Cookie for name, or nullopt.
std::optional<std::string> setCookieValue(const lib::http::Response& res, std::string_view name) {
  for (const auto& f : res.headers) {
    if (!lib::http::equalsIgnoreCase(f.name, "Set-Cookie") || !f.value.starts_with(std::string(name) + "=")) continue;
    const std::string_view v = std::string_view(f.value).substr(name.size() + 1);
    return std::string(v.substr(0, v.find(';')));
  }
  return std::nullopt;
}

}  // namespace

// What the HTTP layer sees of Login and Callback while another request sets
// the provider up: they return at once, having done nothing, with a signal
// to be run again on; run again once it has fired, they share the set-up's
// outcome. The set-up is made once.
TEST(OIDCSetUp, RequestsDuringTheSetUpHoldNoThreadAndShareItsOutcome) {
  struct Case {
    const char* name;
    bool up;
    std::string loginStart;  // where every sign-in is sent
    const char* callbackTo;  // where the callback (without a state cookie) is sent
    std::size_t discoveriesAfterNext;
  };
  const std::string authorize = "/authorize?";
  const std::vector<Case> cases = {
      {"the provider answers", true, authorize, "/?fehler=abgelaufen", 1},
      {"the provider fails", false, "/?fehler=anbieter", "/?fehler=anbieter", 2},
  };
  constexpr const char* kDiscovery = "/.well-known/openid-configuration";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ts::FakeProvider p;
    lib::sync::Signal hold;
    p.configure([&](ts::FakeProvider::Settings& s) {
      s.discoveryHold = hold;
      s.discoveryUp = c.up;
    });
    const Auth auth(settingsFor(p));
    ts::TempDir dir;
    auto store = OpenStore(dir.file("trellios.json"));
    ASSERT_TRUE(store.has_value());
    auto expectLocation = [&](const lib::http::Response& res, std::string_view start) {
      EXPECT_FALSE(res.resumeOn.has_value());
      EXPECT_EQ(res.status, 302);
      std::string_view location = res.headers.get("Location");
      if (start == authorize) EXPECT_TRUE(location.starts_with(p.issuer() + authorize)) << location;
      else EXPECT_EQ(location, start);
    };

    // The first sign-in sets the provider up, on a thread of its own.
    Handled first{onWorker(ts::makeRequest("GET", "/api/auth/login")), {}};
    std::thread runner([&] { auth.Login(first.req, first.res); });
    struct Join {
      lib::sync::Signal& hold;
      std::thread& t;
      ~Join() {
        hold.fire();
        if (t.joinable()) t.join();
      }
    } join{hold, runner};
    ASSERT_TRUE(eventually([&] { return p.count(kDiscovery) == 1; }));

    // Sign-ins and a callback that come meanwhile return at once, with nothing done.
    std::vector<Handled> parked;
    for (int i = 0; i < 4; ++i) parked.push_back({onWorker(ts::makeRequest("GET", "/api/auth/login")), {}});
    parked.push_back({onWorker(ts::makeRequest("GET", "/api/auth/callback?state=x&code=y")), {}});
    auto handle = [&](Handled& h) {
      if (h.req.path == "/api/auth/login") auth.Login(h.req, h.res);
      else auth.Callback(h.req, h.res, **store);
    };
    for (auto& h : parked) {
      // A handler that waited for the set-up instead would be stuck until it is released.
      auto ran = std::async(std::launch::async, [&] { handle(h); });
      if (ran.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << h.req.target << " waited for the set-up";
        hold.fire();
      }
      ran.get();
      ASSERT_TRUE(h.res.resumeOn.has_value()) << h.req.target;
      EXPECT_FALSE(h.res.resumeOn->fired());
      EXPECT_TRUE(h.res.headers.empty());
      EXPECT_TRUE(h.res.bodyView().empty());
    }
    // A caller that blocks instead leaves when its own request is cancelled.
    lib::sync::CancelToken gone;
    gone.cancel();
    auto left = auth.setup(gone);
    ASSERT_FALSE(left.has_value());
    EXPECT_TRUE(left.error().is(lib::ErrorKind::cancelled));
    EXPECT_EQ(left.error().message, "OIDC-Anbieter " + p.issuer() + ": Anfrage abgebrochen");

    hold.fire();
    runner.join();
    expectLocation(first.res, c.loginStart);

    // Run again once their signal has fired, they share the outcome.
    for (auto& h : parked) {
      ASSERT_TRUE(h.res.resumeOn->waitFor(std::chrono::seconds(10)));
      h.res = lib::http::Response();
      handle(h);
      expectLocation(h.res, h.req.path == "/api/auth/login" ? c.loginStart : c.callbackTo);
    }
    EXPECT_EQ(p.count(kDiscovery), 1u);

    // After a success the provider is never asked again; after a failure the next sign-in tries anew.
    Handled next{onWorker(ts::makeRequest("GET", "/api/auth/login")), {}};
    handle(next);
    expectLocation(next.res, c.loginStart);
    EXPECT_EQ(p.count(kDiscovery), c.discoveriesAfterNext);
  }
}

// The state cookie carries state, verifier and expiry under the session
// secret's signature: only a whole cookie this secret signed reads back.
TEST(OIDCStateCookie, OnlyAWholeCookieOfThisSecretReadsBack) {
  AuthSettings settings;
  settings.OIDCIssuer = kIssuer;
  settings.SessionSecret = std::string(32, 's');
  const Auth auth(settings);
  const std::string state = "Zm9vYmFyYmF6cXV4cXV1eA", verifier = std::string(43, 'v');
  const std::int64_t expiry = 1'700'000'600;
  const std::string issued = auth.stateValue(state, verifier, expiry);
  auto back = auth.readState(issued);
  ASSERT_TRUE(back) << issued;
  EXPECT_EQ(back->state, state);
  EXPECT_EQ(back->verifier, verifier);
  EXPECT_EQ(back->expiry, expiry);

  std::vector<std::string> parts;
  for (std::size_t at = 0;;) {
    const auto bar = issued.find('|', at);
    parts.push_back(issued.substr(at, bar == std::string::npos ? bar : bar - at));
    if (bar == std::string::npos) break;
    at = bar + 1;
  }
  ASSERT_EQ(parts.size(), 4u);
  auto joined = [](const std::vector<std::string>& p) {
    std::string out;
    for (std::size_t i = 0; i < p.size(); ++i) out += (i ? "|" : "") + p[i];
    return out;
  };
  std::vector<std::pair<std::string, std::string>> cases;  // name, value
  const char* names[] = {"state", "verifier", "expiry", "signature"};
  for (std::size_t i = 0; i < 4; ++i) {
    auto with = [&](std::string part) {
      auto p = parts;
      p[i] = std::move(part);
      return joined(p);
    };
    const std::string& part = parts[i];
    const std::string n = names[i];
    for (std::size_t at : {std::size_t{0}, part.size() / 2, part.size() - 1}) {
      std::string changed = part;
      changed[at] = changed[at] == '1' ? '2' : changed[at] == 'A' ? 'B' : i == 2 ? '1' : 'A';
      cases.push_back({n + ": byte " + std::to_string(at) + " changed", with(changed)});
    }
    cases.push_back({n + ": last byte cut", with(part.substr(0, part.size() - 1))});
    cases.push_back({n + ": emptied", with("")});
    cases.push_back({n + ": one byte added", with(part + "0")});
    auto without = parts;
    without.erase(without.begin() + static_cast<long>(i));
    cases.push_back({n + ": left out", joined(without)});
  }
  AuthSettings other = settings;
  other.SessionSecret = std::string(31, 's') + "t";
  const std::vector<std::pair<std::string, std::string>> more = {
      {"signed with another secret", Auth(other).stateValue(state, verifier, expiry)},
      {"signed with an empty secret", Auth(AuthSettings{}).stateValue(state, verifier, expiry)},
      {"a later expiry with the old signature", joined({parts[0], parts[1], "1800000000", parts[3]})},
      {"state and verifier swapped", joined({parts[1], parts[0], parts[2], parts[3]})},
      {"the session signature of the same text",
       joined({parts[0], parts[1], parts[2], auth.sign(parts[0] + "|" + parts[1] + "|" + parts[2])})},
      {"one more part", issued + "|x"},
      {"truncated to the state", parts[0]},
      {"truncated in the middle", issued.substr(0, issued.size() / 2)},
      {"the unsigned form of old", state + "|" + verifier},
      {"a forged state and verifier", "a|" + std::string(43, 'x')},
      {"empty", ""},
      {"bars only", "|||"},
      {"garbage", "\x01\xff|\n|-|%"},
      {"the whole cookie twice", issued + issued},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name + ": " + value);
    ASSERT_NE(value, issued);
    EXPECT_FALSE(auth.readState(value));
  }
}

// On an I/O thread Login and Callback answer what needs no call to the
// provider, and ask for a worker for the calls; once the provider is set up,
// Login makes none.
TEST(OIDCSetUp, OnAnIOThreadOnlyCallsToTheProviderAskForAWorker) {
  ts::FakeProvider p;
  const Auth auth(settingsFor(p));
  ts::TempDir dir;
  auto store = OpenStore(dir.file("trellios.json"));
  ASSERT_TRUE(store.has_value());
  constexpr const char* kDiscovery = "/.well-known/openid-configuration";
  auto run = [&](lib::http::Request req) {
    Handled h{std::move(req), {}};
    if (h.req.path == "/api/auth/login") auth.Login(h.req, h.res);
    else auth.Callback(h.req, h.res, **store);
    return h;
  };
  auto expectMoved = [&](const Handled& h) {
    EXPECT_TRUE(h.res.toWorker) << h.req.target;
    EXPECT_FALSE(h.res.resumeOn.has_value());
  };

  // Before the set-up, both move to a worker without calling anybody.
  expectMoved(run(ts::makeRequest("GET", "/api/auth/login")));
  expectMoved(run(ts::makeRequest("GET", "/api/auth/callback?state=a&code=x")));
  EXPECT_EQ(p.count(kDiscovery), 0u);
  EXPECT_FALSE(auth.ready());

  // There the provider is set up.
  Handled first = run(onWorker(ts::makeRequest("GET", "/api/auth/login")));
  EXPECT_EQ(first.res.status, 302);
  EXPECT_TRUE(first.res.headers.get("Location").starts_with(p.issuer() + "/authorize?"));
  EXPECT_TRUE(auth.ready());

  // From now on Login answers on the I/O thread, with no call to the provider.
  Handled login = run(ts::makeRequest("GET", "/api/auth/login"));
  EXPECT_FALSE(login.res.toWorker);
  EXPECT_EQ(login.res.status, 302);
  const std::string location(login.res.headers.get("Location"));
  EXPECT_TRUE(location.starts_with(p.issuer() + "/authorize?")) << location;
  EXPECT_EQ(p.requests().size(), 1u) << "Login called the provider";
  // Its cookie is one this server issued, for the state and challenge the provider is sent.
  const auto cookie = setCookieValue(login.res, kStateCookie);
  ASSERT_TRUE(cookie);
  const auto stored = auth.readState(*cookie);
  ASSERT_TRUE(stored) << *cookie;
  EXPECT_NE(location.find("&state=" + stored->state), std::string::npos) << location;
  EXPECT_NE(location.find("code_challenge=" + oidc::s256Challenge(stored->verifier)), std::string::npos) << location;

  // The callback answers a missing, forged, expired or mismatched state at
  // once; only the one with its own state and a code moves on for the exchange.
  const std::string valid = "trellios_state=" + *cookie;
  const std::string expired =
      "trellios_state=" + auth.stateValue(stored->state, stored->verifier, std::time(nullptr) - 1);
  struct Case {
    const char* name;
    std::string target;
    std::string cookie;    // "" sends none
    std::string location;  // "" for a move to a worker
  } cases[] = {
      {"no cookie", "/api/auth/callback?state=" + stored->state + "&code=x", "", "/?fehler=abgelaufen"},
      {"forged", "/api/auth/callback?state=a&code=x", "trellios_state=a|" + std::string(43, 'x'), "/?fehler=state"},
      {"expired", "/api/auth/callback?state=" + stored->state + "&code=x", expired, "/?fehler=abgelaufen"},
      {"other state", "/api/auth/callback?state=b&code=x", valid, "/?fehler=state"},
      {"no code", "/api/auth/callback?state=" + stored->state, valid, "/?fehler=kein_code"},
      {"its own state and a code", "/api/auth/callback?state=" + stored->state + "&code=x", valid, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.cookie.empty()) headers.push_back({"Cookie", c.cookie});
    Handled h = run(ts::makeRequest("GET", c.target, headers));
    if (c.location.empty()) {
      expectMoved(h);
      continue;
    }
    EXPECT_FALSE(h.res.toWorker);
    EXPECT_EQ(h.res.status, 302);
    EXPECT_EQ(h.res.headers.get("Location"), c.location);
  }
  EXPECT_EQ(p.count("/token"), 0u);

  // On the worker the exchange is made (the provider never issued code "x").
  Handled exchanged = run(
      onWorker(ts::makeRequest("GET", "/api/auth/callback?state=" + stored->state + "&code=x", {{"Cookie", valid}})));
  EXPECT_EQ(exchanged.res.headers.get("Location"), "/?fehler=tausch");
  EXPECT_EQ(p.count("/token"), 1u);
}
