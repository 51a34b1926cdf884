// Reading the configuration: trimming, lists, callback address, store path.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "main/config.h"

using namespace trellios;

// The text is cut at commas, each piece is trimmed and empty pieces are dropped. " anna , ,  Ben
// ," has four pieces, of which two remain. Order, case and duplicates are kept, and trimming
// covers Unicode blanks.
TEST(Config, SplitList) {
  struct Case {
    const char* in;
    std::vector<std::string> out;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {" anna , ,  Ben ,", {"anna", "Ben"}},
      {"a,a,b", {"a", "a", "b"}},
      {",,,", {}},
      {"\u00a0x\u2003,y", {"x", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitList(c.in), c.out) << c.in;
}

TEST(Config, EnvTrimsAndFallsBack) {
  ::setenv("TRELLIOS_TEST_VALUE", " \t value \u3000", 1);
  EXPECT_EQ(env("TRELLIOS_TEST_VALUE", "x"), "value");
  ::setenv("TRELLIOS_TEST_VALUE", " \n ", 1);
  // A value of blanks alone counts as unset, so the fallback applies.
  EXPECT_EQ(env("TRELLIOS_TEST_VALUE", "fallback"), "fallback");
  ::unsetenv("TRELLIOS_TEST_VALUE");
  EXPECT_EQ(env("TRELLIOS_TEST_VALUE", "fallback"), "fallback");
}

// The environment belongs to the whole process, so variables set here are removed at the end;
// otherwise later tests that load the configuration would see them.
TEST(Config, LoadWorksTheThreeSpecialFields) {
  ::setenv("TRELLIOS_OIDC_ISSUER", " https://id.example/realm/// ", 1);
  ::setenv("TRELLIOS_ALLOWED_USERS", " anna , , Ben ,", 1);
  ::setenv("TRELLIOS_PROXY_AUTH", "TRUE", 1);
  ::unsetenv("TRELLIOS_ADDR");
  auto c = loadConfig();
  // The issuer is kept twice: without its trailing slashes, and as written apart from the outer
  // blanks.
  EXPECT_EQ(c.OIDCIssuer, "https://id.example/realm");
  EXPECT_EQ(c.OIDCIssuerAsWritten, "https://id.example/realm///");
  EXPECT_EQ(c.AllowedUsers, (std::vector<std::string>{"anna", "Ben"}));
  // "TRUE" does not switch it on; the lower-case "true" below does.
  EXPECT_FALSE(c.ProxyAuth);
  EXPECT_EQ(c.Addr, ":80");
  EXPECT_EQ(c.DataDir, "/data");
  EXPECT_EQ(c.ButtonLabel, "Anmelden");
  ::setenv("TRELLIOS_PROXY_AUTH", "true", 1);
  ::setenv("TRELLIOS_OIDC_ISSUER", "///", 1);
  c = loadConfig();
  EXPECT_TRUE(c.ProxyAuth);
  EXPECT_EQ(c.OIDCIssuer, "");
  // When only slashes were given, the form as written is emptied as well, so both fields agree
  // that there is no issuer.
  EXPECT_EQ(c.OIDCIssuerAsWritten, "");
  for (const char* k : {"TRELLIOS_OIDC_ISSUER", "TRELLIOS_ALLOWED_USERS", "TRELLIOS_PROXY_AUTH"}) ::unsetenv(k);
}

TEST(Config, RedirectURL) {
  Config c;
  // Trailing slashes go before the callback path is added, so no double slash appears in the
  // result.
  c.PublicURL = "https://desk.example//";
  EXPECT_EQ(c.RedirectURL(), "https://desk.example/api/auth/callback");
  c.OIDCRedirect = "https://other.example/cb";
  // An explicit callback address is used unchanged and wins over the public one.
  EXPECT_EQ(c.RedirectURL(), "https://other.example/cb");
  EXPECT_EQ(Config{}.RedirectURL(), "/api/auth/callback");
}

// The directory is normalised as text before the file name is added: "/data//x/../y" becomes
// "/data/y". A leading ".." stays, and both "." and the empty string leave the bare file name.
TEST(Config, DataPath) {
  struct Case {
    const char* dir;
    const char* path;
  } cases[] = {
      {"/data", "/data/trellios.json"},
      {"/data/", "/data/trellios.json"},
      {"/data//x/../y", "/data/y/trellios.json"},
      {".", "trellios.json"},
      {"./", "trellios.json"},
      {"data", "data/trellios.json"},
      {"../data", "../data/trellios.json"},
      {"/", "/trellios.json"},
      {"", "trellios.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(dataPath(c.dir), c.path) << c.dir;
}

// Every field gets a different value, so two settings swapped while copying would fail here. The
// callback address is the one that is computed, following the same rules as RedirectURL().
TEST(Config, SignInSettingsTakeEachFieldFromItsOwnSetting) {
  Config c;
  c.OIDCIssuer = "https://id.example/realm";
  c.OIDCIssuerAsWritten = "https://id.example/realm/";
  c.OIDCClientID = "client-id";
  c.OIDCClientSecret = "client-secret";
  c.PublicURL = "https://desk.example/";
  c.AllowedUsers = {"anna", "ben"};
  c.SessionSecret = "session-secret";
  c.UserHeader = "X-Remote-User";
  auto s = authSettings(c);
  EXPECT_EQ(s.OIDCIssuer, "https://id.example/realm");
  EXPECT_EQ(s.OIDCIssuerAsWritten, "https://id.example/realm/");
  EXPECT_EQ(s.OIDCClientID, "client-id");
  EXPECT_EQ(s.OIDCClientSecret, "client-secret");
  EXPECT_EQ(s.RedirectURL, "https://desk.example/api/auth/callback");
  EXPECT_EQ(s.AllowedUsers, (std::vector<std::string>{"anna", "ben"}));
  EXPECT_EQ(s.SessionSecret, "session-secret");
  EXPECT_EQ(s.UserHeader, "X-Remote-User");
  c.OIDCRedirect = "https://other.example/cb";
  EXPECT_EQ(authSettings(c).RedirectURL, "https://other.example/cb");
}

// The range is 0 to 300 and the fallback is 8. Unset and blank values fall back silently; any
// other text that is refused also leaves a note quoting it. Only digits are accepted, so "+5" is
// refused although 5 is in range, and "007" is read as decimal 7. The 20-digit value is too large
// for 64 bits and must not wrap into the range.
TEST(Config, WholeNumbersInTheirRange) {
  struct Case {
    const char* value;  // nullptr: unset
    int want;
    const char* note;  // nullptr: none
  } cases[] = {
      {nullptr, 8, nullptr},
      {"  ", 8, nullptr},
      {"0", 0, nullptr},
      {" 300 ", 300, nullptr},
      {"007", 7, nullptr},
      {"301", 8, "TRELLIOS_TEST_NUMBER=301 ist keine ganze Zahl von 0 bis 300 — es gelten 8"},
      {"-1", 8, "TRELLIOS_TEST_NUMBER=-1 ist keine ganze Zahl von 0 bis 300 — es gelten 8"},
      {"+5", 8, "TRELLIOS_TEST_NUMBER=+5 ist keine ganze Zahl von 0 bis 300 — es gelten 8"},
      {"1e2", 8, "TRELLIOS_TEST_NUMBER=1e2 ist keine ganze Zahl von 0 bis 300 — es gelten 8"},
      {"99999999999999999999", 8,
       "TRELLIOS_TEST_NUMBER=99999999999999999999 ist keine ganze Zahl von 0 bis 300 — es gelten 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) ::setenv("TRELLIOS_TEST_NUMBER", c.value, 1);
    else ::unsetenv("TRELLIOS_TEST_NUMBER");
    // A fresh list for each case, so that it holds at most the note of this call.
    std::vector<std::string> notes;
    EXPECT_EQ(wholeNumber("TRELLIOS_TEST_NUMBER", 8, 0, 300, notes), c.want);
    EXPECT_EQ(notes, c.note ? std::vector<std::string>{c.note} : std::vector<std::string>{});
  }
  ::unsetenv("TRELLIOS_TEST_NUMBER");
}

TEST(Config, LoadReadsTheOperationalNumbers) {
  ::setenv("TRELLIOS_IO_THREADS", "abc", 1);
  ::setenv("TRELLIOS_STOP_TIMEOUT", "30", 1);
  auto c = loadConfig();
  // A bad number does not stop the loading: this one falls back to 4 with a note, while the valid
  // stop time-out next to it is taken.
  EXPECT_EQ(c.IOThreads, 4);
  EXPECT_EQ(c.StopTimeout, 30);
  EXPECT_EQ(c.Notes,
            std::vector<std::string>{"TRELLIOS_IO_THREADS=abc ist keine ganze Zahl von 1 bis 256 — es gelten 4"});
  ::unsetenv("TRELLIOS_IO_THREADS");
  ::unsetenv("TRELLIOS_STOP_TIMEOUT");
  c = loadConfig();
  EXPECT_EQ(c.IOThreads, 4);
  EXPECT_EQ(c.StopTimeout, 8);
  EXPECT_TRUE(c.Notes.empty());
}

// Where the health check asks: the server's address, on loopback for every interface.
TEST(Config, HealthcheckAddress) {
  struct Case {
    const char* addr;
    const char* host;  // nullptr: an error
    std::uint16_t port;
  } cases[] = {
      {":8080", "127.0.0.1", 8080},
      {"0.0.0.0:80", "127.0.0.1", 80},
      {"[::]:8080", "::1", 8080},
      {"[0:0::0]:8080", "::1", 8080},
      {"127.0.0.2:9", "127.0.0.2", 9},
      {"[::1]:9", "::1", 9},
      {"desk.example:8443", "desk.example", 8443},
      {"8080", nullptr, 0},
      {":70000", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto a = healthcheckAddress(c.addr);
    if (!c.host) {
      EXPECT_FALSE(a);
      continue;
    }
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
  }
}

TEST(Config, TrustedProxiesAreReadAsAListAndCheckedWhole) {
  struct Case {
    const char* value;  // nullptr: unset
    std::vector<std::string> entries;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {nullptr, {}, nullptr},
      {"  ", {}, nullptr},
      {" 127.0.0.1 , ,10.0.0.0/8, ::1 ,", {"127.0.0.1", "10.0.0.0/8", "::1"}, nullptr},
      {"127.0.0.1, 10.0.0.300",
       {"127.0.0.1", "10.0.0.300"},
       "TRELLIOS_TRUSTED_PROXIES: \"10.0.0.300\" ist keine IP-Adresse und kein CIDR-Bereich"},
      {"proxy.example",
       {"proxy.example"},
       "TRELLIOS_TRUSTED_PROXIES: \"proxy.example\" ist keine IP-Adresse und kein CIDR-Bereich"},
      // Commas alone name no peer: refused, not taken as unset.
      {" , ,", {", ,"}, "TRELLIOS_TRUSTED_PROXIES: \", ,\" ist keine IP-Adresse und kein CIDR-Bereich"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) ::setenv("TRELLIOS_TRUSTED_PROXIES", c.value, 1);
    else ::unsetenv("TRELLIOS_TRUSTED_PROXIES");
    const Config cfg = loadConfig();
    // Entries are compared even for refused lists, since loadConfig() passes them on unchecked.
    EXPECT_EQ(cfg.TrustedProxies, c.entries);
    auto list = trustedProxies(cfg);
    if (c.error) {
      ASSERT_FALSE(list);
      EXPECT_EQ(list.error().message, c.error);
    } else {
      ASSERT_TRUE(list) << list.error().message;
      // Each entry becomes one range, a single address included.
      EXPECT_EQ(list->ranges().size(), c.entries.size());
    }
  }
  ::unsetenv("TRELLIOS_TRUSTED_PROXIES");
}
