// Key sets and JWS verification: keys and signatures are made with OpenSSL
// directly (tests/support), verification goes through the cjose layer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/crypto.h"
#include "lib/jose.h"
#include "support/fake_provider.h"

using nlohmann::json;
namespace ts = testing_support;
using lib::jose::Key;
using lib::jose::KeyType;
using lib::jose::Signed;

namespace {

// Uses EXPECT because the fatal ASSERT cannot stand in a function that returns a value. On failure
// an empty list goes back, and the callers' checks of size or signature then fail as well.
std::vector<Key> keysOf(const std::vector<json>& jwks) {
  json doc = {{"keys", jwks}};
  auto keys = lib::jose::parseKeySet(doc.dump());
  EXPECT_TRUE(keys) << keys.error().message;
  return keys ? *keys : std::vector<Key>{};
}

// Signed into most tokens here and compared as JSON after verification, so the order of the
// members does not matter.
const json kClaims = {{"sub", "user-1"}, {"iss", "http://issuer"}};

// Verifies token against keys and allowed algorithms; "" on success, else the error text.
std::string verifyError(const std::string& token, const std::vector<Key>& keys, const std::vector<std::string>& allowed,
                        std::string* payload = nullptr) {
  auto s = Signed::parse(token);
  // The prefix keeps the two stages apart: a token that already fails to parse cannot pass for one
  // of the expected verification errors.
  if (!s) return "parse: " + s.error().message;
  auto p = s->verify(keys, allowed);
  if (!p) return p.error().message;
  // Written on success alone; after a failure the caller's string is as it was before.
  if (payload) *payload = *p;
  return "";
}

}  // namespace

// One unusable entry must not cost the whole set, as a provider may publish keys of kinds not
// known here. A document that is no key set at all is an error instead.
TEST(Jose, KeySetKeepsSigningKeysOfKnownTypes) {
  json encKey = ts::rsaKey2().publicJWK();
  encKey["use"] = "enc";
  json okp = {{"kty", "OKP"}, {"crv", "Ed25519"}, {"x", "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"}};
  json broken = {{"kty", "RSA"}, {"kid", "broken"}, {"n", 5}};
  json noUse = ts::ecKey1().publicJWK();
  // A key without "use" is kept, while "enc" rules a key out: it is meant for encryption, not for
  // signatures.
  noUse.erase("use");
  // Of six entries the first and the last remain, in their order. The others are an encryption
  // key, an unknown type, a modulus that is a number, and a string in place of an object.
  auto keys = keysOf({ts::rsaKey1().publicJWK(), encKey, okp, broken, "text", noUse});
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].kid(), "rsa-1");
  EXPECT_EQ(keys[0].type(), KeyType::rsa);
  EXPECT_EQ(keys[1].kid(), "ec-1");
  EXPECT_EQ(keys[1].type(), KeyType::ec);
  EXPECT_EQ(keys[1].curve(), "P-256");

  // Not JSON, no object, "keys" no array, "keys" absent, and JSON cut off before its end. The
  // empty array below is different: a valid set without keys.
  for (const char* doc : {"", "[]", "{\"keys\":{}}", "{}", "{\"keys\":[] "})
    EXPECT_FALSE(lib::jose::parseKeySet(doc)) << doc;
  auto empty = lib::jose::parseKeySet(R"({"keys":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Jose, KeySetSkipsKeysWhoseMembersAreNotBase64url) {
  // cjose's decoder aborts the process on a "=" that follows one more than a
  // multiple of four characters: such keys must be skipped before cjose sees them.
  auto with = [](json key, const char* member, std::string value) {
    key[member] = std::move(value);
    return key;
  };
  // Puts "=" in place of the sixth character. Five characters stand before it, one more than a
  // multiple of four, and the length stays the same, so a check of the length alone would not
  // notice.
  auto padAt5 = [](const json& key, const char* member) {
    std::string v = key[member];
    return v.substr(0, 5) + "=" + v.substr(6);
  };
  const json rsa = ts::rsaKey1().publicJWK();
  const json ec = ts::ecKey1().publicJWK();
  auto keys = keysOf({
      with(rsa, "n", padAt5(rsa, "n")),
      with(rsa, "e", "A=AA"),
      with(rsa, "d", "AQABA=AA"),
      with(ec, "x", padAt5(ec, "x")),
      with(ec, "y", padAt5(ec, "y")),
      with(rsa, "n", std::string(rsa["n"]) + "="),     // padding that does not fill the last group
      with(rsa, "n", std::string(rsa["n"]) + "===="),  // padding beyond it
      ts::rsaKey2().publicJWK(),
  });
  // Just the untouched second key is left. The private member "d" counts too, though verification
  // has no need of it.
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].kid(), "rsa-2");

  // Padding that fills the last group of four is read as without it.
  const std::string n = rsa["n"];
  // The cases rest on this remainder: two characters in the last group need exactly two "=", so
  // one is too few and four are too many.
  ASSERT_EQ(n.size() % 4, 2u);
  const auto padded = keysOf({with(rsa, "n", n + "==")});
  ASSERT_EQ(padded.size(), 1u);
  // Parsing alone would not show that the modulus was decoded correctly; a signature that verifies
  // does.
  EXPECT_EQ(verifyError(ts::rsaKey1().token("RS256", kClaims), padded, {"RS256"}), "");
}

TEST(Jose, VerifiesOnlyWithAFittingKeyAndAnAllowedAlgorithm) {
  const auto rsa1 = keysOf({ts::rsaKey1().publicJWK()});
  const auto rsa2 = keysOf({ts::rsaKey2().publicJWK()});
  const auto ec = keysOf({ts::ecKey1().publicJWK()});
  // The right key for an RS256 token of the first RSA key stands last, behind an EC key and
  // another RSA key, so taking the first one would fail.
  const auto all = keysOf({ts::ecKey1().publicJWK(), ts::rsaKey2().publicJWK(), ts::rsaKey1().publicJWK()});
  json rsaFor384 = ts::rsaKey1().publicJWK();
  // A key that names its own algorithm serves for that one alone: it verifies RS384 below and does
  // not fit RS256.
  rsaFor384["alg"] = "RS384";
  const auto only384 = keysOf({rsaFor384});
  const std::vector<std::string> rsAndEs = {"RS256", "ES256"};

  struct Case {
    const char* name;
    std::string token;
    std::vector<Key> keys;
    std::vector<std::string> allowed;
    std::string error;  // "" for success
  };
  // The texts show which check ended the verification. "none" and HMAC are refused even when
  // listed, because a published key is no secret and an HMAC made with it proves nothing. A wrong
  // key of the right type gives a bad signature; a wrong type gives no fitting key.
  const std::vector<Case> cases = {
      {"RS256", ts::rsaKey1().token("RS256", kClaims), rsa1, rsAndEs, ""},
      {"ES256", ts::ecKey1().token("ES256", kClaims), ec, rsAndEs, ""},
      {"PS256", ts::rsaKey1().token("PS256", kClaims), rsa1, {"PS256"}, ""},
      {"RS512", ts::rsaKey1().token("RS512", kClaims), rsa1, {"RS512"}, ""},
      {"the right key among several", ts::rsaKey1().token("RS256", kClaims), all, rsAndEs, ""},
      {"key with matching own alg", ts::rsaKey1().token("RS384", kClaims), only384, {"RS384"}, ""},
      {"bad RSA signature", ts::tamperSignature(ts::rsaKey1().token("RS256", kClaims)), rsa1, rsAndEs,
       "Signatur ungültig"},
      {"bad EC signature", ts::tamperSignature(ts::ecKey1().token("ES256", kClaims)), ec, rsAndEs, "Signatur ungültig"},
      {"signed by another key", ts::rsaKey1().token("RS256", kClaims), rsa2, rsAndEs, "Signatur ungültig"},
      {"payload changed after signing",
       [] {
         // Header and signature come from a genuine token, and just the middle is exchanged. Both
         // dots are kept, the first by d1 + 1 and the second because the tail starts at d2.
         std::string t = ts::rsaKey1().token("RS256", kClaims);
         auto d1 = t.find('.'), d2 = t.rfind('.');
         return t.substr(0, d1 + 1) + lib::crypto::base64url(R"({"sub":"admin"})") + t.substr(d2);
       }(),
       rsa1, rsAndEs, "Signatur ungültig"},
      {"alg none even when listed",
       ts::unsignedToken(kClaims),
       all,
       {"none", "RS256"},
       "Algorithmus \"none\" wird abgelehnt"},
      {"HS256 even when listed",
       ts::hmacToken(kClaims, "secret"),
       all,
       {"HS256", "RS256"},
       "HMAC-Algorithmus \"HS256\" wird abgelehnt"},
      {"alg not advertised",
       ts::ecKey1().token("ES256", kClaims),
       ec,
       {"RS256"},
       "Algorithmus \"ES256\" wird vom Anbieter nicht angeboten"},
      {"advertised but not verifiable",
       ts::ecKey1().token("ES256", kClaims, {{"alg", "EdDSA"}}),
       ec,
       {"EdDSA"},
       "Algorithmus \"EdDSA\" wird nicht unterstützt"},
      {"EC key for an RSA token", ts::rsaKey1().token("RS256", kClaims), ec, rsAndEs,
       "kein passender Schlüssel für \"RS256\""},
      {"RSA key for an EC token", ts::ecKey1().token("ES256", kClaims), rsa1, rsAndEs,
       "kein passender Schlüssel für \"ES256\""},
      {"key bound to another alg", ts::rsaKey1().token("RS256", kClaims), only384, rsAndEs,
       "kein passender Schlüssel für \"RS256\""},
  };
  for (const auto& c : cases) {
    std::string payload;
    EXPECT_EQ(verifyError(c.token, c.keys, c.allowed, &payload), c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(json::parse(payload), kClaims) << c.name;
    }
  }
}

TEST(Jose, ReadsTheHeaderStrictly) {
  auto token = ts::rsaKey1().token("RS256", kClaims);
  auto parsed = Signed::parse(token);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->alg(), "RS256");
  EXPECT_TRUE(parsed->hasKid());
  EXPECT_EQ(parsed->kid(), "rsa-1");

  // The last argument leaves the key id out. That is allowed, so callers have to ask hasKid()
  // before they rely on kid().
  auto noKid = Signed::parse(ts::rsaKey1().token("RS256", kClaims, json::object(), false));
  ASSERT_TRUE(noKid);
  EXPECT_FALSE(noKid->hasKid());

  auto seg = [](const json& header) { return lib::crypto::base64url(header.dump()); };
  // Starts at the first dot and holds payload and signature. Joined to another header, the token
  // differs from a good one in that header alone.
  const std::string rest = token.substr(token.find('.'));
  // Refused by parse itself, with no keys involved. "crit" lists extensions a reader has to
  // understand, and a token with it is turned down even for a name as common as exp. The plus sign
  // in the last case belongs to plain base64, not to base64url.
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"two parts", token.substr(0, token.rfind('.'))},
      {"four parts", token + ".x"},
      {"header not base64url", "e30=" + rest},
      {"header not JSON", lib::crypto::base64url("{alg") + rest},
      {"header an array", seg(json::array({"RS256"})) + rest},
      {"alg missing", seg({{"kid", "rsa-1"}}) + rest},
      {"alg a number", seg({{"alg", 256}}) + rest},
      {"kid a number", seg({{"alg", "RS256"}, {"kid", 1}}) + rest},
      {"crit", seg({{"alg", "RS256"}, {"crit", {"exp"}}, {"exp", 1}}) + rest},
      {"signature not base64url", token.substr(0, token.rfind('.')) + ".a+b"},
  };
  for (const auto& [name, t] : bad) EXPECT_FALSE(Signed::parse(t)) << name;
}

TEST(Jose, KeyFitsByTypeCurveAndOwnAlg) {
  const auto keys = keysOf({ts::rsaKey1().publicJWK(), ts::ecKey1().publicJWK()});
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_TRUE(lib::jose::keyFits(keys[0], "RS256"));
  // An RSA key names no padding scheme or hash by itself, so without an own algorithm it fits the
  // RS and the PS family alike.
  EXPECT_TRUE(lib::jose::keyFits(keys[0], "PS512"));
  EXPECT_FALSE(lib::jose::keyFits(keys[0], "ES256"));
  EXPECT_FALSE(lib::jose::keyFits(keys[0], "HS256"));
  EXPECT_TRUE(lib::jose::keyFits(keys[1], "ES256"));
  // For ECDSA the algorithm fixes the curve: ES256 goes with P-256 and ES384 with P-384, so the
  // key type alone does not decide.
  EXPECT_FALSE(lib::jose::keyFits(keys[1], "ES384"));  // a P-256 key
  EXPECT_FALSE(lib::jose::keyFits(keys[1], "RS256"));
}
