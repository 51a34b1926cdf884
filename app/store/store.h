// The store: the app list and one record per user, held in memory and mirrored
// in one JSON file that every change rewrites as a whole.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"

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
inline constexpr std::array<std::string_view, 8> knownGlyphs = {
    "cloud", "note", "box", "chip", "folder", "gear", "globe", "disk"};
// Exact comparison; letter case counts.
bool isKnownGlyph(std::string_view name);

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

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A copy of everything held (user records copied too), under the shared lock.
  data snapshot() const;

 private:
  friend lib::Result<std::unique_ptr<Store>> OpenStore(const std::string& path);
  explicit Store(std::string p) : path(std::move(p)) {}

  // Writes d to the file: a temporary sibling (path + ".tmp", mode 0600) is
  // written and flushed to disk, renamed over the file, and the directory is
  // flushed. Takes no lock; callers that change d hold mu exclusively.
  lib::Status save();

  // Guards d: shared for reads, exclusive for a change and the write after it.
  mutable std::shared_mutex mu;
  std::string path;
  data d;
};

}  // namespace trellios
