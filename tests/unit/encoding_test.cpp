// Content codings and entity tags: the choice by Accept-Encoding, the
// compressed forms, the tags and their comparisons.
#include <gtest/gtest.h>

#include <string>

#include "http/encoding.h"
#include "support/codings.h"

using lib::http::Coding;
using testing_support::gunzip;

namespace {}  // namespace

TEST(Coding, ChosenByAcceptEncoding) {
  struct Case {
    const char* accept;
    bool gzip, br;
    Coding want;
  } cases[] = {
      {"", true, true, Coding::identity},  // absent or empty: as it is
      {"gzip, deflate, br", true, true, Coding::br},
      {"gzip, deflate, br", true, false, Coding::gzip},
      {"gzip, deflate, br", false, false, Coding::identity},
      {"gzip", true, true, Coding::gzip},
      {"br", true, false, Coding::identity},  // brotli asked, none stored
      {"GZIP", true, true, Coding::gzip},
      {"x-gzip", true, false, Coding::gzip},
      {"br;q=0.5, gzip", true, true, Coding::gzip},
      {"br;q=1.0, gzip;q=0.8", true, true, Coding::br},
      {"gzip;q=0", true, true, Coding::identity},
      {"gzip ; q=0.000", true, true, Coding::identity},
      {"*", true, true, Coding::br},
      {"*;q=0", true, true, Coding::identity},  // nothing but identity is taken
      {"*, br;q=0", true, true, Coding::gzip},
      {"identity", true, true, Coding::identity},
      {"gzip;q=0.5, identity", true, true, Coding::identity},  // identity weighs more
      {"gzip, identity;q=0", true, true, Coding::gzip},
      {"identity;q=0", true, true, Coding::identity},  // nothing acceptable: still sent as it is
      {"gzip;q=2", true, true, Coding::identity},      // a malformed weight leaves the member out
      {"gzip;q=abc, br;q=0.1", true, true, Coding::br},
      {"deflate, compress", true, true, Coding::identity},
      {" , ,gzip,", true, true, Coding::gzip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    EXPECT_EQ(lib::http::chooseCoding(c.accept, c.gzip, c.br), c.want);
  }
}

TEST(Coding, GzipGivesTheBytesBackAndIsStable) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i % 37) + " of the desktop's script\n";
  const std::string gz = lib::http::gzip(text);
  ASSERT_FALSE(gz.empty());
  EXPECT_LT(gz.size(), text.size() / 4);
  EXPECT_EQ(gunzip(gz), text);
  // No name and no time in the header: the same bytes each build.
  EXPECT_EQ(gz.substr(4, 6), std::string("\0\0\0\0\2\3", 6));
  EXPECT_EQ(lib::http::gzip(text), gz);
  EXPECT_EQ(gunzip(lib::http::gzip("")), "");
}

TEST(EntityTag, StrongTagOfTheBytes) {
  const std::string tag = lib::http::entityTag("abc");
  ASSERT_EQ(tag.size(), 24u);  // 128 bits in base64url and two quotes
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');
  EXPECT_EQ(tag.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 1), 23u);
  EXPECT_EQ(lib::http::entityTag("abc"), tag);
  EXPECT_NE(lib::http::entityTag("abd"), tag);
}

TEST(EntityTag, Comparisons) {
  const std::string tag = "\"v1\"";
  struct Case {
    const char* header;
    bool noneMatch;  // If-None-Match names the tag (weak comparison)
    bool match;      // If-Match names it (strong comparison)
  } cases[] = {
      {"\"v1\"", true, true},
      {"W/\"v1\"", true, false},
      {"\"v0\", \"v1\"", true, true},
      {"\"v0\",W/\"v1\"", true, false},
      {"\"v0\"", false, false},
      {"*", true, true},
      {" * ", true, true},
      {"\"v1", false, false},           // unterminated
      {"v1", false, false},             // no quotes
      {"\"a,b\", \"v1\"", true, true},  // a comma inside a tag is part of it
      {"junk, \"v1\"", true, true},     // a malformed member names nothing, the next still counts
      {"\"V1\"", false, false},         // case counts
      {"\"\"", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(lib::http::noneMatchNames(c.header, tag), c.noneMatch);
    EXPECT_EQ(lib::http::matchNames(c.header, tag), c.match);
  }
  // A content without a tag exists: only "*" names it.
  EXPECT_TRUE(lib::http::noneMatchNames("*", ""));
  EXPECT_TRUE(lib::http::matchNames("*", ""));
  EXPECT_FALSE(lib::http::noneMatchNames("\"\"", ""));
  EXPECT_FALSE(lib::http::matchNames("\"x\"", ""));
}
