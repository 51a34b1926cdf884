// The app list: reading it, replacing it after checking and cleaning, and the
// origins its addresses admit.
#include <fmt/format.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/crypto.h"
#include "lib/json.h"
#include "lib/text.h"
#include "lib/url.h"
#include "store/store.h"

namespace trellios {

namespace {

void trim(std::string& s) { s = std::string(lib::text::trimSpace(s)); }

// An absolute http or https address with a host.
bool webAddress(const std::string& raw) {
  auto u = lib::url::parse(raw);
  return u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty();
}

// Checks and cleans one entry; position counts from 1.
lib::Status cleanApp(App& a, std::size_t position, std::set<std::string>& seen) {
  for (std::string* f : {&a.ID, &a.Name, &a.Subtitle, &a.URL, &a.Glyph, &a.Key, &a.Me, &a.TokenKey}) trim(*f);
  a.ID = lib::text::toLower(a.ID);

  if (!matchID(a.ID)) {
    return lib::fail(
        fmt::format("App {}: Kennung muss klein geschrieben sein und mit Buchstabe oder Ziffer beginnen", position));
  }
  const std::string quoted = lib::text::quote(a.ID);
  if (!seen.insert(a.ID).second) return lib::fail(fmt::format("Kennung {} kommt doppelt vor", quoted));

  if (a.Name.empty()) a.Name = lib::text::toUpper(a.ID);

  if (!webAddress(a.URL)) {
    return lib::fail(fmt::format("App {}: Adresse muss mit http:// oder https:// beginnen", quoted));
  }
  // "https://trusted.example@evil.example/" reads as one host and is another.
  if (auto u = lib::url::parse(a.URL); u && u->hasUser) {
    return lib::fail(fmt::format("App {}: Adresse darf keinen Nutzer und kein Passwort enthalten", quoted));
  }

  if (!a.Glyph.empty() && !isKnownGlyph(a.Glyph)) a.Glyph.clear();

  if (lib::text::runeCount(a.Key) > 1) {
    return lib::fail(fmt::format("App {}: Taste ist ein einzelnes Zeichen", quoted));
  }

  for (const std::string* f : {&a.Name, &a.Subtitle, &a.URL, &a.Me, &a.TokenKey}) {
    if (f->size() > maxAppField) {
      return lib::fail(fmt::format("App {}: ein Feld ist länger als {} Zeichen", quoted, maxAppField));
    }
  }
  return {};
}

}  // namespace

std::vector<App> Store::Apps() const {
  std::shared_lock lock(mu);
  return d.Apps;
}

namespace {

// Checks and cleans the whole list in place; the first failing check wins.
lib::Status cleanApps(std::vector<App>& apps) {
  if (apps.size() > maxApps) return lib::fail(fmt::format("höchstens {} Apps", maxApps));
  std::set<std::string> seen;
  for (std::size_t i = 0; i < apps.size(); ++i) {
    if (auto st = cleanApp(apps[i], i + 1, seen); !st) return st;
  }
  return {};
}

}  // namespace

namespace {

// A strong entity tag from the first 10 bytes of the SHA-256 of the JSON text
// the writer holds (without the line feed that finish appends), in hex.
std::string tagOf(lib::json::Writer& w) {
  std::string text = w.finish();
  text.pop_back();
  const std::string digest = lib::crypto::sha256(text);
  static constexpr char hex[] = "0123456789abcdef";
  std::string tag = "\"";
  for (std::size_t i = 0; i < 10 && i < digest.size(); ++i) {
    const auto b = static_cast<unsigned char>(digest[i]);
    tag += hex[b >> 4];
    tag += hex[b & 15];
  }
  tag += '"';
  return tag;
}

}  // namespace

std::string appsTag(const std::vector<App>& apps) {
  lib::json::Writer w(lib::json::Writer::Style::compact);
  w.beginArray();
  for (const App& a : apps) writeApp(w, a);
  w.endArray();
  return tagOf(w);
}

std::string settingsTag(const std::map<std::string, std::string>& settings) {
  lib::json::Writer w(lib::json::Writer::Style::compact);
  w.stringMap(settings);
  return tagOf(w);
}

bool ifMatchNames(std::string_view field, std::string_view tag) {
  while (true) {
    const auto comma = field.find(',');
    const auto piece = lib::text::trimSpace(field.substr(0, comma));
    if (piece == "*" || piece == tag) return true;
    if (comma == std::string_view::npos) return false;
    field.remove_prefix(comma + 1);
  }
}

lib::Status Store::SetApps(std::vector<App> apps) {
  // Checked and cleaned without the lock: the input is the caller's own.
  if (auto st = cleanApps(apps); !st) return st;
  {
    std::unique_lock lock(mu);
    d.Apps = std::move(apps);
    version_.fetch_add(1, std::memory_order_release);
  }
  return save();
}

lib::Result<bool> Store::SetAppsIfMatch(std::vector<App> apps, std::string_view ifMatch) {
  if (auto st = cleanApps(apps); !st) return std::unexpected(st.error());
  {
    std::unique_lock lock(mu);
    if (!ifMatchNames(ifMatch, appsTag(d.Apps))) return false;
    d.Apps = std::move(apps);
    version_.fetch_add(1, std::memory_order_release);
  }
  if (auto st = save(); !st) return std::unexpected(st.error());
  return true;
}

std::set<std::string> Store::AppOrigins() const {
  std::set<std::string> origins;
  std::shared_lock lock(mu);
  for (const App& a : d.Apps) {
    auto u = lib::url::parse(a.URL);
    if (!u || u->host.empty()) continue;
    origins.insert(u->scheme + "://" + u->host);
  }
  return origins;
}

}  // namespace trellios
