// IP addresses and ranges (CIDR), IPv4 and IPv6, for telling which peers may
// talk to the server.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"

namespace lib::net {

// One address. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is held as the
// IPv4 address it maps, so that it matches IPv4 ranges.
struct Address {
  bool v4 = true;
  std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4

  int bits() const { return v4 ? 32 : 128; }
  bool operator==(const Address&) const = default;
};

// A literal address: dotted IPv4 ("10.0.0.1") or IPv6 ("fe80::1", "::ffff:10.0.0.1"),
// without brackets, port or zone; nullopt for anything else.
std::optional<Address> parseAddress(std::string_view s);

// The address of a peer as the HTTP layer writes it: "ip:port" or
// "[v6]:port" (a zone "%eth0" is ignored); also a bare address. nullopt
// when it holds no address.
std::optional<Address> peerAddress(std::string_view remote);

// An address with the number of leading bits that count.
struct Range {
  Address base;  // bits past the prefix cleared
  int prefix = 32;

  bool contains(const Address& a) const;
};

// "10.0.0.0/8", "fd00::/8", or a single address (all its bits count). Bits set
// past the prefix are cleared ("10.1.2.3/8" is 10.0.0.0/8). An IPv4-mapped
// IPv6 range of at least 96 bits is the IPv4 range it maps.
std::optional<Range> parseRange(std::string_view s);

// An address as text: dotted IPv4, or IPv6 in its shortest form (no brackets).
std::string toString(const Address& a);

class PeerList;

// Who the client is, for limits and log lines: the peer's address (without
// its port); when the peer is a trusted proxy, the last address of the
// X-Forwarded-For values (in order, their lists joined) that is not a trusted
// proxy, as nginx's realip module takes it; when all are, the first. An entry
// that is no address ends the walk and is taken as it stands (at most 64 bytes).
std::string clientAddress(std::string_view remote, const std::vector<std::string_view>& forwardedFor,
                          const PeerList& trusted);

// A host as an address names it (a name, a literal address, an IPv6 literal
// in brackets; a ":port" behind it is ignored) that stays on this machine:
// "localhost" (any case), 127.0.0.0/8 or ::1.
bool isLoopbackHost(std::string_view host);

// The peers a server accepts: a list of ranges.
class PeerList {
 public:
  PeerList() = default;
  explicit PeerList(std::vector<Range> ranges) : ranges_(std::move(ranges)) {}

  // Every entry a range; the error names the first that is not, quoted.
  static lib::Result<PeerList> parse(const std::vector<std::string>& entries);

  // The remote address ("ip:port", "[v6]:port") lies in one of the ranges. A
  // remote that holds no address is in none.
  bool admits(std::string_view remote) const;
  bool admits(const Address& a) const;

  bool empty() const { return ranges_.empty(); }
  const std::vector<Range>& ranges() const { return ranges_; }

 private:
  std::vector<Range> ranges_;
};

}  // namespace lib::net
