// The listen address as configured, read without binding anything.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/listener.h"

namespace {

// The brackets around an IPv6 address are removed from the host, and an empty host stays empty.
// The port is read as decimal even with leading zeros, so "00080" is 80. Port 0 is accepted, and
// 65535 is the largest that fits.
TEST(HttpListenAddress, Forms) {
  struct Case {
    std::string addr, host;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {":8080", "", 8080},   {"127.0.0.1:0", "127.0.0.1", 0},         {"[::1]:443", "::1", 443},
      {"[::]:80", "::", 80}, {"localhost:65535", "localhost", 65535}, {"0.0.0.0:00080", "0.0.0.0", 80},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.addr);
    auto a = lib::http::parseListenAddress(tc.addr);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->host, tc.host);
    EXPECT_EQ(a->port, tc.port);
  }
}

// A port that is a number but too large is reported by itself, while the other messages repeat the
// whole address. 65536 is one past the 16-bit range, and the twenty nines exceed even 64 bits, so
// an overflow while reading must also end as an invalid port and not wrap to a usable one.
TEST(HttpListenAddress, Errors) {
  struct Case {
    std::string addr, message;
  };
  const std::vector<Case> cases = {
      {"8080", "listen tcp 8080: address 8080: missing port in address"},
      {"[::1]", "listen tcp [::1]: address [::1]: missing port in address"},
      {"[::1]80", "listen tcp [::1]80: address [::1]80: missing port in address"},
      {"[::1:80", "listen tcp [::1:80: address [::1:80: missing ']' in address"},
      {"a:b:80", "listen tcp a:b:80: address a:b:80: too many colons in address"},
      {"h:65536", "listen tcp h:65536: address 65536: invalid port"},
      {"h:99999999999999999999", "listen tcp h:99999999999999999999: address 99999999999999999999: invalid port"},
      {"h:", "listen tcp h:: address h:: unknown port"},
      {"h:no-such-service", "listen tcp h:no-such-service: address h:no-such-service: unknown port"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.addr);
    auto a = lib::http::parseListenAddress(tc.addr);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message, tc.message);
  }
}

}  // namespace
