// Lexical path cleaning, shared by URL paths and file system paths.
#pragma once

#include <string>
#include <string_view>

namespace lib::path {

// The shortest path equal to p by lexical processing alone: one slash between
// elements, "." elements dropped, ".." removing the element before it (at the
// root it is dropped; at the start of a relative path it stays), no trailing
// slash but for the root itself. "" becomes ".".
std::string clean(std::string_view p);

// The clean form of a URL path: one slash between segments, "." and ".."
// resolved, the trailing slash kept when there was one. "" becomes "/".
std::string cleanURL(std::string_view p);
// True when cleanURL(p) == p, found without building the clean form.
bool isCleanURL(std::string_view p);

}  // namespace lib::path
