// Known-answer tests of the primitives and the strictness of base64url decoding.
#include <gtest/gtest.h>

#include "lib/crypto.h"

using namespace lib::crypto;

namespace {

std::string hex(std::string_view bytes) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  // The bytes must be taken as unsigned: where char is signed, a byte above 0x7f would be negative
  // and c >> 4 would index before the table.
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

}  // namespace

TEST(Crypto, KnownAnswers) {
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231, test case 2.
  EXPECT_EQ(hex(hmacSHA256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // RFC 7636, appendix B: the S256 challenge of the example verifier.
  EXPECT_EQ(base64url(sha256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// The pair 0xfb 0xff encodes to both characters that differ from plain base64, '-' and '_'.
TEST(Crypto, Base64url) {
  struct Case {
    std::string_view bytes;
    const char* text;
  } cases[] = {
      {"", ""},           {"f", "Zg"},         {"fo", "Zm8"},   {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"\xfb\xff", "-_8"}, {"a.b", "YS5i"}, {"ä", "w6Q"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64url(c.bytes), c.text);
    EXPECT_EQ(unbase64url(c.text), std::string(c.bytes)) << c.text;
  }
  // Refused are padding, the plain alphabet, a lone character (6 bits make no byte), and stray
  // characters. "Zh" leaves nonzero unused bits; accepting it would give "f" a second spelling
  // besides "Zg".
  for (const char* bad : {"Zg==", "Zm9v=", "Zm+v", "Zm/v", "Z", "Zm9v\n", "Zh", "Zm9w!"})
    EXPECT_FALSE(unbase64url(bad).has_value()) << bad;
}

TEST(Crypto, RandomAndComparison) {
  auto a = randomBytes(24), b = randomBytes(24);
  // Stops the test on failure, since the lines below dereference both results.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 24u);
  // Two equal draws of 192 random bits are too unlikely to matter.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
  EXPECT_TRUE(constantTimeEqual("", ""));
}
