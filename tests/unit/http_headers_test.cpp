// Header fields: order and repeats, replacing and removing, and the storage a
// cleared list keeps for the next request of a connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/message.h"

using lib::http::Headers;

namespace {

// Writes out the fields in stored order and spelling, so that one comparison covers names, values,
// order and repeats.
std::vector<std::string> lines(const Headers& h) {
  std::vector<std::string> out;
  for (const auto& f : h) out.push_back(f.name + ": " + f.value);
  return out;
}

}  // namespace

// Names match without regard to case. Setting "vary" puts the new value in the place of the first
// match, which keeps its own spelling "Vary", and drops the later one. The remaining fields stay
// in order in each case.
TEST(Headers, SetAndRemoveKeepTheOrderOfTheOthers) {
  struct Case {
    const char* name;
    std::function<void(Headers&)> change;
    std::vector<std::string> want;
  } cases[] = {
      {"set replaces the first, drops later ones",
       [](Headers& h) { h.set("vary", "Cookie"); },
       {"A: 1", "Vary: Cookie", "B: 2", "C: 3"}},
      {"set of a new name appends",
       [](Headers& h) { h.set("D", "4"); },
       {"A: 1", "Vary: Origin", "B: 2", "vary: Accept", "C: 3", "D: 4"}},
      {"remove drops every field of the name", [](Headers& h) { h.remove("VARY"); }, {"A: 1", "B: 2", "C: 3"}},
      {"remove of the first field",
       [](Headers& h) { h.remove("a"); },
       {"Vary: Origin", "B: 2", "vary: Accept", "C: 3"}},
      {"add keeps repeats",
       [](Headers& h) { h.add("Vary", "Cookie"); },
       {"A: 1", "Vary: Origin", "B: 2", "vary: Accept", "C: 3", "Vary: Cookie"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h;
    h.add("A", "1");
    h.add("Vary", "Origin");
    h.add("B", "2");
    h.add("vary", "Accept");
    h.add("C", "3");
    c.change(h);
    EXPECT_EQ(lines(h), c.want);
    EXPECT_EQ(h.size(), c.want.size());
    // Fields dropped stay as spares: adding after them shows none of their text.
    h.add("E", "5");
    auto more = c.want;
    more.push_back("E: 5");
    EXPECT_EQ(lines(h), more);
  }
}

TEST(Headers, ClearedListsReuseTheirStorageAndShowNothingOld) {
  Headers h;
  const std::string longValue(200, 'x');
  h.add("Access-Control-Allow-Headers", longValue);
  h.add("Cookie", "a=b");
  // Remembers where the first field keeps its 200 characters. The new value of 150 fits into that
  // storage, so the same address afterwards shows that clear() did not free it.
  const char* text = h.begin()->value.data();
  h.clear();
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(h.begin(), h.end());
  EXPECT_EQ(h.get("Cookie"), "");
  EXPECT_FALSE(h.has("Access-Control-Allow-Headers"));
  h.add("X-Long", std::string(150, 'y'));
  EXPECT_EQ(h.begin()->value.data(), text) << "the field's text storage is reused";
  EXPECT_EQ(lines(h), std::vector<std::string>{"X-Long: " + std::string(150, 'y')});

  // Copies and moves carry the fields in use only.
  h.add("B", "2");
  // The list has been cleared and refilled, so it may hold spare fields; comparing the lines shows
  // that none of them turn up in the copy.
  Headers copy = h;
  EXPECT_EQ(lines(copy), lines(h));
  Headers moved = std::move(copy);
  EXPECT_EQ(lines(moved), lines(h));
  EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from list is empty
  copy.add("C", "3");
  EXPECT_EQ(lines(copy), std::vector<std::string>{"C: 3"});
}

TEST(Headers, ResetGivesBackManyFieldsOrLargeText) {
  struct Case {
    const char* name;
    std::size_t fields;
    std::size_t valueSize;
    bool keeps;
  } cases[] = {
      {"few small fields stay", 8, 100, true},
      {"more fields than kept", 65, 20, false},
      {"one field past the text bound", 1, Headers::kKeepFieldText + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h;
    // With reset(64) as the bound, 8 fields are kept and 65 are one too many. The last case has a
    // single field whose text is one byte over kKeepFieldText, so either bound alone is enough to
    // give the storage back.
    for (std::size_t i = 0; i < c.fields; ++i) h.add("N" + std::to_string(i), std::string(c.valueSize, 'v'));
    EXPECT_GT(h.heldBytes(), 0u);
    h.reset(64);
    EXPECT_TRUE(h.empty());
    EXPECT_EQ(h.heldBytes() > 0, c.keeps);
  }
  Headers h;
  h.add("Name", std::string(100, 'v'));
  // Unlike reset(), this frees regardless of size: 100 characters would have been within the
  // bounds that keep storage.
  h.release();
  EXPECT_EQ(h.heldBytes(), 0u);
  EXPECT_TRUE(h.empty());
}
