// The app list: reading it, replacing it after checking and cleaning, and the
// origins its addresses admit.
#include <fmt/format.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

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

lib::Status Store::SetApps(std::vector<App> apps) {
  if (apps.size() > maxApps) return lib::fail(fmt::format("höchstens {} Apps", maxApps));
  // Checked and cleaned without the lock: the input is the caller's own.
  std::set<std::string> seen;
  for (std::size_t i = 0; i < apps.size(); ++i) {
    if (auto st = cleanApp(apps[i], i + 1, seen); !st) return st;
  }
  {
    std::unique_lock lock(mu);
    d.Apps = std::move(apps);
    version_.fetch_add(1, std::memory_order_release);
  }
  return save();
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
