// Lexical path cleaning: the file system form and the URL form built on it.
#include <gtest/gtest.h>

#include "http/message.h"
#include "lib/path.h"

// A ".." takes back the name before it. In "a/../.." the first one removes "a" and the second has
// nothing left, so a relative path keeps it as ".."; below a root it is dropped, as in "/../..".
TEST(Path, CleanFileSystemForm) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b/./c/", "a/b/c"},
      {"/../..", "/"},
      {"/a/../../b", "/b"},
      {"..", ".."},
      {"../../a", "../../a"},
      {"a/../..", ".."},
      {"a/b/../../..", ".."},
      {"./data/../data/", "data"},
      {"abc/def/../../..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(lib::path::clean(c.in), c.want) << c.in;
}

// The slash survives only where the input itself ends in one: "/a/b/../" gives "/a/", but
// "/a/./b/.." gives "/a".
TEST(Path, CleanURLFormKeepsTheRootAndTrailingSlash) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},       {"/", "/"},      {"a", "/a"},           {"/a/b/", "/a/b/"},  {"/a/./b/..", "/a"},
      {"/a/../", "/"}, {"/../x", "/x"}, {"//a//b//", "/a/b/"}, {"/a/b/../", "/a/"},
  };
  for (const auto& c : cases) EXPECT_EQ(lib::path::cleanURL(c.in), c.want) << c.in;
}
