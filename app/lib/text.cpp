/*
 * Handles UTF-8, percent coding and HTML escaping on byte strings that may be malformed. The
 * Unicode functions walk their input with decodeRune, which reports a broken sequence as one
 * invalid byte, so that the walk advances and picks up again at the next byte; what to do with
 * that byte is up to the caller. Percent decoding shares one loop whose form selects the rules,
 * and the path and HTML escapers are likewise thin wrappers around one worker each. The functions
 * share no mutable state.
 */
#include "lib/text.h"

#include <utf8proc.h>

namespace lib::text {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char32_t kReplacement = 0xFFFD;

// Letters, marks, numbers, punctuation and symbols, and the ASCII blank.
bool isPrint(char32_t c) {
  if (c == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO: return true;
    default: return false;
  }
}

// C0, DEL and C1, plus the Unicode line and paragraph separators, which some readers take for line
// breaks.
bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

void appendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

// The escape for one valid code point that is not written as it is.
void appendEscapedRune(std::string& out, char32_t c) {
  switch (c) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (c < ' ' || c == 0x7F) {
    appendHexByte(out, static_cast<unsigned char>(c));
  } else if (c < 0x10000) {
    out += "\\u";
    // Takes four bits at a time from the top, so leading zeros are kept: U+00A0 gives 00a0.
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
  }
}

// One code point at s[i]; invalid bytes come back as U+FFFD.
char32_t next(std::string_view s, std::size_t& i) {
  std::size_t len = 0;
  bool valid = false;
  char32_t c = decodeRune(s, i, len, valid);
  // len is at least 1 even for an invalid byte, so loops built on this function end.
  i += len;
  return c;
}

// Simple case folding class of a code point: two code points fold equal exactly
// when this gives the same value. Upper then lower case per code point matches
// the simple folding of CaseFolding.txt except for the dotted and dotless i
// (U+0130, U+0131), which fold to nothing else.
char32_t foldKey(char32_t c) {
  // Without this exception both would come out as a plain "i" and compare equal to it.
  if (c == 0x130 || c == 0x131) return c;
  // Going up first joins variants that share a capital: final sigma U+03C2 and sigma U+03C3 both
  // become U+03A3, then U+03C3.
  auto u = utf8proc_toupper(static_cast<utf8proc_int32_t>(c));
  return static_cast<char32_t>(utf8proc_tolower(u));
}

// Rebuilds the text with map applied to each valid code point. The result may differ in byte
// length from the input, so the reserved size is just a starting point.
template <class Map>
std::string mapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // The result is stored as one byte, so map must keep ASCII within ASCII.
      out += static_cast<char>(map(b));
      ++i;
      continue;
    }
    std::size_t len = 0;
    bool valid = false;
    char32_t c = decodeRune(s, i, len, valid);
    if (!valid) {
      // Copies the original byte rather than the U+FFFD that decodeRune returned for it.
      out += s[i];
    } else {
      appendRune(out, map(c));
    }
    i += len;
  }
  return out;
}

}  // namespace

bool isSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// The result is a view into s and lives no longer than the text behind s. Text made up of white
// space alone is used up by the first loop and gives an empty view.
std::string_view trimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len = 0;
    bool valid = false;
    char32_t c = decodeRune(s, start, len, valid);
    if (!valid || !isSpace(c)) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point (at most four bytes).
    std::size_t from = end - 1;
    while (from > start && end - from < 4 && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) --from;
    // Decoding again from the lead byte confirms the step back. For "a" followed by C2 A0, from
    // moves from 2 to 1, U+00A0 is decoded with length 2 and ends exactly at 3, so end becomes 1.
    std::size_t len = 0;
    bool valid = false;
    char32_t c = decodeRune(s, from, len, valid);
    if (!valid || from + len != end) {
      // The last byte does not end a valid code point.
      break;
    }
    if (!isSpace(c)) break;
    end = from;
  }
  return s.substr(start, end - start);
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    bool valid = false;
    char32_t c = decodeRune(s, i, len, valid);
    if (!valid) {
      // The valid flag decides here, not the returned character: a genuine U+FFFD in the text is
      // printable and is copied as it stands.
      appendHexByte(out, static_cast<unsigned char>(s[i]));
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (isPrint(c)) {
      out.append(s.substr(i, len));
    } else {
      appendEscapedRune(out, c);
    }
    i += len;
  }
  out += '"';
  return out;
}

// Backslashes pass through unescaped, so a line feed and the two characters \n give the same
// output. The result is meant for reading, not for turning back.
std::string escapeControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    bool valid = false;
    char32_t c = decodeRune(s, i, len, valid);
    if (!valid) {
      appendHexByte(out, static_cast<unsigned char>(s[i]));
    } else if (isControl(c)) {
      appendEscapedRune(out, c);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string toLower(std::string_view s) {
  return mapRunes(s,
                  [](char32_t c) { return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))); });
}

std::string toUpper(std::string_view s) {
  return mapRunes(s, [](char32_t c) {
    // The sharp s has no simple upper case; utf8proc maps it to U+1E9E.
    if (c == 0xDF) return c;
    return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
  });
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    next(s, i);
    ++n;
  }
  return n;
}

// Compares code point by code point, without comparing byte lengths first: "k" takes one byte and
// the Kelvin sign U+212A three, yet they fold equal.
bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t x = next(a, i);
    char32_t y = next(b, j);
    // Invalid bytes arrive as U+FFFD, so two different broken bytes count as equal here.
    if (x == y) continue;
    if (x < 0x80 && y < 0x80) {
      // ASCII fast path: only letters fold.
      auto lower = [](char32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; };
      if (lower(x) != lower(y)) return false;
      continue;
    }
    // Also reached when just one side is ASCII, which the fast path must not decide.
    if (foldKey(x) != foldKey(y)) return false;
  }
  // Both texts must be used up; otherwise "ab" would equal "abc".
  return i == a.size() && j == b.size();
}

bool isValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    bool valid = false;
    decodeRune(s, i, len, valid);
    if (!valid) return false;
    i += len;
  }
  return true;
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    bool valid = false;
    // The decoded value is not needed, since valid bytes are copied as they are. A sequence cut
    // short, such as E2 82 at the end, gives two replacement characters, one per byte.
    decodeRune(s, i, len, valid);
    if (valid) {
      out.append(s.substr(i, len));
    } else {
      appendRune(out, kReplacement);
    }
    i += len;
  }
  return out;
}

// Sets the failure result first and changes it only once the whole sequence has passed, so every
// early return reports one invalid byte. A position at or past the end gives that result too, so
// callers must check the bound themselves to tell the end from a broken byte.
char32_t decodeRune(std::string_view s, std::size_t i, std::size_t& len, bool& valid) {
  len = 1;
  valid = false;
  if (i >= s.size()) return kReplacement;
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    valid = true;
    return b0;
  }
  std::size_t need = 0;
  char32_t c = 0;
  // The allowed range of the second byte rules out overlong forms, surrogates
  // and code points above U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // C0 and C1 are left out because they could only spell values below 0x80, which have a one-byte
  // form.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    // E0 followed by less than A0 would encode a value below 0x800, which fits in two bytes.
    if (b0 == 0xE0) lo = 0xA0;
    // ED A0 80 would decode to U+D800, the first surrogate.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    // Below 90 the value would fit in three bytes; in the next line, above 8F it would exceed
    // U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kReplacement;
  }
  if (i + need >= s.size()) return kReplacement;  // the text ends inside the sequence
  for (std::size_t k = 1; k <= need; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    unsigned char min = k == 1 ? lo : 0x80;
    unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return kReplacement;
    // Each continuation byte adds six bits. E2 82 AC starts with 2, becomes 0x82 and then 0x20AC.
    c = (c << 6) | (b & 0x3F);
  }
  len = need + 1;
  valid = true;
  return c;
}

void appendRune(std::string& out, char32_t c) {
  // Neither surrogates nor values past U+10FFFF have a UTF-8 form; replacing them keeps the
  // appended bytes valid, and decodeRune can read them back.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // The top bits go into the lead byte and six into each that follows: U+20AC gives E2 82 AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// ---- Percent coding and HTML escaping ----------------------------------------

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Writes upper-case digits, unlike kHex, so the byte 0x2F becomes %2F. c has to be unsigned, or a
// byte from 0x80 up would give a negative index.
void appendHex(std::string& out, unsigned char c) {
  static const char digits[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(digits[c >> 4]);
  out.push_back(digits[c & 15]);
}

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Characters a host may hold unescaped (besides letters and digits).
bool hostChar(char c) {
  constexpr std::string_view kAllowed = "!$&'()*+,;=:[]<>\"-_.~";
  return kAllowed.find(c) != std::string_view::npos;
}

}  // namespace

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass: "%2541" becomes "%41" and is not decoded again. In the host form "%41"
// is refused because its high digit is below 8, while "%C3" and "%25" are accepted.
std::expected<std::string, std::size_t> percentDecode(std::string_view s, Percent form) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "a%4" the sign is at 1, and 1 + 2 reaches the
      // size 3, so the error is position 1.
      if (i + 2 >= s.size()) return std::unexpected(i);
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::unexpected(i);
      // A host may escape only bytes outside ASCII, and the percent sign itself.
      if (form == Percent::host && hi < 8 && s.substr(i, 3) != "%25") return std::unexpected(i);
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && form == Percent::query) {
      // In the path and host forms a plus sign stays a plus sign.
      out.push_back(' ');
    } else if (form == Percent::host && static_cast<unsigned char>(c) < 0x80 && !isAlnum(c) && !hostChar(c)) {
      // Reached by an unescaped ASCII character such as a blank or "/"; raw bytes from 0x80 up are
      // let through.
      return std::unexpected(i);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> unescapePath(std::string_view s) {
  auto out = percentDecode(s, Percent::path);
  // The error position is dropped; callers that need it use percentDecode directly.
  return out ? std::optional(std::move(*out)) : std::nullopt;
}

std::optional<std::string> unescapeQuery(std::string_view s) {
  auto out = percentDecode(s, Percent::query);
  return out ? std::optional(std::move(*out)) : std::nullopt;
}

namespace {

// "?", "#", "%" and the backslash are not in the set, so a path cannot run over into a query or
// fragment once it is escaped.
bool pathByte(unsigned char c) {
  return unreserved(c) || c == '/' || c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' ||
         c == '=' || c == '@' || c == '!' || c == '\'' || c == '(' || c == ')' || c == '*';
}

// Every byte outside the path's allowed set as %XX; with keepEscapes, a "%"
// that begins a valid escape stays as it is.
std::string escapePathBytes(std::string_view s, bool keepEscapes) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // "%2F" is kept, its two digits passing as ordinary path bytes in the next rounds. In "100%"
    // or "%zz" no valid escape follows, so the sign becomes %25.
    const bool escape =
        keepEscapes && c == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0;
    if (pathByte(c) || escape) out.push_back(static_cast<char>(c));
    else appendHex(out, c);
  }
  return out;
}

}  // namespace

// Takes decoded text: an existing "%2F" is escaped again to "%252F". Paths that still carry their
// escapes belong in escapeRawPath.
std::string escapePath(std::string_view s) { return escapePathBytes(s, false); }

std::string escapeRawPath(std::string_view raw) { return escapePathBytes(raw, true); }

std::string escapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Iterating as unsigned char keeps bytes from 0x80 up positive for the digit lookup in
  // appendHex.
  for (unsigned char c : s) {
    if (unreserved(c)) out.push_back(static_cast<char>(c));
    else if (c == ' ') out.push_back('+');
    else appendHex(out, c);
  }
  return out;
}

namespace {

// One pass over s; an ampersand the pass wrote is not escaped again.
std::string escapeMarkup(std::string_view s, bool attribute) {
  // Apply it once per text: input that already holds "&lt;" comes out as "&amp;lt;" and is shown
  // literally.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += attribute ? "&quot;" : "&#34;"; break;
      case '\'':
        // Leaving the single quote alone is sound only inside double quotes, where it cannot end
        // the value.
        if (attribute) out.push_back(c);
        else out += "&#39;";
        break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string htmlEscape(std::string_view s) { return escapeMarkup(s, false); }

std::string htmlAttr(std::string_view v) { return escapeMarkup(v, true); }

}  // namespace lib::text
