// URL parsing with the rules of a standard URL parser: the scheme in lower
// case, the host as written (without user information), path, query, fragment.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"

namespace lib::url {

struct URL {
  std::string scheme;    // lower case
  std::string opaque;    // for "scheme:rest" without a slash
  std::string userinfo;  // as written, before the "@"
  bool hasUser = false;
  std::string host;      // host with the port when one is written, as written
  std::string path;      // decoded
  std::string rawPath;   // as written
  std::string rawQuery;  // after "?"
  std::string fragment;  // decoded

  // scheme://[userinfo@]host + rawPath + [?rawQuery]; the fragment is dropped.
  // A percent sign of the host is written "%25", so that the text parses back
  // to the same parts.
  std::string withoutFragment() const;
};

// Parses an absolute or relative URL reference. Errors for control characters,
// a scheme that starts with ":", an invalid port, invalid characters or escapes
// in the host, and invalid escapes in path or fragment.
Result<URL> parse(std::string_view raw);

// Query parameters: each key with its values in the order given.
using Values = std::map<std::string, std::vector<std::string>>;
// The query of an address as a form parser reads it: pairs split at "&",
// each at its first "=", both sides decoded ("+" is a blank); empty pairs,
// pairs holding ";" and pairs with a malformed escape are dropped.
Values parseQuery(std::string_view q);
// Form encoding with the keys in ascending order, values percent-encoded and a
// blank as "+".
std::string encodeQuery(const Values& v);

}  // namespace lib::url
