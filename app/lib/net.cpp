/*
 * Turns address text into a comparable binary form and answers questions about it: whether a peer
 * lies in a list of ranges, who the client behind proxies is, whether a host is local. Text passes
 * through parseAddress, directly or after peerAddress has stripped port, brackets and zone. Mapped
 * IPv6 becomes IPv4 there, so later comparisons see one form per address. Nothing here keeps state
 * between calls.
 */
#include "lib/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "lib/headers.h"
#include "lib/text.h"

namespace lib::net {

namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isMapped(const Address& a) {
  return !a.v4 && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), a.bytes.begin());
}

// Starts from a fresh Address, so the 12 unused bytes are zero; the defaulted == compares all 16
// and would otherwise tell equal IPv4 addresses apart.
Address unmapped(const Address& a) {
  Address v4;
  std::copy_n(a.bytes.begin() + 12, 4, v4.bytes.begin());
  return v4;
}

// The bits of a past prefix cleared.
Address masked(Address a, int prefix) {
  for (int i = 0; i < a.bits() / 8; ++i) {
    // The bits of byte i that stay: for prefix 12, byte 0 keeps 8, byte 1 keeps 4 and the rest 0.
    // With keep 4, 0xff00 >> 4 is 0x0ff0, whose low byte 0xf0 is the mask.
    const int keep = std::clamp(prefix - i * 8, 0, 8);
    a.bytes[static_cast<std::size_t>(i)] &= static_cast<std::uint8_t>(0xff00u >> keep);
  }
  return a;
}

}  // namespace

std::optional<Address> parseAddress(std::string_view s) {
  if (s.empty() || s.size() > INET6_ADDRSTRLEN || s.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(s);
  Address a;
  if (text.find(':') == std::string::npos) {
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) != 1) return std::nullopt;
    std::memcpy(a.bytes.data(), &v4, 4);
    return a;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::nullopt;
  a.v4 = false;
  std::memcpy(a.bytes.data(), &v6, 16);
  return isMapped(a) ? unmapped(a) : a;
}

std::optional<Address> peerAddress(std::string_view remote) {
  std::string_view host = remote;
  if (remote.starts_with('[')) {
    const auto close = remote.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = remote.substr(1, close - 1);
  } else if (std::count(remote.begin(), remote.end(), ':') == 1) {
    host = remote.substr(0, remote.find(':'));
  }
  if (auto zone = host.find('%'); zone != std::string_view::npos) host = host.substr(0, zone);
  return parseAddress(host);
}

std::string toString(const Address& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.v4) ::inet_ntop(AF_INET, a.bytes.data(), buf, sizeof buf);
  else ::inet_ntop(AF_INET6, a.bytes.data(), buf, sizeof buf);
  return buf;
}

std::string clientAddress(std::string_view remote, const std::vector<std::string_view>& forwardedFor,
                          const PeerList& trusted) {
  const auto peer = peerAddress(remote);
  if (!peer) return std::string(remote.substr(0, 64));
  // The forwarded values are read only when the peer itself is admitted; otherwise any client
  // could name its own address.
  if (trusted.empty() || !trusted.admits(*peer)) return toString(*peer);
  std::vector<std::string_view> hops;
  for (std::string_view v : forwardedFor) {
    for (;;) {
      const auto comma = v.find(',');
      const std::string_view hop = lib::http::trimOWS(v.substr(0, comma));
      if (!hop.empty()) hops.push_back(hop);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  std::string client = toString(*peer);
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    const auto a = peerAddress(*it);
    if (!a) return std::string(it->substr(0, 64));
    client = toString(*a);
    if (!trusted.admits(*a)) break;
  }
  return client;
}

bool isLoopbackHost(std::string_view host) {
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    // Cuts at the first colon, so an IPv6 literal is recognised only in brackets: a bare "::1"
    // leaves an empty host and gives false.
    host = host.substr(0, colon);
  }
  if (lib::http::equalsIgnoreCase(host, "localhost")) return true;
  const auto a = parseAddress(host);
  if (!a) return false;
  if (a->v4) return a->bytes[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a->bytes == kLoopback6;
}

// Works only because base is already masked, as parseRange returns it. The family test keeps a /0
// range to its own family.
bool Range::contains(const Address& a) const { return a.v4 == base.v4 && masked(a, prefix) == base; }

std::optional<Range> parseRange(std::string_view s) {
  const auto slash = s.find('/');
  auto base = parseAddress(s.substr(0, slash));
  if (!base) return std::nullopt;
  // A mapped range is read before the address is unmapped, against 128 bits.
  const bool mapped = base->v4 && s.substr(0, slash).find(':') != std::string_view::npos;
  int prefix = mapped ? 128 : base->bits();
  if (slash != std::string_view::npos) {
    const std::string_view digits = s.substr(slash + 1);
    // At most three digits keep the value below 1000, so the sum cannot overflow before the range
    // check.
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    prefix = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      prefix = prefix * 10 + (c - '0');
    }
    if (prefix > (mapped ? 128 : base->bits())) return std::nullopt;
  }
  if (mapped) {
    if (prefix < 96) {
      // Wider than the mapped block: an IPv6 range after all.
      Address v6;
      v6.v4 = false;
      std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), v6.bytes.begin());
      std::copy_n(base->bytes.begin(), 4, v6.bytes.begin() + 12);
      return Range{masked(v6, prefix), prefix};
    }
    prefix -= 96;
  }
  return Range{masked(*base, prefix), prefix};
}

lib::Result<PeerList> PeerList::parse(const std::vector<std::string>& entries) {
  std::vector<Range> ranges;
  for (const auto& e : entries) {
    auto r = parseRange(e);
    if (!r) return lib::fail(text::quote(e) + " ist keine IP-Adresse und kein CIDR-Bereich");
    ranges.push_back(*r);
  }
  return PeerList(std::move(ranges));
}

// An empty list admits nobody.
bool PeerList::admits(const Address& a) const {
  return std::any_of(ranges_.begin(), ranges_.end(), [&](const Range& r) { return r.contains(a); });
}

bool PeerList::admits(std::string_view remote) const {
  auto a = peerAddress(remote);
  return a && admits(*a);
}

}  // namespace lib::net
