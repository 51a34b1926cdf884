// The weather handlers of the JSON API.

#include "lib/log.h"
#include "lib/text.h"
#include "main/api.h"
#include "main/server.h"

namespace trellios {

namespace {

std::string setting(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

void Server::handleWeather(lib::http::Request& req, lib::http::Response& res, const std::string& sub) const {
  const auto settings = store.SettingsFor(sub);
  const std::string city = setting(settings, "weatherCity");
  const auto lat = parseCoordinate(setting(settings, "weatherLat"));
  const auto lon = parseCoordinate(setting(settings, "weatherLon"));
  if (city.empty() || !lat || !lon) {
    res.status = 204;
    return;
  }
  if (!req.onWorker) {
    // A fresh cache entry answers from memory; anything else may wait on the service.
    if (auto cached = wetter.Frisch(city, *lat, *lon)) {
      writeJSON(res, 200, [&](lib::json::Writer& out) { writeWetter(out, *cached); });
    } else {
      res.toWorker = true;
    }
    return;
  }
  auto w = wetter.Jetzt(req.cancel, city, *lat, *lon);
  if (!w) {
    // Outside text (the service's answer, libcurl's words) never breaks the log line.
    lib::log::line("wetter: " + lib::text::escapeControl(w.error().message));
    res.status = 204;
    return;
  }
  writeJSON(res, 200, [&](lib::json::Writer& out) { writeWetter(out, *w); });
}

void Server::handleWeatherSearch(lib::http::Request& req, lib::http::Response& res, const std::string&) const {
  const std::string q = req.query("q").value_or("");
  auto orte = wetter.Suche(req.cancel, q);
  if (!orte) {
    writeError(res, 502, "Ortssuche nicht erreichbar");
    return;
  }
  writeJSON(res, 200, [&](lib::json::Writer& out) { writeOrte(out, *orte); });
}

}  // namespace trellios
