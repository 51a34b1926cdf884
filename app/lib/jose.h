// JSON Web Signatures over cjose: public keys from a JWK set, compact JWS
// reading, and signature verification restricted to a list of algorithms.
// Only asymmetric signatures are ever accepted: "none" and the HMAC
// algorithms (HS256, HS384, HS512) are refused whatever the list says.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"

namespace lib::jose {

enum class KeyType { rsa, ec, other };

// One public key of a key set. Copies share the underlying key; a Key may be
// used for verification from any number of threads at once.
class Key {
 public:
  const std::string& kid() const { return kid_; }  // empty when the key has none
  KeyType type() const { return type_; }
  const std::string& curve() const { return crv_; }  // "P-256" and so on for EC keys
  const std::string& alg() const { return alg_; }    // the key's own "alg"; empty when it names none

 private:
  friend Result<std::vector<Key>> parseKeySet(std::string_view jwks);
  friend class Signed;
  struct Handle;
  std::shared_ptr<Handle> handle_;
  std::string kid_;
  KeyType type_ = KeyType::other;
  std::string crv_;
  std::string alg_;
};

// The keys of a JWK set document ({"keys": [...]}). Keys of other types than
// RSA and EC, keys whose "use" is not "sig", keys with a key member ("n",
// "e", "x", "y", ...) that is not strict base64url, and keys that cjose cannot
// import are skipped. Errors for a document that is not such an object.
Result<std::vector<Key>> parseKeySet(std::string_view jwks);

// The algorithms this layer can verify: RS256/384/512, PS256/384/512, ES256/384/512.
bool supportedAlgorithm(std::string_view alg);
// The key type an algorithm needs (other for the ones not supported).
KeyType keyTypeFor(std::string_view alg);

// Whether tokens signed with alg may be accepted: never "none" or an HMAC
// algorithm, otherwise only one of allowed that this layer can verify.
Status checkAlgorithm(std::string_view alg, const std::vector<std::string>& allowed);

// A compact JWS, read but not yet verified.
class Signed {
 public:
  // Three base64url parts separated by "."; the protected header must be a JSON
  // object with a text "alg", an optional text "kid" and no "crit".
  static Result<Signed> parse(std::string_view compact);

  const std::string& alg() const { return alg_; }
  const std::string& kid() const { return kid_; }
  bool hasKid() const { return hasKid_; }

  // Checks the algorithm with checkAlgorithm, then the signature with each candidate key that fits the algorithm, in
  // order. Gives the payload of the first key that verifies; the payload is
  // never handed out without a verified signature.
  Result<std::string> verify(const std::vector<Key>& candidates, const std::vector<std::string>& allowed) const;

 private:
  struct Handle;
  std::string compact_;
  std::string alg_;
  std::string kid_;
  bool hasKid_ = false;
};

// Whether a key can verify signatures made with alg: its type, the curve for
// EC keys, and the key's own "alg" when it names one.
bool keyFits(const Key& key, std::string_view alg);

}  // namespace lib::jose
