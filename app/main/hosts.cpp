#include "main/hosts.h"

#include "http/listener.h"
#include "lib/net.h"
#include "lib/text.h"
#include "lib/url.h"
#include "main/config.h"

namespace trellios {

namespace {

using lib::text::toLower;

// A Host field value split into its name (brackets kept for IPv6) and port
// (empty when none is written); nullopt for a value of no such shape.
struct HostPort {
  std::string host;
  std::string port;
};

std::optional<HostPort> splitHost(std::string_view v) {
  HostPort out;
  std::string_view rest;
  if (v.starts_with('[')) {
    const auto close = v.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = toLower(v.substr(0, close + 1));
    rest = v.substr(close + 1);
  } else {
    const auto colon = v.find(':');
    out.host = toLower(v.substr(0, colon));
    if (colon != std::string_view::npos) rest = v.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':' || rest.size() == 1) return std::nullopt;
    out.port = std::string(rest.substr(1));
    for (char c : out.port)
      if (c < '0' || c > '9') return std::nullopt;
  }
  if (out.host.empty()) return std::nullopt;
  return out;
}

std::string defaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

}  // namespace

HostRules HostRules::make(const Config& cfg) {
  HostRules r;
  if (!cfg.PublicURL.empty()) {
    auto u = lib::url::parse(cfg.PublicURL);
    if (u && (u->scheme == "http" || u->scheme == "https")) {
      if (auto hp = splitHost(u->host)) {
        const std::string port = hp->port.empty() ? defaultPort(u->scheme) : hp->port;
        r.publicHost_ = hp->host;
        r.publicPort_ = port;
        r.publicScheme_ = u->scheme;
        return r;
      }
    }
  }
  if (auto a = lib::http::parseListenAddress(cfg.Addr); a && !a->host.empty())
    r.loopbackOnly_ = lib::net::isLoopbackHost(a->host) || lib::net::isLoopbackHost("[" + a->host + "]");
  return r;
}

bool HostRules::answers(std::string_view host) const {
  // Browsers always name the host; a request without one (HTTP/1.0) comes
  // from no page, so that no rebinding can lie behind it.
  if (anyHost() || host.empty()) return true;
  const auto hp = splitHost(host);
  if (!hp) return false;
  if (publicHost_) return hp->host == *publicHost_ && (hp->port.empty() || hp->port == publicPort_);
  return lib::net::isLoopbackHost(hp->host);
}

bool HostRules::ownOrigin(std::string_view origin, std::string_view host) const {
  auto u = lib::url::parse(origin);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->hasUser || !u->rawPath.empty() || !u->rawQuery.empty())
    return false;
  const auto from = splitHost(u->host);
  if (!from) return false;
  if (publicHost_)
    return u->scheme == publicScheme_ && from->host == *publicHost_ &&
           (from->port.empty() ? defaultPort(u->scheme) : from->port) == publicPort_;
  const auto to = splitHost(host);
  if (!from || !to || from->host != to->host) return false;
  // A Host without its port (a proxy that passes the name alone) says nothing of the port.
  if (to->port.empty()) return true;
  return (from->port.empty() ? defaultPort(u->scheme) : from->port) == to->port;
}

}  // namespace trellios
