/*
 * Builds JSON text by appending to a string. Writer keeps one Level for each open container, and
 * that stack decides where commas, line breaks and indentation go. Values pass through
 * beforeValue, which writes the separator unless key has already done so; strings and member names
 * then go through appendString, doubles through formatNumber. Calls must nest: key and the end
 * methods need an open container, and finish comes last, once the outermost one is closed.
 */
#include "lib/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "lib/text.h"

namespace lib::json {

// ---- writing -------------------------------------------------------------

namespace {
constexpr char kHex[] = "0123456789abcdef";
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  // Bytes that need no escape stay pending from plain onwards. A branch that writes an escape must
  // flush first and then move plain past the bytes it replaced, or they would come out twice.
  auto flush = [&](std::size_t upto) { out.append(s.substr(plain, upto - plain)); };
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const char* esc = nullptr;
      switch (b) {
        case '"': esc = "\\\""; break;
        case '\\': esc = "\\\\"; break;
        case '\b': esc = "\\b"; break;
        case '\f': esc = "\\f"; break;
        case '\n': esc = "\\n"; break;
        case '\r': esc = "\\r"; break;
        case '\t': esc = "\\t"; break;
        case '<': esc = "\\u003c"; break;
        case '>': esc = "\\u003e"; break;
        case '&': esc = "\\u0026"; break;
        default: break;
      }
      if (esc != nullptr) {
        flush(i);
        out += esc;
        plain = ++i;
      } else if (b < 0x20) {
        flush(i);
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
        plain = ++i;
      } else {
        ++i;
      }
      continue;
    }
    std::size_t len = 0;
    bool valid = false;
    char32_t c = text::decodeRune(s, i, len, valid);
    if (!valid) {
      flush(i);
      out += "\\ufffd";
      plain = i + len;
    } else if (c == 0x2028 || c == 0x2029) {
      flush(i);
      out += c == 0x2028 ? "\\u2028" : "\\u2029";
      plain = i + len;
    }
    // A valid character other than the two above stays in the pending run. The loop relies on len
    // being at least 1, also for invalid bytes.
    i += len;
  }
  flush(s.size());
  out += '"';
}

std::string formatNumber(double v) {
  // JSON has no notation for NaN or the infinities.
  if (!std::isfinite(v)) return "null";
  if (v == 0) return "0";  // also negative zero
  // The longest result, such as -2.2250738585072014e-308, has 24 characters, so the conversion
  // always fits.
  char buf[64];
  // Scientific notation without a precision gives the shortest digits that read
  // back as v (plain and fixed notation would print large integers exactly).
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view t(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (t.front() == '-') {
    out += '-';
    t.remove_prefix(1);
  }
  // Bring the text into the form 0.DIGITS × 10^n.
  int e = 0;
  if (auto epos = t.find('e'); epos != std::string_view::npos) {
    std::string_view ex = t.substr(epos + 1);
    // from_chars accepts no leading plus sign; with it, e would stay 0.
    if (!ex.empty() && ex.front() == '+') ex.remove_prefix(1);
    std::from_chars(ex.data(), ex.data() + ex.size(), e);
    t = t.substr(0, epos);
  }
  std::string digits;
  // For 123.45 the text 1.2345e+02 gives digits 12345 and n = 2 + 1 = 3.
  int n = e;
  if (auto dot = t.find('.'); dot != std::string_view::npos) {
    digits = std::string(t.substr(0, dot)) + std::string(t.substr(dot + 1));
    n += static_cast<int>(dot);
  } else {
    digits = std::string(t);
    n += static_cast<int>(t.size());
  }
  std::size_t lead = 0;
  while (lead + 1 < digits.size() && digits[lead] == '0') ++lead;
  digits.erase(0, lead);
  n -= static_cast<int>(lead);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int k = static_cast<int>(digits.size());

  // 1e20 has n = 21 and prints as 1 with 20 zeros; 1e21 has n = 22 and takes the exponent form.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<std::size_t>(n));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    // 1e-6 has n = -5 and becomes 0.000001; 1e-7 has n = -6 and falls through to the exponent
    // form.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    // One digit now stands before the point instead of none, so the exponent is one less than n.
    int x = n - 1;
    out += x < 0 ? "e-" : "e+";
    out += std::to_string(x < 0 ? -x : x);
  }
  return out;
}

void Writer::newline() {
  if (style_ != Style::indented) return;
  out_ += '\n';
  out_.append(2 * stack_.size(), ' ');
}

// After a key the comma and line break are already out, so the value follows directly. A top-level
// value gets no separator.
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& l = stack_.back();
  if (!l.empty) out_ += ',';
  l.empty = false;
  newline();
}

Writer& Writer::beginObject() {
  // Must run before the push, so that the comma and indentation are those of the enclosing
  // container.
  beforeValue();
  out_ += '{';
  stack_.push_back(Level{true});
  return *this;
}

Writer& Writer::endObject() {
  // Read before the pop discards it. The pop precedes newline so that the closing bracket lines up
  // with the parent's level; an empty container stays on one line.
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) newline();
  out_ += '}';
  return *this;
}

Writer& Writer::beginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back(Level{false});
  return *this;
}

Writer& Writer::endArray() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) newline();
  out_ += ']';
  return *this;
}

Writer& Writer::key(std::string_view k) {
  Level& l = stack_.back();
  if (!l.empty) out_ += ',';
  l.empty = false;
  newline();
  appendString(out_, k);
  out_ += style_ == Style::indented ? ": " : ":";
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  beforeValue();
  appendString(out_, s);
  return *this;
}

Writer& Writer::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::integer(std::int64_t i) {
  // Keeps every digit of a 64-bit integer, while a double is exact only up to 2^53.
  beforeValue();
  out_ += std::to_string(i);
  return *this;
}

Writer& Writer::number(double d) {
  beforeValue();
  out_ += formatNumber(d);
  return *this;
}

Writer& Writer::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::stringMap(const std::map<std::string, std::string>& m) {
  beginObject();
  for (const auto& [k, v] : m) key(k).string(v);  // std::map orders keys bytewise
  return endObject();
}

std::string Writer::finish() {
  std::string result = std::move(out_);
  result += '\n';
  // A moved-from string has unspecified content, so it is cleared; with the other resets the
  // writer can start a new document in the same style.
  out_.clear();
  stack_.clear();
  afterKey_ = false;
  return result;
}

}  // namespace lib::json
