// IP addresses, CIDR ranges and the list of peers the server accepts.
#include <gtest/gtest.h>

#include "lib/net.h"
#include "lib/text.h"

using lib::net::PeerList;

namespace {

// The list of one entry admits the peer (as the HTTP layer writes it).
bool admits(const char* entry, const char* remote) {
  auto list = PeerList::parse({entry});
  EXPECT_TRUE(list) << entry << ": " << (list ? "" : list.error().message);
  return list && list->admits(remote);
}

}  // namespace

TEST(Net, LoopbackHosts) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"LocalHost:8080", true},
      {"127.0.0.1", true},
      {"127.200.1.1:80", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      {"::1", false},
      {"localhost.evil", false},
      {"128.0.0.1", false},
      {"id.lan", false},
      {"[::2]:80", false},
      {"", false},
      {"[::ffff:127.0.0.1]", true},
  };
  for (const auto& c : cases) EXPECT_EQ(lib::net::isLoopbackHost(c.host), c.loopback) << c.host;
}

TEST(Net, EntriesThatAreNoAddressOrRangeAreRefused) {
  for (const char* bad : {"",
                          " ",
                          "10.0.0",
                          "10.0.0.256",
                          "10.0.0.1 ",
                          "010.0.0.1",
                          "1.2.3.4/33",
                          "1.2.3.4/",
                          "1.2.3.4/-1",
                          "1.2.3.4/+8",
                          "1.2.3.4/8/8",
                          "1.2.3.4/x",
                          "/8",
                          "::1/129",
                          "::1/0128",
                          "[::1]",
                          "fe80::1%eth0",
                          "127.0.0.1:80",
                          "localhost",
                          "1.2.3.4\n",
                          "::g",
                          "1:2:3:4:5:6:7:8:9",
                          "::ffff:1.2.3.4/129"}) {
    EXPECT_FALSE(lib::net::parseRange(bad)) << bad;
    auto list = PeerList::parse({"127.0.0.1", bad});
    ASSERT_FALSE(list) << bad;
    EXPECT_EQ(list.error().message, lib::text::quote(bad) + " ist keine IP-Adresse und kein CIDR-Bereich");
  }
}

TEST(Net, RangesAdmitTheirPeers) {
  struct Case {
    const char* entry;
    const char* remote;
    bool admitted;
  } cases[] = {
      // Single addresses: all their bits count.
      {"127.0.0.1", "127.0.0.1:54321", true},
      {"127.0.0.1", "127.0.0.2:54321", false},
      {"127.0.0.1", "[::1]:54321", false},
      {"::1", "[::1]:8080", true},
      {"::1", "127.0.0.1:8080", false},
      {"0:0:0:0:0:0:0:1", "[::1]:8080", true},
      {"fe80::1", "[fe80::1%eth0]:8080", true},  // the zone is ignored
      // IPv4 ranges, bits past the prefix ignored.
      {"10.0.0.0/8", "10.255.3.4:1", true},
      {"10.0.0.0/8", "11.0.0.1:1", false},
      {"10.1.2.3/8", "10.200.0.1:1", true},
      {"192.168.1.0/24", "192.168.1.255:1", true},
      {"192.168.1.0/24", "192.168.2.0:1", false},
      {"172.16.0.0/12", "172.31.255.255:1", true},
      {"172.16.0.0/12", "172.32.0.0:1", false},
      {"0.0.0.0/0", "203.0.113.9:1", true},
      {"0.0.0.0/0", "[2001:db8::1]:1", false},  // an IPv4 range holds no IPv6 peer
      {"127.0.0.1/32", "127.0.0.1:1", true},
      // IPv6 ranges.
      {"fd00::/8", "[fd12:3456::1]:1", true},
      {"fd00::/8", "[fe80::1]:1", false},
      {"2001:db8::/33", "[2001:db8:7fff::1]:1", true},
      {"2001:db8::/33", "[2001:db8:8000::1]:1", false},
      {"::/0", "[2001:db8::1]:1", true},
      // An IPv4-mapped peer is its IPv4 address; a mapped entry is its IPv4 range.
      {"127.0.0.1", "[::ffff:127.0.0.1]:5", true},
      {"10.0.0.0/8", "[::ffff:10.9.8.7]:5", true},
      {"10.0.0.0/8", "[::ffff:11.9.8.7]:5", false},
      {"::ffff:10.0.0.0/104", "10.1.1.1:5", true},
      {"::ffff:10.0.0.0/104", "11.1.1.1:5", false},
      {"::ffff:127.0.0.1", "127.0.0.1:5", true},
      // Bare addresses, and remotes that hold none.
      {"127.0.0.1", "127.0.0.1", true},
      {"::1", "::1", true},
      {"127.0.0.1", "", false},
      {"127.0.0.1", "unix:/run/x", false},
      {"127.0.0.1", "[127.0.0.1:5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(admits(c.entry, c.remote), c.admitted) << c.entry << " vs " << c.remote;
}

TEST(Net, AListAdmitsWhatAnyOfItsEntriesAdmits) {
  auto list = PeerList::parse({"10.0.0.0/8", "::1", "192.168.0.7"});
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->admits("10.1.1.1:1"));
  EXPECT_TRUE(list->admits("[::1]:1"));
  EXPECT_TRUE(list->admits("192.168.0.7:1"));
  EXPECT_FALSE(list->admits("192.168.0.8:1"));
  EXPECT_FALSE(list->admits("127.0.0.1:1"));
  EXPECT_FALSE(PeerList().admits("127.0.0.1:1"));
}

// The client behind trusted proxies, as nginx's realip module walks
// X-Forwarded-For from its end.
TEST(Net, ClientAddressBehindTrustedProxies) {
  auto trusted = PeerList::parse({"127.0.0.1", "10.0.0.0/8"});
  ASSERT_TRUE(trusted);
  struct Case {
    const char* remote;
    std::vector<std::string_view> forwarded;
    const char* client;
  } cases[] = {
      {"203.0.113.5:4000", {}, "203.0.113.5"},
      {"203.0.113.5:4000", {"198.51.100.1"}, "203.0.113.5"},  // an outside peer names itself, whatever it says
      {"127.0.0.1:4000", {}, "127.0.0.1"},
      {"127.0.0.1:4000", {"198.51.100.1"}, "198.51.100.1"},
      {"127.0.0.1:4000", {"198.51.100.1, 10.1.2.3"}, "198.51.100.1"},
      {"127.0.0.1:4000", {"192.0.2.9, 198.51.100.1, 10.1.2.3"}, "198.51.100.1"},   // spoofed in front: ignored
      {"127.0.0.1:4000", {"192.0.2.9", "198.51.100.1,10.1.2.3"}, "198.51.100.1"},  // two header lines
      {"127.0.0.1:4000", {"10.0.0.1, 10.0.0.2"}, "10.0.0.1"},                      // all trusted: the first
      {"127.0.0.1:4000", {"[2001:db8::1]:80"}, "2001:db8::1"},
      {"127.0.0.1:4000", {"unknown, 10.1.2.3"}, "unknown"},
      {"[::ffff:127.0.0.1]:4000", {"198.51.100.1"}, "198.51.100.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    EXPECT_EQ(lib::net::clientAddress(c.remote, c.forwarded, *trusted), c.client);
  }
  EXPECT_EQ(lib::net::clientAddress("127.0.0.1:4000", {"198.51.100.1"}, PeerList()), "127.0.0.1");
}
