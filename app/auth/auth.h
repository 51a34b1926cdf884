// Who is asking: the sign-in component.
#pragma once

#include <string>
#include <utility>

#include "lib/http.h"
#include "main/config.h"

namespace trellios {

class Auth {
 public:
  explicit Auth(Config cfg);

  // OpenID Connect sign-in is configured.
  bool Enabled() const { return !cfg.OIDCIssuer.empty(); }

  // The subject of a request and whether one was found.
  std::pair<std::string, bool> SubFromRequest(const lib::http::Request& req) const;

 private:
  Config cfg;
  std::string secret;
};

// The sign-in component for a configuration.
Auth NewAuth(const Config& cfg);

}  // namespace trellios
