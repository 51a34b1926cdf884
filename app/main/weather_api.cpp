// The weather handlers of the JSON API.

#include "lib/log.h"
#include "lib/text.h"
#include "main/api.h"
#include "main/server.h"
#include "sync/signal.h"

namespace trellios {

void Server::handleWeather(lib::http::Request& req, lib::http::Response& res, const std::string& sub) const {
  // The place as the settings name it, read once per store version (StoreAnswers).
  const auto answers = answers_->forSubject(sub);
  if (!answers->place) {
    res.status = 204;
    return;
  }
  const WeatherPlace& place = *answers->place;
  // A fresh cache entry answers from memory, with the bytes it keeps for the name.
  if (auto bytes = wetter.FrischeAntwort(place.city, place.key)) {
    res.headers.set("Content-Type", kJSONType);
    res.status = 200;
    res.setSharedBody(std::move(bytes));
    return;
  }
  // Otherwise the service is asked on a thread of its own, one call per place
  // at a time; this request waits for it without holding a thread, and runs
  // again from the start once it has ended.
  auto r = wetter.JetztOderSignal(req.cancel, place.city, place.lat, place.lon, [](const lib::Error& e) {
    // The client went away while the call was under way.
    lib::log::line("wetter: " + lib::text::escapeControl(e.message));
  });
  if (auto* pending = std::get_if<lib::sync::Signal>(&r)) {
    res.resumeOn = *pending;
    return;
  }
  auto& w = std::get<lib::Result<Wetter>>(r);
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
  // As the weather: the search waits for its call without holding a thread.
  auto r = wetter.SucheOderSignal(req.cancel, q);
  if (auto* pending = std::get_if<lib::sync::Signal>(&r)) {
    res.resumeOn = *pending;
    return;
  }
  auto& orte = std::get<lib::Result<std::vector<Ort>>>(r);
  if (!orte) {
    writeError(res, 502, "Ortssuche nicht erreichbar");
    return;
  }
  writeJSON(res, 200, [&](lib::json::Writer& out) { writeOrte(out, *orte); });
}

}  // namespace trellios
