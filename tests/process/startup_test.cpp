// Start-up of the real binary: configuration checks, mode lines, the start-up
// line, the data directory and the store file.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <thread>

#include "support/net.h"
#include "support/proc.h"

namespace ts = testing_support;
using namespace std::chrono_literals;

namespace {

// Runs the server binary as a child process and judges it from outside: by its exit status, its
// stderr lines, the files it leaves and the answers it gives. baseEnv and oidcEnv build an
// environment that works, and the cases overlay it with the settings under test. Starts that
// should succeed go through ts::startServer, which yields the process and its port; starts that
// should fail use ts::Process directly and wait for status 1. logLines strips the date so that log
// lines can be compared literally with the expected German texts. Cases get a fresh temporary
// directory, so no store file carries over from one to the next.
constexpr const char* kSecret32 = "0123456789abcdef0123456789abcdef";

// With administrators named, so that the hint about them shows only where a
// case leaves them out.
std::map<std::string, std::string> baseEnv(const ts::TempDir& dir) {
  // The data directory is only named here, not created, so a test can tell from its presence
  // whether the server got as far as touching it.
  return {{"TRELLIOS_DATA_DIR", dir.file("data")}, {"TRELLIOS_ADMINS", "ada"}};
}

const std::string kAdminsHint = "Hinweis: ohne TRELLIOS_ADMINS darf jeder angemeldete Nutzer die App-Liste ändern.";

// A sign-in setup that passes the start-up checks, so that a case can break one setting and know
// which check answered. The secret has exactly 32 bytes, the shortest length accepted.
std::map<std::string, std::string> oidcEnv(const ts::TempDir& dir) {
  auto env = baseEnv(dir);
  env["TRELLIOS_OIDC_ISSUER"] = "http://127.0.0.1:1/realm";
  env["TRELLIOS_SESSION_SECRET"] = kSecret32;
  env["TRELLIOS_OIDC_CLIENT_ID"] = "trellios";
  env["TRELLIOS_PUBLIC_URL"] = "http://127.0.0.1:8080";
  return env;
}

// Lines of stderr without their date prefix; fails the test when a line lacks the prefix.
std::vector<std::string> logLines(const std::string& text) {
  // The pattern covers 20 characters, for example "2024/01/02 03:04:05 ", with the blank after the
  // time. It is static so that the regex is compiled once and not on each call.
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    // A last line without a newline still counts. For "a\nb" the second round sets end to 3 and
    // start to 4, which ends the loop; "a\nb\n" gives the same two entries, with no empty one at
    // the end.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    std::smatch m;
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one. A line without the prefix is kept whole, so the positions of the
    // others stay right.
    EXPECT_TRUE(std::regex_search(line, m, prefix)) << "line without date prefix: " << line;
    out.push_back(m.empty() ? line : line.substr(m.length(0)));
    start = end + 1;
  }
  return out;
}

const std::string kNoSignIn1 = "⚠ weder TRELLIOS_OIDC_ISSUER noch TRELLIOS_PROXY_AUTH: TrelliOS läuft OHNE Anmeldung.";
const std::string kNoSignIn2 = "⚠ Das ist für die Entwicklung gedacht. Nicht ins offene Netz stellen.";
const std::string kHint = "Hinweis: ohne TRELLIOS_APPS_KEY liest die App-Liste jeder, der ihren Pfad kennt.";
const std::string kProxy1 = "Anmeldung: übernimmt der vorgelagerte Proxy (TRELLIOS_PROXY_AUTH=true).";
const std::string kProxy3 = "⚠ TrelliOS prüft dann selbst nichts mehr — es darf nur über den Proxy erreichbar sein.";
// The header name is part of the text, so this line fits only cases that set TRELLIOS_USER_HEADER
// to X-Remote-User.
const std::string kHeaderHint =
    "Hinweis: TRELLIOS_USER_HEADER ist gesetzt — die Kopfzeile X-Remote-User bestimmt den Nutzer, auch ohne "
    "TRELLIOS_PROXY_AUTH=true.";
const std::string kAnyPeer =
    "⚠ Kein TRELLIOS_TRUSTED_PROXIES: jeder, der den Server erreicht, kann sich als beliebiger Nutzer ausgeben.";

std::string startLine(std::uint16_t port, const std::string& dataFile, const std::string& signIn) {
  return "TrelliOS 0.7 lauscht auf 127.0.0.1:" + std::to_string(port) + " (Daten: " + dataFile +
         ", Anmeldung: " + signIn + ")";
}

}  // namespace

// The log of a successful start for each sign-in mode, line by line.
TEST(Startup, ModeLinesAndStartLine) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> extra;
    // Chooses the environment to start from, not the expected mode: the case with an issuer of "/"
    // starts from baseEnv and sets the issuer itself.
    bool oidc;
    std::vector<std::string> before;  // lines before the start-up line
    std::string signIn;
  };
  const std::vector<Case> cases = {
      {"no sign-in", {}, false, {kNoSignIn1, kNoSignIn2, kHint}, "aus"},
      {"proxy flag in capitals counts as false",
       {{"TRELLIOS_PROXY_AUTH", "True"}},
       false,
       {kNoSignIn1, kNoSignIn2, kHint},
       "aus"},
      {"user header without the proxy flag is still trusted",
       {{"TRELLIOS_PROXY_AUTH", "True"}, {"TRELLIOS_USER_HEADER", "X-Remote-User"}},
       false,
       {kNoSignIn1, kNoSignIn2, kHeaderHint, kAnyPeer, kHint},
       "aus"},
      {"proxy with user header",
       {{"TRELLIOS_PROXY_AUTH", " true "}, {"TRELLIOS_USER_HEADER", "X-Remote-User"}},
       false,
       {kProxy1, "Nutzername aus der Kopfzeile X-Remote-User", kProxy3, kAnyPeer, kHint},
       "aus"},
      {"proxy with user header and trusted proxies",
       {{"TRELLIOS_PROXY_AUTH", "true"},
        {"TRELLIOS_USER_HEADER", "X-Remote-User"},
        {"TRELLIOS_TRUSTED_PROXIES", "127.0.0.1, 10.0.0.0/8"}},
       false,
       {kProxy1, "Nutzername aus der Kopfzeile X-Remote-User", kProxy3, kHint},
       "aus"},
      {"proxy without user header",
       {{"TRELLIOS_PROXY_AUTH", "true"}},
       false,
       {kProxy1, "Kein TRELLIOS_USER_HEADER: alle teilen einen Satz Einstellungen.", kProxy3, kHint},
       "aus"},
      {"proxy with apps key",
       {{"TRELLIOS_PROXY_AUTH", "true"}, {"TRELLIOS_APPS_KEY", "k"}},
       false,
       {kProxy1, "Kein TRELLIOS_USER_HEADER: alle teilen einen Satz Einstellungen.", kProxy3},
       "aus"},
      {"proxy with its own sign-out address",
       {{"TRELLIOS_PROXY_AUTH", "true"}, {"TRELLIOS_LOGOUT_URL", " https://auth.example/logout?rd=/ "}},
       false,
       {kProxy1, "Kein TRELLIOS_USER_HEADER: alle teilen einen Satz Einstellungen.", kProxy3,
        "Abmelden führt zur Abmeldeadresse des Proxys https://auth.example/logout?rd=/", kHint},
       "aus"},
      {"proxy sign-out address as a path",
       {{"TRELLIOS_PROXY_AUTH", "true"}, {"TRELLIOS_LOGOUT_URL", "/oauth2/sign_out"}, {"TRELLIOS_APPS_KEY", "k"}},
       false,
       {kProxy1, "Kein TRELLIOS_USER_HEADER: alle teilen einen Satz Einstellungen.", kProxy3,
        "Abmelden führt zur Abmeldeadresse des Proxys /oauth2/sign_out"},
       "aus"},
      {"a sign-out address that is no address is noted and dropped",
       {{"TRELLIOS_PROXY_AUTH", "true"}, {"TRELLIOS_LOGOUT_URL", "javascript:alert(1)"}, {"TRELLIOS_APPS_KEY", "k"}},
       false,
       {"TRELLIOS_LOGOUT_URL=javascript:alert(1) ist weder eine http(s)-Adresse noch ein Pfad ab / — es gibt kein "
        "Abmelden über den Proxy",
        kProxy1, "Kein TRELLIOS_USER_HEADER: alle teilen einen Satz Einstellungen.", kProxy3},
       "aus"},
      {"a path that a browser reads as another host is no sign-out address",
       {{"TRELLIOS_PROXY_AUTH", "true"}, {"TRELLIOS_LOGOUT_URL", "/\\evil.example/"}, {"TRELLIOS_APPS_KEY", "k"}},
       false,
       {"TRELLIOS_LOGOUT_URL=/\\evil.example/ ist weder eine http(s)-Adresse noch ein Pfad ab / — es gibt kein "
        "Abmelden über den Proxy",
        kProxy1, "Kein TRELLIOS_USER_HEADER: alle teilen einen Satz Einstellungen.", kProxy3},
       "aus"},
      {"a sign-out address without the proxy is unused",
       {{"TRELLIOS_LOGOUT_URL", "//evil.example/"}},
       false,
       {"TRELLIOS_LOGOUT_URL=//evil.example/ ist weder eine http(s)-Adresse noch ein Pfad ab / — es gibt kein "
        "Abmelden über den Proxy",
        kNoSignIn1, kNoSignIn2, kHint},
       "aus"},
      {"oidc with a sign-out address: a hint that it is unused",
       {{"TRELLIOS_LOGOUT_URL", "https://auth.example/logout"}},
       true,
       {"Hinweis: TRELLIOS_LOGOUT_URL gilt nur mit TRELLIOS_PROXY_AUTH=true und bleibt ungenutzt."},
       "http://127.0.0.1:1/realm"},
      {"issuer of slashes alone leaves sign-in off",
       {{"TRELLIOS_OIDC_ISSUER", "/"}},
       false,
       {kNoSignIn1, kNoSignIn2, kHint},
       "aus"},
      {"oidc over plain http to another machine is said out loud",
       {{"TRELLIOS_OIDC_ISSUER", "http://id.lan/realm"}},
       true,
       {"⚠ TRELLIOS_OIDC_ISSUER ist eine http-Adresse: Client-Geheimnis, Codes und Signaturschlüssel gehen "
        "unverschlüsselt über das Netz. Den Anbieter über https ansprechen."},
       "http://id.lan/realm"},
      {"oidc over https, or over http on this machine, is quiet",
       {{"TRELLIOS_OIDC_ISSUER", "https://id.lan/realm"}},
       true,
       {},
       "https://id.lan/realm"},
      {"oidc without administrators: a hint",
       {{"TRELLIOS_ADMINS", " "}},
       true,
       {kAdminsHint},
       "http://127.0.0.1:1/realm"},
      {"proxy without administrators: a hint",
       {{"TRELLIOS_PROXY_AUTH", "true"}, {"TRELLIOS_ADMINS", ""}, {"TRELLIOS_APPS_KEY", "k"}},
       false,
       {kProxy1, "Kein TRELLIOS_USER_HEADER: alle teilen einen Satz Einstellungen.", kProxy3, kAdminsHint},
       "aus"},
      {"no sign-in without administrators: everybody is the one user, no hint",
       {{"TRELLIOS_ADMINS", ""}},
       false,
       {kNoSignIn1, kNoSignIn2, kHint},
       "aus"},
      {"oidc: trailing slashes removed, no hint",
       {{"TRELLIOS_OIDC_ISSUER", " http://127.0.0.1:1/realm// "}},
       true,
       {},
       "http://127.0.0.1:1/realm"},
      {"oidc and proxy: issuer wins, hint stays, the header is ignored",
       {{"TRELLIOS_PROXY_AUTH", "true"}, {"TRELLIOS_USER_HEADER", "X-Remote-User"}},
       true,
       {kHint},
       "http://127.0.0.1:1/realm"},
      {"oidc with empty client secret and explicit callback only",
       {{"TRELLIOS_PUBLIC_URL", ""},
        {"TRELLIOS_OIDC_REDIRECT_URL", "http://x/cb"},
        {"TRELLIOS_OIDC_CLIENT_SECRET", " "}},
       true,
       {},
       "http://127.0.0.1:1/realm"},
      {"oidc secret of 16 two-byte characters",
       {{"TRELLIOS_SESSION_SECRET", "ääääääääääääääää"}},
       true,
       {},
       "http://127.0.0.1:1/realm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ts::TempDir dir;
    auto env = c.oidc ? oidcEnv(dir) : baseEnv(dir);
    // Assignment through the index overwrites what the base set; an insert would keep the old
    // value, and a case could not blank out TRELLIOS_ADMINS.
    for (const auto& [k, v] : c.extra) env[k] = v;
    auto srv = ts::startServer(env);
    ASSERT_TRUE(srv.proc) << srv.failure;
    // A wait of zero only polls: the process must still be running once its start-up is done.
    ASSERT_FALSE(srv.proc->wait(0ms)) << srv.proc->stderrText();
    auto lines = logLines(srv.proc->stderrText());
    auto expected = c.before;
    // The port is known only after the start, so the start-up line is added here and not in the
    // table. It has to come last, after the mode lines.
    expected.push_back(startLine(srv.port, dir.file("data") + "/trellios.json", c.signIn));
    // Whole vectors are compared, so a missing, additional or swapped line fails the case. A new
    // log line at start-up therefore needs an entry in all cases it touches.
    EXPECT_EQ(lines, expected);
  }
}

// Refused sign-in configurations end the process with status 1 and one line.
TEST(Startup, FatalSignInChecks) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> change;
    std::string line;
  };
  // Blanks alone are reported as a missing secret, not as a short one. The secret of 31 bytes is
  // kSecret32 without its last character, one below the limit. The last case breaks two settings
  // at once and expects only the line about the secret, which fixes the order of the checks.
  const std::vector<Case> cases = {
      {"secret missing",
       {{"TRELLIOS_SESSION_SECRET", "   "}},
       "TRELLIOS_SESSION_SECRET fehlt — ohne Schlüssel keine Sitzung (openssl rand -hex 32)"},
      {"secret of 31 bytes",
       {{"TRELLIOS_SESSION_SECRET", "0123456789abcdef0123456789abcde"}},
       "TRELLIOS_SESSION_SECRET ist zu kurz — mindestens 32 Zeichen"},
      {"no client id", {{"TRELLIOS_OIDC_CLIENT_ID", ""}}, "TRELLIOS_OIDC_CLIENT_ID fehlt"},
      {"no public address and no callback",
       {{"TRELLIOS_PUBLIC_URL", ""}},
       "TRELLIOS_PUBLIC_URL fehlt — daraus entsteht die Rückrufadresse"},
      {"first failing check wins",
       {{"TRELLIOS_SESSION_SECRET", "short"}, {"TRELLIOS_OIDC_CLIENT_ID", ""}},
       "TRELLIOS_SESSION_SECRET ist zu kurz — mindestens 32 Zeichen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ts::TempDir dir;
    auto env = oidcEnv(dir);
    // ts::Process gets the environment as it stands, with no candidate port from startServer, so
    // the address is set here.
    env["TRELLIOS_ADDR"] = "127.0.0.1:1";
    for (const auto& [k, v] : c.change) env[k] = v;
    ts::Process p(TRELLIOS_BINARY, env);
    // The process must end by itself within 20 seconds. Reading stderr after that sees the
    // complete output.
    EXPECT_EQ(p.wait(20s), 1);
    EXPECT_EQ(logLines(p.stderrText()), std::vector<std::string>{c.line});
    struct stat st {};
    // stat has to fail: the directory was absent before the start, so finding it would mean that
    // the server created it before checking the sign-in settings.
    EXPECT_NE(::stat(dir.file("data").c_str(), &st), 0) << "the data directory must not be touched";
  }
}

// An entry of TRELLIOS_TRUSTED_PROXIES that is no address or range ends the
// start with one line naming it, before anything else is logged or touched.
TEST(Startup, InvalidTrustedProxyIsFatal) {
  // In the first case only the second entry is wrong, as an IPv4 prefix has at most 32 bits, and
  // the line quotes that entry alone. A lone comma holds no entry at all, is refused too, and is
  // quoted as it stands.
  struct Case {
    const char* value;
    std::string line;
  } cases[] = {
      {"127.0.0.1, 10.0.0.0/33",
       "TRELLIOS_TRUSTED_PROXIES: \"10.0.0.0/33\" ist keine IP-Adresse und kein CIDR-Bereich"},
      {"proxy.internal", "TRELLIOS_TRUSTED_PROXIES: \"proxy.internal\" ist keine IP-Adresse und kein CIDR-Bereich"},
      {",", "TRELLIOS_TRUSTED_PROXIES: \",\" ist keine IP-Adresse und kein CIDR-Bereich"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ts::TempDir dir;
    auto env = baseEnv(dir);
    env["TRELLIOS_ADDR"] = "127.0.0.1:1";
    // With a user header and no sign-in, a normal start logs several mode lines. Expecting a
    // single line below shows that the proxy list is checked before they are written.
    env["TRELLIOS_USER_HEADER"] = "X-Remote-User";
    env["TRELLIOS_TRUSTED_PROXIES"] = c.value;
    ts::Process p(TRELLIOS_BINARY, env);
    EXPECT_EQ(p.wait(20s), 1);
    EXPECT_EQ(logLines(p.stderrText()), std::vector<std::string>{c.line});
    struct stat st {};
    EXPECT_NE(::stat(dir.file("data").c_str(), &st), 0) << "the data directory must not be touched";
  }
}

TEST(Startup, AddressIsTrimmedAndDefaults) {
  ts::TempDir dir;
  auto env = baseEnv(dir);
  // Blanks in front and a tab behind must both go before the address is split into host and port.
  // The answer to the request below shows that the trimmed address was really bound.
  env["TRELLIOS_ADDR"] = "  127.0.0.1:0\t";
  auto srv = ts::startServer(env);
  ASSERT_TRUE(srv.proc) << srv.failure;
  auto res = ts::request(srv.port, "GET", "/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok\n");

  // Blanks alone give the default ":80". Whether that port can be bound here
  // does not matter: the address is named either way, in the start-up line or
  // in the fatal line.
  ts::TempDir dir2;
  auto env2 = baseEnv(dir2);
  env2["TRELLIOS_ADDR"] = "   ";
  // Started without startServer because both outcomes are allowed: the server may run on port 80
  // or end with an error.
  ts::Process p(TRELLIOS_BINARY, env2);
  // Fetches stderr anew on each call, since the process may still be writing while the loop below
  // polls.
  const auto named = [&] {
    const std::string log = p.stderrText();
    return log.find("lauscht auf :80 (Daten: ") != std::string::npos ||
           log.find("TrelliOS kann nicht auf :80 lauschen: ") != std::string::npos;
  };
  // Polling for the text, not waiting for the exit, serves both outcomes: a server that did get
  // port 80 would keep running. The steady clock keeps the limit of 20 seconds unaffected by
  // changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!named() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // Looks once more, so a line that arrived during the last sleep still counts.
  EXPECT_TRUE(named()) << p.stderrText();
}

// Port 0 asks the system for a port; the start-up line names the one it gave,
// in the address as configured, and the server answers there.
TEST(Startup, PortZeroIsLoggedAsTheChosenPort) {
  struct Case {
    const char* addr;
    const char* shownHost;  // the start-up line's address before ":<port>"
    bool v6;
  } cases[] = {
      {"127.0.0.1:0", "127.0.0.1", false},
      {":0", "", false},
      {"127.0.0.1:00", "127.0.0.1", false},
      {"[::1]:0", "[::1]", true},
  };
  // Binds to ::1 and does not stop at creating the socket, because a system can know IPv6 without
  // having a loopback address for it. The port stays 0, so the trial cannot clash with a port in
  // use.
  const bool haveV6 = [] {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  }();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    // Skips this case alone; GTEST_SKIP would end the test, including cases still to come.
    if (c.v6 && !haveV6) {
      std::printf("startup: no IPv6 loopback here, %s not tried\n", c.addr);
      continue;
    }
    ts::TempDir dir;
    auto env = baseEnv(dir);
    env["TRELLIOS_ADDR"] = c.addr;
    auto srv = ts::startServer(env);
    ASSERT_TRUE(srv.proc) << srv.failure;
    // Must hold before the line is compared: with port 0, a start-up line that merely repeats the
    // configured ":0" would match.
    ASSERT_NE(srv.port, 0);
    const auto lines = logLines(srv.proc->stderrText());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "TrelliOS 0.7 lauscht auf " + std::string(c.shownHost) + ":" + std::to_string(srv.port) +
                                " (Daten: " + dir.file("data") + "/trellios.json, Anmeldung: aus)");
    // ts::request is given a port but no address, so the IPv6 case connects to ::1 itself. It
    // shows that the port accepts connections there, without an HTTP exchange.
    if (c.v6) {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_addr = in6addr_loopback;
      sa.sin6_port = htons(srv.port);
      const int fd = ts::connectSocket(reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      EXPECT_GE(fd, 0) << ts::lastConnectFailure();
      if (fd >= 0) ::close(fd);
    } else {
      auto res = ts::request(srv.port, "GET", "/healthz");
      ASSERT_TRUE(res) << ts::lastConnectFailure();
      EXPECT_EQ(res->body, "ok\n");
    }
  }
}

// A whole-number setting with a value it cannot take logs one line naming the
// variable and the value used, before everything else, and the server starts.
TEST(Startup, UnusableNumbersAreNamedInTheLog) {
  // The limits themselves are accepted: 256 threads and a timeout of 0 log nothing, while 257 and
  // -1 are named. " 257 " appears in the line without its blanks, and a value of blanks alone
  // counts as not set.
  struct Case {
    const char* var;
    const char* value;
    const char* line;  // nullptr: the value is taken, no line
  } cases[] = {
      {"TRELLIOS_IO_THREADS", "abc", "TRELLIOS_IO_THREADS=abc ist keine ganze Zahl von 1 bis 256 — es gelten 4"},
      {"TRELLIOS_IO_THREADS", "0", "TRELLIOS_IO_THREADS=0 ist keine ganze Zahl von 1 bis 256 — es gelten 4"},
      {"TRELLIOS_IO_THREADS", " 257 ", "TRELLIOS_IO_THREADS=257 ist keine ganze Zahl von 1 bis 256 — es gelten 4"},
      {"TRELLIOS_IO_THREADS", "2.5", "TRELLIOS_IO_THREADS=2.5 ist keine ganze Zahl von 1 bis 256 — es gelten 4"},
      {"TRELLIOS_IO_THREADS", "256", nullptr},
      {"TRELLIOS_IO_THREADS", "  ", nullptr},
      {"TRELLIOS_STOP_TIMEOUT", "-1", "TRELLIOS_STOP_TIMEOUT=-1 ist keine ganze Zahl von 0 bis 300 — es gelten 8"},
      {"TRELLIOS_STOP_TIMEOUT", "301", "TRELLIOS_STOP_TIMEOUT=301 ist keine ganze Zahl von 0 bis 300 — es gelten 8"},
      {"TRELLIOS_STOP_TIMEOUT", "5s", "TRELLIOS_STOP_TIMEOUT=5s ist keine ganze Zahl von 0 bis 300 — es gelten 8"},
      {"TRELLIOS_STOP_TIMEOUT", "0", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    ts::TempDir dir;
    auto env = baseEnv(dir);
    env[c.var] = c.value;
    auto srv = ts::startServer(env);
    ASSERT_TRUE(srv.proc) << srv.failure;
    const auto lines = logLines(srv.proc->stderrText());
    ASSERT_FALSE(lines.empty());
    // The line about the number has to come before the mode lines. When the value is taken, the
    // first mode line of a start without sign-in must be in front, which shows that nothing was
    // logged ahead of it.
    if (c.line) EXPECT_EQ(lines.front(), c.line);
    else EXPECT_EQ(lines.front(), kNoSignIn1);
  }
}

// Someone else listens on the first candidate port before the server binds it:
// the start is repeated on another candidate, and the other listener, which
// accepts connections too, is not taken for the server.
TEST(Startup, TakenCandidatePortIsRetried) {
  ts::TempDir dir;
  // The candidates in the order startServer offered them; their number is the number of attempts.
  std::vector<std::uint16_t> offered;
  int thief = -1;
  // Called with the candidate port while the environment for an attempt is built, so before that
  // server starts. This is the moment at which the port can be taken from under it.
  auto srv = ts::startServer([&](std::uint16_t port) {
    offered.push_back(port);
    if (offered.size() == 1) {
      // SOCK_CLOEXEC keeps the listening socket out of the server process, which would otherwise
      // inherit it when it is started.
      thief = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Listening is enough for clients to connect: the kernel completes connections into the
      // backlog although accept is not called. A failure here leaves -1 behind, which the first
      // assertion after the start reports.
      if (::bind(thief, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(thief, 16) != 0) {
        ::close(thief);
        thief = -1;
      }
    }
    return baseEnv(dir);
  });
  ASSERT_GE(thief, 0) << "could not take the first candidate";
  ASSERT_TRUE(srv.proc) << srv.failure;
  // At least two offers show that the start was repeated. More are allowed, as another candidate
  // may be taken by chance.
  ASSERT_GE(offered.size(), 2u);
  EXPECT_NE(srv.port, offered.front());
  EXPECT_EQ(srv.port, offered.back());
  // The other listener sends no HTTP answer, so this body can come only from the server.
  auto res = ts::request(srv.port, "GET", "/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok\n");
  ::close(thief);
}

TEST(Startup, DataDirectoryAndNewStoreFile) {
  ts::TempDir dir;
  auto env = baseEnv(dir);
  env["TRELLIOS_DATA_DIR"] = dir.file("a/b/c/");  // parents created, trailing slash cleaned away
  auto srv = ts::startServer(env);
  ASSERT_TRUE(srv.proc) << srv.failure;
  // The path must read "a/b/c/trellios.json" with single slashes, although the setting ended in
  // one.
  EXPECT_NE(srv.proc->stderrText().find("(Daten: " + dir.file("a/b/c/trellios.json") + ", "), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("a/b/c").c_str(), &st), 0);
  // mkdir applies the umask, which the server inherits from this process, so the expected mode
  // does too: a umask of 022 leaves 0700. The mask 0777 drops the file type bits that st_mode also
  // carries.
  EXPECT_EQ(
      st.st_mode & 0777, 0700 & ~[] {
        // umask can be read only by setting it, hence the change to 0 and straight back to the old
        // value.
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  ASSERT_EQ(::stat(dir.file("a/b/c/trellios.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // Compared byte by byte, so the indentation, the order of the keys and the final newline are
  // part of the expected format.
  EXPECT_EQ(ts::readFile(dir.file("a/b/c/trellios.json")), "{\n  \"apps\": [],\n  \"users\": {}\n}\n");
  // No temporary file may be left beside the store once the server is up.
  EXPECT_NE(::stat(dir.file("a/b/c/trellios.json.tmp").c_str(), &st), 0);
}

TEST(Startup, FatalDataAndStoreErrors) {
  struct Case {
    const char* name;
    // Lays out the files that make the start fail, before the server runs.
    std::function<void(const ts::TempDir&)> prepare;
    std::string dataDir;     // relative to the temp dir
    std::string linePrefix;  // the fatal line starts with this (after the date), with {dir} replaced
  };
  const std::vector<Case> cases = {
      {"data directory is a file", [](const ts::TempDir& d) { ts::writeFile(d.file("plain"), "x"); }, "plain",
       "Datenverzeichnis {dir}/plain: "},
      {"parent of the data directory is a file", [](const ts::TempDir& d) { ts::writeFile(d.file("plain"), "x"); },
       "plain/data", "Datenverzeichnis {dir}/plain/data: "},
      {"zero-byte store file",
       [](const ts::TempDir& d) {
         ::mkdir(d.file("data").c_str(), 0700);
         // An existing empty file is an error; it is not treated like a missing one, for which the
         // server writes a new store.
         ts::writeFile(d.file("data/trellios.json"), "");
       },
       "data", "{dir}/data/trellios.json ist kein gültiges JSON: "},
      {"settings value of the wrong type",
       [](const ts::TempDir& d) {
         ::mkdir(d.file("data").c_str(), 0700);
         // This text parses as JSON but holds a number where the settings do not allow one. It is
         // reported with the same words as text that does not parse.
         ts::writeFile(d.file("data/trellios.json"), R"({"users": {"local": {"settings": {"phosphor": 1}}}})");
       },
       "data", "{dir}/data/trellios.json ist kein gültiges JSON: "},
      {"store path is a directory",
       [](const ts::TempDir& d) {
         ::mkdir(d.file("data").c_str(), 0700);
         ::mkdir(d.file("data/trellios.json").c_str(), 0700);
       },
       "data", "lese {dir}/data/trellios.json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ts::TempDir dir;
    c.prepare(dir);
    // Read before the start, so that the last check can show that the failed start neither
    // repaired nor replaced the file.
    const std::string before = ts::readFile(dir.file("data/trellios.json"));
    auto env = baseEnv(dir);
    env["TRELLIOS_DATA_DIR"] = dir.file(c.dataDir);
    env["TRELLIOS_ADDR"] = "127.0.0.1:1";
    ts::Process p(TRELLIOS_BINARY, env);
    EXPECT_EQ(p.wait(20s), 1);
    auto lines = logLines(p.stderrText());
    ASSERT_FALSE(lines.empty());
    // The temporary path is known only at run time. For the first case "Datenverzeichnis
    // {dir}/plain: " becomes the same text with the real directory. The braces are escaped because
    // they would otherwise mark a repetition in the regex.
    std::string prefix = std::regex_replace(c.linePrefix, std::regex(R"(\{dir\})"), dir.path());
    // Only the beginning is fixed; the cause after it is checked for being there, not for its
    // wording. substr on a line that is too short returns what there is, so the comparison fails
    // without throwing.
    EXPECT_EQ(lines.back().substr(0, prefix.size()), prefix) << lines.back();
    EXPECT_GT(lines.back().size(), prefix.size()) << "the cause is missing";
    EXPECT_EQ(p.stderrText().find("lauscht auf"), std::string::npos);
    EXPECT_EQ(ts::readFile(dir.file("data/trellios.json")), before) << "the store file is left untouched";
  }
}

// An address that cannot be bound ends the start with one line and status 1,
// and nothing claims that the server listens.
TEST(Startup, UnusableAddressIsFatalWithoutTheStartLine) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  // The socket was bound with port 0, so the system chose a free port, and getsockname tells
  // which. The socket stays open until the cases are done, which keeps the port taken.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  // Besides the taken port, the cases cover a port above 65535, a value without a colon, and a
  // colon with nothing behind it. The mode lines are expected for these too, so the address fails
  // only after they are logged.
  struct Case {
    std::string addr;
    const char* cause;  // the end of the fatal line
  } cases[] = {
      {taken, "bind: Address already in use"},
      {":70000", "invalid port"},
      {"8080", "missing port in address"},
      {"127.0.0.1:", "unknown port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    ts::TempDir dir;
    auto env = baseEnv(dir);
    env["TRELLIOS_ADDR"] = c.addr;
    ts::Process p(TRELLIOS_BINARY, env);
    EXPECT_EQ(p.wait(20s), 1);
    const auto lines = logLines(p.stderrText());
    // Three mode lines and the fatal one. This has to be an ASSERT, because the range begin() + 3
    // below needs at least three elements.
    ASSERT_EQ(lines.size(), 4u) << p.stderrText();
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              (std::vector<std::string>{kNoSignIn1, kNoSignIn2, kHint}));
    const std::string prefix = "TrelliOS kann nicht auf " + c.addr + " lauschen: ";
    EXPECT_EQ(lines.back().substr(0, prefix.size()), prefix) << lines.back();
    EXPECT_TRUE(lines.back().ends_with(c.cause)) << lines.back();
    // The fatal line says "lauschen", which does not contain "lauscht", so the search finds only a
    // start-up line.
    EXPECT_EQ(p.stderrText().find("lauscht"), std::string::npos);
  }
  ::close(fd);
}

// A service manager or shell often hands down a soft descriptor limit of
// 1,024 under a far higher hard one. The server raises its soft limit to the
// hard one, so that it holds more connections than the limit it inherited
// (here 256): with the inherited one, accepting fails beyond it and the
// later connections are never answered.
TEST(Startup, DescriptorLimitIsRaisedToTheHardLimit) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  constexpr rlim_t kInherited = 256;
  constexpr int kConnections = 600;
  // The test and the server each hold about 600 sockets at the same time; the further 400 leave
  // room for their other descriptors.
  if (own.rlim_max < kConnections + 400) GTEST_SKIP() << "the hard descriptor limit is " << own.rlim_max;
  ts::TempDir dir;
  // Only the soft limit is lowered. A lowered hard limit could not be raised again without
  // privileges, and the server would have nothing higher to raise its own to.
  const rlimit low{kInherited, own.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto srv = ts::startServer(baseEnv(dir));
  // Set after the server has started, so the child has already inherited 256. It comes before the
  // check of srv.proc, so that a failed start does not leave this process with the low limit.
  const rlimit mine{own.rlim_max, own.rlim_max};  // the test's own connections need room
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  ASSERT_TRUE(srv.proc) << srv.failure;

  const std::string limits = ts::readFile("/proc/" + std::to_string(srv.proc->pid()) + "/limits");
  std::smatch m;
  // The two groups are the soft and the hard value in the row for open files. Equal texts mean
  // that the server raised its limit itself, as it was started with 256.
  ASSERT_TRUE(std::regex_search(limits, m, std::regex(R"(Max open files\s+(\d+)\s+(\d+))"))) << limits;
  EXPECT_EQ(m[1].str(), m[2].str()) << "soft and hard descriptor limit of the server";

  // Holding the connections here keeps all 600 open together; closing them one by one would not
  // exceed the inherited limit.
  std::vector<ts::Connection> conns;
  for (int i = 0; i < kConnections; ++i) {
    conns.emplace_back(srv.port);
    ASSERT_TRUE(conns.back().ok()) << "connection " << i;
    ASSERT_TRUE(conns.back().send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  // Reading starts only after all requests are sent. A connection may be established by the kernel
  // before the server accepts it, so a successful connect proves little; the answer shows that the
  // server got a descriptor for it.
  for (int i = 0; i < kConnections; ++i) {
    auto r = conns[static_cast<std::size_t>(i)].read(false, 20s);
    ASSERT_TRUE(r) << "connection " << i << " not answered";
    EXPECT_EQ(r->body, "ok\n");
  }
}
