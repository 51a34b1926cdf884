// The provider's key set (lib::jose::parseKeySet, cjose importing each key)
// and signature checks with whatever keys it yields, against tokens signed
// with RSA and EC keys the process made: no key of the set may verify them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "jose_keys.h"
#include "lib/jose.h"

namespace {

const std::vector<std::string> kAllowed = {"RS256", "RS384", "RS512", "PS256", "PS384",
                                           "PS512", "ES256", "ES384", "ES512"};

struct Tokens {
  lib::jose::Signed rsa;
  lib::jose::Signed ec;
};

const Tokens& tokens() {
  static const Tokens t = [] {
    const auto& keys = fuzz::TestKeys::get();
    auto rsa = lib::jose::Signed::parse(keys.sign(R"({"sub":"a"})", false));
    auto ec = lib::jose::Signed::parse(keys.sign(R"({"sub":"b"})", true));
    if (!rsa || !ec) fuzz::violated("cannot read the test tokens");
    return Tokens{*rsa, *ec};
  }();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::text(data, size);
  auto keys = lib::jose::parseKeySet(in);
  if (!keys) {
    fuzz::check(!keys.error().message.empty(), "an error without a message");
    return 0;
  }
  for (const auto& k : *keys) {
    fuzz::check(k.type() != lib::jose::KeyType::other, "a key of another type kept");
    for (const auto& alg : kAllowed) (void)lib::jose::keyFits(k, alg);
  }
  // The tokens' keys are made afresh by each process: no key an input holds
  // can be theirs.
  for (const auto* t : {&tokens().rsa, &tokens().ec})
    fuzz::check(!t->verify(*keys, kAllowed).has_value(), "a key from the input verified a token");
  return 0;
}
