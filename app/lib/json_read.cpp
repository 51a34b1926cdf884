#include "lib/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "lib/text.h"

namespace lib::json {

// ---- reading -------------------------------------------------------------

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

unsigned hexValue(std::string_view s) {
  unsigned v = 0;
  for (char c : s) {
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
    else v |= static_cast<unsigned>(c - 'A' + 10);
  }
  return v;
}

// The code unit of a "\uXXXX" escape at s[i], or -1.
long escapeAt(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    if (!isHex(s[k])) return -1;
  }
  return static_cast<long>(hexValue(s.substr(i + 2, 4)));
}

// The text with, inside strings, invalid UTF-8 bytes replaced by U+FFFD and
// surrogate escapes that do not form a pair replaced by \uFFFD: the library
// refuses both, the system reads them as the replacement character. Grown holds
// the positions (in the result) after which a byte became three.
struct Sanitised {
  std::string text;
  std::vector<std::size_t> grown;
  bool changed = false;
};

Sanitised sanitise(std::string_view s) {
  Sanitised r;
  std::string& out = r.text;
  out.reserve(s.size());
  bool inString = false;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (!inString) {
      if (c == '"') inString = true;
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out += c;
      ++i;
    } else if (c == '\\') {
      long u = escapeAt(s, i);
      if (u >= 0xD800 && u <= 0xDBFF) {
        long low = escapeAt(s, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.append(s.substr(i, 12));
          i += 12;
        } else {
          out += "\\uFFFD";
          r.changed = true;
          i += 6;
        }
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        out += "\\uFFFD";
        r.changed = true;
        i += 6;
      } else {
        // Any other escape: copy the backslash and the byte after it, so that
        // an escaped quote does not end the string.
        out += c;
        if (i + 1 < s.size()) out += s[i + 1];
        i += 2;
      }
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      std::size_t len = 0;
      bool valid = false;
      text::decodeRune(s, i, len, valid);
      if (valid) {
        out.append(s.substr(i, len));
      } else {
        out += "\xEF\xBF\xBD";
        r.changed = true;
        r.grown.push_back(out.size());
      }
      i += len;
    } else {
      out += c;
      ++i;
    }
  }
  return r;
}

// Numbers that no double holds, kept as a value of their own: a binary value
// (which JSON text never gives) with this subtype, holding the number's text.
constexpr std::uint64_t kOutOfRangeSubtype = 406;
constexpr std::size_t kShownDigits = 32;  // of a long number in a message

// The number's text for messages, cut after kShownDigits bytes.
std::string shownNumber(std::string_view token) {
  return token.size() > kShownDigits ? std::string(token.substr(0, kShownDigits)) + "…" : std::string(token);
}

Value outOfRangeValue(std::string_view token) {
  const std::string shown = shownNumber(token);
  return Value::binary(std::vector<std::uint8_t>(shown.begin(), shown.end()), kOutOfRangeSubtype);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The JSON grammar of a number, exactly.
bool isJsonNumber(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  if (i >= t.size() || !isDigit(t[i])) return false;
  if (t[i] == '0') ++i;
  else
    while (i < t.size() && isDigit(t[i])) ++i;
  if (i < t.size() && t[i] == '.') {
    if (++i >= t.size() || !isDigit(t[i])) return false;
    while (i < t.size() && isDigit(t[i])) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (i >= t.size() || !isDigit(t[i])) return false;
    while (i < t.size() && isDigit(t[i])) ++i;
  }
  return i == t.size();
}

// A JSON number too large in magnitude for a double; one too small (1e-400)
// reads as zero, as the parser reads it.
bool beyondDouble(std::string_view t) {
  double ignored = 0;
  if (std::from_chars(t.data(), t.data() + t.size(), ignored).ec != std::errc::result_out_of_range) return false;
  // Out of range either way: too large when its first significant digit
  // stands for a power of ten of 0 or more.
  std::size_t i = t.front() == '-' ? 1 : 0;
  long whole = 0, index = 0, first = -1;  // digits before the point; digit index; that of the first not 0
  bool point = false;
  for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
    if (t[i] == '.') {
      point = true;
      continue;
    }
    if (!point) ++whole;
    if (first < 0 && t[i] != '0') first = index;
    ++index;
  }
  if (first < 0) return false;  // zero
  long exponent = 0;
  if (i < t.size()) {
    ++i;
    const bool negative = i < t.size() && t[i] == '-';
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    for (; i < t.size(); ++i) exponent = std::min(exponent * 10 + (t[i] - '0'), 1'000'000L);
    if (negative) exponent = -exponent;
  }
  return whole - 1 - first + exponent >= 0;
}

// A number outside strings that no double holds.
struct Overflow {
  std::size_t ordinal;  // how many numbers come before it in the text
  std::size_t at, size;
};

std::vector<Overflow> findOverflows(std::string_view text) {
  std::vector<Overflow> out;
  std::size_t ordinal = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
      continue;
    }
    if (c != '-' && !isDigit(c)) continue;
    std::size_t end = i;
    while (end < text.size() && (isDigit(text[end]) || text[end] == '-' || text[end] == '+' || text[end] == '.' ||
                                 text[end] == 'e' || text[end] == 'E'))
      ++end;
    const std::string_view token = text.substr(i, end - i);
    if (isJsonNumber(token) && beyondDouble(token)) out.push_back({ordinal, i, end - i});
    ++ordinal;
    i = end - 1;
  }
  return out;
}

// Builds the document from the parser's events, with a depth limit and with
// duplicate member names resolved to the last one.
class Builder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  bool null() { return add(Value(nullptr)) != nullptr; }
  bool boolean(bool b) { return add(Value(b)) != nullptr; }
  bool number_integer(number_integer_t v) { return number(Value(v)); }
  bool number_unsigned(number_unsigned_t v) { return number(Value(v)); }
  bool number_float(number_float_t v, const string_t&) { return number(Value(v)); }
  bool string(string_t& s) { return add(Value(std::move(s))) != nullptr; }
  bool binary(binary_t& b) { return add(Value::binary(std::move(b))) != nullptr; }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    dedupe(*stack_.back());
    stack_.pop_back();
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& ex) {
    errorPosition_ = position;
    errorId_ = ex.id;
    if (ex.id == 406) errorToken_ = token;
    return false;
  }

  // Numbers out of range, blanked in the text the parser reads (each to a
  // zero of the same length), put back here as values of their own.
  std::vector<Overflow> overflows;
  std::string_view overflowText;
  Value root;
  bool tooDeep = false;
  std::size_t errorPosition_ = 0;
  int errorId_ = 0;
  std::string errorToken_;

 private:
  using Container = Value::object_t::Container;

  bool number(Value&& v) {
    const std::size_t ordinal = numbers_++;
    if (nextOverflow_ < overflows.size() && overflows[nextOverflow_].ordinal == ordinal) {
      const Overflow& o = overflows[nextOverflow_++];
      return add(outOfRangeValue(overflowText.substr(o.at, o.size))) != nullptr;
    }
    return add(std::move(v)) != nullptr;
  }

  Value* add(Value&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Value& top = *stack_.back();
    if (top.is_array()) {
      auto& arr = top.get_ref<Value::array_t&>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    // Appended without looking for an earlier member of the same name (that is
    // linear per member); duplicates are resolved once the object is complete.
    auto& members = static_cast<Container&>(top.get_ref<Value::object_t&>());
    members.emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }

  bool open(Value&& container) {
    if (stack_.size() >= maxDepth) {
      tooDeep = true;
      return false;
    }
    Value* v = add(std::move(container));
    stack_.push_back(v);
    return true;
  }

  // Keeps only the last member of each name, each at its own place.
  static void dedupe(Value& obj) {
    auto& members = static_cast<Container&>(obj.get_ref<Value::object_t&>());
    if (members.size() < 2) return;
    std::unordered_set<std::string_view> seen;
    seen.reserve(members.size());
    std::vector<bool> keep(members.size(), false);
    bool any = false;
    for (std::size_t i = members.size(); i-- > 0;) {
      if (seen.insert(members[i].first).second) {
        keep[i] = true;
      } else {
        any = true;
      }
    }
    if (!any) return;
    Container kept;
    kept.reserve(seen.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (keep[i]) kept.emplace_back(members[i].first, std::move(members[i].second));
    }
    members.swap(kept);
  }

  std::vector<Value*> stack_;
  string_t key_;
  std::size_t numbers_ = 0;
  std::size_t nextOverflow_ = 0;
};

// The byte position in the original text for a position in the sanitised one.
std::size_t originalPosition(const Sanitised& s, std::size_t pos) {
  std::size_t shift = 0;
  for (std::size_t g : s.grown) {
    if (g <= pos) shift += 2;
  }
  return pos - shift;
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the first value of text ends; text must begin with a valid value.
std::size_t endOfFirstValue(std::string_view text) {
  std::size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;  // the parser skips a byte order mark
  std::size_t depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
        if (depth == 0) return i + 1;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && !isJsonSpace(c)) {
      // A literal (true, false, null) or a number, up to the first byte that cannot continue it.
      if (c == 't' || c == 'n') return i + 4;
      if (c == 'f') return i + 5;
      auto digits = [&] {
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
      };
      if (text[i] == '-') ++i;
      digits();
      if (i < text.size() && text[i] == '.') {
        ++i;
        digits();
      }
      if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        digits();
      }
      return i;
    }
  }
  return text.size();
}

Result<Value> parseText(std::string_view input, bool whole, OutOfRange outOfRange) {
  Sanitised san = sanitise(input);
  std::string_view text = san.changed ? std::string_view(san.text) : input;
  Builder b;
  std::string numbers;  // the text the overflows are read from, when they are blanked
  if (outOfRange == OutOfRange::keep) {
    b.overflows = findOverflows(text);
    if (!b.overflows.empty()) {
      numbers.assign(text);
      if (!san.changed) san.text = numbers;
      for (const Overflow& o : b.overflows) {
        san.text[o.at] = '0';
        std::fill_n(san.text.begin() + static_cast<std::ptrdiff_t>(o.at + 1), o.size - 1, ' ');
      }
      san.changed = true;
      text = san.text;
      b.overflowText = numbers;
    }
  }
  bool ok = false;
  try {
    ok = Value::sax_parse(text.data(), text.data() + text.size(), &b, nlohmann::detail::input_format_t::json, false);
  } catch (const std::exception& ex) {
    return fail(std::string("JSON: ") + ex.what());
  }
  if (ok) {
    if (whole) {
      std::size_t i = endOfFirstValue(text);
      while (i < text.size() && isJsonSpace(text[i])) ++i;
      if (i < text.size()) {
        return fail(fmt::format("JSON: unerwartetes Zeichen {} nach dem Wert an Byte {}",
                                text::quote(text.substr(i, 1)), originalPosition(san, i) + 1));
      }
    }
    return std::move(b.root);
  }
  if (b.tooDeep) return fail(fmt::format("JSON: mehr als {} Ebenen verschachtelt", maxDepth));
  // The parser reports the number of bytes it read, the failing one included;
  // reading past the end counts as one more.
  std::size_t pos = b.errorPosition_;
  if (pos > text.size()) return fail(Error::make(std::string(kUnexpectedEnd), ErrorKind::endOfInput));
  std::size_t at = pos == 0 ? 0 : pos - 1;
  if (b.errorId_ == 406) {
    // The number ends at pos; its text is the last token.
    std::size_t start = pos >= b.errorToken_.size() ? pos - b.errorToken_.size() : 0;
    const std::string number = shownNumber(b.errorToken_);
    return fail(
        fmt::format("JSON: Zahl {} außerhalb des Wertebereichs an Byte {}", number, originalPosition(san, start) + 1));
  }
  std::string bad = text::quote(text.substr(at, 1));
  return fail(fmt::format("JSON-Syntaxfehler: unerwartetes Zeichen {} an Byte {}", bad, originalPosition(san, at) + 1));
}

}  // namespace

Result<Value> parseFirst(std::string_view text, OutOfRange outOfRange) { return parseText(text, false, outOfRange); }

Result<Value> parse(std::string_view text, OutOfRange outOfRange) { return parseText(text, true, outOfRange); }

bool isOutOfRange(const Value& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kOutOfRangeSubtype;
}

std::string_view typeName(const Value& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "Wahrheitswert";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "Zahl";
    case nlohmann::json::value_t::string: return "Text";
    case nlohmann::json::value_t::array: return "Liste";
    case nlohmann::json::value_t::object: return "Objekt";
    default: return isOutOfRange(v) ? "Zahl" : "Binärdaten";
  }
}

std::string typeErrorText(const Value& v, std::string_view expected, std::string_view where) {
  std::string m;
  if (isOutOfRange(v)) {
    const auto& bytes = v.get_binary();
    m = fmt::format("JSON: Zahl {} außerhalb des Wertebereichs", std::string(bytes.begin(), bytes.end()));
  } else {
    m = fmt::format("JSON: {} statt {}", typeName(v), expected);
  }
  if (!where.empty()) {
    m += " bei ";
    m += text::quote(where);
  }
  return m;
}

Status read(const Value& v, std::string& out, std::string_view where) {
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(typeErrorText(v, "Text", where));
  out = v.get_ref<const Value::string_t&>();
  return {};
}

Status read(const Value& v, std::map<std::string, std::string>& out, std::string_view where) {
  if (v.is_null()) return {};
  if (!v.is_object()) return fail(typeErrorText(v, "Objekt", where));
  std::map<std::string, std::string> result;
  for (const auto& [k, val] : v.items()) {
    std::string& slot = result[k];
    slot.clear();
    if (val.is_null()) continue;
    if (!val.is_string()) {
      std::string at = where.empty() ? std::string(k) : std::string(where) + "." + std::string(k);
      return fail(typeErrorText(val, "Text", at));
    }
    slot = val.get_ref<const Value::string_t&>();
  }
  out = std::move(result);
  return {};
}

Status readObject(const Value& v, std::initializer_list<Member> members, std::string_view where) {
  if (v.is_null()) return {};
  if (!v.is_object()) return fail(typeErrorText(v, "Objekt", where));
  for (const auto& [k, val] : v.items()) {
    const Member* match = nullptr;
    for (const Member& m : members) {
      if (m.key == k) {
        match = &m;
        break;
      }
    }
    if (match == nullptr) {
      for (const Member& m : members) {
        if (text::equalFold(m.key, k)) {
          match = &m;
          break;
        }
      }
    }
    if (match == nullptr) continue;  // unknown members are ignored
    if (auto st = match->read(val); !st) return st;
  }
  return {};
}

}  // namespace lib::json
