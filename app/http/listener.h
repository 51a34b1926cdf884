// The listening socket of the HTTP server: "host:port" read the way the
// system's configuration writes it, bound and listening, every error in the
// words listen reports it with ("listen tcp ADDR: ...").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/error.h"

namespace lib::http {

// "host:port", ":port" (every interface) or "[v6]:port"; the port may be a
// service name. The host is not looked up yet.
struct ListenAddress {
  std::string host;  // empty for every interface
  std::uint16_t port = 0;
};

Result<ListenAddress> parseListenAddress(std::string_view addr);

// A bound, listening, non-blocking socket; the caller owns fd.
struct ListenSocket {
  int fd = -1;
  int family = 0;          // AF_INET or AF_INET6
  std::uint16_t port = 0;  // as bound (port 0 asks the system for one)
};

// Parses addr, looks its host up, binds and listens. Without SO_REUSEPORT, so
// that a port any other socket listens on is an error, never shared.
Result<ListenSocket> listenTcp(std::string_view addr);

}  // namespace lib::http
