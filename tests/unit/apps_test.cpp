// The app list of the store: what SetApps cleans, what it refuses (and that a
// refusal stores and writes nothing), and the origins the list admits.
#include "store/store.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/files.h"

namespace {

using trellios::App;

// Each test gets its own store on a path in its own temporary directory. The tests compare up to
// three things after a call: the returned error, the list the store holds in memory
// (store_->Apps()) and the bytes of the file.
class AppList : public testing::Test {
 protected:
  // gtest does not run the test body after a fatal failure in SetUp, so a test never dereferences
  // a null store_ when the store cannot be opened.
  void SetUp() override {
    path_ = dir_.file("trellios.json");
    auto s = trellios::OpenStore(path_);
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
  }

  // The raw bytes, read anew on each call, for comparison with the sentinel or with an exact
  // expected text.
  std::string file() const { return testing_support::readFile(path_); }
  // Replaces the file's content behind the store's back: the store never reads
  // it again, so the text survives exactly as long as nothing is written.
  void putSentinel() const { testing_support::writeFile(path_, kSentinel); }
  // The list as the file holds it.
  std::vector<App> fileApps() const {
    // EXPECT and not ASSERT, since ASSERT needs a function that returns void. Text that cannot be
    // decoded gives an empty list besides the failure. The sentinel is no such JSON text either,
    // so call this only while the file holds what the store wrote.
    auto d = trellios::decodeStore(file());
    EXPECT_TRUE(d) << file();
    return d ? d->Apps : std::vector<App>{};
  }

  static constexpr std::string_view kSentinel = "not written since";
  // Declared before store_, and so destroyed after it: members go in reverse order, and the
  // store's file lies in this directory.
  testing_support::TempDir dir_;
  std::string path_;
  std::unique_ptr<trellios::Store> store_;
};

// Fields other than ID and URL stay at their defaults. With the empty Name, SetApps fills in the
// upper-cased ID, so the stored app differs from this one.
App app(std::string id, std::string url) {
  App a;
  a.ID = std::move(id);
  a.URL = std::move(url);
  return a;
}

// The app with one field set.
App with(App a, std::string App::*field, std::string value) {
  // The parameter is a copy, so the app passed in stays as it was and one base serves many cases.
  // Calls nest to set several fields: with(with(b, ID, "a"), Key, "ab").
  a.*field = std::move(value);
  return a;
}

// n counts copies, not bytes: "ä" takes two bytes in UTF-8, so 100 copies make 200 bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Apps as compact JSON, for comparisons with readable failure output. Empty
// and absent members mean the same, so the text tells apps apart exactly.
std::string js(const App& a) {
  lib::json::Writer w;
  trellios::writeApp(w, a);
  return w.finish();
}
// The objects are joined in list order without a separator, so equal texts mean equal apps in the
// same order; an empty list gives "".
std::string js(const std::vector<App>& v) {
  std::string out;
  for (const App& a : v) out += js(a);
  return out;
}

// Valid entries with the distinct IDs app1 to app<n>, so that only their number can be a reason to
// refuse the list.
std::vector<App> numbered(int n) {
  std::vector<App> v;
  for (int i = 1; i <= n; ++i) {
    const std::string id = "app" + std::to_string(i);
    v.push_back(app(id, "https://" + id + ".example"));
  }
  return v;
}

TEST_F(AppList, CountLimit) {
  // 24 is the largest count accepted; one more is refused below.
  auto full = numbered(24);
  ASSERT_TRUE(store_->SetApps(full));
  EXPECT_EQ(store_->Apps().size(), 24u);
  EXPECT_EQ(fileApps().size(), 24u);

  // 25 entries are refused before any entry is looked at: these are all invalid.
  putSentinel();
  auto st = store_->SetApps(std::vector<App>(25));
  ASSERT_FALSE(st);
  // Default-constructed entries have an empty ID, which alone would give a message starting "App
  // 1: Kennung"; getting the count message instead shows which check comes first.
  EXPECT_EQ(st.error().message, "höchstens 24 Apps");
  EXPECT_EQ(store_->Apps().size(), 24u);
  EXPECT_EQ(file(), kSentinel);

  // The empty list is accepted and written as an empty array.
  ASSERT_TRUE(store_->SetApps({}));
  EXPECT_TRUE(store_->Apps().empty());
  // The exact text matters here: the members' order, the indentation and the final line break. It
  // also shows that the accepted list replaced the sentinel.
  EXPECT_EQ(file(), "{\n  \"apps\": [],\n  \"users\": {}\n}\n");
}

TEST_F(AppList, CleaningOfAcceptedEntries) {
  App in;
  // Blanks outside ASCII are trimmed as well: the no-break space U+00A0 and the ideographic space
  // U+3000 here, U+2003 in the subtitle and U+0085 in the token key. What is left, "Mail", is then
  // lower-cased to "mail".
  in.ID = " \u00a0Mail\u3000\t";
  in.Name = "";
  in.Subtitle = "\n Post und Kalender \u2003";
  in.URL = "  HTTPS://Mail.Example:8443/inbox?x=1  ";
  in.Glyph = " note ";
  in.Key = "\tä ";
  in.Me = " /api/me ";
  in.TokenKey = " token\u0085";

  App want;
  want.ID = "mail";
  // Derived from the cleaned ID, since the given name is empty: " Mail " becomes "mail" and then
  // "MAIL".
  want.Name = "MAIL";
  want.Subtitle = "Post und Kalender";
  want.URL = "HTTPS://Mail.Example:8443/inbox?x=1";  // stored as written, only trimmed
  want.Glyph = "note";
  want.Key = "ä";
  want.Me = "/api/me";
  want.TokenKey = "token";

  // Unicode lower-casing: the Kelvin sign becomes an ASCII k. A given name is kept.
  App kelvin = app("\u212Aiwi", "http://kiwi.example");
  kelvin.Name = " Kiwi ";
  // The ID is lower-cased before its characters are checked. Checked first, the Kelvin sign would
  // be refused like any other non-ASCII letter.
  App kelvinWant = app("kiwi", "http://kiwi.example");
  kelvinWant.Name = "Kiwi";

  ASSERT_TRUE(store_->SetApps({in, kelvin}));
  const std::vector<App> expected = {want, kelvinWant};
  EXPECT_EQ(js(store_->Apps()), js(expected));
  // The file must hold the cleaned entries too, not the text as it was passed in.
  EXPECT_EQ(js(fileApps()), js(expected));
}

TEST_F(AppList, AcceptedEdgeValues) {
  const std::string twoByte100 = repeat("ä", 100);
  struct C {
    const char* what;
    App in;
    App want;
  };
  // The name is the one SetApps would derive from "x", so a case that changes another field can
  // expect its input back unchanged. Cases that change the ID clear the name to show the
  // derivation: "0-a_b" gives "0-A_B".
  const App base = with(app("x", "https://x.example"), &App::Name, "X");
  const std::string id32(32, 'a');
  // The length limit counts bytes after trimming: 100 letters of two bytes just fit, and 204 bytes
  // with four blanks come down to 200. The key is counted in characters instead, so the three
  // bytes of "€" pass. A glyph that is not known is emptied, not refused.
  const C cases[] = {
      {"subtitle of 200 bytes", with(base, &App::Subtitle, std::string(200, 's')),
       with(base, &App::Subtitle, std::string(200, 's'))},
      {"subtitle of 100 two-byte letters", with(base, &App::Subtitle, twoByte100),
       with(base, &App::Subtitle, twoByte100)},
      {"200 bytes after trimming", with(base, &App::Me, "  " + std::string(200, 'm') + "  "),
       with(base, &App::Me, std::string(200, 'm'))},
      {"key of three bytes", with(base, &App::Key, "€"), with(base, &App::Key, "€")},
      {"empty key", with(base, &App::Key, ""), base},
      {"id of 32 characters", with(with(base, &App::ID, id32), &App::Name, ""),
       with(with(base, &App::ID, id32), &App::Name, std::string(32, 'A'))},
      {"id with digits, dash and underscore", with(with(base, &App::ID, "0-a_b"), &App::Name, ""),
       with(with(base, &App::ID, "0-a_b"), &App::Name, "0-A_B")},
      {"plain http with port", with(base, &App::URL, "http://localhost:8080"),
       with(base, &App::URL, "http://localhost:8080")},
      {"known glyph", with(base, &App::Glyph, "disk"), with(base, &App::Glyph, "disk")},
      {"unknown glyph emptied", with(base, &App::Glyph, "star"), base},
      {"glyph in other case emptied", with(base, &App::Glyph, "Gear"), base},
      {"glyph of blanks emptied", with(base, &App::Glyph, "   "), base},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each accepted list replaces the one before, so the cases can share a store without affecting
    // each other.
    auto st = store_->SetApps({c.in});
    ASSERT_TRUE(st) << st.error().message;
    // Fatal, because the next line reads element 0.
    ASSERT_EQ(store_->Apps().size(), 1u);
    EXPECT_EQ(js(store_->Apps()[0]), js(c.want));
  }
}

TEST_F(AppList, OrderIsKept) {
  // These IDs are in neither ascending nor descending order, so sorting in either direction would
  // show.
  ASSERT_TRUE(store_->SetApps(
      {app("zeta", "https://z.example"), app("alpha", "https://a.example"), app("mu", "https://m.example")}));
  auto got = store_->Apps();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].ID, "zeta");
  EXPECT_EQ(got[1].ID, "alpha");
  EXPECT_EQ(got[2].ID, "mu");
}

TEST_F(AppList, RefusalsStoreAndWriteNothing) {
  // An entry with a bad ID is named by its position, counted from 1; the later checks quote the
  // cleaned ID instead. The bad entry comes second in most cases, behind a valid one.
  const std::string idMsg2 = "App 2: Kennung muss klein geschrieben sein und mit Buchstabe oder Ziffer beginnen";
  const std::string urlMsg = "App \"b\": Adresse muss mit http:// oder https:// beginnen";
  const std::string keyMsg = "App \"b\": Taste ist ein einzelnes Zeichen";
  const std::string lenMsg = "App \"b\": ein Feld ist länger als 200 Zeichen";
  const App ok = app("a", "https://a.example");
  const App b = app("b", "https://b.example");
  // 202 bytes, the first length in two-byte letters that goes past 200.
  const std::string twoByte101 = repeat("ä", 101);

  struct C {
    const char* what;
    std::vector<App> in;
    std::string msg;
  };
  // The cases with two errors fix the order of the checks within an entry: ID, duplicate, address,
  // key, then length. Entries are taken in turn, so a bad address in entry 2 is reported before a
  // bad ID in entry 3. The long address is 18 bytes of prefix and 183 letters, 201 in all, and
  // valid otherwise.
  const std::vector<C> cases = {
      {"id starting with a dash", {ok, with(b, &App::ID, "-x")}, idMsg2},
      {"id starting with an underscore", {ok, with(b, &App::ID, "_x")}, idMsg2},
      {"id with a blank inside", {ok, with(b, &App::ID, "a b")}, idMsg2},
      {"id of 33 characters", {ok, with(b, &App::ID, std::string(33, 'a'))}, idMsg2},
      {"empty id", {ok, with(b, &App::ID, "  ")}, idMsg2},
      {"id with a dot", {ok, with(b, &App::ID, "a.b")}, idMsg2},
      {"id with a non-ASCII letter", {ok, with(b, &App::ID, "ä")}, idMsg2},
      {"first entry numbered 1",
       {with(b, &App::ID, "-x")},
       "App 1: Kennung muss klein geschrieben sein und mit Buchstabe oder Ziffer beginnen"},
      {"duplicate differing in case and blanks",
       {with(ok, &App::ID, " Mail"), with(b, &App::ID, "MAIL ")},
       "Kennung \"mail\" kommt doppelt vor"},
      {"ftp address", {ok, with(b, &App::URL, "ftp://b.example")}, urlMsg},
      {"https without host", {ok, with(b, &App::URL, "https:///path")}, urlMsg},
      {"no scheme", {ok, with(b, &App::URL, "b.example/path")}, urlMsg},
      {"scheme-relative", {ok, with(b, &App::URL, "//b.example/")}, urlMsg},
      {"opaque address", {ok, with(b, &App::URL, "mailto:me@b.example")}, urlMsg},
      {"unparsable address", {ok, with(b, &App::URL, "http://[::1/")}, urlMsg},
      {"empty address", {ok, with(b, &App::URL, "")}, urlMsg},
      {"key of two characters", {ok, with(b, &App::Key, "ab")}, keyMsg},
      {"key of a letter and a combining mark", {ok, with(b, &App::Key, "a\u0301")}, keyMsg},
      {"subtitle of 201 bytes", {ok, with(b, &App::Subtitle, std::string(201, 's'))}, lenMsg},
      {"subtitle of 101 two-byte letters", {ok, with(b, &App::Subtitle, twoByte101)}, lenMsg},
      {"name of 201 bytes", {ok, with(b, &App::Name, std::string(201, 'n'))}, lenMsg},
      {"address of 201 bytes", {ok, with(b, &App::URL, "https://b.example/" + std::string(183, 'p'))}, lenMsg},
      {"who-am-I address of 201 bytes", {ok, with(b, &App::Me, std::string(201, 'm'))}, lenMsg},
      {"token key of 201 bytes", {ok, with(b, &App::TokenKey, std::string(201, 't'))}, lenMsg},
      // Order of the checks within one entry, and between entries.
      {"bad id and bad address", {ok, with(with(b, &App::ID, "-x"), &App::URL, "ftp://x")}, idMsg2},
      {"duplicate id and bad address",
       {ok, with(with(b, &App::ID, "a"), &App::URL, "ftp://x")},
       "Kennung \"a\" kommt doppelt vor"},
      {"bad address and bad key", {ok, with(with(b, &App::URL, "ftp://x"), &App::Key, "ab")}, urlMsg},
      {"bad key and long subtitle",
       {ok, with(with(b, &App::Key, "ab"), &App::Subtitle, std::string(201, 's'))},
       keyMsg},
      {"unknown glyph does not hide a long field",
       {ok, with(with(b, &App::Glyph, "star"), &App::Me, std::string(201, 'm'))},
       lenMsg},
      // "https://trusted.example@evil.example/" names evil.example.
      {"user information in the address",
       {ok, with(b, &App::URL, "https://trusted.example@evil.example/")},
       "App \"b\": Adresse darf keinen Nutzer und kein Passwort enthalten"},
      {"user and password in the address",
       {ok, with(b, &App::URL, "https://me:pw@b.example/")},
       "App \"b\": Adresse darf keinen Nutzer und kein Passwort enthalten"},
      {"earlier bad entry reported first",
       {ok, with(b, &App::URL, "ftp://b.example"), with(b, &App::ID, "-c")},
       urlMsg},
  };

  const std::vector<App> before = {app("keep", "https://keep.example")};
  ASSERT_TRUE(store_->SetApps(before));
  // Read back instead of compared with before, since SetApps has filled in the name "KEEP".
  const std::vector<App> stored = store_->Apps();
  // Placed after the accepted call, which writes the file. Once is enough for all cases, because a
  // refusal must leave the file alone.
  putSentinel();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = store_->SetApps(c.in);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.msg);
    EXPECT_EQ(js(store_->Apps()), js(stored));
    EXPECT_EQ(file(), kSentinel);
  }
}

TEST_F(AppList, Origins) {
  // Five apps give four origins: a and b differ only in path, query and fragment, which are
  // dropped, while e differs from them in its scheme. For d the scheme is lower-cased, but the
  // host's case and the written port 443 stay.
  ASSERT_TRUE(store_->SetApps({
      app("a", "https://a.example/one"),
      app("b", "https://a.example/two?q=1#frag"),
      app("c", "http://c.example:8080/x"),
      app("d", "HTTPS://Mixed.Example:443/"),
      app("e", "http://a.example/"),
  }));
  const std::set<std::string> want = {"https://a.example", "http://c.example:8080", "https://Mixed.Example:443",
                                      "http://a.example"};
  EXPECT_EQ(store_->AppOrigins(), want);

  // Built anew on every call.
  ASSERT_TRUE(store_->SetApps({app("z", "https://z.example")}));
  EXPECT_EQ(store_->AppOrigins(), (std::set<std::string>{"https://z.example"}));
}

TEST_F(AppList, OriginsSkipHandWrittenAddressesWithoutHost) {
  // The file is written directly because SetApps would refuse such entries. A second store is then
  // opened on the same path; store_ from SetUp does not read the file again.
  testing_support::writeFile(path_, R"({"apps": [{"id": "a", "url": ""}, {"id": "b", "url": "not an address"},
                        {"id": "c", "url": "http://[::1/"}, {"id": "d", "url": "https:///x"},
                        {"id": "e", "url": "ftp://files.example/"}, {"id": "f", "url": "https://ok.example"}]})");
  auto s = trellios::OpenStore(path_);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ((*s)->Apps().size(), 6u);  // taken as they stand
  // Any scheme with a host counts; the list's rules apply only to SetApps.
  EXPECT_EQ((*s)->AppOrigins(), (std::set<std::string>{"ftp://files.example", "https://ok.example"}));
}

}  // namespace
