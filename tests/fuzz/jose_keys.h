// Keys and tokens the sign-in fuzzers make for themselves with cjose: an RSA
// and an EC key pair, their public key set, and compact JWS signed with them.
#pragma once

#include <cjose/cjose.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"

namespace fuzz {

class TestKeys {
 public:
  static const TestKeys& get() {
    static const TestKeys keys;
    return keys;
  }

  // {"keys": [RSA "rsa-1", EC P-256 "ec-1"]}, public parts only, "use": "sig".
  const std::string& jwks() const { return jwks_; }

  // A compact JWS of payload: RS256 with "rsa-1" or ES256 with "ec-1".
  std::string sign(std::string_view payload, bool ec) const {
    cjose_err err{};
    cjose_header_t* h = cjose_header_new(&err);
    cjose_header_set(h, CJOSE_HDR_ALG, ec ? CJOSE_HDR_ALG_ES256 : CJOSE_HDR_ALG_RS256, &err);
    cjose_header_set(h, CJOSE_HDR_KID, ec ? "ec-1" : "rsa-1", &err);
    cjose_jws_t* jws =
        cjose_jws_sign(ec ? ec_ : rsa_, h, reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(), &err);
    cjose_header_release(h);
    if (jws == nullptr) violated("cannot sign");
    const char* compact = nullptr;
    if (!cjose_jws_export(jws, &compact, &err)) violated("cannot export a JWS");
    std::string out(compact);
    cjose_jws_release(jws);
    return out;
  }

  TestKeys(const TestKeys&) = delete;
  TestKeys& operator=(const TestKeys&) = delete;

 private:
  TestKeys() {
    cjose_err err{};
    static const std::uint8_t e[] = {0x01, 0x00, 0x01};
    rsa_ = cjose_jwk_create_RSA_random(2048, e, sizeof e, &err);
    ec_ = cjose_jwk_create_EC_random(CJOSE_JWK_EC_P_256, &err);
    if (rsa_ == nullptr || ec_ == nullptr) violated("cannot make keys");
    cjose_jwk_set_kid(rsa_, "rsa-1", 5, &err);
    cjose_jwk_set_kid(ec_, "ec-1", 4, &err);
    jwks_ = "{\"keys\":[" + publicJWK(rsa_) + "," + publicJWK(ec_) + "]}";
  }
  ~TestKeys() {
    cjose_jwk_release(rsa_);
    cjose_jwk_release(ec_);
  }

  // The public JWK with "use": "sig" added.
  static std::string publicJWK(cjose_jwk_t* k) {
    cjose_err err{};
    char* json = cjose_jwk_to_json(k, false, &err);
    if (json == nullptr) violated("cannot export a key");
    std::string s(json);
    cjose_get_dealloc()(json);
    return s.substr(0, s.size() - 1) + ",\"use\":\"sig\"}";
  }

  cjose_jwk_t* rsa_ = nullptr;
  cjose_jwk_t* ec_ = nullptr;
  std::string jwks_;
};

}  // namespace fuzz
