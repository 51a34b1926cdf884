// A JSON request body through decode into the two things the API reads from
// it: a settings map (PUT /api/settings) and an app list (PUT /api/apps), the
// list then checked and cleaned by the store (SetApps, which parses every
// address) and turned into the origins the server admits.
//
// Input: one byte whose lowest bit says that more body followed than was kept
// (the route's limit was reached), then the body.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "http/message.h"
#include "lib/json.h"
#include "lib/url.h"
#include "main/api.h"
#include "store/store.h"

namespace {

trellios::Store& store() {
  static const std::unique_ptr<trellios::Store> s = [] {
    auto opened = trellios::OpenStore(fuzz::ScratchDir::get().file("trellios.json"));
    if (!opened) fuzz::violated(opened.error().message);
    return std::move(*opened);
  }();
  return *s;
}

bool sameApps(const std::vector<trellios::App>& a, const std::vector<trellios::App>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    if (x.ID != y.ID || x.Name != y.Name || x.Subtitle != y.Subtitle || x.URL != y.URL || x.Glyph != y.Glyph ||
        x.Key != y.Key || x.Me != y.Me || x.TokenKey != y.TokenKey)
      return false;
  }
  return true;
}

void settings(const lib::http::Request& req) {
  std::map<std::string, std::string> m;
  auto st = trellios::decode(req, [&](const lib::json::Value& v) { return lib::json::read(v, m); });
  if (!st) {
    fuzz::check(!st.error().message.empty(), "an error without a message");
    return;
  }
  // What was read comes back unchanged through the writer and the reader.
  lib::json::Writer w;
  w.stringMap(m);
  auto again = lib::json::parse(w.finish());
  fuzz::check(again.has_value(), "a written settings map does not parse");
  std::map<std::string, std::string> m2;
  fuzz::check(lib::json::read(*again, m2).has_value() && m2 == m, "settings map changed on the way round");
}

void apps(const lib::http::Request& req) {
  std::vector<trellios::App> list;
  auto st = trellios::decode(req, [&](const lib::json::Value& v) { return trellios::readApps(v, list); });
  if (!st) {
    fuzz::check(!st.error().message.empty(), "an error without a message");
    return;
  }
  auto stored = store().SetApps(list);
  if (!stored) return;
  const auto kept = store().Apps();
  fuzz::check(kept.size() == list.size(), "SetApps kept another number of apps");
  for (const auto& a : kept) {
    auto u = lib::url::parse(a.URL);
    fuzz::check(u && (u->scheme == "http" || u->scheme == "https") && !u->host.empty(),
                "an accepted app address that is no web address");
    fuzz::check(trellios::matchID(a.ID), "an accepted app id that does not match");
  }
  for (const auto& origin : store().AppOrigins())
    fuzz::check(origin.starts_with("http://") || origin.starts_with("https://"), "an origin of another scheme");
  // The store file's text gives the same list back.
  auto decoded = trellios::decodeStore(trellios::encodeStore(store().snapshot()));
  fuzz::check(decoded.has_value() && sameApps(decoded->Apps, kept), "the app list changed in the store file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  lib::http::Request req;
  req.method = "PUT";
  req.bodyTruncated = (data[0] & 1) != 0;
  req.body.assign(fuzz::text(data + 1, size - 1));
  settings(req);
  apps(req);
  return 0;
}
