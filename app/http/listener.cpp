/*
 * Turns a "host:port" text into a listening TCP socket. parseListenAddress settles the text and
 * the port, targetsFor turns the host into socket addresses in order of preference, and listenTcp
 * tries these until one is bound and listening. Only an empty host yields two candidates, so only
 * there can a failure lead on to another try. Errors travel as Result values that begin with the
 * same "listen tcp ADDR" context, and a socket that fails to bind or listen is closed before the
 * error is returned.
 */
#include "http/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

namespace lib::http {

namespace {

// The storage has room for either family; len is the size of the address really in it, which bind
// needs.
struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool wildcard = false;  // one of the "every interface" candidates, tried in turn
};

// ip must point to an in_addr for AF_INET and to an in6_addr otherwise, in network byte order. The
// bytes are copied, so ip need not outlive the call.
Target makeTarget(int family, const void* ip, std::uint16_t port, bool wildcard = false) {
  Target t;
  t.wildcard = wildcard;
  if (family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&t.addr);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    std::memcpy(&sa->sin_addr, ip, sizeof sa->sin_addr);
    t.len = sizeof(sockaddr_in);
    return t;
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(&t.addr);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(port);
  std::memcpy(&sa->sin6_addr, ip, sizeof sa->sin6_addr);
  t.len = sizeof(sockaddr_in6);
  return t;
}

// Splits "host:port" ("[v6]:port" for IPv6 literals); why tells what is wrong.
bool splitHostPort(std::string_view addr, std::string& host, std::string& port, std::string& why) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) {
      why = "missing ']' in address";
      return false;
    }
    if (close + 1 >= addr.size() || addr[close + 1] != ':') {
      why = "missing port in address";
      return false;
    }
    // For "[::1]:80" the bracket closes at index 4, so the host is the 3 characters from index 1,
    // "::1", and the port starts at index 6.
    host.assign(addr.substr(1, close - 1));
    port.assign(addr.substr(close + 2));
    return true;
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    why = "missing port in address";
    return false;
  }
  // A bare IPv6 address such as "::1:80" does not show where its port begins, so it is refused
  // without brackets.
  if (addr.substr(0, colon).find(':') != std::string_view::npos) {
    why = "too many colons in address";
    return false;
  }
  host.assign(addr.substr(0, colon));
  // The port may be empty here, as in "host:"; parseListenAddress refuses that as an unknown port.
  port.assign(addr.substr(colon + 1));
  return true;
}

// The addresses to try, in order: for every interface IPv6 (which takes IPv4
// too) and then IPv4 alone for a machine without IPv6; else the one address.
Result<std::vector<Target>> targetsFor(const ListenAddress& a, const std::string& context) {
  std::vector<Target> targets;
  in6_addr v6{};
  in_addr v4{};
  const std::string& host = a.host;
  if (host.empty()) {
    targets.push_back(makeTarget(AF_INET6, &in6addr_any, a.port, true));
    v4.s_addr = htonl(INADDR_ANY);
    targets.push_back(makeTarget(AF_INET, &v4, a.port, true));
    return targets;
  }
  // Literal addresses are tried first, so they need no name lookup.
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    targets.push_back(makeTarget(AF_INET, &v4, a.port));
    return targets;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    targets.push_back(makeTarget(AF_INET6, &v6, a.port));
    return targets;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) return fail(context + ": lookup " + host + ": " + ::gai_strerror(rc));
  // A name with both kinds of address listens on its IPv4 one.
  const addrinfo* pick = nullptr;
  // The family is the outer loop, so an IPv4 address wins even when the resolver lists an IPv6 one
  // before it.
  for (int family : {AF_INET, AF_INET6}) {
    for (auto* ai = res; ai && !pick; ai = ai->ai_next)
      if (ai->ai_family == family) pick = ai;
    if (pick) break;
  }
  // makeTarget copies the address out, which has to happen before the list that pick points into
  // is freed.
  if (pick) {
    if (pick->ai_family == AF_INET)
      targets.push_back(makeTarget(AF_INET, &reinterpret_cast<sockaddr_in*>(pick->ai_addr)->sin_addr, a.port));
    else targets.push_back(makeTarget(AF_INET6, &reinterpret_cast<sockaddr_in6*>(pick->ai_addr)->sin6_addr, a.port));
  }
  ::freeaddrinfo(res);
  if (targets.empty()) return fail(context + ": lookup " + host + ": no suitable address");
  return targets;
}

}  // namespace

Result<ListenAddress> parseListenAddress(std::string_view addr) {
  const std::string context = "listen tcp " + std::string(addr);
  std::string host, portText, why;
  if (!splitHostPort(addr, host, portText, why)) return fail(context + ": address " + std::string(addr) + ": " + why);

  ListenAddress out;
  out.host = std::move(host);
  // Digits alone count as a number; anything else is looked up as a service name.
  const bool numeric = !portText.empty() && portText.find_first_not_of("0123456789") == std::string::npos;
  if (numeric) {
    unsigned value = 0;
    auto r = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    // from_chars reports values too large for unsigned; the second test catches those that fit but
    // are no port, such as 70000.
    if (r.ec != std::errc() || value > 65535) return fail(context + ": address " + portText + ": invalid port");
    out.port = static_cast<std::uint16_t>(value);
    return out;
  }
  addrinfo hints{};
  // Asking for IPv4 only is what makes reading the result as a sockaddr_in right below. Just the
  // port is taken from it, so this does not tie the socket to IPv4.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (portText.empty() || ::getaddrinfo(nullptr, portText.c_str(), &hints, &res) != 0 || !res)
    return fail(context + ": address " + std::string(addr) + ": unknown port");
  out.port = ntohs(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_port);
  ::freeaddrinfo(res);
  return out;
}

Result<ListenSocket> listenTcp(std::string_view addr) {
  const std::string context = "listen tcp " + std::string(addr);
  auto parsed = parseListenAddress(addr);
  if (!parsed) return std::unexpected(parsed.error());
  auto targets = targetsFor(*parsed, context);
  if (!targets) return std::unexpected(targets.error());

  int fd = -1;
  for (std::size_t i = 0; i < targets->size(); ++i) {
    const Target& t = (*targets)[i];
    // True only for the IPv6 candidate of an empty host, which has the IPv4 one behind it.
    const bool another = t.wildcard && i + 1 < targets->size();  // a fallback follows
    int family = t.addr.ss_family;
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      int err = errno;
      if (another && (err == EAFNOSUPPORT || err == EPROTONOSUPPORT)) continue;
      return fail(context + ": socket: " + lib::errnoText(err));
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) {
      // Set explicitly so that the system's default does not matter: the wildcard socket takes
      // IPv4 connections too, a single IPv6 address does not.
      int v6only = t.wildcard ? 0 : 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&t.addr), t.len) != 0) {
      // Saved at once, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      fd = -1;
      // Only a missing address leads on to IPv4. A port in use is an error, as going on could
      // leave a server that listens on IPv4 alone while another holds the IPv6 port.
      if (another && err == EADDRNOTAVAIL) continue;
      return fail(context + ": bind: " + lib::errnoText(err));
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      int err = errno;
      ::close(fd);
      return fail(context + ": listen: " + lib::errnoText(err));
    }
    break;
  }
  if (fd < 0) return fail(context + ": no address to listen on");

  // Asked back from the kernel because with port 0 it picked the port itself.
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  ListenSocket out;
  out.fd = fd;
  out.family = bound.ss_family;
  out.port = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                        : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return out;
}

}  // namespace lib::http
