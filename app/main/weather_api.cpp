// The weather handlers of the JSON API.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "lib/log.h"
#include "lib/text.h"
#include "main/api.h"
#include "main/server.h"

namespace trellios {

namespace {

// A setting's text as a 64-bit float: the whole text must be a decimal number
// (an optional sign, digits with an optional point, an optional exponent).
// A value beyond the range of the type fails; one too small for it reads as
// zero or a subnormal. Infinities and NaN are no coordinates and fail too.
std::optional<double> parseCoordinate(const std::string& s) {
  std::string_view t = s;
  if (t.starts_with('+') && !t.starts_with("+-")) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (end != t.data() + t.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars does not tell overflow from underflow: strtod does.
    const std::string copy(t);
    errno = 0;
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return std::nullopt;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::string setting(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

void Server::handleWeather(lib::http::Request& req, lib::http::Response& res, const std::string& sub) const {
  const auto settings = store->SettingsFor(sub);
  const std::string city = setting(settings, "weatherCity");
  const auto lat = parseCoordinate(setting(settings, "weatherLat"));
  const auto lon = parseCoordinate(setting(settings, "weatherLon"));
  if (city.empty() || !lat || !lon) {
    res.status = 204;
    return;
  }
  auto w = wetter->Jetzt(req.cancel, city, *lat, *lon);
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
  auto orte = wetter->Suche(req.cancel, q);
  if (!orte) {
    writeError(res, 502, "Ortssuche nicht erreichbar");
    return;
  }
  writeJSON(res, 200, [&](lib::json::Writer& out) { writeOrte(out, *orte); });
}

}  // namespace trellios
