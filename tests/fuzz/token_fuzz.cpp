// The token endpoint's answer (readTokenAnswer), the ID token in it
// (Signed::parse and Verifier::Verify against the provider's key set) and the
// claims record (readClaims).
//
// Input: the HTTP status on the first line, a claims text on the second, the
// answer's body after that. A non-empty claims text is also signed here with
// the provider's key (ES256, or RS256 when it starts with a blank) and
// verified, so that the checks after the signature (issuer, audience, times,
// claim types) are reached.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>

#include "auth/oidc.h"
#include "client/http_client.h"
#include "fuzz_support.h"
#include "jose_keys.h"
#include "sync/signal.h"

namespace {

constexpr double kNow = 1767225600;  // 2026-01-01, the verifier's clock

trellios::oidc::Verifier verifier() {
  return trellios::oidc::Verifier(
      "https://id.example", "trellios", {"RS256", "ES256"},
      [](const lib::sync::CancelToken&) -> lib::Result<std::string> { return fuzz::TestKeys::get().jwks(); },
      [] { return kNow; });
}

void verified(const lib::Result<lib::json::Value>& claims) {
  if (!claims) {
    fuzz::check(!claims.error().message.empty(), "an error without a message");
    return;
  }
  fuzz::check(claims->is_object(), "verified claims that are no object");
  fuzz::check((*claims)["iss"] == "https://id.example", "a token of another issuer verified");
  auto exp = claims->find("exp");
  fuzz::check(exp != claims->end() && exp->is_number() && exp->get<double>() >= kNow, "an expired token verified");
  if (auto c = trellios::oidc::readClaims(*claims)) (void)c->Sub;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [statusLine, rest] = fuzz::splitFirstLine(fuzz::text(data, size));
  const auto [claimsText, body] = fuzz::splitFirstLine(rest);

  lib::http::ClientResponse res;
  res.status = 200;
  std::from_chars(statusLine.data(), statusLine.data() + statusLine.size(), res.status);
  res.body = std::string(body);
  res.headers.set("Content-Type", "application/json");
  const lib::sync::CancelToken cancel;

  auto answer = trellios::oidc::readTokenAnswer(res);
  if (answer) {
    fuzz::check(res.status >= 200 && res.status <= 299, "a refusal read as a token answer");
    auto id = answer->find("id_token");
    if (id != answer->end() && id->is_string()) verified(verifier().Verify(id->get<std::string>(), cancel));
  } else {
    fuzz::check(!answer.error().message.empty(), "an error without a message");
  }

  if (!claimsText.empty()) {
    const bool rsa = claimsText.front() == ' ';
    const auto token = fuzz::TestKeys::get().sign(claimsText, !rsa);
    verified(verifier().Verify(token, cancel));
  }
  return 0;
}
