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

}  // namespace lib::path
