// Users and settings in the store: the filter and limit of SetSettings, when
// SeenUser writes, records that reads must not create, and the settings
// fallback of SettingsFor.
#include "store/store.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/files.h"

namespace {

using Settings = std::map<std::string, std::string>;

class UserRecords : public testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("trellios.json");
    reopen();
  }

  // Drops the old store before opening the file again, so that what is seen afterwards comes from
  // the file alone. On the first call, from SetUp, no file has been written yet, and opening still
  // has to succeed.
  void reopen() {
    store_.reset();
    auto s = trellios::OpenStore(path_);
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
  }
  void put(std::string_view content) const { testing_support::writeFile(path_, content); }
  std::string file() const { return testing_support::readFile(path_); }
  // The store never reads its file again: the sentinel survives exactly as long
  // as nothing is written.
  void putSentinel() const { put(kSentinel); }

  static constexpr std::string_view kSentinel = "not written since";
  // Declared before store_, so the directory is still there while the store is destroyed.
  testing_support::TempDir dir_;
  std::string path_;
  std::unique_ptr<trellios::Store> store_;
};

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(UserRecords, SettingsFilter) {
  struct C {
    std::string key, value;
    bool kept;
  };
  // Keys start with an ASCII letter, go on with letters, digits or underscores and have at most 32
  // characters; a newline at the end breaks the rule too. Values may be empty and are limited to
  // 200 bytes, not characters: "ä" is two bytes in UTF-8, so 100 of them make 200 and are kept,
  // 101 make 202 and are dropped. The 17 keys differ and stay under the limit of 40 entries, so
  // one call can carry them all.
  const C cases[] = {
      {"phosphor", "amber", true},
      {"weatherLat", "52.5", true},
      {"a_1", "x", true},
      {"Z", "", true},
      {std::string(32, 'k'), "x", true},
      {"_a", "x", false},
      {"1a", "x", false},
      {"a-b", "x", false},
      {"a.b", "x", false},
      {std::string(33, 'k'), "x", false},
      {"", "x", false},
      {"ä", "x", false},
      {"a\n", "x", false},
      {"ascii200", std::string(200, 'v'), true},
      {"ascii201", std::string(201, 'v'), false},
      {"twoByte100", repeat("ä", 100), true},
      {"twoByte101", repeat("ä", 101), false},
  };
  Settings in, want;
  for (const auto& c : cases) {
    in[c.key] = c.value;
    if (c.kept) want[c.key] = c.value;
  }
  // Entries that break the rule are dropped without an error; the call still succeeds.
  ASSERT_TRUE(store_->SetSettings("local", in));
  const Settings got = store_->User("local").Settings;
  // Names the key at fault; the comparison of the whole maps after it also covers the values.
  for (const auto& c : cases) {
    EXPECT_EQ(got.contains(c.key), c.kept) << "key " << c.key << ", value size " << c.value.size();
  }
  EXPECT_EQ(got, want);

  // The file holds what memory holds.
  reopen();
  EXPECT_EQ(store_->User("local").Settings, want);
}

TEST_F(UserRecords, AtMostFortyEntries) {
  Settings forty;
  for (int i = 0; i < 40; ++i) forty["k" + std::to_string(i)] = "v";
  ASSERT_TRUE(store_->SetSettings("proxy:ann", forty));
  EXPECT_EQ(store_->User("proxy:ann").Settings, forty);

  // 41 entries are refused even though none of them would be kept.
  Settings invalid41;
  // Keys from "_0" to "_40" start with an underscore, so the filter would drop all of them. The
  // refusal shows that the entries are counted before filtering.
  for (int i = 0; i < 41; ++i) invalid41["_" + std::to_string(i)] = "v";
  putSentinel();
  for (const std::string sub : {"proxy:ann", "proxy:new"}) {
    SCOPED_TRACE(sub);
    auto st = store_->SetSettings(sub, invalid41);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "zu viele Einstellungen");
  }
  EXPECT_EQ(store_->User("proxy:ann").Settings, forty);
  EXPECT_EQ(store_->snapshot().Users.size(), 1u);  // no record for the refused new subject
  EXPECT_EQ(file(), kSentinel);
}

TEST_F(UserRecords, SettingsAreReplacedAsAWhole) {
  ASSERT_TRUE(store_->SeenUser("oidc-1", "Ann", "https://pic.example/ann"));
  ASSERT_TRUE(store_->SetSettings("oidc-1", {{"mode", "terminal"}, {"phosphor", "amber"}}));
  // phosphor is not in the new request and is gone afterwards: settings are not merged.
  ASSERT_TRUE(store_->SetSettings("oidc-1", {{"mode", "desktop"}}));
  EXPECT_EQ(store_->User("oidc-1").Settings, (Settings{{"mode", "desktop"}}));

  // An empty request removes every setting; the record and its name stay.
  ASSERT_TRUE(store_->SetSettings("oidc-1", {}));
  auto u = store_->User("oidc-1");
  EXPECT_TRUE(u.Settings.empty());
  EXPECT_EQ(u.Name, "Ann");
  // The empty settings member is left out of the record instead of being written as {}.
  EXPECT_EQ(file(),
            "{\n  \"apps\": [],\n  \"users\": {\n    \"oidc-1\": {\n      \"name\": \"Ann\",\n"
            "      \"picture\": \"https://pic.example/ann\"\n    }\n  }\n}\n");

  // A subject whose only data were its settings keeps an empty record.
  ASSERT_TRUE(store_->SetSettings("local", {{"mode", "x"}}));
  ASSERT_TRUE(store_->SetSettings("local", {}));
  EXPECT_TRUE(store_->snapshot().Users.contains("local"));
  EXPECT_NE(file().find("\"local\": {}"), std::string::npos) << file();
}

TEST_F(UserRecords, SetSettingsWritesOnEveryCall) {
  ASSERT_TRUE(store_->SetSettings("local", {{"mode", "desktop"}}));
  const std::string written = file();
  // The settings below are the same as before, so the sentinel is replaced only if the store
  // writes without looking for a change. The file is rebuilt from memory, hence the same bytes as
  // the first time.
  putSentinel();
  ASSERT_TRUE(store_->SetSettings("local", {{"mode", "desktop"}}));
  EXPECT_EQ(file(), written);
}

TEST_F(UserRecords, ReadingAnUnknownSubjectCreatesNoRecord) {
  // Gives the fallback of SettingsFor something to find: "nobody" gets the settings of "other"
  // below and still no record.
  ASSERT_TRUE(store_->SetSettings("other", {{"mode", "desktop"}}));
  auto u = store_->User("nobody");
  EXPECT_EQ(u.Name, "");
  EXPECT_EQ(u.Picture, "");
  EXPECT_TRUE(u.Settings.empty());
  EXPECT_EQ(store_->SettingsFor("nobody"), (Settings{{"mode", "desktop"}}));

  EXPECT_FALSE(store_->snapshot().Users.contains("nobody"));
  ASSERT_TRUE(store_->SetSettings("other", {}));  // a write shows what memory holds
  EXPECT_EQ(file().find("nobody"), std::string::npos) << file();
}

TEST_F(UserRecords, SeenUserWritesOnlyOnChange) {
  ASSERT_TRUE(store_->SeenUser("oidc-1", "Ann", "https://pic.example/a"));
  const std::string first = file();
  EXPECT_NE(first.find("\"name\": \"Ann\""), std::string::npos) << first;

  // The same sign-in again: nothing is written.
  putSentinel();
  ASSERT_TRUE(store_->SeenUser("oidc-1", "Ann", "https://pic.example/a"));
  EXPECT_EQ(file(), kSentinel);

  // A new picture alone is a change; the settings of the record are kept.
  ASSERT_TRUE(store_->SetSettings("oidc-1", {{"mode", "desktop"}}));
  // SetSettings has just overwritten the sentinel, so it is put back before the next check.
  putSentinel();
  ASSERT_TRUE(store_->SeenUser("oidc-1", "Ann", "https://pic.example/b"));
  EXPECT_NE(file(), kSentinel);
  auto u = store_->User("oidc-1");
  EXPECT_EQ(u.Picture, "https://pic.example/b");
  EXPECT_EQ(u.Settings, (Settings{{"mode", "desktop"}}));

  // Byte for byte: a different letter case is a change too.
  putSentinel();
  ASSERT_TRUE(store_->SeenUser("oidc-1", "ann", "https://pic.example/b"));
  EXPECT_NE(file(), kSentinel);

  // The username of the sign-in is kept too, after the settings, and read back.
  ASSERT_TRUE(store_->SeenUser("oidc-1", "ann", "https://pic.example/b", "ann.l"));
  EXPECT_NE(file().find("\"settings\": {\n        \"mode\": \"desktop\"\n      },\n      \"username\": \"ann.l\""),
            std::string::npos)
      << file();
  // Opened anew, so the username has to come from the file.
  reopen();
  EXPECT_EQ(store_->UsernameOf("oidc-1"), "ann.l");
  EXPECT_EQ(store_->UsernameOf("nobody"), "");
}

TEST_F(UserRecords, NewRecordWithoutNameOrPictureStaysInMemoryUntilTheNextWrite) {
  // The new record equals an empty one, so SeenUser adds it in memory without a write. The later
  // write for "local" puts out all of memory, and this record with it. Users appear in key order:
  // "local" before "oidc-2", though it came second.
  putSentinel();
  ASSERT_TRUE(store_->SeenUser("oidc-2", "", ""));
  EXPECT_EQ(file(), kSentinel);
  EXPECT_TRUE(store_->snapshot().Users.contains("oidc-2"));

  ASSERT_TRUE(store_->SetSettings("local", {}));
  EXPECT_EQ(file(), "{\n  \"apps\": [],\n  \"users\": {\n    \"local\": {},\n    \"oidc-2\": {}\n  }\n}\n");
}

// The rule: settings of one's own win if there are any; otherwise those of the one user who has
// some; with none or several such users the answer is empty. In "one of two emptied again" the
// number of users with settings goes 1, 2, 1, so ann's desktop is the answer.
TEST_F(UserRecords, SettingsForFallsBackToTheOnlyUserWithSettings) {
  const Settings desktop{{"mode", "desktop"}}, terminal{{"mode", "terminal"}};
  struct C {
    const char* what;
    std::string_view file;                                // the store file it opens
    std::vector<std::pair<std::string, Settings>> steps;  // then written with SetSettings, in order
    Settings want;                                        // SettingsFor("local")
  };
  // Null records and null settings in a hand-written file count as having none, so in the first
  // such row bob is the one user with settings.
  const C cases[] = {
      {"own settings win", "{}", {{"ann", desktop}, {"local", terminal}}, terminal},
      {"exactly one other user", "{}", {{"ann", desktop}}, desktop},
      {"own empty record and one other", "{}", {{"ann", desktop}, {"local", {}}}, desktop},
      {"two other users", "{}", {{"ann", desktop}, {"bob", terminal}}, {}},
      {"one other plus records without settings", "{}", {{"ann", {}}, {"bob", terminal}, {"cid", {}}}, terminal},
      {"nobody has settings", "{}", {{"ann", {}}}, {}},
      {"empty store", "{}", {}, {}},
      {"the only one emptied again", "{}", {{"ann", desktop}, {"ann", {}}}, {}},
      {"one of two emptied again", "{}", {{"ann", desktop}, {"bob", terminal}, {"bob", {}}}, desktop},
      {"emptied, then another one", "{}", {{"ann", desktop}, {"ann", {}}, {"bob", terminal}}, terminal},
      {"the same user twice", "{}", {{"ann", desktop}, {"ann", terminal}}, terminal},
      {"own settings emptied, one other", "{}", {{"local", terminal}, {"ann", desktop}, {"local", {}}}, desktop},
      {"hand-written: one of several users has settings",
       R"({"users": {"ann": {"name": "Ann"}, "bob": {"settings": {"mode": "desktop"}},
                     "cid": {"settings": {}}, "dan": null, "eve": {"settings": null}}})",
       {},
       desktop},
      {"hand-written: two users have settings",
       R"({"users": {"ann": {"settings": {"mode": "desktop"}}, "bob": {"settings": {"mode": "terminal"}}}})",
       {},
       {}},
      {"hand-written: two, one emptied by a write",
       R"({"users": {"ann": {"settings": {"mode": "desktop"}}, "bob": {"settings": {"mode": "terminal"}}}})",
       {{"ann", {}}},
       terminal},
      {"hand-written: own and another's",
       R"({"users": {"local": {"settings": {"mode": "terminal"}}, "bob": {"settings": {"mode": "desktop"}}}})",
       {},
       terminal},
      {"hand-written: nobody has settings", R"({"users": {"ann": {}, "bob": {"name": "Bob"}}})", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts afresh: the file is replaced, and reopen drops what the last row left in
    // memory.
    put(c.file);
    reopen();
    for (const auto& [sub, settings] : c.steps) ASSERT_TRUE(store_->SetSettings(sub, settings));
    EXPECT_EQ(store_->SettingsFor("local"), c.want);
    // The same answer after the store is read back from its file.
    ASSERT_TRUE(store_->SetSettings("zz-writer", {}));
    // The write for "zz-writer" has put the file, a hand-written one too, into the store's own
    // form. Its record has no settings and so does not change the count.
    reopen();
    EXPECT_EQ(store_->SettingsFor("local"), c.want);
  }
}

// A long run of settings writes, with the store now and then read back from
// its file, against the rule worked out over all records each time.
TEST_F(UserRecords, SettingsForFollowsEveryWrite) {
  const std::vector<std::string> subjects = {"local", "ann", "bob", "cid"};
  // Works the rule out from scratch, going over the records of a snapshot. only points into d, and
  // the return copies the settings while d is still alive.
  auto expected = [&](const std::string& sub) {
    const trellios::data d = store_->snapshot();
    if (auto it = d.Users.find(sub); it != d.Users.end() && !it->second->Settings.empty()) return it->second->Settings;
    const Settings* only = nullptr;
    int withSettings = 0;
    for (const auto& [subject, u] : d.Users) {
      if (u->Settings.empty()) continue;
      ++withSettings;
      only = &u->Settings;
    }
    return withSettings == 1 ? *only : Settings{};
  };
  unsigned seed = 12345;
  // A small generator with a fixed start, so each run makes the same steps and a failure can be
  // repeated. Unsigned arithmetic wraps by definition. The low 16 bits are dropped, as they repeat
  // after short periods in this kind of generator. With 32-bit unsigned the first call turns 12345
  // into 3554416254, whose upper half is 54236; modulo 4 that is 0, so the first step writes for
  // "local".
  auto next = [&](unsigned n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  for (int step = 0; step < 200; ++step) {
    SCOPED_TRACE(step);
    const std::string& sub = subjects[next(subjects.size())];
    Settings settings;
    // About half the writes empty the subject, so the number of users with settings moves both
    // ways. The step number as value makes an answer left over from an earlier step stand out.
    if (next(2) == 0) settings["mode"] = std::to_string(step);
    ASSERT_TRUE(store_->SetSettings(sub, settings));
    if (next(10) == 0) reopen();
    // "nobody" is not among the subjects written, so it lives on the fallback alone.
    for (const std::string& who : {subjects[0], subjects[1], subjects[2], subjects[3], std::string("nobody")}) {
      EXPECT_EQ(store_->SettingsFor(who), expected(who)) << who;
    }
  }
}

TEST_F(UserRecords, ForeignMembersAreGoneAfterTheNextWrite) {
  put(R"({"version": 2, "apps": [{"id": "a", "name": "A", "url": "https://a.example", "colour": "red"}],
          "users": {"ann": {"name": "Ann", "email": "ann@example", "settings": {"mode": "desktop"}}}})");
  reopen();
  // A new user with a name forces a write of the whole file from memory. version, colour and email
  // are not carried over, and bob's empty picture is left out.
  ASSERT_TRUE(store_->SeenUser("bob", "Bob", ""));
  EXPECT_EQ(file(),
            "{\n"
            "  \"apps\": [\n"
            "    {\n"
            "      \"id\": \"a\",\n"
            "      \"name\": \"A\",\n"
            "      \"url\": \"https://a.example\"\n"
            "    }\n"
            "  ],\n"
            "  \"users\": {\n"
            "    \"ann\": {\n"
            "      \"name\": \"Ann\",\n"
            "      \"settings\": {\n"
            "        \"mode\": \"desktop\"\n"
            "      }\n"
            "    },\n"
            "    \"bob\": {\n"
            "      \"name\": \"Bob\"\n"
            "    }\n"
            "  }\n"
            "}\n");
}

}  // namespace
