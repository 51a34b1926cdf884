// Per-subject records: name and picture from the sign-in, and the settings.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "store/store.h"

namespace trellios {

trellios::User& Store::record(const std::string& sub) {
  auto& slot = d.Users[sub];
  if (!slot) slot = std::make_shared<trellios::User>();
  return *slot;
}

trellios::User Store::User(const std::string& sub) const {
  std::shared_lock lock(mu);
  auto it = d.Users.find(sub);
  if (it == d.Users.end() || !it->second) return {};
  return *it->second;
}

std::string Store::UsernameOf(const std::string& sub) const {
  std::shared_lock lock(mu);
  auto it = d.Users.find(sub);
  if (it == d.Users.end() || !it->second) return {};
  return it->second->Username;
}

lib::Status Store::SeenUser(const std::string& sub, const std::string& name, const std::string& picture,
                            const std::string& username) {
  {
    std::unique_lock lock(mu);
    const bool created = !d.Users.contains(sub);
    trellios::User& u = record(sub);
    // The username counts too: an unchanged name and picture with a new username still rewrites
    // the file.
    const bool changed = u.Name != name || u.Picture != picture || u.Username != username;
    if (created || changed) version_.fetch_add(1, std::memory_order_release);
    if (!changed) return {};
    u.Name = name;
    u.Picture = picture;
    u.Username = username;
  }
  return save();
}

lib::Status Store::SetSettings(const std::string& sub, const std::map<std::string, std::string>& settings) {
  if (settings.size() > maxSettings) return lib::fail("zu viele Einstellungen");
  // Filtered without the lock: the input is the caller's own.
  std::map<std::string, std::string> kept;
  for (const auto& [key, value] : settings) {
    // The limit counts bytes, not characters: 101 two-byte characters make 202 bytes and are
    // dropped.
    if (matchSettingKey(key) && value.size() <= maxSettingValue) kept.emplace(key, value);
  }
  {
    std::unique_lock lock(mu);
    trellios::User& u = record(sub);
    u.Settings = std::move(kept);
    // Must follow the assignment, as it looks at u.Settings: an emptied record leaves
    // withSettings_.
    noteSettings(u);
    version_.fetch_add(1, std::memory_order_release);
  }
  return save();
}

lib::Result<std::optional<std::string>> Store::SetSettingsIfMatch(const std::string& sub,
                                                                  const std::map<std::string, std::string>& settings,
                                                                  std::string_view ifMatch) {
  if (settings.size() > maxSettings) return lib::fail("zu viele Einstellungen");
  std::map<std::string, std::string> kept;
  for (const auto& [key, value] : settings) {
    if (matchSettingKey(key) && value.size() <= maxSettingValue) kept.emplace(key, value);
  }
  // Taken before kept is moved away, and from the filtered entries, so it names what is stored
  // rather than what was sent.
  std::string tag = settingsTag(kept);
  {
    std::unique_lock lock(mu);
    // Looked up with find, not record, so that a failed match creates no entry.
    auto it = d.Users.find(sub);
    static const std::map<std::string, std::string> none;
    const auto& stored = it != d.Users.end() && it->second ? it->second->Settings : none;
    if (!ifMatchNames(ifMatch, settingsTag(stored))) return std::optional<std::string>();
    trellios::User& u = record(sub);
    u.Settings = std::move(kept);
    noteSettings(u);
    version_.fetch_add(1, std::memory_order_release);
  }
  if (auto st = save(); !st) return std::unexpected(st.error());
  return std::optional<std::string>(std::move(tag));
}

std::map<std::string, std::string> Store::SettingsFor(const std::string& sub) const { return SettingsOf(sub).settings; }

Store::SettingsRecord Store::SettingsOf(const std::string& sub) const {
  std::shared_lock lock(mu);
  auto it = d.Users.find(sub);
  // A record with empty settings is treated like an unknown subject. If only A has settings, B
  // gets A's with own false; once B has some too, C gets an empty map.
  if (it != d.Users.end() && it->second && !it->second->Settings.empty()) return {it->second->Settings, true};
  // The subject has none, so the only record with settings, if there is one,
  // is another's.
  if (withSettings_.size() == 1) return {(*withSettings_.begin())->Settings, false};
  // With no record or several to choose from, the map is empty and own keeps its default, true.
  return {};
}

}  // namespace trellios
