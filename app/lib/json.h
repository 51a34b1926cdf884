// JSON: the writer that produces the exact bytes the system needs, and reading
// helpers with the rules of the API and the store file.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"

namespace lib::json {

// ---- writing -------------------------------------------------------------

// Appends the JSON string for s: "<", ">", "&" as \u003c \u003e \u0026,
// U+2028/U+2029 as \u2028/\u2029, control characters escaped (\n \r \t as such,
// others as \u00XX), invalid UTF-8 bytes as \ufffd.
void appendString(std::string& out, std::string_view s);

// A number as ECMAScript prints it: shortest round-trip digits, plain notation
// for 0 and magnitudes in [1e-6, 1e21), exponent notation otherwise (1e-7, 1e+21).
std::string formatNumber(double v);

// A streaming writer. Compact: no blanks between tokens. Indented: two blanks per
// level, one member or element per line, ": " between key and value, empty
// containers as [] and {}. finish() appends the final line feed.
class Writer {
 public:
  enum class Style { compact, indented };
  explicit Writer(Style style = Style::compact) : style_(style) {}

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& boolean(bool b);
  Writer& integer(std::int64_t i);
  Writer& number(double d);
  Writer& null();
  // A map of strings, keys in ascending byte order.
  Writer& stringMap(const std::map<std::string, std::string>& m);

  // The text with one line feed appended.
  std::string finish();

 private:
  void beforeValue();
  void newline();
  struct Level {
    bool object;
    bool empty = true;
  };
  Style style_;
  std::string out_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

// ---- reading -------------------------------------------------------------

using Value = nlohmann::ordered_json;  // keeps members in the order they were read

// The error text for input that ends before its first value does.
inline constexpr std::string_view kUnexpectedEnd = "unerwartetes Ende der JSON-Eingabe";

// The deepest nesting of arrays and objects that the reader accepts.
inline constexpr std::size_t maxDepth = 10000;

// What the reader makes of a number that no double holds (1e400).
enum class OutOfRange {
  refuse,  // the text is refused ("JSON: Zahl 1e400 außerhalb des Wertebereichs an Byte 6")
  // The number stands in the document as a value of its own (isOutOfRange)
  // that every typed reading refuses, with a message that names it; where
  // nothing reads it (a member a reader ignores), it does no harm.
  keep,
};

// Reads the first JSON value at the front of text; whatever follows it is not
// examined. Inside strings, invalid UTF-8 bytes and lone surrogate escapes are
// read as U+FFFD. Of members with the same name only the last is kept, at its
// place in the document. Errors (German texts): empty or cut-off input
// ("unerwartetes Ende der JSON-Eingabe"), syntax errors with their byte
// position, numbers out of range (unless kept), nesting deeper than maxDepth.
Result<Value> parseFirst(std::string_view text, OutOfRange outOfRange = OutOfRange::refuse);

// As parseFirst, but the whole text must be that one value (white space may follow).
Result<Value> parse(std::string_view text, OutOfRange outOfRange = OutOfRange::refuse);

// A number out of range, as OutOfRange::keep leaves it in the document. It is
// no JSON number (is_number() is false), so no reader takes it for one.
bool isOutOfRange(const Value& v);

// Typed reading in the manner of the API and the store file: a JSON null leaves
// the target as it is; a value of another JSON type is an error naming the
// expected type and, where known, the member ("JSON: Zahl statt Text bei "id"").
// A map is replaced as a whole; a null value in it becomes the empty text.
Status read(const Value& v, std::string& out, std::string_view where = {});
Status read(const Value& v, std::map<std::string, std::string>& out, std::string_view where = {});

// Reads an array; each element read by readElement into a fresh T (a null element
// gives a default T). Null leaves out unchanged.
template <class T>
Status readArray(const Value& v, std::vector<T>& out, std::string_view where,
                 const std::function<Status(const Value&, T&)>& readElement);

// One member of a record: its JSON key and how to read its value.
struct Member {
  std::string_view key;
  std::function<Status(const Value&)> read;
};

// Reads an object into a record: members are taken in the order they appear;
// each matches the member whose key is equal or, failing that, equal under
// simple case folding; unknown members are ignored. Null leaves the record as it is.
Status readObject(const Value& v, std::initializer_list<Member> members, std::string_view where = {});

// The name of a value's JSON type in messages ("Zahl", "Text", "Objekt", ...).
std::string_view typeName(const Value& v);

// The message for a value of the wrong type; for a number out of range, one
// that names the number ("JSON: Zahl 1e400 außerhalb des Wertebereichs bei "x"").
std::string typeErrorText(const Value& v, std::string_view expected, std::string_view where);

template <class T>
Status readArray(const Value& v, std::vector<T>& out, std::string_view where,
                 const std::function<Status(const Value&, T&)>& readElement) {
  if (v.is_null()) return {};
  if (!v.is_array()) return fail(typeErrorText(v, "Liste", where));
  std::vector<T> result;
  result.reserve(v.size());
  for (const auto& e : v) {
    T item{};
    if (!e.is_null()) {
      if (auto st = readElement(e, item); !st) return st;
    }
    result.push_back(std::move(item));
  }
  out = std::move(result);
  return {};
}

}  // namespace lib::json
