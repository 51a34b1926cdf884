/*
 * Runs the store against real files in a temporary directory: opening and creating, decoding and
 * encoding, then changes from one and from many threads. StoreFile supplies the path and the file
 * helpers, and most results are checked twice, in the snapshot held in memory and in the bytes on
 * disk. Each rewrite goes to path + ".tmp" and is moved over the file, which is why so many tests
 * end by checking that no such file is left. FullDisk makes writes fail for the whole process, so
 * it must not live longer than the step that needs it. The threaded tests steer and observe the
 * store through beforeFileWrite, waitingWriters and fileWrites.
 */
#include "store/store.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <optional>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/text.h"

#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using trellios::App;
using trellios::data;
using trellios::User;

// Fills in just the two members that SetApps needs; the others stay empty, and SetApps derives the
// name from the ID.
App app(std::string id, std::string url) {
  App a;
  a.ID = std::move(id);
  a.URL = std::move(url);
  return a;
}

// A full disk for this process while it lives: every write of a byte to a file
// fails (a file size limit of zero, with its signal ignored), as for root too.
class FullDisk {
 public:
  // The system's text for EFBIG, the error of a write past the size limit. The expected messages
  // end with it.
  static constexpr const char* kText = "File too large";
  FullDisk() {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Before the limit is lowered: a write past it raises SIGXFSZ, which by default ends the
    // process. With the signal ignored the write returns an error instead.
    signal_ = std::signal(SIGXFSZ, SIG_IGN);
    // Lowers the soft limit to 0 and keeps the hard one, as a process without privileges could not
    // raise a lowered hard limit again.
    rlimit none{0, saved_.rlim_max};
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  }
  // Undone in reverse: the limit goes back first, so at no moment can a write meet the zero limit
  // with the old signal handling in force.
  ~FullDisk() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, signal_);
  }
  // A copy would restore the limit a second time, possibly while another FullDisk is meant to be
  // in force.
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

 private:
  rlimit saved_{};
  void (*signal_)(int) = SIG_DFL;
};

// The exact bytes of a store without apps and users, 32 in all, line break at the end included.
constexpr std::string_view kEmptyFile = "{\n  \"apps\": [],\n  \"users\": {}\n}\n";

class StoreFile : public testing::Test {
 protected:
  // Names the file without creating it, so a test starts with no store file unless it puts one
  // there.
  void SetUp() override { path_ = dir_.file("trellios.json"); }

  static void put(const std::string& p, std::string_view content) { testing_support::writeFile(p, content); }
  static std::string get(const std::string& p) { return testing_support::readFile(p); }
  static unsigned mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    // Drops the file type bits: a regular file's 0100600 becomes 0600. stat follows links, so a
    // link would show the mode of its target.
    return st.st_mode & 07777;
  }
  // Opens a file with the given content and gives what was loaded.
  data openWith(std::string_view content) {
    put(path_, content);
    auto s = trellios::OpenStore(path_);
    EXPECT_TRUE(s) << content << ": " << (s ? "" : s.error().message);
    // Gives empty data after a failed open, so the caller goes on and its own expectations fail
    // too.
    if (!s) return {};
    // The snapshot stays valid after the store is destroyed at this return.
    return (*s)->snapshot();
  }

  testing_support::TempDir dir_;
  std::string path_;
};

// A missing file is no error: OpenStore writes the empty form right away, so a data directory that
// cannot be written shows at the start and not at the first change.
TEST_F(StoreFile, MissingFileIsCreatedEmptyWithOwnerOnlyPermissions) {
  auto s = trellios::OpenStore(path_);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(get(path_), kEmptyFile);
  EXPECT_EQ(mode(path_), 0600u);
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  data d = (*s)->snapshot();
  EXPECT_TRUE(d.Apps.empty());
  EXPECT_TRUE(d.Users.empty());
}

TEST_F(StoreFile, StaleTemporaryFileIsOverwrittenAndMovedOver) {
  // Longer than the 32 bytes to be written, so leftover text would show if the file were not
  // emptied, and with open permissions, so keeping the old mode would show as well.
  put(path_ + ".tmp", std::string(500, 'x'));
  ASSERT_EQ(chmod((path_ + ".tmp").c_str(), 0666), 0);
  auto s = trellios::OpenStore(path_);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(get(path_), kEmptyFile);
  EXPECT_EQ(mode(path_), 0600u);
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

TEST_F(StoreFile, LinkPlantedAsTemporaryFileIsNeverFollowed) {
  const std::string victim = dir_.file("victim");
  put(victim, "nicht anfassen");
  ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
  // Writing through this link would change victim, and moving it into place would turn the store
  // file into a link. The checks below rule out both, for content and for mode.
  ASSERT_EQ(symlink(victim.c_str(), (path_ + ".tmp").c_str()), 0);
  auto s = trellios::OpenStore(path_);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(get(path_), kEmptyFile);
  EXPECT_EQ(mode(path_), 0600u);
  // is_symlink looks at the entry itself, unlike get and mode, which would follow a link and could
  // look right.
  EXPECT_FALSE(fs::is_symlink(path_));
  EXPECT_EQ(get(victim), "nicht anfassen");
  EXPECT_EQ(mode(victim), 0644u);
  // A later write, with a new link planted meanwhile, leaves it alone as well.
  ASSERT_EQ(symlink(victim.c_str(), (path_ + ".tmp").c_str()), 0);
  ASSERT_TRUE((*s)->SetSettings("local", {{"phosphor", "green"}}));
  EXPECT_NE(get(path_).find("green"), std::string::npos);
  EXPECT_EQ(get(victim), "nicht anfassen");
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

TEST_F(StoreFile, FailedWriteOfNewFileIsReported) {
  // The data directory is missing.
  std::string nowhere = dir_.file("missing/trellios.json");
  // The error names the temporary file, since that is the one being opened for writing.
  auto s = trellios::OpenStore(nowhere);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "schreibe " + nowhere + ".tmp: No such file or directory");

  // The disk is full.
  FullDisk full;
  s = trellios::OpenStore(path_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "schreibe " + path_ + ".tmp: " + FullDisk::kText);
  // The failed write ended at the temporary file, so no empty or partial store file appears that
  // the next start would refuse to read.
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(StoreFile, UnreadableFileIsReported) {
  fs::create_directory(path_);  // a directory opens but cannot be read as a file
  auto s = trellios::OpenStore(path_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "lese " + path_ + ": Is a directory");

  // Its parent is a regular file, so the lookup fails with another error than "no such file". Only
  // a file that is really missing may be created; other errors have to stop the start.
  std::string below = path_ + "x/trellios.json";
  put(path_ + "x", "a file, not a directory");
  s = trellios::OpenStore(below);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "lese " + below + ": Not a directory");
}

TEST_F(StoreFile, InvalidFilesStopTheStartAndStayUntouched) {
  // cause is the part of the message after the path and the fixed text; it names the place in the
  // JSON where there is one.
  struct C {
    std::string_view content, cause;
  };
  // Bytes are counted from 1: in "{} trailing" the "t" is the fourth. Places combine member names
  // and list positions from 0, so the second app's ID is "apps[1].id".
  const C cases[] = {
      {"", "unerwartetes Ende der JSON-Eingabe"},
      {"{\"apps\": [", "unerwartetes Ende der JSON-Eingabe"},
      {"{} trailing", R"(JSON: unerwartetes Zeichen "t" nach dem Wert an Byte 4)"},
      {"[]", "JSON: Liste statt Objekt"},
      {"\"text\"", "JSON: Text statt Objekt"},
      {R"({"users": {"a": {"settings": {"theme": 1}}}})", R"(JSON: Zahl statt Text bei "users.a.settings.theme")"},
      {R"({"users": {"a": {"name": ["x"]}}})", R"(JSON: Liste statt Text bei "users.a.name")"},
      {R"({"users": {"a": "x"}})", R"(JSON: Text statt Objekt bei "users.a")"},
      {R"({"users": []})", R"(JSON: Liste statt Objekt bei "users")"},
      {R"({"apps": {}})", R"(JSON: Objekt statt Liste bei "apps")"},
      {R"({"apps": [{"id": "a"}, {"id": 7}]})", R"(JSON: Zahl statt Text bei "apps[1].id")"},
      {R"({"apps": [1]})", R"(JSON: Zahl statt Objekt bei "apps[0]")"},
      // A number out of range where a value is read: named as such.
      {R"({"users": {"a": {"name": 1e400}}})", R"(JSON: Zahl 1e400 außerhalb des Wertebereichs bei "users.a.name")"},
      {R"({"apps": -1e999})", R"(JSON: Zahl -1e999 außerhalb des Wertebereichs bei "apps")"},
      {R"({"users": {"a": {"settings": {"k": 1e400}}}})",
       R"(JSON: Zahl 1e400 außerhalb des Wertebereichs bei "users.a.settings.k")"},
      {"1e400", "JSON: Zahl 1e400 außerhalb des Wertebereichs"},
  };
  for (const auto& c : cases) {
    put(path_, c.content);
    auto s = trellios::OpenStore(path_);
    ASSERT_FALSE(s) << c.content;
    EXPECT_EQ(s.error().message, path_ + " ist kein gültiges JSON: " + std::string(c.cause)) << c.content;
    // A file that cannot be read may still be repaired by hand, so the failed start must not
    // replace it with an empty store.
    EXPECT_EQ(get(path_), c.content);
    EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  }
}

TEST_F(StoreFile, EmptyAndNullMembersOpenAsEmpty) {
  // A null for the whole document or for a member counts as absent, and an unknown member is
  // passed over.
  for (std::string_view content : {"{}", "null", R"({"apps": null, "users": null})", " {\"other\": [1, 2]} \n"}) {
    data d = openWith(content);
    EXPECT_TRUE(d.Apps.empty()) << content;
    EXPECT_TRUE(d.Users.empty()) << content;
  }
}

// Members the reader ignores may hold anything JSON allows, also numbers no
// double holds.
TEST_F(StoreFile, OutOfRangeNumbersInIgnoredMembersDoNoHarm) {
  data d = openWith(R"({"x": 1e400, "apps": [{"id": "a", "big": -1e400, "n": [2e999]}],
                        "users": {"u": {"name": "U", "seen": 1e400, "settings": {"k": "1e400"}}}})");
  ASSERT_EQ(d.Apps.size(), 1u);
  EXPECT_EQ(d.Apps[0].ID, "a");
  ASSERT_EQ(d.Users.count("u"), 1u);
  EXPECT_EQ(d.Users["u"]->Name, "U");
  EXPECT_EQ(d.Users["u"]->Settings, (std::map<std::string, std::string>{{"k", "1e400"}}));
}

// Every subject must lead to a real record: readers dereference the pointers in Users without a
// check, so null in the file becomes an empty User.
TEST_F(StoreFile, NullUserRecordReadsAsEmptyRecord) {
  data d = openWith(R"({"users": {"x": null, "y": {"settings": null, "name": null}}})");
  ASSERT_EQ(d.Users.size(), 2u);
  for (const auto& [subject, u] : d.Users) {
    ASSERT_NE(u, nullptr) << subject;
    EXPECT_EQ(u->Name, "");
    EXPECT_TRUE(u->Settings.empty());
  }
  // The records survive the rewrite, as "{}" and no longer as null.
  EXPECT_EQ(trellios::encodeStore(d), "{\n  \"apps\": [],\n  \"users\": {\n    \"x\": {},\n    \"y\": {}\n  }\n}\n");
}

// Member names match in any letter case, and the known ones are written back in one spelling:
// "GLYPH" returns as "glyph", "tokenkey" as "tokenKey". A null app becomes an app with empty
// members, a null setting an empty text.
TEST_F(StoreFile, ReadingIgnoresForeignMembersAndLetterCase) {
  data d = openWith(R"({
    "version": 3,
    "APPS": [{"ID": "mail", "Name": "Post", "URL": "https://post.example", "extra": {"deep": [1]},
              "tokenkey": "t", "GLYPH": "note"}, null],
    "Users": {"b": {"NAME": "Bea", "Settings": {"palette": "green", "x": null}, "foo": 1},
              "a": {"picture": "https://pic"}}
  })");
  ASSERT_EQ(d.Apps.size(), 2u);
  EXPECT_EQ(d.Apps[0].ID, "mail");
  EXPECT_EQ(d.Apps[0].Name, "Post");
  EXPECT_EQ(d.Apps[0].URL, "https://post.example");
  EXPECT_EQ(d.Apps[0].TokenKey, "t");
  EXPECT_EQ(d.Apps[0].Glyph, "note");
  EXPECT_EQ(d.Apps[1].ID, "");  // taken as it stands: no rules are applied on reading
  ASSERT_EQ(d.Users.size(), 2u);
  EXPECT_EQ(d.Users["b"]->Name, "Bea");
  EXPECT_EQ(d.Users["b"]->Settings, (std::map<std::string, std::string>{{"palette", "green"}, {"x", ""}}));
  EXPECT_EQ(d.Users["a"]->Picture, "https://pic");

  // What the next write makes of it: foreign members gone, users in byte order.
  EXPECT_EQ(trellios::encodeStore(d),
            "{\n"
            "  \"apps\": [\n"
            "    {\n"
            "      \"id\": \"mail\",\n"
            "      \"name\": \"Post\",\n"
            "      \"url\": \"https://post.example\",\n"
            "      \"glyph\": \"note\",\n"
            "      \"tokenKey\": \"t\"\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"\",\n"
            "      \"name\": \"\",\n"
            "      \"url\": \"\"\n"
            "    }\n"
            "  ],\n"
            "  \"users\": {\n"
            "    \"a\": {\n"
            "      \"picture\": \"https://pic\"\n"
            "    },\n"
            "    \"b\": {\n"
            "      \"name\": \"Bea\",\n"
            "      \"settings\": {\n"
            "        \"palette\": \"green\",\n"
            "        \"x\": \"\"\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}\n");
}

// Pins the exact text, so a change in the order or the escaping cannot slip in. Subjects and
// settings sort by byte, so upper case comes first: "Local" before "local", "B" before "a". "&",
// "<", ">" and U+2028 are written as escapes, while "ë" stays as it is.
TEST(StoreEncoding, FieldOrderOmissionsAndEscaping) {
  data d;
  d.Apps.push_back(
      App{"rd", "R&D", "<Labor>", "https://rd.example/?a=1&b=2", "chip", "k", "https://rd.example/me", "tk"});
  auto add = [&](const std::string& subject, User u) { d.Users[subject] = std::make_shared<User>(std::move(u)); };
  add("proxy:zoe", User{"Zoë", "", {{"b", "2"}, {"B", "1"}, {"a", "\u2028"}}});
  add("local", User{"", "", {}});
  // A lone 0xff is no valid UTF-8; it is written as the replacement character so that the file
  // remains valid JSON.
  add("Local", User{"bad \xff byte", "", {}});
  const std::string want =
      "{\n"
      "  \"apps\": [\n"
      "    {\n"
      "      \"id\": \"rd\",\n"
      "      \"name\": \"R\\u0026D\",\n"
      "      \"subtitle\": \"\\u003cLabor\\u003e\",\n"
      "      \"url\": \"https://rd.example/?a=1\\u0026b=2\",\n"
      "      \"glyph\": \"chip\",\n"
      "      \"key\": \"k\",\n"
      "      \"me\": \"https://rd.example/me\",\n"
      "      \"tokenKey\": \"tk\"\n"
      "    }\n"
      "  ],\n"
      "  \"users\": {\n"
      "    \"Local\": {\n"
      "      \"name\": \"bad \\ufffd byte\"\n"
      "    },\n"
      "    \"local\": {},\n"
      "    \"proxy:zoe\": {\n"
      "      \"name\": \"Zoë\",\n"
      "      \"settings\": {\n"
      "        \"B\": \"1\",\n"
      "        \"a\": \"\\u2028\",\n"
      "        \"b\": \"2\"\n"
      "      }\n"
      "    }\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(trellios::encodeStore(d), want);

  // And it reads back unchanged (the invalid byte as U+FFFD).
  auto back = trellios::decodeStore(want);
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->Apps.size(), 1u);
  EXPECT_EQ(back->Apps[0].Name, "R&D");
  EXPECT_EQ(back->Apps[0].URL, "https://rd.example/?a=1&b=2");
  EXPECT_EQ(back->Users.at("Local")->Name, "bad \ufffd byte");
  EXPECT_EQ(back->Users.at("proxy:zoe")->Settings.at("a"), "\u2028");
  // The one difference after a round trip: the first writing gave the bad byte as the six
  // characters of the escape, while reading turned it into a real U+FFFD, which is then written
  // raw.
  std::string rewritten = want;
  rewritten.replace(rewritten.find("\\ufffd"), 6, "\ufffd");  // now a valid character, written as it is
  EXPECT_EQ(trellios::encodeStore(*back), rewritten);
}

// id, name and url appear even when empty; the other members are left out. finish adds the line
// break at the end.
TEST(AppJSON, WriteLeavesOutEmptyOptionalMembers) {
  lib::json::Writer full;
  trellios::writeApp(full, App{"rd", "R&D", "Labor", "https://rd.example", "chip", "k", "/me", "tk"});
  EXPECT_EQ(full.finish(),
            R"({"id":"rd","name":"R\u0026D","subtitle":"Labor","url":"https://rd.example","glyph":"chip",)"
            R"("key":"k","me":"/me","tokenKey":"tk"})"
            "\n");
  lib::json::Writer bare;
  trellios::writeApp(bare, App{});
  EXPECT_EQ(bare.finish(), "{\"id\":\"\",\"name\":\"\",\"url\":\"\"}\n");
}

TEST(AppJSON, ReadAppList) {
  // Mixes the forgiving cases: member names in another letter case, an unknown member, a null
  // member and a null element.
  auto v = lib::json::parse(R"([{"ID": " Mail ", "Url": "x", "colour": "red", "me": null}, null, {"tokenkey": "t"}])");
  ASSERT_TRUE(v);
  std::vector<App> apps;
  ASSERT_TRUE(trellios::readApps(*v, apps));
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_EQ(apps[0].ID, " Mail ");  // read as it stands; the list's rules belong to SetApps
  EXPECT_EQ(apps[0].URL, "x");
  EXPECT_EQ(apps[0].Me, "");
  EXPECT_EQ(apps[1].ID, "");
  EXPECT_EQ(apps[1].URL, "");
  EXPECT_EQ(apps[2].TokenKey, "t");

  // A null list gives an empty one, whatever the target held.
  auto null = lib::json::parse("null");
  ASSERT_TRUE(null);
  // apps still holds the three entries from above, so an empty result shows that the target is
  // replaced and not appended to.
  ASSERT_TRUE(trellios::readApps(*null, apps));
  EXPECT_TRUE(apps.empty());
}

// The caller's place goes in front of the position: with "apps" the second element is "apps[1]",
// without it "[1]". Members are named in the store's spelling, so "URL" in the input is reported
// as "url".
TEST(AppJSON, ReadAppListErrorsNameThePosition) {
  struct C {
    std::string_view text, where, msg;
  };
  const C cases[] = {
      {R"({})", "", "JSON: Objekt statt Liste"},
      {R"("x")", "apps", R"(JSON: Text statt Liste bei "apps")"},
      {R"([1])", "", R"(JSON: Zahl statt Objekt bei "[0]")"},
      {R"([{"id": "a"}, null, {"name": 7}])", "", R"(JSON: Zahl statt Text bei "[2].name")"},
      {R"([null, {"URL": ["x"]}])", "apps", R"(JSON: Liste statt Text bei "apps[1].url")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = lib::json::parse(c.text);
    ASSERT_TRUE(v);
    std::vector<App> apps{app("keep", "")};
    auto st = trellios::readApps(*v, apps, c.where);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.msg);
  }
}

// The error tells the caller that the change is not on disk, not that it was refused: readers see
// it at once, and no rollback takes place.
TEST_F(StoreFile, FailedWriteKeepsTheChangeInMemory) {
  auto opened = trellios::OpenStore(path_);
  ASSERT_TRUE(opened) << opened.error().message;
  auto& s = **opened;
  ASSERT_TRUE(s.SetApps({app("old", "https://old.example")}));
  // Taken after the first list was written, so the later comparison shows that the failed writes
  // left the old file whole.
  const std::string before = get(path_);

  // No space left: every kind of change fails to write but stays in force.
  std::optional<FullDisk> full(std::in_place);
  const std::string noSpace = "schreibe " + path_ + ".tmp: " + FullDisk::kText;
  auto st = s.SetApps({app("new", "https://new.example")});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, noSpace);
  st = s.SeenUser("oidc-1", "Ann", "https://pic.example/a");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, noSpace);
  // Adds to the record SeenUser has just made in memory, although that record never reached the
  // disk.
  st = s.SetSettings("oidc-1", {{"mode", "desktop"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, noSpace);

  ASSERT_EQ(s.Apps().size(), 1u);
  EXPECT_EQ(s.Apps()[0].ID, "new");
  EXPECT_EQ(s.AppOrigins(), (std::set<std::string>{"https://new.example"}));
  EXPECT_EQ(s.User("oidc-1").Name, "Ann");
  EXPECT_EQ(s.SettingsFor("oidc-1"), (std::map<std::string, std::string>{{"mode", "desktop"}}));
  EXPECT_EQ(get(path_), before);

  // The next write that succeeds carries all of it.
  full.reset();
  // Ends the simulated full disk first, then makes an unrelated change: each write covers the
  // whole store, so it also brings the three changes that failed before.
  ASSERT_TRUE(s.SetSettings("local", {}));
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  data d = openWith(get(path_));
  ASSERT_EQ(d.Apps.size(), 1u);
  EXPECT_EQ(d.Apps[0].ID, "new");
  ASSERT_TRUE(d.Users.contains("oidc-1"));
  EXPECT_EQ(d.Users["oidc-1"]->Name, "Ann");
  EXPECT_EQ(d.Users["oidc-1"]->Picture, "https://pic.example/a");
  EXPECT_EQ(d.Users["oidc-1"]->Settings, (std::map<std::string, std::string>{{"mode", "desktop"}}));
  // Empty settings still create a record for the subject.
  EXPECT_TRUE(d.Users.contains("local"));
}

// Readers and writers on one store at once. Every write keeps its data
// internally consistent (all apps of one list share a subtitle, a settings
// record holds one number twice, name and picture carry the same number), so a
// torn read shows; at the end the file must hold exactly what memory holds.
TEST_F(StoreFile, ConcurrentReadersAndWriters) {
  auto opened = trellios::OpenStore(path_);
  ASSERT_TRUE(opened) << opened.error().message;
  auto& s = **opened;

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, writeErrors{0}, refusedWrongly{0};
  std::atomic<long> reads{0}, writes{0};
  // Each is set by one thread, after its change has returned, and read once the threads are
  // joined; so it names the last change that thread made.
  std::atomic<int> lastApps{-1}, lastSettings{-1}, lastSeen{-1};

  // List length and port both follow from n % 3, so the port tells the length: n = 5 gives app0 to
  // app2 with port 1002, and 1002 - 999 = 3. A mix of two lists breaks that or the common
  // subtitle.
  auto appList = [](int n) {
    std::vector<App> v;
    for (int i = 0; i <= n % 3; ++i) {
      const std::string id = "app" + std::to_string(i);
      App a = app(id, "https://" + id + ".example:" + std::to_string(1000 + n % 3));
      a.Subtitle = std::to_string(n);
      v.push_back(std::move(a));
    }
    return v;
  };

  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int n = 0; !stop; ++n) {
      if (!s.SetApps(appList(n))) ++writeErrors;
      lastApps = n;
      ++writes;
    }
  });
  threads.emplace_back([&] {
    for (int n = 0; !stop; ++n) {
      const std::string v = std::to_string(n);
      // "bad-key" does not fit the pattern for settings keys. It is dropped while the call
      // succeeds, so readers must see exactly two entries.
      if (!s.SetSettings("local", {{"a", v}, {"b", v}, {"bad-key", v}})) ++writeErrors;
      lastSettings = n;
      ++writes;
    }
  });
  threads.emplace_back([&] {
    for (int n = 0; !stop; ++n) {
      const std::string v = std::to_string(n);
      // The name changes in every round because an unchanged sign-in would not write at all.
      if (!s.SeenUser("oidc-1", "Ann " + v, "https://pic.example/" + v)) ++writeErrors;
      lastSeen = n;
      ++writes;
    }
  });
  // 41 keys are one case SetSettings refuses as a whole; the vector of threads only reads this
  // map.
  std::map<std::string, std::string> tooMany;
  for (int i = 0; i < 41; ++i) tooMany["k" + std::to_string(i)] = "v";
  threads.emplace_back([&] {
    // Refused changes never reach the store.
    while (!stop) {
      // Status is true on success, so success is what counts as wrong here. The bad list and the
      // oversized settings must also stay invisible to the readers' checks.
      if (s.SetApps({app("-bad", "https://x.example")})) ++refusedWrongly;
      if (s.SetSettings("local", tooMany)) ++refusedWrongly;
    }
  });
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (!stop) {
        auto apps = s.Apps();
        // Also checks the derived name, so a list published before SetApps has filled in its names
        // counts as torn.
        for (const auto& a : apps)
          if (a.Subtitle != apps[0].Subtitle || a.Name != lib::text::toUpper(a.ID)) ++torn;
        // One list's origins all carry the same port, which tells the list's length.
        auto origins = s.AppOrigins();
        // The hosts app0, app1, app2 differ, so each app adds one origin and the set is as large
        // as the list.
        for (const auto& o : origins) {
          if (std::stoi(o.substr(o.rfind(':') + 1)) - 999 != static_cast<int>(origins.size())) ++torn;
        }
        auto settings = s.SettingsFor("local");
        // Empty is allowed, since a reader may come before the first settings write.
        if (!settings.empty() && (settings.size() != 2 || settings["a"] != settings["b"])) ++torn;
        auto u = s.User("oidc-1");
        // Drops the four characters of "Ann " and the fixed front of the picture address: "Ann 17"
        // and ".../17" both leave "17".
        if (!u.Name.empty() && u.Name.substr(4) != u.Picture.substr(std::string("https://pic.example/").size())) ++torn;
        // Not examined; it is taken so that snapshots compete with the writers too.
        data d = s.snapshot();
        reads += 5;
      }
    });
  }

  std::this_thread::sleep_for(std::chrono::seconds(1));
  stop = true;
  for (auto& t : threads) t.join();

  EXPECT_EQ(torn, 0);
  EXPECT_EQ(writeErrors, 0);
  EXPECT_EQ(refusedWrongly, 0);
  // Guards against a run that passes because the threads hardly did anything.
  EXPECT_GT(writes, 3);
  EXPECT_GT(reads, 5);

  const data mem = s.snapshot();
  const std::string text = get(path_);
  // With all writers returned, no change may be waiting for a later write: the file equals the
  // encoded memory byte for byte.
  EXPECT_EQ(text, trellios::encodeStore(mem));
  auto back = trellios::decodeStore(text);
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_FALSE(back->Apps.empty());
  // The newest list has to win; an older rewrite finishing late would leave a smaller number here.
  EXPECT_EQ(back->Apps[0].Subtitle, std::to_string(lastApps.load()));
  ASSERT_TRUE(back->Users.contains("local") && back->Users.contains("oidc-1"));
  EXPECT_EQ(back->Users["local"]->Settings.at("a"), std::to_string(lastSettings.load()));
  EXPECT_EQ(back->Users["oidc-1"]->Name, "Ann " + std::to_string(lastSeen.load()));
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

// Many writers at once, each on a record of its own: every acknowledged change
// is in the file at the moment it is acknowledged (later rewrites keep it, as
// nobody else changes that record), and in the file at the end.
TEST_F(StoreFile, EveryAcknowledgedChangeIsInTheFile) {
  auto opened = trellios::OpenStore(path_);
  ASSERT_TRUE(opened) << opened.error().message;
  auto& s = **opened;
  // 16 writers with 25 changes each, 400 in all.
  constexpr int kThreads = 16, kRounds = 25;
  std::atomic<int> failed{0}, missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A subject for each thread, so what it reads back can come from no other writer.
      const std::string sub = "w" + std::to_string(t);
      for (int n = 0; n < kRounds; ++n) {
        const std::string v = std::to_string(n);
        // Settings on even threads, the name of a sign-in on odd ones.
        const bool settings = t % 2 == 0;
        auto st = settings ? s.SetSettings(sub, {{"n", v}}) : s.SeenUser(sub, "N " + v, "");
        if (!st) {
          ++failed;
          continue;
        }
        // Reads while other threads replace the file. This works because the file is swapped by a
        // move: a reader gets the old or the new text whole, so a decoding failure counts as a
        // missing change.
        auto back = trellios::decodeStore(get(path_));
        if (!back || !back->Users.contains(sub)) {
          ++missing;
          continue;
        }
        const User& u = *back->Users.at(sub);
        // The condition picks which comparison applies: the settings on even threads, the name on
        // odd ones.
        if (settings ? u.Settings != std::map<std::string, std::string>{{"n", v}} : u.Name != "N " + v) ++missing;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(missing, 0);
  // One write for creating the file and at most one for each change, 401 in all. Fewer are fine,
  // as changes made at the same time may share a rewrite.
  EXPECT_LE(s.fileWrites(), 1u + kThreads * kRounds);

  auto back = trellios::decodeStore(get(path_));
  ASSERT_TRUE(back) << back.error().message;
  ASSERT_EQ(back->Users.size(), static_cast<std::size_t>(kThreads));
  // Rounds count from 0, so the last value is "24".
  const std::string last = std::to_string(kRounds - 1);
  for (int t = 0; t < kThreads; t += 2) EXPECT_EQ(back->Users.at("w" + std::to_string(t))->Settings.at("n"), last);
  for (int t = 1; t < kThreads; t += 2) EXPECT_EQ(back->Users.at("w" + std::to_string(t))->Name, "N " + last);
  EXPECT_EQ(get(path_), trellios::encodeStore(s.snapshot()));
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

// The first rewrite is held until every other writer has made its change and
// waits: those changes then go to disk in one rewrite, the second, and share
// its outcome. With a full disk both rewrites fail, every writer gets the
// error, the changes stay in memory, and the next write carries all of them.
TEST_F(StoreFile, ChangesMadeDuringARewriteShareTheNextOne) {
  constexpr int kWriters = 12;  // the first, held in its rewrite, and the others
  struct C {
    const char* what;
    bool fullDisk;
  };
  for (const C c : {C{"disk with room", false}, C{"full disk", true}}) {
    SCOPED_TRACE(c.what);
    // The second case has to start from a new, empty store, not from the file the first one left.
    fs::remove(path_);
    auto opened = trellios::OpenStore(path_);
    ASSERT_TRUE(opened) << opened.error().message;
    auto& s = **opened;
    const std::string before = get(path_);
    // Creating the file was counted already, so the test compares the difference.
    const auto writesBefore = s.fileWrites();

    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;
    int rewrites = 0;
    // Called before every rewrite. The first call reports that it has started and blocks until
    // released; later ones return at once, or the second rewrite would hang as well.
    s.beforeFileWrite([&] {
      std::unique_lock lock(m);
      if (rewrites++ > 0) return;
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    });

    // Set up after OpenStore, which has to write the new file and would fail on a full disk.
    std::optional<FullDisk> full;
    if (c.fullDisk) full.emplace();
    // Each writer has a slot of its own, so the vector needs no lock; the slots are read after the
    // join.
    std::vector<lib::Status> results(kWriters);
    std::atomic<int> returned{0};
    // Writer 0 replaces the app list, the others change records of their own:
    // settings or the name of a sign-in, in turn.
    auto write = [&](int i) {
      const std::string sub = "w" + std::to_string(i);
      if (i == 0) {
        results[i] = s.SetApps({app("first", "https://first.example")});
      } else if (i % 2 == 0) {
        results[i] = s.SetSettings(sub, {{"n", std::to_string(i)}});
      } else {
        results[i] = s.SeenUser(sub, "N " + std::to_string(i), "");
      }
      ++returned;
    };
    std::vector<std::thread> threads;
    threads.emplace_back(write, 0);
    {
      std::unique_lock lock(m);
      // The others start only now, when the first rewrite is certain to be under way; started
      // earlier, one of them could be part of it and the counts would vary.
      cv.wait(lock, [&] { return held; });
    }
    for (int i = 1; i < kWriters; ++i) threads.emplace_back(write, i);
    // Until all wait; a writer that returned without waiting ends the wait too,
    // and so does a store that never counts them (the test then fails).
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The count includes writer 0, held in its rewrite, so 12 means that the other 11 have made
    // their change as well.
    while (s.waitingWriters() < static_cast<std::size_t>(kWriters) && returned == 0 &&
           std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::yield();
    }
    EXPECT_EQ(s.waitingWriters(), static_cast<std::size_t>(kWriters));
    {
      std::lock_guard lock(m);
      // Set under the lock the hook waits with, so the wake-up cannot fall between its check and
      // its sleep.
      release = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
    // The hook refers to locals of this round, so it is removed before they go; the store also
    // writes once more below.
    s.beforeFileWrite(nullptr);

    // One rewrite for writer 0 and one for the 11 others together. Failed attempts count too, so
    // the number is the same on a full disk.
    EXPECT_EQ(s.fileWrites() - writesBefore, 2u);
    EXPECT_EQ(s.waitingWriters(), 0u);
    // The 11 waiting writers each get the error of the rewrite they shared, in the same words as
    // writer 0.
    const std::string noSpace = "schreibe " + path_ + ".tmp: " + FullDisk::kText;
    for (int i = 0; i < kWriters; ++i) {
      if (c.fullDisk) {
        ASSERT_FALSE(results[i]) << "writer " << i;
        EXPECT_EQ(results[i].error().message, noSpace) << "writer " << i;
      } else {
        EXPECT_TRUE(results[i]) << "writer " << i << ": " << results[i].error().message;
      }
    }

    // Memory holds every change, whatever the disk did.
    auto holdsAll = [&](const data& d) {
      ASSERT_EQ(d.Apps.size(), 1u);
      EXPECT_EQ(d.Apps[0].ID, "first");
      // Writer 0 changed the apps, so 11 records remain, w1 to w11.
      ASSERT_EQ(d.Users.size(), static_cast<std::size_t>(kWriters - 1));
      for (int i = 1; i < kWriters; ++i) {
        const User& u = *d.Users.at("w" + std::to_string(i));
        if (i % 2 == 0) {
          EXPECT_EQ(u.Settings, (std::map<std::string, std::string>{{"n", std::to_string(i)}})) << i;
        } else {
          EXPECT_EQ(u.Name, "N " + std::to_string(i)) << i;
        }
      }
    };
    holdsAll(s.snapshot());
    if (c.fullDisk) {
      // Both rewrites failed, so the file is still the empty one from the start; the change to
      // "local" then carries everything to disk.
      EXPECT_EQ(get(path_), before);
      full.reset();
      ASSERT_TRUE(s.SetSettings("local", {}));
    }
    data onDisk = openWith(get(path_));
    // The record came from the extra write, not from the writers, and would spoil the count of 11.
    if (c.fullDisk) onDisk.Users.erase("local");
    holdsAll(onDisk);
    EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  }
}

// version() rises with every change held in memory, also one whose write
// fails, and with nothing else; the file is rewritten exactly for the changes
// that are written.
TEST_F(StoreFile, VersionRisesWithEveryChangeAndNothingElse) {
  auto opened = trellios::OpenStore(path_);
  ASSERT_TRUE(opened) << opened.error().message;
  auto& s = **opened;
  using Store = trellios::Store;
  std::vector<App> tooMany;
  // "<=" on purpose: one app more than the limit.
  for (std::size_t i = 0; i <= trellios::maxApps; ++i)
    tooMany.push_back(app("a" + std::to_string(i), "https://a.example"));
  std::map<std::string, std::string> fortyOne;
  for (int i = 0; i < 41; ++i) fortyOne["k" + std::to_string(i)] = "v";
  // One operation made of all the readers, among them lookups of an unknown subject, which must
  // not create a record.
  auto reads = [](Store& st) -> lib::Status {
    (void)st.Apps();
    (void)st.AppOrigins();
    (void)st.User("ann");
    (void)st.User("nobody");
    (void)st.SettingsFor("nobody");
    (void)st.snapshot();
    return {};
  };

  struct C {
    const char* what;
    std::function<lib::Status(Store&)> op;
    // ok is the returned status, rises whether version() goes up, writes whether a rewrite is
    // attempted. The three are independent: a failed write is not ok, yet it rises and counts.
    bool ok, rises, writes;
  };
  // The rows run in order on one store and build on each other: "same sign-in again" needs "ann"
  // from the row before. A new subject without name or picture changes memory but is not worth a
  // rewrite, so it rises without writing.
  const C cases[] = {
      {"new app list", [](Store& st) { return st.SetApps({app("a", "https://a.example")}); }, true, true, true},
      {"too many apps", [&](Store& st) { return st.SetApps(tooMany); }, false, false, false},
      {"bad app id", [](Store& st) { return st.SetApps({app("-a", "https://a.example")}); }, false, false, false},
      {"settings of a new subject",
       [](Store& st) {
         return st.SetSettings("local", {{"mode", "x"}});
       },
       true, true, true},
      {"too many settings", [&](Store& st) { return st.SetSettings("local", fortyOne); }, false, false, false},
      {"sign-in of a new subject", [](Store& st) { return st.SeenUser("ann", "Ann", "p"); }, true, true, true},
      {"same sign-in again", [](Store& st) { return st.SeenUser("ann", "Ann", "p"); }, true, false, false},
      {"sign-in with a new picture", [](Store& st) { return st.SeenUser("ann", "Ann", "q"); }, true, true, true},
      {"new subject without name or picture", [](Store& st) { return st.SeenUser("bob", "", ""); }, true, true, false},
      {"that sign-in again", [](Store& st) { return st.SeenUser("bob", "", ""); }, true, false, false},
      {"reads", reads, true, false, false},
      {"settings whose write fails",
       [](Store& st) {
         // Lives for this call alone, so the disk has room again when the results are checked.
         FullDisk full;
         return st.SetSettings("ann", {{"mode", "y"}});
       },
       false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto version = s.version();
    const auto writes = s.fileWrites();
    EXPECT_EQ(static_cast<bool>(c.op(s)), c.ok);
    if (c.rises) {
      // Asks for a higher version, not for a step of exactly one.
      EXPECT_GT(s.version(), version);
    } else {
      EXPECT_EQ(s.version(), version);
    }
    EXPECT_EQ(s.fileWrites(), writes + (c.writes ? 1 : 0));
  }
}

// Both patterns allow 1 to 32 characters. IDs are lower case, may start with a digit and may
// contain "-"; settings keys allow capitals, but no "-" and no digit at the front. Neither may
// start with "_".
TEST(StoreTables, Patterns) {
  struct C {
    std::string_view s;
    bool id, key;
  };
  const C cases[] = {
      {"", false, false},
      {"a", true, true},
      {"0", true, false},
      {"Z", false, true},
      {"mail-2_x", true, false},
      {"weather_lat", true, true},
      {"weatherLat", false, true},
      {"_a", false, false},
      {"-a", false, false},
      {"a-", true, false},
      {"a\n", false, false},  // "$" is the very end
      {"a b", false, false},
      {"ä", false, false},
      {"abcdefghijklmnopqrstuvwxyz012345", true, true},     // 32
      {"abcdefghijklmnopqrstuvwxyz0123456", false, false},  // 33
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trellios::matchID(c.s), c.id) << c.s;
    EXPECT_EQ(trellios::matchSettingKey(c.s), c.key) << c.s;
  }
}

// The order of the table is checked along with its content.
TEST(StoreTables, Glyphs) {
  const std::string_view want[] = {"cloud", "note", "box", "chip", "folder", "gear", "globe", "disk"};
  // ASSERT, because the loop below indexes knownGlyphs by the length of this list.
  ASSERT_EQ(trellios::knownGlyphs.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(trellios::knownGlyphs[i], want[i]);
  EXPECT_TRUE(trellios::isKnownGlyph("gear"));
  // Letter case matters here, unlike in the member names of the JSON.
  EXPECT_FALSE(trellios::isKnownGlyph("Gear"));
  EXPECT_FALSE(trellios::isKnownGlyph(""));
}

}  // namespace
