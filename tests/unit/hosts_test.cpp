// Which Host names the server answers and which origins may write, by the
// public address and the address it is bound to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/config.h"
#include "main/hosts.h"

namespace {

// Just the public address and the bound address are set; every other Config field keeps its
// default, so a row's result depends on these two strings alone.
trellios::HostRules rules(const std::string& publicURL, const std::string& addr) {
  trellios::Config c;
  c.PublicURL = publicURL;
  c.Addr = addr;
  return trellios::HostRules::make(c);
}

TEST(HostRules, NamesAnswered) {
  struct Case {
    const char* publicURL;
    const char* addr;
    // Host headers as a client may send them, with their port and in any case. An empty second
    // list says more than that nothing is refused: the loop then also expects anyHost() to be
    // true.
    std::vector<const char*> answered, refused;
  } cases[] = {
      {"https://desk.example.org",
       "127.0.0.1:8080",
       {"desk.example.org", "DESK.Example.org", "desk.example.org:443", ""},
       {"desk.example.org:8443", "rebind.attacker.example", "localhost", "127.0.0.1:8080", "desk.example.org.evil"}},
      {"http://127.0.0.1:8080/",
       ":8080",
       {"127.0.0.1:8080", "127.0.0.1"},
       {"127.0.0.1:9", "localhost:8080", "rebind.attacker.example:8080"}},
      {"",
       "127.0.0.1:8080",
       {"localhost", "LOCALHOST:1", "127.0.0.1:8080", "127.9.9.9", "[::1]:8080", ""},
       {"rebind.attacker.example:8080", "localhost.attacker.example", "10.0.0.1:8080", "[::2]"}},
      {"", "localhost:8080", {"localhost:8080", "127.0.0.1"}, {"desk.lan"}},
      {"", "[::1]:8080", {"[::1]:8080"}, {"desk.lan"}},
      {"", ":8080", {"desk.lan", "rebind.attacker.example:8080", "127.0.0.1"}, {}},
      {"", "0.0.0.0:8080", {"desk.lan"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.publicURL) + " / " + c.addr);
    const auto r = rules(c.publicURL, c.addr);
    for (const char* host : c.answered) EXPECT_TRUE(r.answers(host)) << host;
    for (const char* host : c.refused) EXPECT_FALSE(r.answers(host)) << host;
    EXPECT_EQ(r.anyHost(), c.refused.empty());
  }
}

TEST(HostRules, OwnOrigins) {
  struct Case {
    const char* publicURL;
    const char* host;  // the request's Host
    const char* origin;
    bool own;
  } cases[] = {
      {"https://desk.example.org", "desk.example.org", "https://desk.example.org", true},
      {"https://desk.example.org", "desk.example.org", "https://desk.example.org:443", true},
      {"https://desk.example.org", "desk.example.org", "https://DESK.example.org", true},
      {"https://desk.example.org", "desk.example.org", "http://desk.example.org", false},
      {"https://desk.example.org", "desk.example.org", "https://desk.example.org:8443", false},
      {"https://desk.example.org", "desk.example.org", "https://notes.example.org", false},
      {"https://desk.example.org", "desk.example.org", "null", false},
      {"https://desk.example.org", "desk.example.org", "https://desk.example.org/path", false},
      {"", "127.0.0.1:8080", "http://127.0.0.1:8080", true},
      {"", "127.0.0.1:8080", "http://localhost:8080", false},
      {"", "127.0.0.1:8080", "http://127.0.0.1:9", false},
      {"", "127.0.0.1", "http://127.0.0.1:8080", true},  // a proxy passed the name alone
      {"", "desk.lan", "https://desk.lan", true},
      {"", "desk.lan:80", "http://desk.lan", true},
      {"", "desk.lan", "https://rebind.attacker.example", false},
      {"", "desk.lan", "ftp://desk.lan", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.publicURL) + " " + c.host + " " + c.origin);
    // The bound address is the same for every row, so rows without a public address differ only in
    // the Host and Origin they pair.
    EXPECT_EQ(rules(c.publicURL, "127.0.0.1:8080").ownOrigin(c.origin, c.host), c.own);
  }
}

}  // namespace
