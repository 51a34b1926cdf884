// Addresses and their parts as they come from outside: URL parsing (app
// addresses, provider endpoints), query strings, request paths (escapes,
// cleaning, the Location of a redirect to the clean path).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "http/message.h"
#include "lib/path.h"
#include "lib/text.h"
#include "lib/url.h"

namespace {

void address(std::string_view in) {
  auto u = lib::url::parse(in);
  if (!u) {
    fuzz::check(!u.error().message.empty(), "an error without a message");
    return;
  }
  fuzz::check(u->scheme.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos, "scheme not lower case");
  // The address without its fragment reads back as the same parts.
  const std::string out = u->withoutFragment();
  auto again = lib::url::parse(out);
  fuzz::check(again.has_value(), "withoutFragment() gives an address that does not parse");
  fuzz::check(again->scheme == u->scheme && again->opaque == u->opaque && again->hasUser == u->hasUser &&
                  again->userinfo == u->userinfo && again->host == u->host && again->rawPath == u->rawPath &&
                  again->rawQuery == u->rawQuery,
              "withoutFragment() gives an address of other parts");
}

void query(std::string_view in) {
  const auto values = lib::url::parseQuery(in);
  fuzz::check(lib::url::parseQuery(lib::url::encodeQuery(values)) == values, "query changed on the way round");
}

void path(std::string_view in) {
  if (auto decoded = lib::text::unescapePath(in)) {
    fuzz::check(lib::text::unescapePath(lib::text::escapePath(*decoded)) == decoded, "path escape round trip");
  }
  const std::string clean = lib::path::cleanURL(in);
  fuzz::check(lib::path::isCleanURL(in) == (clean == in), "isCleanPath disagrees with cleanPath");
  fuzz::check(lib::path::isCleanURL(clean), "cleanPath gives a path that is not clean");
  fuzz::check(lib::path::cleanURL(clean) == clean, "cleanPath is not idempotent");
  (void)lib::path::clean(in);
  // The Location of the redirect to the clean path: no byte that could end
  // the field or lead the browser to another host.
  const std::string location = lib::text::escapeRawPath(clean);
  for (unsigned char c : location) fuzz::check(c > 0x20 && c < 0x7f && c != '\\', "a raw byte in a Location path");
  fuzz::check(location.starts_with("/") && !location.starts_with("//"), "a Location path that leaves the host");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::text(data, size);
  address(in);
  query(in);
  path(in);
  return 0;
}
