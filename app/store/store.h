// The store: the app list and one record per user, held in memory and mirrored
// in one JSON file that every change rewrites as a whole.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/json.h"

namespace trellios {

// One app of the desktop's list.
struct App {
  std::string ID;
  std::string Name;
  std::string Subtitle;
  std::string URL;
  std::string Glyph;
  std::string Key;
  std::string Me;
  std::string TokenKey;
};

// One user's record, keyed by subject.
struct User {
  std::string Name;
  std::string Picture;
  std::map<std::string, std::string> Settings;
  // The provider's preferred_username at the last sign-in ("username" in the
  // file, left out when empty), so that the allow-list can be applied to every
  // request a session makes, not only at its sign-in.
  std::string Username;
};

// The root record of the store file. Each user record is held by reference and
// updated in place under the store's lock; no entry is ever a null pointer.
struct data {
  std::vector<App> Apps;
  std::map<std::string, std::shared_ptr<User>> Users;
};

// Whole-text matches of "^[a-z0-9][a-z0-9_-]{0,31}$" (app ids) and
// "^[a-zA-Z][a-zA-Z0-9_]{0,31}$" (settings keys); a trailing line feed does not match.
bool matchID(std::string_view s);
bool matchSettingKey(std::string_view s);

// The app glyphs the desktop draws, in the order its dialog offers them.
inline constexpr std::array<std::string_view, 8> knownGlyphs = {"cloud",  "note", "box",   "chip",
                                                                "folder", "gear", "globe", "disk"};
// Exact comparison; letter case counts.
bool isKnownGlyph(std::string_view name);

// The most apps the list holds, and the most UTF-8 bytes of an app's name,
// subtitle, address, who-am-I address and token key.
inline constexpr std::size_t maxApps = 24;
inline constexpr std::size_t maxAppField = 200;
// The most entries of a settings record, and the most UTF-8 bytes of a value.
inline constexpr std::size_t maxSettings = 40;
inline constexpr std::size_t maxSettingValue = 200;

// One app as a JSON object, in field order, with the empty optional members
// ("subtitle", "glyph", "key", "me", "tokenKey") left out. The store file and
// the API write apps with this one function.
void writeApp(lib::json::Writer& w, const App& a);

// The version of an app list: a strong entity tag (quoted, as it stands in an
// ETag header) made from the list's JSON form, so equal lists have equal tags.
std::string appsTag(const std::vector<App>& apps);

// The version of a settings record, made from its JSON form as appsTag makes
// the list's.
std::string settingsTag(const std::map<std::string, std::string>& settings);

// Whether an If-Match field value names tag: "*", or a comma-separated list
// holding tag itself (strong comparison: a weak tag W/"..." never matches).
bool ifMatchNames(std::string_view field, std::string_view tag);

// Reads one app object: members matched exactly or without regard to case,
// foreign members ignored, null members left empty, a value of another type an
// error naming where.member. No rules of the app list are applied.
lib::Status readApp(const lib::json::Value& v, App& a, const std::string& where);

// Reads a JSON array of app objects into out, replacing it: a null array gives
// an empty list, a null element an empty App. Elements are named where[i] in
// messages: for where "apps", JSON: Zahl statt Text bei "apps[1].id".
lib::Status readApps(const lib::json::Value& v, std::vector<App>& out, std::string_view where = {});

// The store file's text for d: indented by two blanks per level, members in
// field order, empty optional members left out, users and settings keys in
// byte order, ending in one line feed.
std::string encodeStore(const data& d);

// Reads a store file's text: one JSON object; unknown members ignored, member
// names matched without regard to case, a value of the wrong type anywhere is an
// error; null or missing lists and maps are empty, a null user record is an
// empty one. The error is the JSON reader's description of the fault.
lib::Result<data> decodeStore(std::string_view text);

class Store;

// Opens the store file at path: reads it, or creates it with an empty store when
// it does not exist. Errors: "lese PATH: REASON" when the file cannot be read,
// "PATH ist kein gültiges JSON: REASON" when its content is not a store, or the
// error of writing the new file.
lib::Result<std::unique_ptr<Store>> OpenStore(const std::string& path);

// Reads are answered from memory. A change is made in memory and then waits,
// without holding the lock that readers take, until a rewrite of the file that
// holds it is on disk; changes that come in while a rewrite runs are written
// together by the next one. A change that returns success is on disk; one that
// returns a write's error stays in memory and reaches the disk with the next
// rewrite that succeeds.
class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A copy of everything held (user records copied too), under the shared lock.
  data snapshot() const;

  // A number that grows with every change held in memory (the app list, a
  // user's record); equal numbers mean equal contents. Answers built from the
  // store can be kept as long as it stays the same.
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

  // ---- the app list ----

  // A copy of the list in stored order; empty, never absent, for an empty store.
  std::vector<App> Apps() const;

  // Checks and cleans the whole list, then replaces the stored one and writes
  // the file. Each field is trimmed of Unicode white space, the id lower-cased;
  // an empty name becomes the id in upper case; an unknown glyph is emptied.
  // Refusals (the first failing check wins; nothing is stored or written), with
  // N the entry's position from 1 and ID the cleaned id, quoted with escapes:
  //   höchstens 24 Apps
  //   App N: Kennung muss klein geschrieben sein und mit Buchstabe oder Ziffer beginnen
  //   Kennung "ID" kommt doppelt vor
  //   App "ID": Adresse muss mit http:// oder https:// beginnen
  //   App "ID": Taste ist ein einzelnes Zeichen
  //   App "ID": ein Feld ist länger als 200 Zeichen
  // A failed write is returned too, but the new list then stays in memory.
  lib::Status SetApps(std::vector<App> apps);

  // As SetApps, but only while the stored list still has the version named by
  // the If-Match field value ifMatch (ifMatchNames): checked and replaced under
  // one exclusive hold of the lock, so of two writers holding the same version
  // only the first stores. Gives false, storing nothing, when the version has
  // moved on; the refusals and write errors of SetApps otherwise.
  lib::Result<bool> SetAppsIfMatch(std::vector<App> apps, std::string_view ifMatch);

  // The origins of the listed apps: scheme "://" host, the host as written in the
  // address (port kept, letter case unchanged, user information left out).
  // Addresses that do not parse or have no host are skipped. A new set per call.
  std::set<std::string> AppOrigins() const;

  // ---- users and settings ----

  // A copy of the subject's record; an empty record for an unknown subject
  // (no record is created).
  trellios::User User(const std::string& sub) const;
  // The username recorded at the subject's last sign-in; empty when none.
  std::string UsernameOf(const std::string& sub) const;

  // Records name and picture from a sign-in, creating the record when missing.
  // Writes the file only when either differs from the stored value; a new
  // record given an empty name and picture is therefore kept in memory only.
  lib::Status SeenUser(const std::string& sub, const std::string& name, const std::string& picture,
                       const std::string& username = {});

  // Replaces the subject's settings as a whole (creating the record when
  // missing) and writes the file, on every call. More than 40 entries are
  // refused with "zu viele Einstellungen" before anything else; of the rest,
  // entries whose key does not match the settings-key pattern or whose value is
  // longer than 200 bytes are dropped silently.
  lib::Status SetSettings(const std::string& sub, const std::map<std::string, std::string>& settings);

  // The subject's own settings; when it has none, the settings of the only
  // record that has any; otherwise an empty map. One look under the shared
  // lock, without visiting the other records.
  std::map<std::string, std::string> SettingsFor(const std::string& sub) const;
  // As SettingsFor, and whether the record is the subject's own (false: the
  // only other record with settings stands in for it).
  struct SettingsRecord {
    std::map<std::string, std::string> settings;
    bool own = true;
  };
  SettingsRecord SettingsOf(const std::string& sub) const;

  // As SetSettings, but only while the subject's stored settings still have
  // the version named by the If-Match field value ifMatch (ifMatchNames
  // against settingsTag of the stored record; a subject without settings has
  // the tag of the empty record), checked and replaced under one exclusive
  // hold of the lock. Gives the tag of the record as stored, or none, storing
  // nothing, when the version has moved on.
  lib::Result<std::optional<std::string>> SetSettingsIfMatch(const std::string& sub,
                                                             const std::map<std::string, std::string>& settings,
                                                             std::string_view ifMatch);

  // ---- for tests ----

  // How often a rewrite of the file has been started (the first one by
  // OpenStore when it creates the file), whether it succeeded or not.
  std::uint64_t fileWrites() const { return fileWrites_.load(std::memory_order_relaxed); }
  // How many callers are waiting for a write of their change right now.
  std::size_t waitingWriters() const;
  // Called by the writing thread before each rewrite, with no lock held. Set
  // it while no change is in flight.
  void beforeFileWrite(std::function<void()> hook) { beforeWrite_ = std::move(hook); }

 private:
  friend lib::Result<std::unique_ptr<Store>> OpenStore(const std::string& path);
  explicit Store(std::string p) : path(std::move(p)) {}

  // One rewrite of the file that any number of changes wait for.
  struct Group {
    bool done = false;
    lib::Status result;
  };

  // Returns once a file holding every change made to d before the call is on
  // disk, with that write's error if it failed. Called without any lock held,
  // right after a change (see the protocol in store.cpp).
  lib::Status save();

  // The bytes to the file: a temporary sibling (path + ".tmp", mode 0600) is
  // written and flushed to disk, renamed over the file, and the directory is
  // flushed. Takes no lock; only the one writer of save calls it.
  lib::Status writeFile(const std::string& bytes);

  // The subject's record, entered empty when missing. Callers hold mu exclusively.
  trellios::User& record(const std::string& sub);
  // Notes whether u now has settings. Callers hold mu exclusively.
  void noteSettings(const trellios::User& u);

  // Guards d and withSettings_: shared for reads, exclusive for a change. Never
  // held while the file is written.
  mutable std::shared_mutex mu;
  std::string path;
  data d;
  // The records of d whose settings are not empty.
  std::set<const trellios::User*> withSettings_;
  // Raised under mu held exclusively, after each change to d.
  std::atomic<std::uint64_t> version_{1};

  // Guards the write state below; taken without mu held, never the other way round.
  mutable std::mutex writeMu_;
  // Signalled when a rewrite ends.
  std::condition_variable written_;
  // Whether a caller is rewriting the file now.
  bool writing_ = false;
  // The rewrite that changes made from now on wait for; not yet started.
  std::shared_ptr<Group> pending_ = std::make_shared<Group>();
  std::size_t waiting_ = 0;
  std::atomic<std::uint64_t> fileWrites_{0};
  std::function<void()> beforeWrite_;
};

}  // namespace trellios
