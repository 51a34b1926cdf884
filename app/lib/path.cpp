/*
 * Normalises slash-separated paths purely as text, without asking the file system. clean resolves
 * the segments on a stack of views into its input and joins what is left; cleanURL builds on it
 * for rooted paths and restores the trailing slash that clean drops.
 */
#include "lib/path.h"

#include <vector>

namespace lib::path {

std::string clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t leadingDots = 0;  // ".." that cannot be resolved in a relative path
  while (!p.empty()) {
    auto slash = p.find('/');
    std::string_view seg = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view{} : p.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // "a/../../b" pops "a", counts the second ".." and gives "../b"; the rooted "/../b" gives
      // "/b".
      if (!parts.empty()) parts.pop_back();
      else if (!rooted) ++leadingDots;
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < leadingDots; ++i) {
    if (!out.empty() && out.back() != '/') out += "/";
    out += "..";
  }
  for (auto seg : parts) {
    if (!out.empty() && out.back() != '/') out += "/";
    out.append(seg);
  }
  return out.empty() ? "." : out;
}

bool isCleanURL(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  for (std::size_t at = 1;;) {
    const std::size_t slash = p.find('/', at);
    const std::string_view seg = p.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    // "/a/" passes here with an empty last segment, while "/a//b" fails below on its empty middle
    // one.
    if (slash == std::string_view::npos) return seg != "." && seg != "..";  // empty: the root or a trailing slash
    if (seg.empty() || seg == "." || seg == "..") return false;
    at = slash + 1;
  }
}

std::string cleanURL(std::string_view p) {
  if (isCleanURL(p)) return std::string(p);
  if (p.empty()) return "/";
  // The added slash makes the path rooted, so "../x" becomes "/x".
  std::string out = p.front() == '/' ? clean(p) : clean(std::string(1, '/').append(p));
  // "/a/../" cleans to "/", which must not grow into "//".
  if (p.back() == '/' && out != "/") out.push_back('/');
  return out;
}

}  // namespace lib::path
