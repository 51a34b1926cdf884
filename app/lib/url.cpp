/*
 * Cuts a URL reference into its parts, writes it back without the fragment, and converts query
 * strings to and from a key map. parse works by narrowing one view, rest: fragment, scheme, query
 * and authority are taken off in that order, and what remains is the path. Decoding comes after
 * cutting, so an escaped delimiter does not split anything. The first failed check ends parse with
 * an error instead of a partly filled URL.
 */
#include "lib/url.h"

#include "lib/text.h"

namespace lib::url {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The error of percentDecode is the index of the byte it stopped at. A "%" there means a bad
// escape, quoted with up to two bytes after it: "a%zz" names "%zz".
Result<std::string> unescape(std::string_view s, bool host) {
  auto out = text::percentDecode(s, host ? text::Percent::host : text::Percent::path);
  if (out) return std::move(*out);
  const std::size_t at = out.error();
  if (s[at] == '%') return fail("invalid URL escape \"" + std::string(s.substr(at, 3)) + "\"");
  return fail("invalid character \"" + std::string(1, s[at]) + "\" in host name");
}

// Takes the text from the colon on. Empty text and a lone ":" pass, since the digits are optional
// too.
bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p.front() != ':') return false;
  for (char c : p.substr(1))
    if (!isDigit(c)) return false;
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    // Colons inside the brackets belong to the address, so only the text after the last "]" is
    // checked as a port: "[::1]:80" checks ":80".
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    if (!validOptionalPort(host.substr(close + 1)))
      return fail("invalid port \"" + std::string(host.substr(close + 1)) + "\" after host");
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon)))
      return fail("invalid port \"" + std::string(host.substr(colon)) + "\" after host");
  }
  return unescape(host, true);
}

bool validUserinfo(std::string_view s) {
  // Besides letters and digits, and any byte of a multi-byte character.
  constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  for (char c : s) {
    // Plain char may be signed; without the cast, bytes from 0x80 on could compare as negative and
    // be refused.
    if (isAlpha(c) || isDigit(c) || static_cast<unsigned char>(c) >= 0x80) continue;
    if (kAllowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

Result<URL> parse(std::string_view raw) {
  for (char c : raw)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  std::string_view rest = raw;
  std::string_view frag;
  bool hasFrag = false;
  // Cut first, so that "?", ":" and "/" inside a fragment mean nothing to the later steps:
  // "/a#b?c" has no query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    frag = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    hasFrag = true;
  }
  URL u;
  // The scheme: a letter, then letters, digits, "+", "-", "." up to a colon.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      // No scheme can start like this, so the text is read as a relative reference. "1a:b" then
      // fails at the check for a colon in the first segment.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = std::string(rest.substr(0, i));
      for (auto& ch : u.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (rest.ends_with("?") && rest.find('?') == rest.size() - 1) {
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    if (!u.scheme.empty()) {
      // The query is already off: "mailto:a@b?x=1" gives opaque "a@b" and rawQuery "x=1".
      u.opaque = std::string(rest);
      return u;
    }
    auto seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos) return fail("first path segment in URL cannot contain colon");
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view hostPart = authority;
    // The last "@" separates, so "a@b@host" has the user information "a@b".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      u.hasUser = true;
      hostPart = authority.substr(at + 1);
      if (!validUserinfo(u.userinfo)) return fail("net/url: invalid userinfo");
      // Decoded only to find malformed escapes; userinfo stays as written.
      if (auto user = unescape(u.userinfo, false); !user) return fail(user.error());
    }
    auto host = parseHost(hostPart);
    if (!host) return fail(host.error());
    u.host = std::move(*host);
  }
  auto path = unescape(rest, false);
  if (!path) return fail(path.error());
  u.path = std::move(*path);
  u.rawPath = std::string(rest);
  if (hasFrag) {
    auto f = unescape(frag, false);
    if (!f) return fail(f.error());
    u.fragment = std::move(*f);
  }
  return u;
}

std::string URL::withoutFragment() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!host.empty() || hasUser || !scheme.empty()) {
      out += "//";
      if (hasUser) out += userinfo + "@";
      // The host is held decoded: a percent sign in it was written "%25".
      for (char c : host) {
        if (c == '%') out += "%25";
        else out.push_back(c);
      }
    }
    out += rawPath;
  }
  if (!rawQuery.empty()) out += "?" + rawQuery;
  return out;
}

Values parseQuery(std::string_view q) {
  Values out;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    // Without "=" the whole part is the key and its value is empty: "a&b=1=2" gives a the value ""
    // and b the value "1=2".
    auto eq = part.find('=');
    auto key = text::unescapeQuery(part.substr(0, eq));
    auto value = text::unescapeQuery(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1));
    if (!key || !value) continue;
    out[*key].push_back(*value);
  }
  return out;
}

// A key with several values is written once for each, and a key with none is left out: a with 1
// and 3, b with 2 give "a=1&a=3&b=2".
std::string encodeQuery(const Values& v) {
  std::string out;
  for (const auto& [k, values] : v) {
    for (const auto& val : values) {
      if (!out.empty()) out.push_back('&');
      out += text::escapeQuery(k);
      out.push_back('=');
      out += text::escapeQuery(val);
    }
  }
  return out;
}

}  // namespace lib::url
