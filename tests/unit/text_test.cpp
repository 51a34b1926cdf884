/*
 * Pins down how the UTF-8 helpers in lib::text treat white space, escaping, case, counting and
 * malformed bytes. Most tests loop over a local table of inputs and expected results, so a new
 * case is usually one more row. EXPECT macros let a loop go on after a mismatch, and the streamed
 * text tells which row failed. One rule links the tests: a byte that starts no valid sequence
 * stands as a unit of its own, whether it is counted, quoted, repaired or decoded.
 */
#include "lib/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;
namespace text = lib::text;

// Both views point at string literals, which outlive the tests. Built from a plain literal, a view
// ends at the first NUL, so a row with an embedded NUL needs an explicit length.
struct Case {
  std::string_view in;
  std::string_view want;
};

TEST(Text, TrimSpace) {
  // Trimming goes by whole code points, not bytes. In "x\xe3\x80\x80\x80" the last byte belongs to
  // no sequence, so trimming stops there and the U+3000 before it stays.
  const Case cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xc2\x85x\xc2\xa0", "x"},                      // U+0085, U+00A0
      {"\xe3\x80\x80x\xe2\x80\xa8\xe2\x80\xaf", "x"},  // U+3000, U+2028, U+202F
      {"\xe1\x9a\x80x\xe2\x80\x8a", "x"},              // U+1680, U+200A
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},              // U+200B is not white space
      {" \xff ", "\xff"},                              // invalid bytes are not space
      {"x\xe3\x80", "x\xe3\x80"},                      // a cut-off sequence at the end stays
      {"x\xe3\x80\x80\x80", "x\xe3\x80\x80\x80"},      // stray continuation byte stays
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::trimSpace(c.in), c.want) << text::quote(c.in);
}

TEST(Text, QuoteAsGoPrintsIt) {
  const Case cases[] = {
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\x01", R"("\x01")"},
      {"\x7f", R"("\x7f")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"\u00a0", R"("\u00a0")"},
      {"\xc2\x80", R"("\u0080")"},
      {"\xc2\xad", R"("\u00ad")"},  // soft hyphen: a format character
      {"\xff", R"("\xff")"},
      {"a\xe3\x80z", R"("a\xe3\x80z")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is invalid
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"ä", "\"ä\""},
      {"\u2028", R"("\u2028")"},
      {"\u200b", R"("\u200b")"},
      {"\u3000", R"("\u3000")"},
      {"\U000e0001", R"("\U000e0001")"},  // a tag character
      {"\U0001F600", "\"\U0001F600\""},   // an emoji is a symbol
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"'x y'", R"("'x y'")"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::quote(c.in), c.want) << c.want;
}

TEST(Text, EscapeControlKeepsEverythingElse) {
  // Quotes and backslashes pass through unchanged, so the result cannot be reliably unescaped.
  // U+2028 and U+2029 are escaped, but U+00A0 and U+200B are kept, unlike in quote.
  const Case cases[] = {
      {"plain \"text\" \\ ä", "plain \"text\" \\ ä"},
      {"a\nb", R"(a\nb)"},
      {"\r\t\x01\x7f", R"(\r\t\x01\x7f)"},
      {"\xc2\x85", R"(\u0085)"},
      {"x\u2028y\u2029", R"(x\u2028y\u2029)"},
      {"\u00a0\u200b", "\u00a0\u200b"},
      {"\xff", R"(\xff)"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::escapeControl(c.in), c.want) << c.want;
}

TEST(Text, CaseMapping) {
  struct C {
    std::string_view in, lower, upper;
  };
  // Each code point maps to exactly one other, yet byte length may change: U+212A takes three
  // bytes and its lower case "k" one. The split literals keep the hex escape from swallowing the
  // "B" as another digit.
  const C cases[] = {
      {"Hello, World", "hello, world", "HELLO, WORLD"},
      {"ÄÖÜäöü", "äöüäöü", "ÄÖÜÄÖÜ"},
      {"ß", "ß", "ß"},            // no simple upper case
      {"\u1e9e", "ß", "\u1e9e"},  // capital sharp s
      {"İı", "iı", "İI"},
      {"ǅ", "ǆ", "Ǆ"},  // title case
      {"Σς", "σς", "ΣΣ"},
      {"\u212a", "k", "\u212a"},  // Kelvin sign
      {"a\xff"
       "B",
       "a\xff"
       "b",
       "A\xff"
       "B"},  // invalid bytes unchanged
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::toLower(c.in), c.lower) << c.in;
    EXPECT_EQ(text::toUpper(c.in), c.upper) << c.in;
  }
}

TEST(Text, RuneCount) {
  EXPECT_EQ(text::runeCount(""), 0u);
  EXPECT_EQ(text::runeCount("abc"), 3u);
  EXPECT_EQ(text::runeCount("äöü"), 3u);
  EXPECT_EQ(text::runeCount("\U0001F600"), 1u);
  EXPECT_EQ(text::runeCount("a\xff\xfe"), 3u);
  EXPECT_EQ(text::runeCount("\xe3\x80"), 2u);  // cut-off sequence: each byte counts
}

TEST(Text, EqualFoldIsSimpleCaseFolding) {
  struct C {
    std::string_view a, b;
    bool want;
  };
  // Comparing toLower results would not do: σ and ς stay different in lower case but must match
  // here, while İ lowers to i and must not match it.
  const C cases[] = {
      {"", "", true},         {"Go", "GO", true},    {"tokenKey", "TOKENKEY", true},
      {"a", "b", false},      {"ab", "a", false},    {"k", "\u212a", true},  // Kelvin sign
      {"K", "\u212a", true},  {"s", "\u017f", true},                         // long s
      {"S", "\u017f", true},  {"ß", "\u1e9e", true}, {"ß", "ss", false},     // full folding would make these equal
      {"σ", "ς", true},       {"ς", "Σ", true},      {"µ", "μ", true},       // micro sign and mu
      {"Å", "\u212b", true},                                                 // Angstrom sign
      {"ǅ", "ǆ", true},       {"ǅ", "Ǆ", true},      {"İ", "i", false},      // dotted capital I folds to nothing else
      {"ı", "I", false},                                                     // nor does dotless small i
      {"ı", "i", false},      {"İ", "ı", false},     {"ÄRGER", "ärger", true},
      {"\xff", "\xfe", true},  // both read as U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::equalFold(c.a, c.b), c.want) << c.a << " / " << c.b;
    // Swapping the arguments checks that folding is symmetric.
    EXPECT_EQ(text::equalFold(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

TEST(Text, Utf8Validity) {
  struct C {
    std::string_view in;
    bool valid;
    std::string_view repaired;
  };
  // Repair writes one U+FFFD per bad byte, not per sequence: F4 90 80 80 would encode 0x110000, so
  // it yields four. Each replacement takes three bytes, so the text can grow.
  const C cases[] = {
      {"abc", true, "abc"},
      {"ä\U0001F600", true, "ä\U0001F600"},
      {"\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},           // U+10FFFF
      {"\xf4\x90\x80\x80", false, "\ufffd\ufffd\ufffd\ufffd"},  // above U+10FFFF
      {"\xed\xa0\x80", false, "\ufffd\ufffd\ufffd"},            // surrogate
      {"\xc0\x80", false, "\ufffd\ufffd"},                      // overlong
      {"\xe0\x80\x80", false, "\ufffd\ufffd\ufffd"},            // overlong
      {"a\xffz", false, "a\ufffdz"},
      {"\xe3\x80", false, "\ufffd\ufffd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::isValidUTF8(c.in), c.valid) << text::quote(c.in);
    EXPECT_EQ(text::toValidUTF8(c.in), c.repaired) << text::quote(c.in);
  }
}

TEST(Text, DecodeAndAppendRune) {
  std::size_t len = 0;
  bool valid = false;
  EXPECT_EQ(text::decodeRune("\xe2\x82\xac!", 0, len, valid), U'€');
  EXPECT_EQ(len, 3u);
  EXPECT_TRUE(valid);
  // A truncated sequence consumes one byte, so a caller advancing by len meets 82 next as another
  // error.
  EXPECT_EQ(text::decodeRune("\xe2\x82", 0, len, valid), U'\ufffd');
  EXPECT_EQ(len, 1u);
  EXPECT_FALSE(valid);
  EXPECT_EQ(text::decodeRune("ab", 2, len, valid), U'\ufffd');  // past the end
  EXPECT_FALSE(valid);

  std::string out;
  for (char32_t c : {U'a', U'ä', U'€', U'\U0001F600', char32_t{0xD800}, char32_t{0x110000}}) text::appendRune(out, c);
  EXPECT_EQ(out, "aä€\U0001F600\ufffd\ufffd");
}

}  // namespace
