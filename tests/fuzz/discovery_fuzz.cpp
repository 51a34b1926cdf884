// The provider's discovery document (parseDiscovery) and what the sign-in
// builds from it: the algorithms it accepts, the client authentication, the
// authorization address a browser is sent to and the token request.
//
// Input: the issuer on the first line, the document after it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "auth/oidc.h"
#include "fuzz_support.h"
#include "lib/jose.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [issuer, body] = fuzz::splitFirstLine(fuzz::text(data, size));
  auto p = trellios::oidc::parseDiscovery(body, issuer);
  if (!p) {
    fuzz::check(!p.error().message.empty(), "an error without a message");
    return 0;
  }
  fuzz::check(p->issuer == issuer || p->issuer == trellios::oidc::withoutTrailingSlashes(issuer),
              "a document of another issuer accepted");
  fuzz::check(!p->authorizationEndpoint.empty() && !p->tokenEndpoint.empty() && !p->jwksURI.empty(),
              "a document without an endpoint accepted");
  const auto algs = trellios::oidc::allowedAlgorithms(*p);
  fuzz::check(!algs.empty(), "no algorithm allowed");
  for (const auto& a : algs) fuzz::check(lib::jose::checkAlgorithm(a, algs).has_value(), "an algorithm not allowed");

  trellios::oidc::OAuthConfig o;
  o.clientID = "trellios";
  o.clientSecret = "geheim";
  o.authURL = p->authorizationEndpoint;
  o.tokenURL = p->tokenEndpoint;
  o.deviceAuthURL = p->deviceAuthorizationEndpoint;
  o.redirectURL = "https://desk.example/api/auth/callback";
  o.scopes = {"openid", "profile"};
  o.style = trellios::oidc::chooseAuthStyle(p->tokenAuthMethods, true);
  const std::string where = o.AuthCodeURL("state-123", trellios::oidc::s256Challenge("verifier"));
  fuzz::check(where.starts_with(p->authorizationEndpoint), "the authorization address lost its endpoint");
  (void)o.exchangeRequest("code-456", "verifier");
  return 0;
}
