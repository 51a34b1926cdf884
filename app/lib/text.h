// Text helpers with the semantics the system relies on: Unicode, percent
// coding, HTML escaping.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace lib::text {

// White space as Unicode defines it: \t \n \v \f \r, blank, U+0085, U+00A0
// and every other code point with the White_Space property.
bool isSpace(char32_t c);

// The text without white space at both ends. Invalid UTF-8 counts as not white space.
std::string_view trimSpace(std::string_view s);

// The text in double quotes with backslash escapes, as Go's %q prints it:
// \" and \\, \a \b \f \n \r \t \v, other non-printable code points as \xNN,
// \uNNNN or \UNNNNNNNN, and each invalid UTF-8 byte as \xNN.
std::string quote(std::string_view s);

// Control characters (C0, DEL, C1, U+2028, U+2029) escaped as in quote(),
// without surrounding quotes; everything else unchanged. For outside text in log lines.
std::string escapeControl(std::string_view s);

// Unicode lower and upper case, code point by code point. Invalid bytes stay as they are.
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);

// Number of code points; each invalid UTF-8 byte counts as one.
std::size_t runeCount(std::string_view s);

// Equality under Unicode simple case folding.
bool equalFold(std::string_view a, std::string_view b);

bool isValidUTF8(std::string_view s);
// Each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string toValidUTF8(std::string_view s);

// Decodes one code point at s[i]; returns it and sets len (1 for an invalid byte,
// returned as U+FFFD with valid = false).
char32_t decodeRune(std::string_view s, std::size_t i, std::size_t& len, bool& valid);
void appendRune(std::string& out, char32_t c);

// ---- Percent coding and HTML escaping ----------------------------------------

// The value of a hexadecimal digit, -1 for any other character.
int hexValue(char c);

// How percent-encoded text is read: a path or fragment; a query component
// ("+" is a blank); a URL's host (escapes only of bytes outside ASCII and of
// "%" itself, plain ASCII only letters, digits and !$&'()*+,;=:[]<>"-_.~).
enum class Percent { path, query, host };

// The one percent-decoder. On malformed input the error is the position of
// the offending byte: the "%" of an invalid escape, or a character the form
// does not allow.
std::expected<std::string, std::size_t> percentDecode(std::string_view s, Percent form);
// Percent-decoding of a path: nullopt for a malformed escape.
std::optional<std::string> unescapePath(std::string_view s);
// Query component decoding ("+" is a blank): nullopt for a malformed escape.
std::optional<std::string> unescapeQuery(std::string_view s);
// Escaping of a path for a Location header or a link (keeps "/" and unreserved bytes).
std::string escapePath(std::string_view s);
// A raw (still escaped) path made safe for a Location field: its percent
// escapes stay, and every other byte outside the path's allowed set is escaped,
// so that a backslash or a control byte cannot lead the browser to another host.
std::string escapeRawPath(std::string_view raw);
// Form encoding of one component: unreserved bytes kept, blank as "+", the rest %XX.
std::string escapeQuery(std::string_view s);

// Text escaped for HTML: & < > " ' as &amp; &lt; &gt; &#34; &#39;.
std::string htmlEscape(std::string_view s);
// Text escaped for an HTML attribute value in double quotes: & " < > as
// &amp; &quot; &lt; &gt;; a single quote stays.
std::string htmlAttr(std::string_view v);

}  // namespace lib::text
