// Attacks on the running binary: forged and tampered session cookies, sessions
// of an earlier session secret, CSRF tokens that do not belong, origins that
// look like a listed one, apps keys that almost fit; and that no secret ever
// reaches the log, whatever succeeds or fails.
#include <gtest/gtest.h>

#include <filesystem>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "http/message.h"
#include "lib/crypto.h"
#include "lib/text.h"
#include "support/browser_flow.h"
#include "support/fake_provider.h"
#include "support/net.h"
#include "support/proc.h"

namespace ts = testing_support;
using nlohmann::json;
using Env = std::map<std::string, std::string>;
using Headers = std::vector<std::string>;

namespace {

// The test signs cookies with this value and the server gets the same one through signInEnv, so a
// cookie built here is accepted when it is left unchanged. At 42 bytes it is longer than 32, which
// the case with only its first 32 bytes needs in order to be a different secret.
constexpr const char* kSecret = "session-secret-0123456789abcdef-0123456789";
constexpr const char* kClientSecret = "client-secret-5ecc1f0e2d";
// Mixed case, so that its upper-case form is a different key, and made only of letters, digits and
// hyphens, so the tests can paste it into a query string without escaping.
constexpr const char* kKey = "apps-key-7Qx9Zt";

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// A session cookie value as the server makes it, under secret.
std::string session(const std::string& subject, std::int64_t expiry, const std::string& secret = kSecret) {
  // For "anna" the payload starts with "YW5uYQ", followed by a dot and the expiry in seconds. The
  // base64url alphabet has no dot, so the cookie splits into exactly three parts whatever the
  // subject contains.
  const std::string payload = lib::crypto::base64url(subject) + "." + std::to_string(expiry);
  // The signature covers the payload as it is written in the cookie, with the subject already
  // encoded. The HMAC comes back as raw bytes and is therefore encoded as well before it is
  // appended.
  return payload + "." + lib::crypto::base64url(lib::crypto::hmacSHA256(secret, payload));
}

// Cuts at each separator and keeps empty parts: "a..b" gives "a", "" and "b", and an empty string
// gives one empty part. The result thus has at least one element, which callers using back()
// depend on.
std::vector<std::string> splitAt(const std::string& v, char sep) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  // The step expression runs after the body, so it searches from the position just behind the
  // separator that was found.
  for (auto next = v.find(sep); next != std::string::npos; next = v.find(sep, at)) {
    parts.push_back(v.substr(at, next - at));
    at = next + 1;
  }
  // What follows the last separator, or the whole string when there was none; it is empty when the
  // string ends in a separator.
  parts.push_back(v.substr(at));
  return parts;
}

std::vector<std::string> split(const std::string& v) { return splitAt(v, '.'); }

// The inverse of splitAt: splitting and joining with the same separator gives the string back.
// Empty parts keep their separators, so {"a", "", "c"} becomes "a..c", which is how a cookie with
// an emptied part keeps its shape.
std::string joinWith(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) { return joinWith(parts, '.'); }

// A state cookie value as the server makes it, under secret: state, verifier,
// expiry and the signature over them.
std::string stateCookie(const std::string& state, const std::string& verifier, std::int64_t expiry,
                        const std::string& secret = kSecret) {
  // The verifier and the state must not contain '|', or the cookie would split into more than the
  // four parts the tests count on. The trailing underscore is there because signed is a keyword.
  const std::string signed_ = state + "|" + verifier + "|" + std::to_string(expiry);
  // The text "trellios_state|" goes into the HMAC but not into the cookie. It ties the signature
  // to this one use: the same secret over the same fields without the prefix gives another
  // signature, which the case "signed like a session" expects to be refused.
  return signed_ + "|" + lib::crypto::base64url(lib::crypto::hmacSHA256(secret, "trellios_state|" + signed_));
}

// The character of the base64url alphabet whose value differs from c's in the
// lowest bit: for the last character of an encoding that bit
// is one of the unused ones, so the bytes it decodes to stay the same.
char flipped(char c) {
  // The order matters: a character's index here is its base64url value, and the XOR below works on
  // that index.
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const auto at = alphabet.find(c);
  // Toggling the lowest bit swaps neighbours: 'Y' (24) becomes 'Z' (25), '-' (62) becomes '_'
  // (63), and doing it again restores the original. A 32-byte signature takes 43 characters and
  // the last carries only 4 bits of it, so changing its lowest bit leaves the decoded bytes alone.
  // A character outside the alphabet becomes 'A'.
  return at == std::string::npos ? 'A' : alphabet[at ^ 1];
}

// The answer's JSON body; an empty object when there is none.
json body(const std::optional<ts::HttpResponse>& r) {
  // The false argument turns exceptions off, so text that is no JSON gives a discarded value
  // instead of throwing out of the test.
  json j = r ? json::parse(r->body, nullptr, false) : json::object();
  // With an empty object in place of a discarded value, looking up a key yields null, and the
  // comparison in the test fails with a readable message.
  return j.is_discarded() ? json::object() : j;
}

// A server started with the environment envFor gives for its address, on a data directory that may outlive it.
struct Desk {
  // Fatal gtest assertions return from the function and so cannot stand in a constructor; a failed
  // start is therefore recorded with EXPECT, and the test body goes on unless it asserts on
  // srv.proc itself.
  Desk(const std::function<Env(const std::string& base)>& envFor, const std::string& dataDir) {
    // The environment depends on the port, because the public URL contains it, so startServer gets
    // a function from port to environment rather than a finished map.
    srv = ts::startServer([&](std::uint16_t port) {
      Env env = envFor("http://127.0.0.1:" + std::to_string(port));
      // Set after envFor has run, so the directory given to the constructor wins over a value
      // envFor might have put there.
      env["TRELLIOS_DATA_DIR"] = dataDir;
      return env;
    });
    EXPECT_TRUE(srv.proc) << "server did not start: " << srv.failure;
  }
  // The parameter named body hides the free function body() inside this method; elsewhere in the
  // struct that name means the JSON parser.
  std::optional<ts::HttpResponse> call(std::string_view method, std::string_view target, const Headers& headers = {},
                                       std::string_view body = {}) const {
    return ts::request(srv.port, method, target, headers, body);
  }
  // The subject the session cookie value stands for; "" when it is refused.
  std::string subjectOf(const std::string& cookie) const {
    // Asks the server rather than decoding the cookie: /api/me is a route that needs a session, so
    // its answer shows whether the server accepted the value.
    auto me = call("GET", "/api/me", {"Cookie: trellios_session=" + cookie});
    if (!me || me->status != 200) {
      // A refusal has to be exactly a 401 with this message. A missing answer or a 500 also
      // returns "", but records a failure here, so it cannot pass for a proper refusal.
      EXPECT_TRUE(me && me->status == 401 && body(me)["error"] == "nicht angemeldet");
      return "";
    }
    // The fallback "?" keeps a 200 without a subject apart from "", which stands for a refused
    // cookie.
    return body(me).value("sub", "?");
  }
  // The desktop page for the cookie carries the apps key.
  bool pageHasKey(const std::string& cookie) const {
    // Looks for the name of the page's meta element, not for the key's value. Tests pair a false
    // result with a case where the same call gives true, or with other checks that the session is
    // refused.
    auto page = call("GET", "/", {"Cookie: trellios_session=" + cookie});
    return page && page->body.find("trellios-key") != std::string::npos;
  }
  // Both streams together, so a check for leaked text does not depend on which of them a line was
  // written to. Empty when the server never started.
  std::string log() const { return srv.proc ? srv.proc->stderrText() + srv.proc->stdoutText() : std::string(); }
  ts::RunningServer srv;
};

// Sign-in through provider, with the apps key; secret signs the sessions.
std::function<Env(const std::string&)> signInEnv(const ts::FakeProvider& p, const std::string& secret = kSecret,
                                                 Env extra = {}) {
  // Everything is captured by value, so the returned function holds no reference to the provider
  // or to the arguments. The provider itself must still outlive any sign-in made through the
  // server.
  return [issuer = p.issuer(), secret, extra](const std::string& base) {
    Env env{{"TRELLIOS_OIDC_ISSUER", issuer},
            {"TRELLIOS_OIDC_CLIENT_ID", "trellios"},
            {"TRELLIOS_OIDC_CLIENT_SECRET", kClientSecret},
            {"TRELLIOS_SESSION_SECRET", secret},
            {"TRELLIOS_PUBLIC_URL", base},
            {"TRELLIOS_APPS_KEY", kKey}};
    // Applied last, so an entry in extra replaces the default of the same name as well as adding
    // new ones. Desk sets the data directory after this.
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
  };
}

// Needed in tests that run a real sign-in, since the token exchange presents the client secret.
// Tests that build their own session cookies, or use none, do without it.
void configureClient(ts::FakeProvider& p) {
  p.configure([](ts::FakeProvider::Settings& s) { s.clientSecret = kClientSecret; });
}

}  // namespace

// Starts from one valid cookie and derives two families from it: each of its three parts damaged
// in nine ways, and forgeries that are well formed but wrongly signed. Every one must then be
// refused by four routes alike: the user query, the page, the public status and a write.
TEST(Security, SessionCookieTamperedInAnyPartIsRefused) {
  ts::FakeProvider p;
  ts::TempDir dir;
  Desk d(signInEnv(p), dir.file("data"));
  // The two cookies differ in subject and expiry, and hence in signature, so taking any single
  // part from ben's really changes anna's. With equal expiries the swapped cookie would be anna's
  // own.
  const std::string anna = session("anna", now() + 3600), ben = session("ben", now() + 7200);
  ASSERT_EQ(d.subjectOf(anna), "anna");
  ASSERT_EQ(d.subjectOf(ben), "ben");
  // The counterpart to the checks in the loop below: a valid cookie does get the key, so its
  // absence there comes from the refusal.
  ASSERT_TRUE(d.pageHasKey(anna));

  const auto a = split(anna), b = split(ben);
  const char* names[] = {"subject", "expiry", "signature"};
  std::vector<std::pair<std::string, std::string>> cases;  // name, cookie
  for (std::size_t i = 0; i < 3; ++i) {
    // Copies the valid cookie's parts, replaces only part i and joins them again, so each case
    // differs from a good cookie in one place.
    auto with = [&](std::string part) {
      auto parts = a;
      parts[i] = std::move(part);
      return join(parts);
    };
    const std::string& part = a[i];
    const std::string n = names[i];
    // First, middle and last byte. The last is the interesting one in the signature: it decodes to
    // the same bytes, so a check that compared only decoded signatures would let it through.
    for (std::size_t at : {std::size_t{0}, part.size() / 2, part.size() - 1}) {
      std::string changed = part;
      // An expiry digit has to stay a digit, or the case would test number parsing instead of the
      // signature: '1' becomes '2', and '9' becomes '8' because the next character is ':'. The
      // other two parts stay within the base64url alphabet through flipped().
      changed[at] = i == 1 ? (changed[at] == '9' ? '8' : static_cast<char>(changed[at] + 1)) : flipped(changed[at]);
      cases.push_back({n + ": byte " + std::to_string(at) + " changed", with(changed)});
    }
    cases.push_back({n + ": last byte cut", with(part.substr(0, part.size() - 1))});
    cases.push_back({n + ": first byte cut", with(part.substr(1))});
    cases.push_back({n + ": emptied", with("")});
    // On the signature this makes 44 characters, which decode to 33 bytes beginning with the
    // correct 32. Only an exact comparison, length included, refuses it.
    cases.push_back({n + ": one byte added", with(part + "A")});
    cases.push_back({n + ": taken from another valid cookie", with(b[i])});
    auto without = a;
    // Removes the part together with its dot, unlike the emptied case, which keeps both dots; two
    // parts remain. The cast gives the signed offset that iterator arithmetic takes.
    without.erase(without.begin() + static_cast<long>(i));
    cases.push_back({n + ": left out", join(without)});
  }
  // The same text session() signed for anna, so the signatures computed below differ from the real
  // one only in the way each case names.
  const std::string payload = a[0] + "." + a[1];
  const std::string mac = lib::crypto::hmacSHA256(kSecret, payload);
  // 32 bytes leave a remainder of two when divided by three, so padded base64 ends in exactly one
  // '=': 43 characters become 44.
  std::string standard = lib::crypto::base64url(mac) + "=";
  // Maps the two characters in which base64url differs from the standard alphabet; the others
  // stay. If this signature happens to contain neither, the '=' alone still makes it different
  // text.
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  std::string hex;
  // High half first, so 0xAF becomes "af". The loop variable is an unsigned char because a
  // negative plain char would give an index outside the digit string.
  for (unsigned char c : mac) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
  const std::vector<std::pair<std::string, std::string>> forged = {
      {"signed with an empty secret", session("anna", now() + 3600, "")},
      {"signed with the secret's first 32 bytes", session("anna", now() + 3600, std::string(kSecret).substr(0, 32))},
      {"signature over the subject alone",
       payload + "." + lib::crypto::base64url(lib::crypto::hmacSHA256(kSecret, a[0]))},
      {"signature in standard base64 with padding", payload + "." + standard},
      {"signature in hexadecimal", payload + "." + hex},
      {"the plain SHA-256 of the payload", payload + "." + lib::crypto::base64url(lib::crypto::sha256(payload))},
      {"a later expiry with the old signature", a[0] + "." + std::to_string(now() + 400 * 86400) + "." + a[2]},
      {"subject and expiry swapped", a[1] + "." + a[0] + "." + a[2]},
      {"the whole cookie twice", anna + anna},
      {"the cookie with a blank inside", a[0] + ". " + a[1] + "." + a[2]},
  };
  cases.insert(cases.end(), forged.begin(), forged.end());

  for (const auto& [name, cookie] : cases) {
    SCOPED_TRACE(name + ": " + cookie);
    // Guards the table itself: a change that happened to leave the cookie as it was would be
    // accepted, and the failure would look like a fault of the server.
    ASSERT_NE(cookie, anna);
    EXPECT_EQ(d.subjectOf(cookie), "");
    EXPECT_FALSE(d.pageHasKey(cookie));
    // This route answers without a session too, so the refusal shows in its signedIn field and not
    // in the status.
    EXPECT_EQ(body(d.call("GET", "/api/public", {"Cookie: trellios_session=" + cookie}))["signedIn"], false);
    // Cookie and header carry the same CSRF value, so they agree with each other. A 401 rather
    // than the 403 of a failed CSRF check shows that the session was what got refused.
    auto write =
        d.call("PUT", "/api/settings", {"Cookie: trellios_session=" + cookie + "; trellios_csrf=t", "X-CSRF-Token: t"},
               R"({"forged":"1"})");
    ASSERT_TRUE(write);
    EXPECT_EQ(write->status, 401);
  }
  // Nothing was written for anybody.
  EXPECT_EQ(ts::readFile(dir.file("data/trellios.json")).find("forged"), std::string::npos);
}

// Runs three servers in turn on one data directory: first with kSecret, then with another secret,
// then with kSecret again. Each Desk lives in its own scope or after the others, so that two of
// them never share the directory at the same time.
TEST(Security, SessionsOfAnEarlierSecretAreRefusedAfterARestart) {
  ts::FakeProvider p;
  configureClient(p);
  ts::TempDir dir;
  const std::string other = "another-session-secret-0123456789abcdef";
  // Declared outside the scopes because the cookie from the first server is presented to the two
  // later ones.
  ts::SignInTrip trip;
  {
    Desk first(signInEnv(p), dir.file("data"));
    trip = ts::signInThrough(first.srv.port, p);
    // An empty outcome means the sign-in went through; otherwise it holds the error code from the
    // redirect, such as "state" or "tausch".
    ASSERT_EQ(trip.outcome(), "");
    ASSERT_EQ(first.subjectOf(trip.session()), "user-1");
  }
  // Session and CSRF token both come from the first server and fit each other, so what the changed
  // server refuses is the session's signature and not a mismatch between the two.
  const Headers signedIn = {trip.cookieHeader(), "X-CSRF-Token: " + trip.csrf()};
  {
    Desk changed(signInEnv(p, other), dir.file("data"));
    EXPECT_EQ(changed.subjectOf(trip.session()), "");
    EXPECT_FALSE(changed.pageHasKey(trip.session()));
    EXPECT_EQ(changed.call("PUT", "/api/settings", signedIn, R"({"after":"restart"})")->status, 401);
    EXPECT_EQ(changed.call("GET", "/api/apps", signedIn)->status, 401);
    // The user the store knows is no help: a new sign-in is needed.
    EXPECT_NE(ts::readFile(dir.file("data/trellios.json")).find("user-1"), std::string::npos);
    // The provider still presents the same user, so the new session has the old subject but
    // another cookie value, signed with the new secret.
    const ts::SignInTrip again = ts::signInThrough(changed.srv.port, p);
    ASSERT_EQ(again.outcome(), "");
    EXPECT_EQ(changed.subjectOf(again.session()), "user-1");
    EXPECT_NE(again.session(), trip.session());
  }
  // Under its own secret the old cookie is still good: the refusal came from the secret alone.
  Desk back(signInEnv(p), dir.file("data"));
  EXPECT_EQ(back.subjectOf(trip.session()), "user-1");
}

// The allow-list applies to every request a session makes: after a restart
// with a shorter list, a removed user's cookie is refused at once (reads,
// writes, the keyed page), while a user still listed (here by subject) goes on.
TEST(Security, UserTakenOffTheAllowListIsOutAtTheNextRequest) {
  ts::FakeProvider p;
  configureClient(p);
  ts::TempDir dir;
  ts::SignInTrip ada, ben;
  {
    // The entry is in capitals while the username is "ada", and a blank follows the comma: the
    // list is expected to match names regardless of case and to ignore blanks around entries.
    Desk d(signInEnv(p, kSecret, {{"TRELLIOS_ALLOWED_USERS", "ADA, user-2"}}), dir.file("data"));
    ada = ts::signInThrough(d.srv.port, p);  // user-1, listed by the username "ada"
    // One provider serves both sign-ins: changing its settings changes who signs in next. Only
    // these fields are touched, so the client secret set by configureClient stays in place.
    p.configure([](ts::FakeProvider::Settings& s) { s.sub = "user-2", s.name = "Ben", s.preferredUsername = "ben"; });
    ben = ts::signInThrough(d.srv.port, p);  // listed by the subject
    ASSERT_EQ(ada.outcome(), "");
    ASSERT_EQ(ben.outcome(), "");
    EXPECT_EQ(d.subjectOf(ada.session()), "user-1");
  }
  // Same secret as before, so ada's cookie is still correctly signed and unexpired. The shorter
  // list is the only reason left to refuse it.
  Desk d(signInEnv(p, kSecret, {{"TRELLIOS_ALLOWED_USERS", "user-2"}}), dir.file("data"));
  EXPECT_EQ(d.subjectOf(ada.session()), "");
  EXPECT_FALSE(d.pageHasKey(ada.session()));
  EXPECT_EQ(body(d.call("GET", "/api/public", {ada.cookieHeader()}))["signedIn"], false);
  // The id doubles as a marker: searching the stored file for it afterwards shows whether the
  // refused write left a trace.
  const std::string apps = R"([{"id":"evil","url":"https://evil.example/"}])";
  auto write = d.call("PUT", "/api/apps", {ada.cookieHeader(), "X-CSRF-Token: " + ada.csrf()}, apps);
  ASSERT_TRUE(write);
  EXPECT_EQ(write->status, 401);
  EXPECT_EQ(ts::readFile(dir.file("data/trellios.json")).find("evil"), std::string::npos);
  // The one still listed goes on, and may write.
  EXPECT_EQ(d.subjectOf(ben.session()), "user-2");
  auto own = d.call("PUT", "/api/settings", {ben.cookieHeader(), "X-CSRF-Token: " + ben.csrf()}, R"({"mode":"x"})");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 204);
}

// Signs in two users and sends the same two writes with many combinations of CSRF cookie and
// header. The token has to belong to the session; a cookie and header that merely agree with each
// other are not enough. Each accepted write stores the name or index of its case, so the final
// state tells which ones got through.
TEST(Security, CSRFTokenMustBeTheSessionsOwn) {
  ts::FakeProvider p;
  configureClient(p);
  ts::TempDir dir;
  Desk d(signInEnv(p), dir.file("data"));
  const ts::SignInTrip ada = ts::signInThrough(d.srv.port, p);
  p.configure([](ts::FakeProvider::Settings& s) { s.sub = "user-2", s.name = "Ben"; });
  const ts::SignInTrip ben = ts::signInThrough(d.srv.port, p);
  ASSERT_EQ(ada.outcome(), "");
  ASSERT_EQ(ben.outcome(), "");
  const std::string token = ada.csrf();
  // 43 characters is the length of 32 bytes in unpadded base64url. The prefix case below takes 31
  // of them, so it depends on the token being longer than that.
  ASSERT_EQ(token.size(), 43u);
  ASSERT_NE(token, ben.csrf());
  std::string upper = token, lower = token;
  // The cast to unsigned char is required: toupper is undefined for negative values other than
  // EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Only the session cookie, without the CSRF cookie that cookieHeader() sends along. It has no
  // trailing separator, so cases append further cookies with "; ".
  const std::string sessionOnly = "Cookie: trellios_session=" + ada.session();

  struct Case {
    std::string name;
    Headers headers;
    const char* error;  // nullptr: accepted
  };
  // The order counts: the accepted case "its own token" must stay last, because the checks after
  // the loop expect its values to be the ones stored. A new case belongs above it.
  const std::vector<Case> cases = {
      {"no header", {ada.cookieHeader()}, "CSRF-Kopfzeile passt nicht"},
      {"empty header", {ada.cookieHeader(), "X-CSRF-Token: "}, "CSRF-Kopfzeile passt nicht"},
      // The session's token counts, not the cookie that came.
      {"empty CSRF cookie", {sessionOnly + "; trellios_csrf=", "X-CSRF-Token: "}, "CSRF-Kopfzeile passt nicht"},
      {"a tossed CSRF cookie and its value",
       {sessionOnly + "; trellios_csrf=tossed", "X-CSRF-Token: tossed"},
       "CSRF-Kopfzeile passt nicht"},
      {"a tossed cookie first, then the real one",
       {"Cookie: trellios_csrf=tossed; trellios_session=" + ada.session() + "; trellios_csrf=" + token,
        "X-CSRF-Token: tossed"},
       "CSRF-Kopfzeile passt nicht"},
      {"its own token without a CSRF cookie", {sessionOnly, "X-CSRF-Token: " + token}, nullptr},
      {"header in upper case", {ada.cookieHeader(), "X-CSRF-Token: " + upper}, "CSRF-Kopfzeile passt nicht"},
      {"header in lower case", {ada.cookieHeader(), "X-CSRF-Token: " + lower}, "CSRF-Kopfzeile passt nicht"},
      {"the token of another session",
       {ada.cookieHeader(), "X-CSRF-Token: " + ben.csrf()},
       "CSRF-Kopfzeile passt nicht"},
      {"a prefix of the token",
       {ada.cookieHeader(), "X-CSRF-Token: " + token.substr(0, 31)},
       "CSRF-Kopfzeile passt nicht"},
      {"the token and one more byte",
       {ada.cookieHeader(), "X-CSRF-Token: " + token + "x"},
       "CSRF-Kopfzeile passt nicht"},
      {"the session cookie as token",
       {ada.cookieHeader(), "X-CSRF-Token: " + ada.session()},
       "CSRF-Kopfzeile passt nicht"},
      {"its own token", {ada.cookieHeader(), "X-CSRF-Token: " + token}, nullptr},
  };
  // Without a letter of the other case in the token, the changed form would equal the token and be
  // rightly accepted; these two checks rule that out.
  ASSERT_NE(upper, token);
  ASSERT_NE(lower, token);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Each case writes its own name and an app id with its own index, so a refused write that was
    // stored all the same could be recognised.
    const json settings = {{"case", c.name}};
    const json apps = json::array({{{"id", "app" + std::to_string(i)}, {"url", "https://app.example/"}}});
    auto set = d.call("PUT", "/api/settings", c.headers, settings.dump());
    auto list = d.call("PUT", "/api/apps", c.headers, apps.dump());
    ASSERT_TRUE(set && list);
    // The two routes report success differently: settings answer 204 without a body, the app list
    // answers 200. Both refuse with 403.
    EXPECT_EQ(set->status, c.error ? 403 : 204);
    EXPECT_EQ(list->status, c.error ? 403 : 200);
    if (c.error) {
      EXPECT_EQ(body(set)["error"], c.error);
      EXPECT_EQ(body(list)["error"], c.error);
    }
  }
  // Only the accepted writes took effect.
  auto me = d.call("GET", "/api/me", {sessionOnly});
  EXPECT_EQ(body(me)["settings"], json({{"case", "its own token"}}));
  auto stored = json::parse(ts::readFile(dir.file("data/trellios.json")));
  ASSERT_EQ(stored["apps"].size(), 1u);
  // With thirteen cases the last index is 12, so the list must hold "app12" alone. The earlier
  // accepted case wrote "app5", which the later write replaced: a PUT sets the whole list and does
  // not add to it.
  EXPECT_EQ(stored["apps"][0]["id"], "app" + std::to_string(cases.size() - 1));
}

// Stores three apps and then sends each origin twice, as a preflight and as a real read with the
// key. An origin gets the cross-origin headers only when its text equals the scheme, host and port
// of a listed app's address.
TEST(Security, OriginsThatOnlyLookListedGetNoCrossOriginHeaders) {
  ts::TempDir dir;
  // No sign-in is configured here, so the app list can be set below without a session.
  Desk d([](const std::string&) { return Env{{"TRELLIOS_APPS_KEY", kKey}}; }, dir.file("data"));
  const char* apps = R"([{"id":"cloud","url":"https://cloud.example:8443/x"},
                         {"id":"notes","url":"http://notes.example/"},
                         {"id":"mail","url":"https://mail.example/inbox"}])";
  ASSERT_EQ(d.call("PUT", "/api/apps", {}, apps)->status, 200);

  struct Case {
    const char* origin;
    bool admitted;
  };
  const Case cases[] = {
      {"https://cloud.example:8443", true},
      {"http://notes.example", true},
      {"https://mail.example", true},
      {"https://evil.example", false},
      {"HTTPS://cloud.example:8443", false},
      {"https://CLOUD.example:8443", false},
      {"http://cloud.example:8443", false},
      {"https://cloud.example", false},
      {"https://cloud.example:443", false},
      {"https://cloud.example:8444", false},
      {"https://cloud.example:08443", false},
      {"https://cloud.example:8443/", false},
      {"https://cloud.example:8443/x", false},
      {"https://cloud.example.:8443", false},
      {"https://cloud.example:8443.", false},
      {"https://user@cloud.example:8443", false},
      {"https://user:pw@cloud.example:8443", false},
      {"https://cloud.example:8443.evil.example", false},
      {"https://evil.cloud.example:8443", false},
      {"https://cloud.example:8443, https://evil.example", false},
      {"https://cloud.example:8443 https://evil.example", false},
      {"http://notes.example:80", false},
      {"https://notes.example", false},
      {"http://notes.example/", false},
      {"http://notes.example.", false},
      {"http://Notes.example", false},
      {"https://user:pw@mail.example", false},
      {"https://user@mail.example", false},
      {"null", false},
  };
  const char* acHeaders[] = {"Access-Control-Allow-Origin", "Access-Control-Allow-Credentials",
                             "Access-Control-Allow-Headers", "Access-Control-Allow-Methods"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    const std::string origin = std::string("Origin: ") + c.origin;
    auto preflight =
        d.call("OPTIONS", "/api/apps",
               {origin, "Access-Control-Request-Method: GET", "Access-Control-Request-Headers: x-trellios-key"});
    // The key is right in every case, so the read answers 200 whatever the origin. What keeps a
    // foreign page from seeing the answer is the browser, which withholds it when the cross-origin
    // headers are missing.
    auto real = d.call("GET", "/api/apps", {origin, std::string("X-TrelliOS-Key: ") + kKey});
    ASSERT_TRUE(preflight && real);
    EXPECT_EQ(preflight->status, c.admitted ? 204 : 405);
    EXPECT_EQ(real->status, 200);
    // Points into the two optionals, which outlive this loop; the preflight and the real answer
    // have to agree on the headers.
    for (const auto* res : {&*preflight, &*real}) {
      if (c.admitted) {
        // The origin is repeated literally, since browsers do not accept "*" together with
        // credentials. As the answer then depends on the request's origin, Vary has to say so, or
        // a cache could hand one app's answer to another.
        EXPECT_EQ(res->header("Access-Control-Allow-Origin"), c.origin);
        EXPECT_EQ(res->header("Access-Control-Allow-Credentials"), "true");
        EXPECT_EQ(res->headerValues("Vary"), std::vector<std::string>{"Origin"});
      } else {
        for (const char* h : acHeaders) EXPECT_FALSE(res->header(h)) << h;
        EXPECT_TRUE(res->headerValues("Vary").empty());
      }
    }
  }
}

// Sends each form of the key to two servers, one without sign-in and one with it, and to both
// keyed reads. The verdict must be the same in all four places; only the wording of the refusal
// differs between the servers.
TEST(Security, AppsKeyInTheHeaderDecides) {
  ts::FakeProvider p;
  ts::TempDir offDir, onDir;
  Desk off([](const std::string&) { return Env{{"TRELLIOS_APPS_KEY", kKey}}; }, offDir.file("data"));
  Desk on(signInEnv(p), onDir.file("data"));
  const std::string key = kKey;
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string h = "X-TrelliOS-Key: ";

  struct Case {
    std::string name;
    std::string query;  // after "?"
    Headers headers;
    bool admitted;
  };
  // The rows fix an order of precedence: a non-empty header decides alone, even when it is wrong
  // and the query is right; an empty header counts as absent and the query is used. Of several
  // headers or query values with the same name, the first counts.
  const std::vector<Case> cases = {
      {"right header", "", {h + key}, true},
      {"right query", "key=" + key, {}, true},
      {"wrong header, right query", "key=" + key, {h + "nope"}, false},
      {"empty header, right query", "key=" + key, {h}, true},
      {"right header, wrong query", "key=nope", {h + key}, true},
      {"empty query value", "key=", {}, false},
      {"query name alone", "key", {}, false},
      {"no key", "", {}, false},
      {"header in upper case", "", {h + upper}, false},
      {"query in upper case", "key=" + upper, {}, false},
      {"header a prefix", "", {h + key.substr(0, key.size() - 1)}, false},
      {"query a prefix", "key=" + key.substr(0, 4), {}, false},
      {"header with one more byte", "", {h + key + "x"}, false},
      {"query with a NUL after it", "key=" + key + "%00", {}, false},
      {"query with a blank after it", "key=" + key + "%20", {}, false},
      {"wrong query value first", "key=nope&key=" + key, {}, false},
      {"right query value first", "key=" + key + "&key=nope", {}, true},
      {"other query name", "Key=" + key, {}, false},
      {"wrong header field first", "", {h + "nope", h + key}, false},
  };
  // The upper-case rows expect a refusal, which makes sense only if the key changes in capitals.
  ASSERT_NE(upper, key);
  for (const auto& c : cases) {
    for (const char* path : {"/api/apps", "/api/weather"}) {
      SCOPED_TRACE(c.name + " on " + path);
      // The question mark is added only when there is a query, so the rows without one request the
      // bare path.
      const std::string target = std::string(path) + (c.query.empty() ? "" : "?" + c.query);
      for (const Desk* d : {&off, &on}) {
        auto res = d->call("GET", target, c.headers);
        ASSERT_TRUE(res);
        // No weather place is set: an admitted weather read answers 204.
        EXPECT_EQ(res->status, !c.admitted ? 401 : path == std::string("/api/apps") ? 200 : 204);
        if (!c.admitted) {
          // Without sign-in the key is the only way in and the message names it; with sign-in the
          // same request counts as not signed in.
          EXPECT_EQ(body(res)["error"], d == &off ? "Schlüssel fehlt oder passt nicht" : "nicht angemeldet");
        }
      }
    }
  }
  // The key opens the two reads only: never the signed-in routes.
  const std::string withKey = h + key;
  EXPECT_EQ(on.call("GET", "/api/me", {withKey})->status, 401);
  EXPECT_EQ(on.call("GET", "/api/me?key=" + key)->status, 401);
  EXPECT_EQ(on.call("GET", "/api/weather/search?q=Berlin", {withKey})->status, 401);
  EXPECT_EQ(on.call("PUT", "/api/apps", {withKey}, R"([{"id":"x","url":"https://x.example/"}])")->status, 401);
  EXPECT_EQ(on.call("PUT", "/api/settings?key=" + key, {withKey}, R"({"a":"b"})")->status, 401);
  EXPECT_EQ(ts::readFile(onDir.file("data/trellios.json")).find("x.example"), std::string::npos);
}

// Drives the server through successful and failing sign-ins, reads and writes, gathers every
// secret that was in play, and searches the log for each. The order matters: the secrets of a trip
// are known only after it, and the log is read once everything has run.
TEST(Security, NoSecretReachesTheLog) {
  ts::FakeProvider p;
  configureClient(p);
  // Set before the first login request, so that it meets a provider whose discovery fails. Each
  // later attempt starts from default settings, which ends this state.
  p.configure([](ts::FakeProvider::Settings& s) { s.discoveryUp = false; });
  // Both weather addresses point at a port where nothing listens, so those calls fail at once
  // without leaving the machine and produce the log line looked for below.
  ts::ClosedPort weatherDown;
  const std::string weatherURL = "http://127.0.0.1:" + std::to_string(weatherDown.port());
  ts::TempDir dir;
  Desk d(signInEnv(p, kSecret,
                   {{"TRELLIOS_WEATHER_URL", weatherURL + "/v1/forecast"},
                    {"TRELLIOS_GEOCODING_URL", weatherURL + "/v1/search"}}),
         dir.file("data"));
  std::vector<std::string> secrets = {kSecret, kClientSecret, kKey};
  std::vector<ts::SignInTrip> trips;
  auto attempt = [&](const std::function<void(ts::FakeProvider::Settings&)>& change) {
    p.configure([&](ts::FakeProvider::Settings& s) {
      // Begins from the defaults each time, so one attempt's fault does not carry over into the
      // next. The client secret is set before change runs, which lets a case replace it.
      s = ts::FakeProvider::Settings{};
      s.clientSecret = kClientSecret;
      change(s);
    });
    // Failed trips are kept as well: they handed out states and codes, and those must not show up
    // in the log either.
    trips.push_back(ts::signInThrough(d.srv.port, p));
    return trips.back().outcome();
  };

  // The provider is down at the first sign-in, then every way the exchange can fail.
  EXPECT_EQ(d.call("GET", "/api/auth/login")->header("Location"), "/?fehler=anbieter");
  EXPECT_EQ(attempt([](auto&) {}), "");
  // Here the provider refuses the exchange itself, as in the next case, hence "tausch". From the
  // tampered token on, the exchange succeeds and the ID token fails its check, hence "token".
  EXPECT_EQ(attempt([](auto& s) { s.clientSecret = "the-provider-wants-another"; }), "tausch");
  EXPECT_EQ(attempt([](auto& s) { s.tokenStatus = 400; }), "tausch");
  EXPECT_EQ(attempt([](auto& s) { s.tamper = true; }), "token");
  EXPECT_EQ(attempt([](auto& s) { s.alg = "HS256"; }), "token");
  EXPECT_EQ(attempt([](auto& s) { s.claimsPatch = {{"aud", "someone-else"}}; }), "token");
  // Five seconds past its expiry is expected to be too late already, so any tolerance for clock
  // differences has to be smaller than that.
  EXPECT_EQ(attempt([](auto& s) { s.claimsPatch = {{"exp", std::time(nullptr) - 5}}; }), "token");
  EXPECT_EQ(attempt([](auto& s) { s.idTokenValue = "a.b"; }), "token");
  EXPECT_EQ(attempt([](auto&) {}), "");
  // Taken only after the last attempt, because a further push_back could move the vector's
  // elements and leave this reference dangling.
  const ts::SignInTrip& ok = trips.front();
  ASSERT_EQ(ok.outcome(), "");
  // The same callback once more: its state is spent, the provider is not asked.
  auto replay = d.call(
      "GET",
      "/api/auth/callback?code=" + lib::text::escapeQuery(ok.code) + "&state=" + ok.state.substr(0, ok.state.find('|')),
      {"Cookie: trellios_state=" + ok.state});
  ASSERT_TRUE(replay);
  // The state error comes back instead of "tausch", which is what an exchange refused by the
  // provider would have given.
  EXPECT_EQ(replay->header("Location"), "/?fehler=state");

  // Reads and writes with the session and with the key, right and wrong.
  const Headers signedIn = {ok.cookieHeader(), "X-CSRF-Token: " + ok.csrf()};
  // Sets a weather place, so that the weather reads below really try the service. Without a place
  // they would answer 204 without leaving the failure in the log.
  const std::string place = R"({"weatherCity":"Berlin","weatherLat":"52.52","weatherLon":"13.40"})";
  EXPECT_EQ(d.call("PUT", "/api/settings", signedIn, place)->status, 204);
  EXPECT_EQ(d.call("GET", "/api/me", signedIn)->status, 200);
  EXPECT_EQ(d.call("GET", "/api/apps", {std::string("X-TrelliOS-Key: ") + kKey})->status, 200);
  EXPECT_EQ(d.call("GET", std::string("/api/apps?key=") + kKey)->status, 200);
  EXPECT_EQ(d.call("GET", std::string("/api/weather?key=") + kKey)->status, 204);  // the service is down
  EXPECT_EQ(d.call("GET", "/api/weather", signedIn)->status, 204);
  EXPECT_EQ(d.call("GET", "/api/apps?key=" + std::string(kKey).substr(1))->status, 401);
  EXPECT_EQ(d.call("GET", "/api/apps", {std::string("X-TrelliOS-Key: ") + kKey + "!"})->status, 401);
  EXPECT_EQ(d.call("GET", "/api/me", {"Cookie: trellios_session=" + ok.session() + "x"})->status, 401);
  // The page is served even for a damaged cookie, so the status is 200 here where the API answers
  // 401.
  EXPECT_EQ(d.call("GET", "/", {"Cookie: trellios_session=" + ok.session().substr(1)})->status, 200);
  EXPECT_EQ(d.call("PUT", "/api/settings", {ok.cookieHeader(), "X-CSRF-Token: " + ok.csrf() + "x"}, "{}")->status, 403);
  // The search reports the failed service with 502, while the weather read above answers 204 for
  // the same failure.
  EXPECT_EQ(d.call("GET", "/api/weather/search?q=Berlin", signedIn)->status, 502);
  EXPECT_EQ(d.call("POST", "/api/auth/logout", signedIn)->status, 204);
  // The page carries the key in its meta element; that is no log.
  EXPECT_NE(d.call("GET", "/", signedIn)->body.find(kKey), std::string::npos);

  for (const auto& t : trips) {
    for (const auto& s : {t.session(), t.csrf(), t.state, t.code}) secrets.push_back(s);
    // The state cookie's state, verifier and signature (its expiry is no secret).
    const auto parts = splitAt(t.state, '|');
    // A trip that ended early may have no complete state cookie. The pieces are searched for one
    // by one because a log line could hold the state or the verifier alone, and the whole cookie
    // would not match it.
    if (parts.size() == 4)
      for (std::size_t i : {0, 1, 3}) secrets.push_back(parts[i]);
    // Only the signature is added by itself: the subject and the expiry before it are not secret,
    // and the subject may well appear in a log.
    if (!t.session().empty()) secrets.push_back(split(t.session()).back());
  }
  for (const auto& s : p.secretsHandedOut()) {
    secrets.push_back(s);
    // Tokens with dots are also searched for part by part, so that a log line with only a token's
    // signature is found too.
    for (const auto& part : split(s)) secrets.push_back(part);
  }
  // Client id and secret joined by a colon are the form HTTP Basic authentication encodes. The
  // text has 33 bytes, a multiple of three, so its encoding has no padding.
  secrets.push_back(lib::crypto::base64url(std::string("trellios:") + kClientSecret));

  const std::string log = d.log();
  // The failures above were logged: the check below reads a log that has something in it.
  for (const char* line :
       {"anmeldung: OIDC-Anbieter", "angemeldet: Ada Lovelace",
        "tausch fehlgeschlagen: Token-Endpunkt antwortete 401 Unauthorized: invalid_client",
        "tausch fehlgeschlagen: Token-Endpunkt antwortete 400 Bad Request: invalid_grant: der Code ist ungültig",
        "id-token ungültig: ", "wetter: "})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  for (const auto& s : secrets) {
    // Also needed for the search itself: find("") matches at position 0 and would report every log
    // as leaking.
    if (s.empty()) continue;  // a failed trip leaves no session behind
    EXPECT_EQ(log.find(s), std::string::npos) << "the log holds " << s << "\n" << log;
    // A secret may reach a log inside a URL, where it stands in escaped form. The second search
    // runs only when that form differs from the plain one.
    const std::string escaped = lib::text::escapeQuery(s);
    if (escaped != s) {
      EXPECT_EQ(log.find(escaped), std::string::npos) << "the log holds " << escaped;
    }
  }
}

// A state cookie the server did not issue, or changed, never makes it call
// the token endpoint: it is answered as a state mismatch, at once. A real
// sign-in still goes through.
TEST(Security, ForgedStateCookiesNeverReachTheTokenEndpoint) {
  ts::FakeProvider p;
  configureClient(p);
  ts::TempDir dir;
  Desk d(signInEnv(p), dir.file("data"));
  // Many anonymous clients at once, as an attack sends them: any state, with
  // a cookie of that state and a verifier of the right length.
  const std::string x43(43, 'x');
  // 64 threads with 5 requests each make the 320 callbacks that are compared with the counter
  // below.
  constexpr int kClients = 64, kEach = 5;
  // Atomic because all client threads raise it. They count results instead of asserting, and the
  // main thread checks the sum after joining them.
  std::atomic<int> mismatches{0};
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t) {
      // The thread number is captured by value, since the loop variable moves on while the threads
      // run. The rest is captured by reference and outlives them, because they are joined before
      // the scope ends.
      clients.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const std::string s = "s" + std::to_string(t) + "-" + std::to_string(i);
          auto r =
              d.call("GET", "/api/auth/callback?state=" + s + "&code=x", {"Cookie: trellios_state=" + s + "|" + x43});
          if (r && r->header("Location") == "/?fehler=state") ++mismatches;
        }
      });
    }
    for (auto& c : clients) c.join();
  }
  // Only printed, never checked, so a slow machine does not fail the test.
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(mismatches.load(), kClients * kEach);
  const std::size_t tokenCalls = p.count("/token");
  std::printf("forged callbacks: %d from %d clients in %.2f s, token endpoint calls: %zu\n", kClients * kEach, kClients,
              took, tokenCalls);
  // Zero is required, not merely few: a state the server did not sign must be turned away before
  // anything is sent to the provider.
  EXPECT_EQ(tokenCalls, 0u);

  auto login = d.call("GET", "/api/auth/login");
  ASSERT_TRUE(login);
  // Fetches a genuine cookie without finishing the sign-in. If the cookie is missing, the empty
  // string splits into one part and the assertion on four parts stops the test.
  const std::string issued = ts::setCookieValue(*login, "trellios_state").value_or("");
  const auto parts = splitAt(issued, '|');
  ASSERT_EQ(parts.size(), 4u) << issued;
  const std::string& state = parts[0];
  const std::int64_t expiry = std::stoll(parts[2]);
  // Replaces one of the four parts: 0 is the state, 1 the verifier, 2 the expiry and 3 the
  // signature.
  auto with = [&](std::size_t i, std::string part) {
    auto changed = parts;
    changed[i] = std::move(part);
    return joinWith(changed, '|');
  };
  auto flip = [](std::string s) {
    // Puts an 'A' in the middle, or a 'B' when an 'A' is there already, so the result differs from
    // the input in every case. In the signature a middle character carries six full bits, so the
    // decoded bytes change as well.
    s[s.size() / 2] = s[s.size() / 2] == 'A' ? 'B' : 'A';
    return s;
  };
  struct Case {
    std::string name;
    std::string state;  // the query's
    std::string cookie;
    std::string code;  // the redirect's
  };
  // Wherever the signature can be blamed, the query's state matches the cookie's, so a mere
  // comparison of the two would not refuse the case. The one for state "b" is the reverse: the
  // cookie is genuine and only the query differs. The expired one is signed correctly and so
  // reaches the expiry check, with its own code.
  const std::vector<Case> cases = {
      {"any state with any verifier", "a", "a|" + x43, "state"},
      {"the issued state and verifier, unsigned", state, state + "|" + parts[1], "state"},
      {"the issued state with another verifier", state, with(1, x43), "state"},
      {"the state changed", flip(state), with(0, flip(state)), "state"},
      {"a later expiry", state, with(2, std::to_string(expiry + 3600)), "state"},
      {"the signature changed", state, with(3, flip(parts[3])), "state"},
      {"the signature cut", state, issued.substr(0, issued.size() - 1), "state"},
      {"the signature left out", state, joinWith({parts[0], parts[1], parts[2]}, '|'), "state"},
      {"signed with another secret", "a", stateCookie("a", x43, expiry, "another-secret-0123456789abcdef-0123"),
       "state"},
      {"signed like a session", state,
       with(3, lib::crypto::base64url(lib::crypto::hmacSHA256(kSecret, joinWith({parts[0], parts[1], parts[2]}, '|')))),
       "state"},
      {"a session cookie", "a", session("a", now() + 600), "state"},
      {"issued, but for another state", "b", issued, "state"},
      // Signed with the right secret, but past its ten minutes.
      {"expired", "a", stateCookie("a", x43, now() - 1), "abgelaufen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.cookie);
    // The state is escaped for the query, while the cookie goes out as it is.
    auto r = d.call("GET", "/api/auth/callback?state=" + lib::text::escapeQuery(c.state) + "&code=x",
                    {"Cookie: trellios_state=" + c.cookie});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->header("Location"), "/?fehler=" + c.code);
    // Exactly one cookie is set, and it deletes the state cookie: Max-Age=0 makes the browser drop
    // it, so a refused state is not presented again.
    EXPECT_EQ(r->headerValues("Set-Cookie"),
              std::vector<std::string>{"trellios_state=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"});
  }

  // The count runs from the start of the test and covers the flood as well as the table. The real
  // sign-in below must raise it to exactly one.
  EXPECT_EQ(p.count("/token"), 0u);

  // The issued cookie still signs in, end to end, with one exchange.
  const ts::SignInTrip trip = ts::signInThrough(d.srv.port, p);
  EXPECT_EQ(trip.outcome(), "");
  EXPECT_EQ(d.subjectOf(trip.session()), "user-1");
  EXPECT_EQ(p.count("/token"), 1u);
}

// With TRELLIOS_TRUSTED_PROXIES set, only the listed peers are answered
// (here the test itself, on 127.0.0.1): whatever an unlisted peer presents,
// the user header or the apps key, it gets 403, and nothing it sends is
// written. The health check answers everybody.
TEST(Security, OnlyTrustedProxiesAreAnswered) {
  struct Case {
    const char* trusted;
    bool admitted;
  } cases[] = {
      {"127.0.0.1", true},
      {"10.0.0.0/8, ::1", false},
      {"::1, 127.0.0.0/8", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trusted);
    ts::TempDir dir;
    std::filesystem::create_directories(dir.file("data"));
    // The store is written before the server starts, because a peer that is not listed could not
    // add the app through the API, and the origin checks below need a listed one.
    ts::writeFile(dir.file("data/trellios.json"), R"({"apps":[{"id":"app","url":"https://app.example/"}]})");
    Desk d(
        [&](const std::string&) {
          return Env{{"TRELLIOS_PROXY_AUTH", "true"},
                     {"TRELLIOS_USER_HEADER", "X-Remote-User"},
                     {"TRELLIOS_APPS_KEY", kKey},
                     {"TRELLIOS_TRUSTED_PROXIES", c.trusted}};
        },
        dir.file("data"));
    ASSERT_TRUE(d.srv.proc);
    const Headers ada = {"X-Remote-User: ada"};
    struct Call {
      const char* method;
      std::string target;
      Headers headers;
      std::string body;
      int status;  // when admitted
    };
    // The expected status applies to the listed peer only; for the others every row must give 403,
    // the plain page included. The rows without a user header show that a listed peer is answered
    // without one too.
    const std::vector<Call> calls = {
        {"GET", "/api/me", ada, "", 200},
        {"GET", "/api/me", {}, "", 200},
        {"GET", "/api/apps", {std::string("X-TrelliOS-Key: ") + kKey}, "", 200},
        {"GET", std::string("/api/weather?key=") + kKey, {}, "", 204},
        {"PUT", "/api/settings", ada, R"({"theme":"green"})", 204},
        {"GET", "/", {}, "", 200},
        {"GET", "/api/public", {}, "", 200},
    };
    for (const auto& call : calls) {
      SCOPED_TRACE(std::string(call.method) + " " + call.target);
      auto res = d.call(call.method, call.target, call.headers, call.body);
      ASSERT_TRUE(res);
      if (c.admitted) {
        EXPECT_EQ(res->status, call.status);
      } else {
        EXPECT_EQ(res->status, 403);
        EXPECT_EQ(body(res), json({{"error", "Zugriff nur über den vorgelagerten Proxy"}}));
      }
    }
    if (c.admitted) {
      // The subject is the header's name with "proxy:" in front, which keeps proxy users apart
      // from provider subjects with the same name.
      EXPECT_EQ(body(d.call("GET", "/api/me", ada))["sub"], "proxy:ada");
    }
    // The peer check comes first: an outside peer learns nothing of which
    // origins are listed (a preflight of a listed origin and of another are
    // alike) and gets no cross-origin fields.
    for (const char* origin : {"https://app.example", "https://other.example"}) {
      SCOPED_TRACE(origin);
      const Headers cross = {std::string("Origin: ") + origin, "Access-Control-Request-Method: PUT"};
      for (const char* method : {"OPTIONS", "GET"}) {
        auto res = d.call(method, "/api/apps", cross);
        ASSERT_TRUE(res);
        if (c.admitted) {
          EXPECT_EQ(res->header("Access-Control-Allow-Origin").has_value(),
                    origin == std::string("https://app.example"));
          // For a listed peer only the presence of the origin header is checked here; the 403
          // checks below concern the others.
          continue;
        }
        EXPECT_EQ(res->status, 403) << method;
        EXPECT_FALSE(res->header("Access-Control-Allow-Origin")) << method;
      }
    }
    // Checked in both directions: the colour must be stored when the peer is listed and must be
    // absent when it is not.
    EXPECT_EQ(ts::readFile(dir.file("data/trellios.json")).find("green") != std::string::npos, c.admitted);
    auto health = d.call("GET", "/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, "ok\n");
  }
}

// DNS rebinding and writes from foreign pages. A server as scripts/run.sh
// starts it (loopback, no sign-in) answers only loopback names; with a public
// address only that one; bound elsewhere without one, any name (and says so
// at start). In every mode a write whose Origin is neither the server's own
// nor a listed app's is refused, and nothing is stored.
TEST(Security, ForeignHostNamesAndForeignPagesGetNothing) {
  const std::string foreign = "Host: rebind.attacker.example:8080";
  const std::string list = R"([{"id":"notes","url":"https://notes.example.org/"}])";
  {
    ts::TempDir dir;
    // The empty environment leaves sign-in, apps key and public URL unset; Desk adds only the data
    // directory.
    Desk d([](const std::string&) { return Env{}; }, dir.file("data"));
    ASSERT_EQ(d.call("PUT", "/api/apps", {}, list)->status, 200);
    // The page, two API reads and a static file: the host name is checked for all kinds of routes,
    // not just for the API.
    for (const char* target : {"/", "/api/apps", "/api/me", "/os.js"}) {
      auto res = d.call("GET", target, {foreign});
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 421) << target;
      EXPECT_EQ(body(res)["error"], "Dieser Server antwortet nicht unter diesem Namen") << target;
    }
    // After a rebinding the browser takes the page and the server for one origin, so Origin and
    // Host agree. The 421 shows that the host name is refused before that agreement could help.
    auto rebound = d.call("PUT", "/api/apps", {foreign, "Origin: http://rebind.attacker.example:8080"}, "[]");
    ASSERT_TRUE(rebound);
    EXPECT_EQ(rebound->status, 421);
    EXPECT_EQ(d.call("GET", "/healthz", {foreign})->status, 200);
    // The server's own names, and a request without a page behind it, are answered.
    for (const std::string host : {"Host: localhost:8080", "Host: 127.0.0.1", "Host: [::1]"})
      EXPECT_EQ(d.call("GET", "/api/apps", {host})->status, 200) << host;
    struct Write {
      std::string origin;  // "" sends none
      int status;
    } writes[] = {
        {"https://evil.example", 403},
        {"null", 403},
        {"http://localhost:" + std::to_string(d.srv.port), 403},  // another name of the same server: not this origin
        {"https://notes.example.org", 200},                       // a listed app
        {"http://127.0.0.1:" + std::to_string(d.srv.port), 200},  // the desktop itself
        {"", 200},                                                // no page at all (curl, scripts)
    };
    for (const auto& w : writes) {
      SCOPED_TRACE(w.origin);
      Headers h;
      // An empty entry sends no Origin header at all, which is not the same as sending an empty
      // one.
      if (!w.origin.empty()) h.push_back("Origin: " + w.origin);
      auto res = d.call("PUT", "/api/apps", h, list);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, w.status);
      if (w.status == 403) {
        EXPECT_EQ(body(res)["error"], "Schreiben nur von der eigenen Seite oder einer gelisteten App");
      }
      // The same origin rule must hold for the second writing route, whose success status is 204
      // instead of 200.
      auto settings = d.call("PUT", "/api/settings", h, R"({"mode":"desktop"})");
      ASSERT_TRUE(settings);
      EXPECT_EQ(settings->status, w.status == 200 ? 204 : w.status);
    }
    EXPECT_NE(ts::readFile(dir.file("data/trellios.json")).find("notes"), std::string::npos);
    EXPECT_EQ(d.log().find("DNS-Rebinding"), std::string::npos) << "no hint on loopback";
  }
  {
    // With a public address: that name alone (and its port).
    ts::TempDir dir;
    Desk d([](const std::string& base) { return Env{{"TRELLIOS_PUBLIC_URL", base}}; }, dir.file("data"));
    const std::string port = std::to_string(d.srv.port);
    EXPECT_EQ(d.call("GET", "/api/apps", {"Host: 127.0.0.1:" + port})->status, 200);
    EXPECT_EQ(d.call("GET", "/api/apps", {"Host: localhost:" + port})->status, 421);
    // The port belongs to the public address: the right host with port 1 is refused like a foreign
    // name.
    EXPECT_EQ(d.call("GET", "/api/apps", {"Host: 127.0.0.1:1"})->status, 421);
    EXPECT_EQ(d.call("PUT", "/api/settings", {"Origin: http://127.0.0.1:" + port}, "{}")->status, 204);
    // Host and port are right and only the scheme differs, which is enough to make it another
    // origin.
    EXPECT_EQ(d.call("PUT", "/api/settings", {"Origin: https://127.0.0.1:" + port}, "{}")->status, 403);
  }
  {
    // Bound to every interface without one: any name, and a hint at start.
    ts::TempDir dir;
    // Started without Desk because the listening address is part of the test. Port 0 lets the
    // system pick a free port, which srv.port then holds.
    auto srv = ts::startServer({{"TRELLIOS_DATA_DIR", dir.file("data")}, {"TRELLIOS_ADDR", "0.0.0.0:0"}});
    ASSERT_TRUE(srv.proc) << srv.failure;
    auto res = ts::request(srv.port, "GET", "/api/apps", {"Host: desk.lan"});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(srv.proc->stderrText().find("Hinweis: ohne TRELLIOS_PUBLIC_URL antwortet TrelliOS unter jedem "
                                          "Host-Namen — eine fremde Seite kann es dann über DNS-Rebinding "
                                          "erreichen. TRELLIOS_PUBLIC_URL setzen."),
              std::string::npos)
        << srv.proc->stderrText();
    auto write = ts::request(srv.port, "PUT", "/api/apps", {"Host: desk.lan", "Origin: https://evil.example"}, "[]");
    ASSERT_TRUE(write);
    // An open host name does not loosen the rule for writes: the origin is neither the server's
    // own nor a listed app's.
    EXPECT_EQ(write->status, 403);
  }
}

// Who may change the shared app list. With TRELLIOS_ADMINS only those it
// names (proxy users by name or subject, OpenID Connect users by subject or
// the username of their last sign-in); GET /api/me says whether one may.
// Without it everybody may, as before.
TEST(Security, OnlyAdministratorsChangeTheAppList) {
  const std::string list = R"([{"id":"evil","url":"https://evil.example/"}])";
  {
    ts::TempDir dir;
    Desk d(
        [](const std::string&) {
          // One entry is a bare name in capitals, the other a full subject, so both ways of naming
          // a proxy user are covered.
          return Env{{"TRELLIOS_USER_HEADER", "X-Remote-User"}, {"TRELLIOS_ADMINS", "ADA, proxy:bob"}};
        },
        dir.file("data"));
    struct Case {
      const char* user;
      bool admin;
    } cases[] = {{"ada", true}, {"Ada", true}, {"bob", true}, {"carl", false}, {"adam", false}};
    // "Ada" shows that case does not matter, and "adam" that the whole name has to match and not
    // just its beginning.
    for (const auto& c : cases) {
      SCOPED_TRACE(c.user);
      const Headers as = {std::string("X-Remote-User: ") + c.user};
      EXPECT_EQ(body(d.call("GET", "/api/me", as))["admin"], c.admin);
      auto put = d.call("PUT", "/api/apps", as, list);
      ASSERT_TRUE(put);
      EXPECT_EQ(put->status, c.admin ? 200 : 403);
      if (!c.admin) {
        EXPECT_EQ(body(put)["error"], "nur für Verwalter");
      }
      // Empties the list again as an administrator, so each user starts from the same state and an
      // earlier success cannot hide behind a later one.
      ASSERT_EQ(d.call("PUT", "/api/apps", {"X-Remote-User: ada"}, "[]")->status, 200);
    }
    // Settings stay everybody's own business.
    EXPECT_EQ(d.call("PUT", "/api/settings", {"X-Remote-User: carl"}, R"({"mode":"desktop"})")->status, 204);
  }
  {
    ts::FakeProvider p;
    configureClient(p);
    ts::TempDir dir;
    Desk d(signInEnv(p, kSecret, {{"TRELLIOS_ADMINS", "ada"}}), dir.file("data"));
    const ts::SignInTrip ada = ts::signInThrough(d.srv.port, p);  // username "ada"
    p.configure([](ts::FakeProvider::Settings& s) { s.sub = "user-2", s.name = "Ben", s.preferredUsername = "ben"; });
    const ts::SignInTrip ben = ts::signInThrough(d.srv.port, p);
    ASSERT_EQ(ada.outcome(), "");
    ASSERT_EQ(ben.outcome(), "");
    EXPECT_EQ(body(d.call("GET", "/api/me", {ada.cookieHeader()}))["admin"], true);
    EXPECT_EQ(body(d.call("GET", "/api/me", {ben.cookieHeader()}))["admin"], false);
    // The CSRF token is ben's own, so this 403 comes from the missing administrator right.
    EXPECT_EQ(d.call("PUT", "/api/apps", {ben.cookieHeader(), "X-CSRF-Token: " + ben.csrf()}, list)->status, 403);
    EXPECT_EQ(d.call("PUT", "/api/apps", {ada.cookieHeader(), "X-CSRF-Token: " + ada.csrf()}, list)->status, 200);
  }
  {
    ts::TempDir dir;
    Desk d([](const std::string&) { return Env{{"TRELLIOS_USER_HEADER", "X-Remote-User"}}; }, dir.file("data"));
    // The admin field tells what the user may do, so without a list of administrators it is true
    // for any user.
    EXPECT_EQ(body(d.call("GET", "/api/me", {"X-Remote-User: carl"}))["admin"], true);
    EXPECT_EQ(d.call("PUT", "/api/apps", {"X-Remote-User: carl"}, list)->status, 200);
  }
}
