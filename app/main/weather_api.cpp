// The weather handlers of the JSON API.

#include "lib/log.h"
#include "lib/text.h"
#include "main/api.h"
#include "main/server.h"

namespace trellios {

void Server::handleWeather(lib::http::Request& req, lib::http::Response& res, const std::string& sub) const {
  // The place as the settings name it, read once per store version (StoreAnswers).
  const auto answers = answers_->forSubject(sub);
  if (!answers->place) {
    res.status = 204;
    return;
  }
  const WeatherPlace& place = *answers->place;
  if (!req.onWorker) {
    // A fresh cache entry answers from memory, with the bytes it keeps for
    // the name; anything else may wait on the service.
    if (auto bytes = wetter.FrischeAntwort(place.city, place.key)) {
      res.headers.set("Content-Type", kJSONType);
      res.status = 200;
      res.setSharedBody(std::move(bytes));
    } else {
      res.toWorker = true;
    }
    return;
  }
  auto w = wetter.Jetzt(req.cancel, place.city, place.lat, place.lon);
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
