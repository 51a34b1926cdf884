/*
 * Turns a JSON key set into cjose keys and checks signed compact tokens against them. Input passes
 * through the project's own JSON and base64url checks before cjose sees it. parseKeySet drops
 * single keys it cannot use, while Signed::parse refuses the whole token at the first defect.
 * Parsing proves nothing about the signature: the header values it stores are only claims until
 * verify succeeds, and verify is also what hands out the payload.
 */
#include "lib/jose.h"

#include <cjose/cjose.h>

#include <algorithm>
#include <array>

#include "lib/crypto.h"
#include "lib/json.h"
#include "lib/log.h"
#include "lib/text.h"

namespace lib::jose {

// Owns one imported key and releases it once, so the struct must not be copied; keys hold it
// through a shared_ptr.
struct Key::Handle {
  cjose_jwk_t* jwk = nullptr;
  ~Handle() {
    if (jwk != nullptr) cjose_jwk_release(jwk);
  }
};

struct Signed::Handle {
  cjose_jws_t* jws = nullptr;
  ~Handle() {
    if (jws != nullptr) cjose_jws_release(jws);
  }
};

namespace {

// A new entry also needs a look at keyTypeFor, which takes each name here not starting with "ES"
// for RSA, and at curveFor, without which a new "ES" name fits no key that has a curve.
constexpr std::array<std::string_view, 9> kSupported = {"RS256", "RS384", "RS512", "PS256", "PS384",
                                                        "PS512", "ES256", "ES384", "ES512"};

// ES512 goes with P-521: the 512 is the hash size, not the curve's.
std::string_view curveFor(std::string_view alg) {
  if (alg == "ES256") return "P-256";
  if (alg == "ES384") return "P-384";
  if (alg == "ES512") return "P-521";
  return {};
}

// A text member of a JSON object: empty when absent; false for another type.
bool textMember(const json::Value& obj, std::string_view key, std::string& out, bool& present) {
  present = false;
  auto it = obj.find(std::string(key));
  if (it == obj.end()) return true;
  if (!it->is_string()) return false;
  present = true;
  out = it->get<std::string>();
  return true;
}

// The members cjose decodes as base64url when it imports a key of the type.
// Its decoder aborts the process on a "=" after one more than a multiple of
// four characters, so a key whose members do not decode here (the url-safe
// alphabet only; at the end at most the padding that fills the last group of
// four, which cjose reads as it should) never reaches it.
constexpr std::array<std::string_view, 8> kRSAMembers = {"n", "e", "d", "p", "q", "dp", "dq", "qi"};
constexpr std::array<std::string_view, 3> kECMembers = {"x", "y", "d"};

// An absent member passes here, so a public key without "d" is fine; a member that is not text
// fails the key. Any type but rsa is checked as EC, so the caller sorts out KeyType::other first.
bool membersDecode(const json::Value& k, KeyType type) {
  auto decodes = [&](std::string_view name) {
    auto it = k.find(std::string(name));
    if (it == k.end()) return true;
    if (!it->is_string()) return false;
    std::string_view v = it->get_ref<const std::string&>();
    // "AQ==" has four characters and is checked as "AQ". "AQ=" has three, keeps its "=" and is
    // refused; "A===" loses two and is refused for the one left.
    if (v.size() % 4 == 0)
      for (int pad = 0; pad < 2 && !v.empty() && v.back() == '='; ++pad) v.remove_suffix(1);
    return crypto::unbase64url(v).has_value();
  };
  if (type == KeyType::rsa) return std::all_of(kRSAMembers.begin(), kRSAMembers.end(), decodes);
  return std::all_of(kECMembers.begin(), kECMembers.end(), decodes);
}

}  // namespace

bool supportedAlgorithm(std::string_view alg) {
  return std::find(kSupported.begin(), kSupported.end(), alg) != kSupported.end();
}

KeyType keyTypeFor(std::string_view alg) {
  if (!supportedAlgorithm(alg)) return KeyType::other;
  return alg.starts_with("ES") ? KeyType::ec : KeyType::rsa;
}

// An RSA key that names no algorithm fits RS256 as well as PS512; one that names RS256 fits only
// that. An EC key must also lie on the algorithm's curve, so a P-256 key is turned down for ES384.
bool keyFits(const Key& key, std::string_view alg) {
  const KeyType want = keyTypeFor(alg);
  if (want == KeyType::other || key.type() != want) return false;
  if (want == KeyType::ec && key.curve() != curveFor(alg)) return false;
  return key.alg().empty() || key.alg() == alg;
}

Result<std::vector<Key>> parseKeySet(std::string_view jwks) {
  auto doc = json::parse(jwks);
  if (!doc) return fail(Error::wrap("Schlüsselsatz", doc.error()));
  if (!doc->is_object()) return fail("Schlüsselsatz: kein JSON-Objekt");
  auto keys = doc->find("keys");
  if (keys == doc->end() || !keys->is_array()) return fail("Schlüsselsatz: keine Liste \"keys\"");

  std::vector<Key> out;
  for (const auto& k : *keys) {
    if (!k.is_object()) continue;
    std::string kty, kid, use, crv;
    bool has = false;
    if (!textMember(k, "kty", kty, has) || !textMember(k, "kid", kid, has) || !textMember(k, "use", use, has) ||
        !textMember(k, "crv", crv, has))
      continue;
    // Asks for presence, not content: a key without "use" is accepted, one with an empty "use" is
    // skipped.
    if (k.contains("use") && use != "sig") continue;
    KeyType type = kty == "RSA" ? KeyType::rsa : kty == "EC" ? KeyType::ec : KeyType::other;
    if (type == KeyType::other || !membersDecode(k, type)) continue;

    std::string text;
    try {
      // cjose imports JSON text, so the single key is serialized again. An exception here costs
      // only this key, not the set.
      text = k.dump();
    } catch (const std::exception& e) {
      log::printf("jose: Schlüssel {} übersprungen: {}", text::quote(kid), e.what());
      continue;
    }
    cjose_err err{};
    cjose_jwk_t* jwk = cjose_jwk_import(text.data(), text.size(), &err);
    if (jwk == nullptr) continue;
    Key key;
    key.handle_ = std::make_shared<Key::Handle>();
    key.handle_->jwk = jwk;
    key.kid_ = kid;
    key.type_ = type;
    key.crv_ = crv;
    // A key that names its algorithm is used for that one only.
    std::string alg;
    bool hasAlg = false;
    if (textMember(k, "alg", alg, hasAlg) && hasAlg) key.alg_ = alg;
    out.push_back(std::move(key));
  }
  // The list may be empty without being an error; verify then reports that no key fits.
  return out;
}

Result<Signed> Signed::parse(std::string_view compact) {
  const auto dot1 = compact.find('.');
  // Without a first dot the search must not go on: npos + 1 wraps to 0 and would start again at
  // the beginning.
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : compact.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || compact.find('.', dot2 + 1) != std::string_view::npos)
    return fail("JWS: nicht drei durch \".\" getrennte Teile");

  auto headerBytes = crypto::unbase64url(compact.substr(0, dot1));
  if (!headerBytes) return fail("JWS: Kopf ist kein base64url");
  // For "aa.bbbb.cc" the dots are at 2 and 7, which gives a length of 4. The decoded bytes are
  // dropped, as this only tests the form.
  if (!crypto::unbase64url(compact.substr(dot1 + 1, dot2 - dot1 - 1))) return fail("JWS: Nutzlast ist kein base64url");
  if (!crypto::unbase64url(compact.substr(dot2 + 1))) return fail("JWS: Signatur ist kein base64url");

  auto header = json::parse(*headerBytes);
  if (!header) return fail(Error::wrap("JWS-Kopf", header.error()));
  if (!header->is_object()) return fail("JWS-Kopf: kein JSON-Objekt");

  Signed s;
  bool hasAlg = false;
  if (!textMember(*header, "alg", s.alg_, hasAlg) || !hasAlg) return fail("JWS-Kopf: \"alg\" fehlt oder ist kein Text");
  if (!textMember(*header, "kid", s.kid_, s.hasKid_)) return fail("JWS-Kopf: \"kid\" ist kein Text");
  // "crit" lists extensions a recipient must understand; none are implemented here, so its mere
  // presence refuses the token.
  if (header->contains("crit")) return fail("JWS-Kopf: \"crit\" wird nicht unterstützt");

  // The text is kept unchanged because the signature covers the encoded header and payload exactly
  // as received.
  s.compact_ = std::string(compact);
  return s;
}

// "none" and the HMAC family are refused before the allowed list is read, so listing them there
// cannot enable them. With HMAC, a published key could otherwise end up serving as the shared
// secret.
Status checkAlgorithm(std::string_view alg, const std::vector<std::string>& allowed) {
  if (alg == "none") return fail("Algorithmus \"none\" wird abgelehnt");
  if (alg.starts_with("HS")) return fail("HMAC-Algorithmus " + text::quote(alg) + " wird abgelehnt");
  if (std::find(allowed.begin(), allowed.end(), alg) == allowed.end())
    return fail("Algorithmus " + text::quote(alg) + " wird vom Anbieter nicht angeboten");
  if (!supportedAlgorithm(alg)) return fail("Algorithmus " + text::quote(alg) + " wird nicht unterstützt");
  return {};
}

// The key ID is not compared here; choosing candidates by it is up to the caller. The token is
// imported afresh on each call, and h releases it on every return path.
Result<std::string> Signed::verify(const std::vector<Key>& candidates, const std::vector<std::string>& allowed) const {
  if (auto st = checkAlgorithm(alg_, allowed); !st) return fail(st.error());

  cjose_err err{};
  Handle h;
  h.jws = cjose_jws_import(compact_.data(), compact_.size(), &err);
  if (h.jws == nullptr)
    return fail(Error::wrap("JWS", err.message != nullptr ? std::string_view(err.message) : "nicht lesbar"));
  // cjose reads the header with its own parser: both must see the same algorithm.
  const char* cjoseAlg = cjose_header_get(cjose_jws_get_protected(h.jws), CJOSE_HDR_ALG, &err);
  if (cjoseAlg == nullptr || alg_ != cjoseAlg) return fail("JWS-Kopf: mehrdeutiges \"alg\"");

  bool tried = false;
  for (const auto& key : candidates) {
    if (!keyFits(key, alg_) || !key.handle_) continue;
    tried = true;
    // A failed check moves on to the next candidate, so several fitting keys can be offered at
    // once, as during a key change.
    if (!cjose_jws_verify(h.jws, key.handle_->jwk, &err)) continue;
    // Only now, with the signature verified, is the payload read.
    uint8_t* plain = nullptr;
    std::size_t len = 0;
    if (!cjose_jws_get_plaintext(h.jws, &plain, &len, &err)) return fail("JWS: Nutzlast nicht lesbar");
    // Copies the bytes, since the buffer belongs to the cjose object that h releases on return.
    // The length is passed because the payload may contain zero bytes.
    return std::string(reinterpret_cast<const char*>(plain), len);
  }
  // Tells a missing key apart from a bad signature: tried is set only once a fitting key has been
  // used.
  if (!tried) return fail("kein passender Schlüssel für " + text::quote(alg_));
  return fail("Signatur ungültig");
}

}  // namespace lib::jose
