// Users and settings in the store: the filter and limit of SetSettings, when
// SeenUser writes, records that reads must not create, and the settings
// fallback of SettingsFor.
#include "store/store.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/files.h"

namespace {

using Settings = std::map<std::string, std::string>;

class UserRecords : public testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("trellios.json");
    reopen();
  }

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
  ASSERT_TRUE(store_->SetSettings("local", in));
  const Settings got = store_->User("local").Settings;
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
  ASSERT_TRUE(store_->SetSettings("oidc-1", {{"mode", "desktop"}}));
  EXPECT_EQ(store_->User("oidc-1").Settings, (Settings{{"mode", "desktop"}}));

  // An empty request removes every setting; the record and its name stay.
  ASSERT_TRUE(store_->SetSettings("oidc-1", {}));
  auto u = store_->User("oidc-1");
  EXPECT_TRUE(u.Settings.empty());
  EXPECT_EQ(u.Name, "Ann");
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
  putSentinel();
  ASSERT_TRUE(store_->SetSettings("local", {{"mode", "desktop"}}));
  EXPECT_EQ(file(), written);
}

TEST_F(UserRecords, ReadingAnUnknownSubjectCreatesNoRecord) {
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
}

TEST_F(UserRecords, NewRecordWithoutNameOrPictureStaysInMemoryUntilTheNextWrite) {
  putSentinel();
  ASSERT_TRUE(store_->SeenUser("oidc-2", "", ""));
  EXPECT_EQ(file(), kSentinel);
  EXPECT_TRUE(store_->snapshot().Users.contains("oidc-2"));

  ASSERT_TRUE(store_->SetSettings("local", {}));
  EXPECT_EQ(file(), "{\n  \"apps\": [],\n  \"users\": {\n    \"local\": {},\n    \"oidc-2\": {}\n  }\n}\n");
}

TEST_F(UserRecords, SettingsForFallsBackToTheOnlyUserWithSettings) {
  struct C {
    const char* what;
    std::map<std::string, Settings> setup;  // subject -> settings written with SetSettings
    Settings want;
  };
  const C cases[] = {
      {"own settings win", {{"local", {{"mode", "terminal"}}}, {"ann", {{"mode", "desktop"}}}}, {{"mode", "terminal"}}},
      {"exactly one other user", {{"ann", {{"mode", "desktop"}}}}, {{"mode", "desktop"}}},
      {"own empty record and one other", {{"local", {}}, {"ann", {{"mode", "desktop"}}}}, {{"mode", "desktop"}}},
      {"two other users", {{"ann", {{"mode", "desktop"}}}, {"bob", {{"mode", "terminal"}}}}, {}},
      {"one other plus records without settings",
       {{"ann", {}}, {"bob", {{"mode", "terminal"}}}, {"cid", {}}},
       {{"mode", "terminal"}}},
      {"nobody has settings", {{"ann", {}}}, {}},
      {"empty store", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put("{}");
    reopen();
    for (const auto& [sub, settings] : c.setup) ASSERT_TRUE(store_->SetSettings(sub, settings));
    EXPECT_EQ(store_->SettingsFor("local"), c.want);
  }
}

TEST_F(UserRecords, ForeignMembersAreGoneAfterTheNextWrite) {
  put(R"({"version": 2, "apps": [{"id": "a", "name": "A", "url": "https://a.example", "colour": "red"}],
          "users": {"ann": {"name": "Ann", "email": "ann@example", "settings": {"mode": "desktop"}}}})");
  reopen();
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
