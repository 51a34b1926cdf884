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
#include "lib/crypto.h"
#include "lib/http.h"
#include "store/store.h"
#include "support/fake_provider.h"
#include "support/proc.h"
#include "support/request.h"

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
            [this](const lib::http::CancelToken&) -> lib::Result<std::string> {
              ++fetches;
              std::lock_guard lock(mu);
              if (down) return lib::fail("Get \"jwks\": connection refused");
              return published;
            },
            [this] { return now.load(); }) {}

  std::string verify(const std::string& token) {
    auto r = verifier.Verify(token, lib::http::CancelToken());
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
      [&](const lib::http::CancelToken&) -> lib::Result<std::string> {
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
      if (v.Verify(token, lib::http::CancelToken())) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(fetches, 1);
}

TEST(OIDC, WaiterLeavesWhenItsRequestIsCancelled) {
  std::atomic<bool> release{false};
  oidc::Verifier v(
      kIssuer, kClient, {"RS256"},
      [&](const lib::http::CancelToken&) -> lib::Result<std::string> {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return jwks({&ts::rsaKey1()});
      },
      [] { return kNow; });
  const std::string token = ts::rsaKey1().token("RS256", claims());
  std::thread first([&] { EXPECT_TRUE(v.Verify(token, lib::http::CancelToken())); });
  while (v.keyFetches() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  lib::http::CancelToken gone;
  std::thread waiter([&] {
    auto r = v.Verify(token, gone);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, lib::http::kCancelledText);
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
    lib::http::Signal hold;
    p.configure([&](ts::FakeProvider::Settings& s) {
      s.discoveryHold = hold;
      s.discoveryUp = c.up;
    });
    AuthSettings settings;
    settings.OIDCIssuer = p.issuer();
    settings.OIDCClientID = "trellios";
    settings.OIDCClientSecret = p.settings().clientSecret;
    settings.RedirectURL = "http://127.0.0.1/api/auth/callback";
    settings.SessionSecret = std::string(32, 's');
    const Auth auth(settings);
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
    Handled first{ts::makeRequest("GET", "/api/auth/login"), {}};
    std::thread runner([&] { auth.Login(first.req, first.res); });
    struct Join {
      lib::http::Signal& hold;
      std::thread& t;
      ~Join() {
        hold.fire();
        if (t.joinable()) t.join();
      }
    } join{hold, runner};
    ASSERT_TRUE(eventually([&] { return p.count(kDiscovery) == 1; }));

    // Sign-ins and a callback that come meanwhile return at once, with nothing done.
    std::vector<Handled> parked;
    for (int i = 0; i < 4; ++i) parked.push_back({ts::makeRequest("GET", "/api/auth/login"), {}});
    parked.push_back({ts::makeRequest("GET", "/api/auth/callback?state=x&code=y"), {}});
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
    lib::http::CancelToken gone;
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
    Handled next{ts::makeRequest("GET", "/api/auth/login"), {}};
    handle(next);
    expectLocation(next.res, c.loginStart);
    EXPECT_EQ(p.count(kDiscovery), c.discoveriesAfterNext);
  }
}
