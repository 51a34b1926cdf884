#include "auth/auth.h"

#include "lib/text.h"

namespace trellios {

Auth::Auth(Config c) : cfg(std::move(c)), secret(cfg.SessionSecret) {}

Auth NewAuth(const Config& cfg) { return Auth(cfg); }

std::pair<std::string, bool> Auth::SubFromRequest(const lib::http::Request& req) const {
  if (Enabled()) {
    // Sessions are issued by the sign-in flow; without one nobody is signed in.
    return {std::string(), false};
  }
  if (!cfg.UserHeader.empty()) {
    auto name = lib::text::trimSpace(req.header(cfg.UserHeader));
    if (!name.empty()) return {"proxy:" + std::string(name), true};
  }
  return {"local", true};
}

}  // namespace trellios
