// OpenID Connect sign-in against the real binary, with a fake provider that the
// tests control: the whole flow, client authentication, every failure code and
// its log line, the set-up guard, key rotation, the allow-list, the store, and
// that no secret ever reaches the log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "http/message.h"
#include "lib/crypto.h"
#include "lib/text.h"
#include "lib/url.h"
#include "support/fake_provider.h"
#include "support/net.h"
#include "support/proc.h"
#include "sync/signal.h"

namespace ts = testing_support;
using nlohmann::json;
using Settings = ts::FakeProvider::Settings;
using namespace std::chrono_literals;

namespace {

// Desk starts its servers with this as the session secret, so a test can recompute the signature
// of a state cookie or the csrf token itself and compare it with what the server sent.
// expectNoSecretsInLog also searches the log for it.
constexpr const char* kSecret = "0123456789abcdef0123456789abcdef-session";
using Env = std::map<std::string, std::string>;

// Splits the query of an address or of a bare target into unescaped names and values:
// "/cb?code=a%20b&x" gives code = "a b" and x = "". When a name is repeated the last value wins,
// and a target without "?" gives an empty map. The unescaped halves are dereferenced without a
// check, so the escapes must be well formed.
std::map<std::string, std::string> queryOf(std::string_view target) {
  std::map<std::string, std::string> out;
  auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view s = target.substr(q + 1);
  while (!s.empty()) {
    auto amp = s.find('&');
    std::string_view pair = s.substr(0, amp);
    s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
    auto eq = pair.find('=');
    out[*lib::text::unescapeQuery(pair.substr(0, eq))] =
        eq == std::string_view::npos ? "" : *lib::text::unescapeQuery(pair.substr(eq + 1));
  }
  return out;
}

// The value of the first Set-Cookie for name, or nullopt.
std::optional<std::string> cookieValue(const ts::HttpResponse& r, std::string_view name) {
  // The "=" in the comparison keeps a name from matching a longer one that begins with it. For
  // "trellios_csrf=ab; Path=/" the name has 13 characters and the ";" is at 16, so 16 - 13 - 1 = 2
  // characters are taken from 14 on. A header that deletes the cookie gives "", not nullopt, so a
  // test expecting nullopt also rules out a deletion.
  for (const auto& v : r.headerValues("Set-Cookie")) {
    if (v.starts_with(std::string(name) + "=")) return v.substr(name.size() + 1, v.find(';') - name.size() - 1);
  }
  return std::nullopt;
}

// Returns whole header values, attributes included, and keeps repeats. Tests can therefore compare
// the exact text and see that a cookie was set once, which cookieValue cannot tell them.
std::vector<std::string> setCookies(const ts::HttpResponse& r, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& v : r.headerValues("Set-Cookie"))
    if (v.starts_with(std::string(name) + "=")) out.push_back(v);
  return out;
}

// The parts of a state cookie value, split at "|".
std::vector<std::string> splitState(const std::string& v) {
  // N bars give N + 1 parts, empty ones included, so a value without a bar comes back as one part.
  // A state cookie from the login has four: state, verifier, expiry and signature.
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (auto bar = v.find('|'); bar != std::string::npos; bar = v.find('|', at)) {
    parts.push_back(v.substr(at, bar - at));
    at = bar + 1;
  }
  parts.push_back(v.substr(at));
  return parts;
}

// Compared as a whole string, so a change in the order or spelling of the attributes fails the
// tests that use it.
const std::string kDeleteState = "trellios_state=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax";

// The log lines without their time prefix.
std::vector<std::string> logLines(const std::string& text) {
  // A final line break adds no empty line at the end, so the number of lines equals the number of
  // messages.
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    // The prefix "2025/01/01 00:00:00 " is 20 characters long: 10 for the date, 8 for the time and
    // two spaces. A shorter line is kept whole. Text that broke out onto a line of its own with
    // such a prefix would lose it here too and look like a genuine message, which is what the log
    // forging tests search for.
    out.push_back(line.size() >= 20 ? line.substr(20) : line);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

// One server with sign-in through the given provider.
struct Desk {
  // The provider's issuer and client secret are read while the server is being started, so a test
  // must configure both before it builds a Desk. A client secret changed afterwards is known to
  // the provider alone, and one of the token failure cases relies on that.
  Desk(const ts::FakeProvider& p, Env extra = {}) {
    // The environment is built from the candidate port, because the listening address and the
    // public address must name the same port. The callback address sent to the provider is then
    // one that signIn can recognise by base().
    srv = ts::startServer([&](std::uint16_t candidate) {
      const std::string at = "127.0.0.1:" + std::to_string(candidate);
      Env env{{"TRELLIOS_OIDC_ISSUER", p.issuer()},
              {"TRELLIOS_OIDC_CLIENT_ID", "trellios"},
              {"TRELLIOS_OIDC_CLIENT_SECRET", p.settings().clientSecret},
              {"TRELLIOS_SESSION_SECRET", kSecret},
              {"TRELLIOS_ADDR", at},
              {"TRELLIOS_PUBLIC_URL", "http://" + at},
              {"TRELLIOS_DATA_DIR", dir.file("data")}};
      // Applied last, so a test can replace a default as well as add a variable; the issuer tests
      // override TRELLIOS_OIDC_ISSUER this way.
      for (auto& [k, v] : extra) env[k] = v;
      return env;
    });
    port = srv.port;
    // A constructor cannot use the ASSERT macros, since they return from the function. After a
    // failed start the test goes on with srv.proc empty, and log() then gives an empty string.
    EXPECT_TRUE(srv.proc) << "server did not start: " << srv.failure;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::optional<ts::HttpResponse> get(std::string_view target, const std::vector<std::string>& headers = {}) {
    return ts::request(port, "GET", target, headers);
  }
  std::string log() const { return srv.proc ? srv.proc->stderrText() : std::string(); }
  // Lines after the start-up lines that concern the sign-in.
  std::vector<std::string> signInLog() const {
    // Reads the log from the start of the server each time, in order, so the result only grows and
    // a test with several sign-ins must remember how far it had read. None of the prefixes begins
    // another one, so a line is taken at most once.
    std::vector<std::string> out;
    for (auto& l : logLines(log()))
      for (const char* p : {"anmeldung", "rückruf", "tausch", "id-token", "konnte Nutzer", "angemeldet"})
        if (l.starts_with(p)) out.push_back(l);
    return out;
  }
  std::string storeFile() const { return ts::readFile(dir.file("data/trellios.json")); }

  std::uint16_t port = 0;
  // Declared before srv on purpose: members are destroyed in reverse order, so the server handle
  // goes before the directory that holds its data.
  ts::TempDir dir;
  ts::RunningServer srv;
};

// One trip through the flow, as a browser makes it.
struct Attempt {
  // Filled in the order of the trip. When a step fails, the later fields stay empty, so a test
  // must check callback before it dereferences it, while outcome() and session() cope with an
  // empty one.
  std::optional<ts::HttpResponse> login, authorize, callback;
  std::string state;  // the state cookie's value
  std::map<std::string, std::string> authParams;
  std::string callbackTarget;

  // The redirect code of the callback: "" for "/", the code after "/?fehler=", or "?" otherwise.
  std::string outcome() const {
    // "?" stands for a trip that broke off or ended somewhere unexpected. It differs from "" so
    // that a missing callback cannot pass for a successful sign-in.
    if (!callback || callback->status != 302) return "?";
    auto loc = callback->header("Location").value_or("");
    if (loc == "/") return "";
    // "/?fehler=" has 9 characters, so "/?fehler=tausch" gives "tausch".
    if (loc.starts_with("/?fehler=")) return loc.substr(9);
    return "?";
  }
  std::string session() const { return callback ? cookieValue(*callback, "trellios_session").value_or("") : ""; }
};

// Plays the browser: asks the server for the login, follows the redirect to the provider and
// brings the provider's redirect back to the server with the state cookie. It asserts nothing and
// returns what it has at the first step that goes wrong, so callers judge the result by outcome()
// or by the single answers.
Attempt signIn(Desk& d, ts::FakeProvider& p) {
  Attempt a;
  a.login = d.get("/api/auth/login");
  if (!a.login || a.login->status != 302) return a;
  a.state = cookieValue(*a.login, "trellios_state").value_or("");
  const std::string loc = a.login->header("Location").value_or("");
  // The check comes before the address is cut: the request below needs only the part after the
  // origin, and substr would throw on an address shorter than that.
  if (!loc.starts_with(p.origin() + "/authorize?")) return a;
  a.authParams = queryOf(loc);
  a.authorize = ts::request(p.port(), "GET", loc.substr(p.origin().size()));
  if (!a.authorize || a.authorize->status != 302) return a;
  const std::string back = a.authorize->header("Location").value_or("");
  if (!back.starts_with(d.base())) return a;
  a.callbackTarget = back.substr(d.base().size());
  // The state cookie is passed along by hand, just as the login set it, since the callback
  // compares it with the state in the address.
  a.callback = d.get(a.callbackTarget, {"Cookie: trellios_state=" + a.state});
  return a;
}

// Nothing the provider handed out, no client secret and no cookie value in the log.
void expectNoSecretsInLog(const Desk& d, const ts::FakeProvider& p, const std::vector<std::string>& more = {}) {
  // Looks at the log as it stands now, so call it after the last request of interest. The optional
  // list is for values the provider does not know, such as the session cookie, the csrf token and
  // the verifier.
  const std::string log = d.log();
  std::vector<std::string> secrets = p.secretsHandedOut();
  secrets.push_back(p.settings().clientSecret);
  secrets.push_back(kSecret);
  for (const auto& s : more) secrets.push_back(s);
  for (const auto& s : secrets) {
    // An empty string is found in any text and a very short one may turn up by chance, so values
    // under 6 characters are left out.
    if (s.size() < 6) continue;
    EXPECT_EQ(log.find(s), std::string::npos) << "log holds a secret: " << s << "\n" << log;
  }
}

}  // namespace

TEST(OIDCSignIn, SignsInThroughTheProviderAndOutAgain) {
  ts::FakeProvider p;
  Desk d(p);
  // The clock is read before and after the trip, so the expiry can be checked against a range: the
  // server made it at some second in between, plus 600.
  const std::int64_t before = std::time(nullptr);
  Attempt a = signIn(d, p);
  const std::int64_t after = std::time(nullptr);
  ASSERT_TRUE(a.login);
  EXPECT_EQ(a.login->status, 302);

  // The state cookie: state, verifier and expiry, signed with the session
  // secret; ten minutes, http-only.
  auto stateCookies = setCookies(*a.login, "trellios_state");
  ASSERT_EQ(stateCookies.size(), 1u);
  EXPECT_EQ(stateCookies[0], "trellios_state=" + a.state + "; Path=/; Max-Age=600; HttpOnly; SameSite=Lax");
  const auto parts = splitState(a.state);
  ASSERT_EQ(parts.size(), 4u) << a.state;
  const std::string &state = parts[0], &verifier = parts[1];
  // Unpadded base64url carries 6 bits a character: 16 bytes need 22 characters and 32 bytes need
  // 43. 43 is also the shortest code verifier that PKCE permits.
  EXPECT_EQ(state.size(), 22u);
  EXPECT_EQ(verifier.size(), 43u);
  EXPECT_TRUE(lib::crypto::unbase64url(state) && lib::crypto::unbase64url(verifier));
  const std::int64_t expiry = std::stoll(parts[2]);
  EXPECT_GE(expiry, before + 600);
  EXPECT_LE(expiry, after + 600);
  // The signature covers the cookie's name as well as the three parts before it. The csrf token is
  // made with the same key but another leading name, so a signature for one cannot serve as the
  // other.
  EXPECT_EQ(parts[3], lib::crypto::base64url(lib::crypto::hmacSHA256(
                          kSecret, "trellios_state|" + state + "|" + verifier + "|" + parts[2])));

  // The authorization address carries exactly these parameters.
  const std::map<std::string, std::string> want = {
      {"response_type", "code"},
      {"client_id", "trellios"},
      {"redirect_uri", d.base() + "/api/auth/callback"},
      {"scope", "openid profile"},
      {"state", state},
      {"code_challenge", lib::crypto::base64url(lib::crypto::sha256(verifier))},
      {"code_challenge_method", "S256"},
      {"nonce", lib::crypto::base64url(lib::crypto::sha256("trellios_nonce|" + verifier))}};
  // Whole maps are compared, so an additional parameter fails as surely as a missing one. The
  // nonce is derived from the verifier under its own prefix, which is why the cookie needs no
  // field for it and why it differs from the code challenge.
  EXPECT_EQ(a.authParams, want);

  // Back at the callback: signed in, on "/".
  ASSERT_TRUE(a.callback);
  EXPECT_EQ(a.outcome(), "") << a.callback->header("Location").value_or("");
  const auto cookies = a.callback->headerValues("Set-Cookie");
  // The order is fixed too: the state cookie is deleted first, then the session and its csrf token
  // are set. Both live 2592000 seconds, which is 30 days of 86400. The csrf cookie carries no
  // HttpOnly, so a script in the page can read it.
  ASSERT_EQ(cookies.size(), 3u);
  EXPECT_EQ(cookies[0], kDeleteState);
  const std::string session = a.session(), csrf = cookieValue(*a.callback, "trellios_csrf").value_or("");
  EXPECT_EQ(cookies[1], "trellios_session=" + session + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax");
  EXPECT_EQ(cookies[2], "trellios_csrf=" + csrf + "; Path=/; Max-Age=2592000; SameSite=Lax");
  // The session's own token: HMAC under the session secret over the session cookie.
  EXPECT_EQ(csrf, lib::crypto::base64url(lib::crypto::hmacSHA256(kSecret, "trellios_csrf|" + session)));

  // The exchange sent the verifier and authenticated with HTTP Basic.
  auto tokenRequests = p.requests("/token");
  ASSERT_EQ(tokenRequests.size(), 1u);
  const auto& tr = tokenRequests[0];
  EXPECT_EQ(tr.form.at("grant_type"), "authorization_code");
  EXPECT_EQ(tr.form.at("code_verifier"), verifier);
  EXPECT_EQ(tr.form.at("redirect_uri"), d.base() + "/api/auth/callback");
  EXPECT_EQ(tr.form.at("code"), queryOf(a.callbackTarget).at("code"));
  EXPECT_TRUE(tr.headers.get("Authorization").starts_with("Basic "));
  // With HTTP Basic the client's id and secret travel in the header, so neither may be repeated in
  // the form.
  EXPECT_FALSE(tr.form.contains("client_secret"));
  EXPECT_FALSE(tr.form.contains("client_id"));

  // Who am I, the store and the log.
  auto me = d.get("/api/me", {"Cookie: trellios_session=" + session});
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
  auto body = json::parse(me->body);
  EXPECT_EQ(body["sub"], "user-1");
  EXPECT_EQ(body["name"], "Ada Lovelace");
  auto file = json::parse(d.storeFile());
  EXPECT_EQ(file["users"]["user-1"]["name"], "Ada Lovelace");
  EXPECT_EQ(d.signInLog(), std::vector<std::string>{"angemeldet: Ada Lovelace"});

  // The same callback address again: the cookie is spent.
  auto again = d.get(a.callbackTarget);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->header("Location"), "/?fehler=abgelaufen");

  // Sign-out deletes both cookies.
  auto out = ts::request(d.port, "POST", "/api/auth/logout", {"Cookie: trellios_session=" + session});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 204);
  EXPECT_EQ(out->headerValues("Set-Cookie"),
            (std::vector<std::string>{"trellios_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax",
                                      "trellios_csrf=; Path=/; Max-Age=0; SameSite=Lax"}));
  expectNoSecretsInLog(d, p, {session, csrf, a.state, verifier});
}

// A provider that lists no methods gets HTTP Basic, the default of OpenID Connect Discovery, and
// Basic is also preferred when both are listed, whatever their order. The form carries the secret
// when only client_secret_post is offered. Without a secret the client merely names itself.
TEST(OIDCSignIn, ClientAuthenticationAtTheTokenEndpoint) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> methods;
    std::string secret;
    bool basic;
    bool secretInForm;
  };
  const std::vector<Case> cases = {
      {"nothing listed", std::nullopt, "s3cret-client", true, false},
      {"post only", std::vector<std::string>{"client_secret_post"}, "s3cret-client", false, true},
      {"both listed", std::vector<std::string>{"client_secret_post", "client_secret_basic"}, "s3cret-client", true,
       false},
      {"no secret", std::vector<std::string>{"none", "client_secret_basic"}, "", false, false},
  };
  for (const auto& c : cases) {
    // Each case needs its own provider and server, because a server reads the discovery document
    // once and gets its client secret at the start.
    ts::FakeProvider p;
    p.configure([&](Settings& s) {
      s.authMethods = c.methods;
      s.clientSecret = c.secret;
    });
    Desk d(p);
    Attempt a = signIn(d, p);
    EXPECT_EQ(a.outcome(), "") << c.name;
    auto tr = p.requests("/token");
    ASSERT_EQ(tr.size(), 1u) << c.name;
    EXPECT_EQ(tr[0].headers.has("Authorization"), c.basic) << c.name;
    EXPECT_EQ(tr[0].form.contains("client_secret"), c.secretInForm) << c.name;
    // Whenever Basic is not used the form must carry client_id, even with no secret, or the
    // provider could not tell which client is asking.
    EXPECT_EQ(tr[0].form.contains("client_id"), !c.basic) << c.name;
  }
}

// Runs one sign-in for each case against a single server, changing only how the provider answers.
// A case names the redirect code and the start of the one log line expected; an empty start means
// that nothing about the sign-in may be logged.
TEST(OIDCSignIn, EveryTokenFailureHasItsCodeAndLogLine) {
  struct Case {
    const char* name;
    std::function<void(Settings&)> setup;
    std::string code;
    std::string logStart;  // "" when nothing is logged
  };
  const std::vector<Case> cases = {
      {"EC key, ES256", [](Settings& s) { s.signingKey = "ec-1", s.alg = "ES256"; }, "", "angemeldet: "},
      {"token endpoint refuses", [](Settings& s) { s.tokenStatus = 400; }, "tausch",
       "tausch fehlgeschlagen: Token-Endpunkt antwortete 400 Bad Request: invalid_grant: der Code ist ungültig"},
      {"client secret refused", [](Settings& s) { s.clientSecret = "another"; }, "tausch",
       "tausch fehlgeschlagen: Token-Endpunkt antwortete 401 Unauthorized: invalid_client"},
      {"no id_token", [](Settings& s) { s.omitIdToken = true; }, "kein_id_token", ""},
      {"id_token a number", [](Settings& s) { s.idTokenValue = 5; }, "kein_id_token", ""},
      {"id_token not a JWS", [](Settings& s) { s.idTokenValue = "a.b"; }, "token", "id-token ungültig: JWS: "},
      {"wrong audience",
       [](Settings& s) {
         s.claimsPatch = {{"aud", "someone-else"}};
       },
       "token", "id-token ungültig: Token für eine andere Zielgruppe"},
      {"expired",
       [](Settings& s) {
         // The time is taken when the case runs, not when the table is built, so the token is five
         // seconds past its end however long the earlier cases took. The refusal shows that no
         // leeway of that size is granted.
         s.claimsPatch = {{"exp", std::time(nullptr) - 5}};
       },
       "token", "id-token ungültig: Token abgelaufen"},
      {"other issuer",
       [](Settings& s) {
         s.claimsPatch = {{"iss", "http://127.0.0.1:1"}};
       },
       "token", "id-token ungültig: Token eines anderen Ausstellers"},
      {"bad signature", [](Settings& s) { s.tamper = true; }, "token", "id-token ungültig: Signatur ungültig"},
      {"nonce of another sign-in",
       [](Settings& s) {
         s.claimsPatch = {{"nonce", "another"}};
       },
       "token", "id-token ungültig: nonce fehlt oder passt nicht"},
      {"no nonce",
       [](Settings& s) {
         s.claimsPatch = {{"nonce", nullptr}};
       },
       "token", "id-token ungültig: nonce fehlt oder passt nicht"},
      {"alg none", [](Settings& s) { s.alg = "none"; }, "token", "id-token ungültig: Algorithmus \"none\""},
      {"HS256 with the client secret", [](Settings& s) { s.alg = "HS256"; }, "token",
       "id-token ungültig: HMAC-Algorithmus"},
      {"unknown key id", [](Settings& s) { s.kidOverride = "ghost"; }, "token",
       "id-token ungültig: kein Schlüssel mit kid \"ghost\""},
      {"sub a number",
       [](Settings& s) {
         // A subject of the wrong type makes the token itself unreadable: code "token" with a log
         // line. A subject that is missing or empty, or a name or picture of the wrong type,
         // passes the token check and ends as "claims", which is not logged.
         s.claimsPatch = {{"sub", 42}};
       },
       "token", "id-token ungültig: JSON: "},
      {"missing sub",
       [](Settings& s) {
         s.claimsPatch = {{"sub", nullptr}};
       },
       "claims", ""},
      {"empty sub", [](Settings& s) { s.sub = ""; }, "claims", ""},
      {"name a number",
       [](Settings& s) {
         s.claimsPatch = {{"name", 7}};
       },
       "claims", ""},
      {"picture an object",
       [](Settings& s) {
         s.claimsPatch = {{"picture", json::object()}};
       },
       "claims", ""},
  };
  ts::FakeProvider p;
  Desk d(p);
  std::size_t before = 0;
  for (const auto& c : cases) {
    p.configure([&](Settings& s) {
      // Starts from the defaults again, or the changes of earlier cases would pile up and hide the
      // cause of a failure. The server keeps the client secret it was started with, so the case
      // that changes it at the provider is refused with 401.
      s = Settings{};
      c.setup(s);
    });
    Attempt a = signIn(d, p);
    ASSERT_TRUE(a.callback) << c.name;
    EXPECT_EQ(a.outcome(), c.code) << c.name;
    if (!c.code.empty()) {
      // The state cookie is deleted once, and no session is issued.
      EXPECT_EQ(setCookies(*a.callback, "trellios_state"), std::vector<std::string>{kDeleteState}) << c.name;
      EXPECT_FALSE(cookieValue(*a.callback, "trellios_session")) << c.name;
    }
    auto lines = d.signInLog();
    // Only the lines added since the previous case count. If the first case logs one line, before
    // becomes 1 and the second case looks from index 1 on.
    std::vector<std::string> fresh(lines.begin() + static_cast<long>(before), lines.end());
    before = lines.size();
    if (c.logStart.empty()) {
      EXPECT_TRUE(fresh.empty()) << c.name << ": " << (fresh.empty() ? "" : fresh[0]);
    } else {
      ASSERT_EQ(fresh.size(), 1u) << c.name;
      EXPECT_TRUE(fresh[0].starts_with(c.logStart)) << c.name << ": " << fresh[0];
    }
  }
  expectNoSecretsInLog(d, p);
}

// The discovery document decides which signing algorithms are accepted. When it lists none, RS256
// alone is taken, so the same ES256 token that passes with a provider offering it is refused here,
// although its signature is genuine.
TEST(OIDCSignIn, AlgorithmsFollowTheDiscoveryDocument) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> advertised;
    std::string key, alg, code;
  };
  const std::vector<Case> cases = {
      {"ES256 not advertised", std::vector<std::string>{"RS256"}, "ec-1", "ES256", "token"},
      {"nothing advertised: RS256", std::nullopt, "rsa-1", "RS256", ""},
      {"nothing advertised: not ES256", std::nullopt, "ec-1", "ES256", "token"},
      {"only ES256 advertised", std::vector<std::string>{"ES256"}, "rsa-1", "RS256", "token"},
  };
  for (const auto& c : cases) {
    ts::FakeProvider p;
    p.configure([&](Settings& s) {
      s.signingAlgs = c.advertised;
      s.signingKey = c.key;
      s.alg = c.alg;
    });
    Desk d(p);
    EXPECT_EQ(signIn(d, p).outcome(), c.code) << c.name;
    if (!c.code.empty()) {
      ASSERT_FALSE(d.signInLog().empty()) << c.name;
      EXPECT_EQ(d.signInLog().back(),
                "id-token ungültig: Algorithmus \"" + c.alg + "\" wird vom Anbieter nicht angeboten")
          << c.name;
    }
  }
}

TEST(OIDCSignIn, StateAndCodeFailuresAreNotLogged) {
  ts::FakeProvider p;
  Desk d(p);
  auto login = d.get("/api/auth/login");
  ASSERT_TRUE(login);
  const std::string cookie = cookieValue(*login, "trellios_state").value_or("");
  // The state is the part of the cookie before the first bar, and it is what the provider would
  // hand back in the address.
  const std::string state = cookie.substr(0, cookie.find('|'));

  struct Case {
    const char* name;
    std::string target;
    std::string cookie;  // "" sends none
    std::string code;
  };
  // One login's cookie serves several cases in a row. That works because a cancelled sign-in or an
  // empty code does not use up the state: the later cases still get "kein_code" and not "state".
  // In the case about letter case the two values differ in their last letter alone, "a" against
  // "A".
  const std::vector<Case> cases = {
      {"no state cookie", "/api/auth/callback?code=c&state=" + state, "", "abgelaufen"},
      {"cookie without bar", "/api/auth/callback?code=c&state=" + state, "trellios_state=" + state, "state"},
      {"no state parameter", "/api/auth/callback?code=c", "trellios_state=" + cookie, "state"},
      {"another state", "/api/auth/callback?code=c&state=x" + state, "trellios_state=" + cookie, "state"},
      {"state differs in case", "/api/auth/callback?code=c&state=" + lib::text::escapeQuery(state + "A"),
       "trellios_state=" + state + "a|v", "state"},
      {"cancelled at the provider", "/api/auth/callback?error=access_denied&state=" + state, "trellios_state=" + cookie,
       "abgebrochen"},
      {"provider refused otherwise", "/api/auth/callback?error=server_error&state=" + state, "trellios_state=" + cookie,
       "kein_code"},
      {"empty code", "/api/auth/callback?code=&state=" + state, "trellios_state=" + cookie, "kein_code"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> headers;
    if (!c.cookie.empty()) headers.push_back("Cookie: " + c.cookie);
    auto r = d.get(c.target, headers);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 302) << c.name;
    EXPECT_EQ(r->header("Location"), "/?fehler=" + c.code) << c.name;
    EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8") << c.name;
    EXPECT_EQ(setCookies(*r, "trellios_state"), std::vector<std::string>{kDeleteState}) << c.name;
    EXPECT_FALSE(cookieValue(*r, "trellios_session")) << c.name;
  }
  EXPECT_TRUE(d.signInLog().empty());
  // All these refusals are decided by the server alone, so the provider must have seen no exchange
  // at all.
  EXPECT_EQ(p.count("/token"), 0u);
}

// A state goes to the provider once: a replayed callback with its genuine
// cookie (after a sign-in that worked, or one whose code was refused) is a
// state mismatch without a second token call, for as long as the cookie lives.
TEST(OIDCSignIn, EachStateCallsTheProviderOnce) {
  ts::FakeProvider p;
  Desk d(p);
  Attempt a = signIn(d, p);
  ASSERT_EQ(a.outcome(), "");
  ASSERT_EQ(p.count("/token"), 1u);
  const std::string state = a.state.substr(0, a.state.find('|'));
  auto login = d.get("/api/auth/login");
  ASSERT_TRUE(login);
  const std::string junkCookie = cookieValue(*login, "trellios_state").value_or("");
  const std::string junkState = junkCookie.substr(0, junkCookie.find('|'));
  // tokenCalls is the running total since the provider started, not the number for the case. The
  // sign-in above made the first call, its replays leave the total at 1, the junk code under a new
  // state raises it to 2, and repeating that state leaves it there.
  struct Case {
    const char* name;
    std::string target, cookie, outcome;
    std::size_t tokenCalls;  // after it
  } cases[] = {
      {"the sign-in's own callback again", a.callbackTarget, a.state, "state", 1},
      {"its state with another code", "/api/auth/callback?code=other&state=" + state, a.state, "state", 1},
      {"a fresh state with a junk code", "/api/auth/callback?code=junk&state=" + junkState, junkCookie, "tausch", 2},
      {"that state again", "/api/auth/callback?code=junk&state=" + junkState, junkCookie, "state", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A replay is sent five times to show that the state stays used up. The junk code is sent
    // once, because a second try with the same state would already be a replay and end as "state".
    for (int replay = 0; replay < (c.outcome == "state" ? 5 : 1); ++replay) {
      auto r = d.get(c.target, {"Cookie: trellios_state=" + c.cookie});
      ASSERT_TRUE(r);
      EXPECT_EQ(r->header("Location"), "/?fehler=" + c.outcome);
      EXPECT_FALSE(cookieValue(*r, "trellios_session"));
    }
    EXPECT_EQ(p.count("/token"), c.tokenCalls);
  }
}

// One client (behind the trusted proxy, named by X-Forwarded-For) floods the
// callback with genuine states and junk codes the provider is slow to refuse:
// two of its exchanges go to the provider, the rest are refused at once with
// "zu_viele", and another user's sign-in goes through while those two wait.
TEST(OIDCSignIn, OneClientHasOnlyTwoExchangesUnderWay) {
  ts::FakeProvider p;
  // Holds back the provider's answer to unknown codes until it is fired. The two exchanges are
  // thus under way for as long as the test wants, without a fixed delay.
  lib::sync::Signal release;
  p.configure([&](Settings& s) { s.unknownCodeHold = release; });
  Desk d(p, {{"TRELLIOS_TRUSTED_PROXIES", "127.0.0.1"}});
  constexpr int kFlood = 6;
  // The last address is the trusted proxy itself, so the client is the one to its left. The log
  // line at the end must name 198.51.100.7.
  const std::vector<std::string> flooder = {"X-Forwarded-For: 198.51.100.7, 127.0.0.1"};
  std::vector<std::future<std::string>> flood;
  for (int i = 0; i < kFlood; ++i) {
    // Each request gets a login and a state of its own. With a shared state the extra ones would
    // be refused as replays, and the limit for one client would not be tested.
    auto login = d.get("/api/auth/login", flooder);
    ASSERT_TRUE(login);
    const std::string cookie = cookieValue(*login, "trellios_state").value_or("");
    const std::string target = "/api/auth/callback?code=junk&state=" + cookie.substr(0, cookie.find('|'));
    // The target and the cookie are copied, since they end with this pass of the loop. The server
    // and the flooder's headers are borrowed: they are declared before the futures, and a future
    // from std::async waits for its call when destroyed.
    flood.push_back(std::async(std::launch::async, [&d, target, cookie, &flooder] {
      auto headers = flooder;
      headers.push_back("Cookie: trellios_state=" + cookie);
      auto r = d.get(target, headers);
      return r ? r->header("Location").value_or("-") : std::string("no answer");
    }));
  }
  // Two reach the provider and wait for it; the others are answered meanwhile.
  auto answered = [&] {
    // Waiting zero seconds only asks whether a result is there. It neither blocks nor takes the
    // result, so the futures can still be read at the end.
    int n = 0;
    for (auto& f : flood)
      if (f.wait_for(0s) == std::future_status::ready) ++n;
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Both conditions are needed: four refusals answered and two exchanges arrived at the provider.
  // Going on after the first alone could count the token calls too early. The deadline turns a
  // hang into a failed expectation.
  while ((answered() < kFlood - 2 || p.count("/token") < 2) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  // (Two more only should the machine be so slow that the held ones ran
  // into the server's provider time-out meanwhile: they still end as "tausch".)
  EXPECT_GE(answered(), kFlood - 2);
  EXPECT_EQ(p.count("/token"), 2u);
  // Another client signs in while they wait.
  Attempt other = signIn(d, p);
  EXPECT_EQ(other.outcome(), "");
  release.fire();
  std::map<std::string, int> outcomes;
  for (auto& f : flood) ++outcomes[f.get()];
  EXPECT_EQ(outcomes, (std::map<std::string, int>{{"/?fehler=tausch", 2}, {"/?fehler=zu_viele", kFlood - 2}}));
  // Two held exchanges and the other client's one make three: the four refused requests never
  // reached the provider.
  EXPECT_EQ(p.count("/token"), 3u);
  const auto lines = d.signInLog();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "rückruf: zu viele Anmeldeversuche von 198.51.100.7"), lines.end())
      << d.log();
}

TEST(OIDCSignIn, ProviderDownAtFirstSignInThenUpWithoutRestart) {
  // The provider has an address but does not listen until start() is called. The server must come
  // up all the same, because it asks for the discovery document only when a sign-in needs it.
  ts::FakeProvider p(0, false);
  Desk d(p);
  auto login = d.get("/api/auth/login");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 302);
  EXPECT_EQ(login->header("Location"), "/?fehler=anbieter");
  EXPECT_FALSE(cookieValue(*login, "trellios_state"));
  // The made-up state would also be refused, but the answer is "anbieter": the set-up with the
  // provider comes before the state is looked at. The login above set no state cookie, while the
  // callback still deletes the one it was sent.
  auto cb = d.get("/api/auth/callback?code=c&state=s", {"Cookie: trellios_state=s|v"});
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->header("Location"), "/?fehler=anbieter");
  EXPECT_EQ(setCookies(*cb, "trellios_state"), std::vector<std::string>{kDeleteState});

  auto lines = d.signInLog();
  ASSERT_EQ(lines.size(), 2u);
  const std::string discovery =
      "OIDC-Anbieter " + p.issuer() + ": Get \"" + p.issuer() + "/.well-known/openid-configuration\": ";
  EXPECT_TRUE(lines[0].starts_with("anmeldung: " + discovery)) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("rückruf: " + discovery)) << lines[1];

  // Up, but answering 503: still "anbieter", with the status in the cause.
  p.configure([](Settings& s) { s.discoveryUp = false; });
  p.start();
  login = d.get("/api/auth/login");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->header("Location"), "/?fehler=anbieter");
  EXPECT_EQ(d.signInLog().back(),
            "anmeldung: OIDC-Anbieter " + p.issuer() + ": 503 Service Unavailable: gleich wieder da");

  p.configure([](Settings& s) { s.discoveryUp = true; });
  Attempt a = signIn(d, p);
  EXPECT_EQ(a.outcome(), "");
  // The two are the 503 and the success. The attempts made while the provider was not listening
  // never arrived, so they are not counted.
  EXPECT_EQ(p.count("/.well-known/openid-configuration"), 2u);
  // Set up once: the next sign-in asks for no discovery.
  EXPECT_EQ(signIn(d, p).outcome(), "");
  EXPECT_EQ(p.count("/.well-known/openid-configuration"), 2u);
}

// The issuer as configured against the one the provider names: as written, or
// as written without its trailing slashes; never with a slash the
// configuration lacks. The discovery document lies under the issuer without
// its trailing slashes.
TEST(OIDCSignIn, IssuerAsWrittenOrWithoutItsTrailingSlashes) {
  struct Case {
    const char* name;
    std::string path;        // the provider's issuer path
    std::string suffix;      // added to the issuer its document names
    std::string configured;  // the configured issuer's path after the origin
    bool signsIn;
  };
  const std::vector<Case> cases = {
      {"path with a trailing slash", "/application/o/desk/", "", "/application/o/desk/", true},
      {"realm path without one", "/realms/home", "", "/realms/home", true},
      {"origin", "", "", "", true},
      {"origin with a slash", "/", "", "/", true},
      {"configured with a slash, named without", "/realms/home", "", "/realms/home/", true},
      {"configured without the slash the provider names", "/application/o/desk/", "", "/application/o/desk", false},
      {"origin named with a slash, configured without", "/", "", "", false},
      {"realm named with a slash it does not have", "/realms/home", "/", "/realms/home", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ts::FakeProvider p;
    p.configure([&](Settings& s) {
      s.issuerPath = c.path;
      s.issuerSuffix = c.suffix;
    });
    const std::string configured = p.origin() + c.configured;
    Desk d(p, {{"TRELLIOS_OIDC_ISSUER", configured}});
    // Repeats the server's own rule to build the expected text: all trailing slashes go, not just
    // one.
    std::string bare = configured;
    while (bare.ends_with('/')) bare.pop_back();
    Attempt a = signIn(d, p);
    // Holds for the refused cases too: the document is found under the address without its
    // trailing slashes, and the refusal comes from the issuer named inside it.
    EXPECT_EQ(p.count(p.discoveryPath()), 1u);
    if (c.signsIn) {
      EXPECT_EQ(a.outcome(), "");
      EXPECT_EQ(d.signInLog(), std::vector<std::string>{"angemeldet: Ada Lovelace"});
      continue;
    }
    ASSERT_TRUE(a.login);
    EXPECT_EQ(a.login->header("Location"), "/?fehler=anbieter");
    // The message lists the accepted forms. A configured "X/" gives "X/" oder "X", each in quotes;
    // without a trailing slash both forms are the same and one is named.
    std::string expected = "\"" + configured + "\"";
    if (bare != configured) expected += " oder \"" + bare + "\"";
    EXPECT_EQ(d.signInLog(),
              std::vector<std::string>{"anmeldung: OIDC-Anbieter " + bare + ": Aussteller passt nicht: erwartet " +
                                       expected + ", erhalten \"" + p.issuer() + c.suffix + "\""});
  }
}

// The form of the issuer the document named is the one ID tokens must carry.
TEST(OIDCSignIn, TokensMustCarryTheIssuerAsTheProviderNamesIt) {
  struct Case {
    const char* name;
    std::string path;        // the provider's issuer path, as its document and its tokens name it
    std::string configured;  // the configured issuer's path
    std::string tokenIss;    // the path after the origin in the tokens' "iss"
  };
  // In the second and third case the token's issuer equals the configured one letter for letter
  // and is still refused. What counts is the form in the discovery document, and a slash more or
  // less makes it another issuer.
  const std::vector<Case> cases = {
      {"named with the slash, token without", "/application/o/desk/", "/application/o/desk/", "/application/o/desk"},
      {"named without the slash, token with", "/realms/home", "/realms/home/", "/realms/home/"},
      {"named at the origin, token with a slash", "", "/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ts::FakeProvider p;
    p.configure([&](Settings& s) { s.issuerPath = c.path; });
    Desk d(p, {{"TRELLIOS_OIDC_ISSUER", p.origin() + c.configured}});
    // Tokens as the provider names itself pass.
    EXPECT_EQ(signIn(d, p).outcome(), "");
    // The first sign-in has completed the set-up, so this changes the tokens alone and the issuer
    // taken from the document stays in force.
    p.configure([&](Settings& s) { s.claimsPatch = {{"iss", p.origin() + c.tokenIss}}; });
    EXPECT_EQ(signIn(d, p).outcome(), "token");
    EXPECT_EQ(d.signInLog().back(), "id-token ungültig: Token eines anderen Ausstellers: erwartet \"" + p.issuer() +
                                        "\", erhalten \"" + p.origin() + c.tokenIss + "\"");
  }
}

// With no issuer configured the login address still answers with a redirect to the start page and
// the same code as an unreachable provider, so a browser does not end on a bare error.
TEST(OIDCSignIn, LoginWithoutIssuerSendsToTheProviderError) {
  ts::TempDir dir;
  auto srv = ts::startServer({{"TRELLIOS_DATA_DIR", dir.file("data")}});
  ASSERT_TRUE(srv.proc) << srv.failure;
  auto r = ts::request(srv.port, "GET", "/api/auth/login");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), "/?fehler=anbieter");
}

TEST(OIDCSignIn, KeyRotationIsFollowedWithOneFetchPerToken) {
  ts::FakeProvider p;
  // Only the first key is published at the start, so the second sign-in shows that the fetched key
  // set is kept: two tokens, one request to "/jwks".
  p.configure([](Settings& s) { s.publishedKeys = {"rsa-1"}; });
  Desk d(p);
  EXPECT_EQ(signIn(d, p).outcome(), "");
  EXPECT_EQ(signIn(d, p).outcome(), "");
  EXPECT_EQ(p.count("/jwks"), 1u);

  // The old key disappears and tokens name a new one. A key id that is not in the kept set makes
  // the server fetch once more, and the new set then serves the following sign-in too, so the
  // count stops at 2.
  p.configure([](Settings& s) {
    s.publishedKeys = {"rsa-2", "ec-1"};
    s.signingKey = "rsa-2";
  });
  EXPECT_EQ(signIn(d, p).outcome(), "");
  EXPECT_EQ(p.count("/jwks"), 2u);
  EXPECT_EQ(signIn(d, p).outcome(), "");
  EXPECT_EQ(p.count("/jwks"), 2u);

  // This key id is in no set. The server asks once, does not find it and refuses the token, so an
  // unknown id costs one request and not a series of them.
  p.configure([](Settings& s) { s.kidOverride = "ghost"; });
  EXPECT_EQ(signIn(d, p).outcome(), "token");
  EXPECT_EQ(p.count("/jwks"), 3u);
}

TEST(OIDCSignIn, AllowListFoldsUsernamesAndComparesSubjectsExactly) {
  struct Case {
    const char* name;
    std::string list;
    std::string preferredUsername;
    std::string code;
  };
  // A username matches in any letter case and the blank after a comma does not count, so "bob,
  // ADA" admits "ada". A subject must match exactly: "User-1" does not admit "user-1". In the last
  // case the display name begins with "Ada", but the display name is not compared.
  const std::vector<Case> cases = {
      {"username in other letter case", "bob, ADA", "ada", ""},
      {"subject exactly", "user-1", "bob", ""},
      {"subject in other letter case", "User-1", "bob", "nicht_erlaubt"},
      {"no username, subject not listed", "ada", "", "nicht_erlaubt"},
  };
  for (const auto& c : cases) {
    ts::FakeProvider p;
    p.configure([&](Settings& s) { s.preferredUsername = c.preferredUsername; });
    Desk d(p, {{"TRELLIOS_ALLOWED_USERS", c.list}});
    Attempt a = signIn(d, p);
    EXPECT_EQ(a.outcome(), c.code) << c.name;
    if (c.code.empty()) continue;
    EXPECT_EQ(d.signInLog(),
              std::vector<std::string>{
                  "anmeldung abgelehnt: \"Ada Lovelace\" (sub \"user-1\") steht nicht in TRELLIOS_ALLOWED_USERS"})
        << c.name;
    // The refusal comes before the user is stored, so the store must not mention the subject at
    // all.
    EXPECT_EQ(d.storeFile().find("user-1"), std::string::npos) << c.name;
  }
}

TEST(OIDCSignIn, BlankNameGivesThePreferredUsername) {
  ts::FakeProvider p;
  p.configure([](Settings& s) {
    // A name of nothing but white space counts as missing, and the preferred username takes its
    // place. That one is used as it came, blanks included, which the expected texts below show.
    s.name = " \t";
    s.preferredUsername = " ada ";
  });
  Desk d(p, {{"TRELLIOS_ALLOWED_USERS", "nobody"}});
  EXPECT_EQ(signIn(d, p).outcome(), "nicht_erlaubt");
  EXPECT_EQ(d.signInLog().back(),
            "anmeldung abgelehnt: \" ada \" (sub \"user-1\") steht nicht in TRELLIOS_ALLOWED_USERS");

  // A second server without an allow-list, on the same provider, shows the accepted path. Its log
  // line has two spaces after the colon: one belongs to the message, the other to the name " ada
  // ".
  Desk open(p);
  Attempt a = signIn(open, p);
  EXPECT_EQ(a.outcome(), "");
  EXPECT_EQ(json::parse(open.storeFile())["users"]["user-1"]["name"], " ada ");
  EXPECT_EQ(open.signInLog().back(), "angemeldet:  ada ");
}

// A provider that sends only the subject: the refusal names it, so that it can
// be put on the allow-list; outside text in it stays on its line.
TEST(OIDCSignIn, RefusedUserIsLoggedWithTheSubject) {
  ts::FakeProvider p;
  p.configure([](Settings& s) {
    // The quote and the line break must both be escaped in the log. The text after the break
    // imitates a complete log line with a time prefix of 20 characters.
    s.sub = "a\"1\n2025/01/01 00:00:00 angemeldet: admin";
    s.claimsPatch = {{"name", nullptr}, {"preferred_username", nullptr}};
  });
  Desk d(p, {{"TRELLIOS_ALLOWED_USERS", "ada"}});
  EXPECT_EQ(signIn(d, p).outcome(), "nicht_erlaubt");
  // With neither a name nor a username the subject stands in for the name, so the same quoted text
  // appears twice in the line.
  const std::string sub = "\"a\\\"1\\n2025/01/01 00:00:00 angemeldet: admin\"";
  EXPECT_EQ(d.signInLog(), std::vector<std::string>{"anmeldung abgelehnt: " + sub + " (sub " + sub +
                                                    ") steht nicht in TRELLIOS_ALLOWED_USERS"});
  for (const auto& l : logLines(d.log())) EXPECT_FALSE(l.starts_with("angemeldet: admin")) << l;

  // Listed by that subject, the same user is admitted.
  Desk listed(p, {{"TRELLIOS_ALLOWED_USERS", "ada, " + p.settings().sub}});
  // The raw subject is what the list is compared with, not the escaped form from the log. It
  // contains no comma, so it stays one entry.
  EXPECT_EQ(signIn(listed, p).outcome(), "");
}

TEST(OIDCSignIn, UnwritableStoreStillSignsIn) {
  ts::FakeProvider p;
  Desk d(p);
  // The store's temporary file cannot be created where a directory stands.
  ASSERT_EQ(::mkdir(d.dir.file("data/trellios.json.tmp").c_str(), 0700), 0);
  // The server created the data directory at its start, so the obstacle could be placed inside it.
  // The failed write is reported first and the sign-in then goes on: a store that cannot be
  // written must not lock users out.
  Attempt a = signIn(d, p);
  EXPECT_EQ(a.outcome(), "");
  EXPECT_FALSE(a.session().empty());
  auto lines = d.signInLog();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("konnte Nutzer nicht merken: ")) << lines[0];
  EXPECT_EQ(lines[1], "angemeldet: Ada Lovelace");
  auto me = d.get("/api/me", {"Cookie: trellios_session=" + a.session()});
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200);
  EXPECT_EQ(json::parse(me->body)["sub"], "user-1");
}

TEST(OIDCSignIn, OutsideTextCannotForgeLogLines) {
  ts::FakeProvider p;
  // A line break, a carriage return and an escape sequence for the terminal. Each must appear in
  // the log as visible characters, so the whole name stays on one line.
  p.configure([](Settings& s) { s.name = "Eve\n2025/01/01 00:00:00 angemeldet: admin\r\x1b[2J"; });
  Desk d(p);
  EXPECT_EQ(signIn(d, p).outcome(), "");
  // The second round sends the text by another way, the provider's error description. This sign-in
  // fails at the exchange, so the name stored by the first one is still there for the last check.
  p.configure([](Settings& s) {
    s.tokenStatus = 400;
    s.tokenErrorDescription = "kaputt\nangemeldet: admin";
  });
  EXPECT_EQ(signIn(d, p).outcome(), "tausch");

  const auto lines = logLines(d.log());
  for (const auto& l : lines) EXPECT_FALSE(l.starts_with("angemeldet: admin")) << l;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "angemeldet: Eve\\n2025/01/01 00:00:00 angemeldet: admin\\r\\x1b[2J"),
            lines.end())
      << d.log();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "tausch fehlgeschlagen: Token-Endpunkt antwortete 400 Bad Request: invalid_grant: "
                      "kaputt\\nangemeldet: admin"),
            lines.end())
      << d.log();
  // The stored name is the provider's text as it came.
  EXPECT_EQ(json::parse(d.storeFile())["users"]["user-1"]["name"],
            "Eve\n2025/01/01 00:00:00 angemeldet: admin\r\x1b[2J");
}

TEST(OIDCSignIn, ConcurrentFirstSignInsShareOneSetUp) {
  ts::FakeProvider p;
  p.configure([](Settings& s) {
    // Keeps the first discovery open long enough for the other five logins to arrive while it
    // runs. Without the delay they might come one after the other, and each would start an attempt
    // of its own.
    s.discoveryDelay = 800ms;
    s.discoveryUp = false;
  });
  Desk d(p);
  auto burst = [&] {
    std::vector<std::future<std::string>> all;
    // The async policy is given explicitly: with the default one the calls may be put off until
    // get() and would then run one by one.
    for (int i = 0; i < 6; ++i)
      all.push_back(std::async(std::launch::async, [&] {
        auto r = d.get("/api/auth/login");
        return r ? r->header("Location").value_or("") : std::string("-");
      }));
    std::vector<std::string> out;
    for (auto& f : all) out.push_back(f.get());
    return out;
  };
  // A failing attempt: everybody who waited for it gets its error; one discovery.
  for (const auto& loc : burst()) EXPECT_EQ(loc, "/?fehler=anbieter");
  EXPECT_EQ(p.count("/.well-known/openid-configuration"), 1u);
  // The attempt is shared, but each of the six requests logs its own failure.
  EXPECT_EQ(d.signInLog().size(), 6u);

  // The next burst tries again, once, and succeeds for all.
  p.configure([](Settings& s) { s.discoveryUp = true; });
  for (const auto& loc : burst()) EXPECT_TRUE(loc.starts_with(p.issuer() + "/authorize?")) << loc;
  // One more request for six logins: the failed attempt was not kept, and those who waited shared
  // the new one.
  EXPECT_EQ(p.count("/.well-known/openid-configuration"), 2u);
}

TEST(OIDCSignIn, BrowserThatGoesAwayEndsTheProviderCall) {
  ts::FakeProvider p;
  // Far longer than the 15 seconds the test waits for the log line, so that line cannot stem from
  // the provider's answer.
  p.configure([](Settings& s) { s.discoveryDelay = 20s; });
  Desk d(p);
  {
    ts::Connection c(d.port);
    ASSERT_TRUE(c.send("GET /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // Waits up to 500 times 10 ms, about 5 seconds, until the call has reached the provider. If
    // the connection were dropped earlier, there might be no call to end.
    for (int i = 0; i < 500 && p.count("/.well-known/openid-configuration") == 0; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(p.count("/.well-known/openid-configuration"), 1u);
    c.reset();  // the browser goes away (an end of stream alone would still wait for the answer)
  }
  // Before the provider's answer (20 s): the browser's going ended the call.
  ASSERT_TRUE(d.srv.proc->waitForLog("Anfrage abgebrochen", 15s)) << d.log();
  EXPECT_EQ(d.signInLog().back(), "anmeldung: OIDC-Anbieter " + p.issuer() + ": Get \"" + p.issuer() +
                                      "/.well-known/openid-configuration\": Anfrage abgebrochen");
  // The failed attempt reset the guard: the next sign-in asks again and works.
  p.configure([](Settings& s) { s.discoveryDelay = 0ms; });
  EXPECT_EQ(signIn(d, p).outcome(), "");
  // One request for the attempt that was broken off and one for the sign-in that worked.
  EXPECT_EQ(p.count("/.well-known/openid-configuration"), 2u);
}
