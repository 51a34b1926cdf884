// Which Host names the server answers, and which origins may write: the guard
// against DNS rebinding (a foreign name that resolves to this server) and
// against writes from pages of foreign origins.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trellios {

struct Config;

class HostRules {
 public:
  // From TRELLIOS_PUBLIC_URL (its host and port are the only name answered)
  // or, without it, from TRELLIOS_ADDR (bound to a loopback address: loopback
  // names only, any port; bound elsewhere: any name).
  static HostRules make(const Config& cfg);

  // The Host field value (host, then ":port" when one is written) is a name
  // the server answers. With a public address, a Host without a port is taken
  // for that address's port (proxies often pass the name alone). A request
  // without a Host (HTTP/1.0, never a browser's) is answered.
  bool answers(std::string_view host) const;
  // origin is the server's own: the public address's origin (scheme, host,
  // port); without one, an http(s) origin of the Host the request came to (its
  // port too, when the Host names one).
  bool ownOrigin(std::string_view origin, std::string_view host) const;
  // Every Host name is answered (no public address, not bound to loopback).
  bool anyHost() const { return !publicHost_ && !loopbackOnly_; }

 private:
  std::optional<std::string> publicHost_;  // lower case
  std::string publicPort_;                 // explicit or the scheme's
  std::string publicScheme_;
  bool loopbackOnly_ = false;
};

}  // namespace trellios
