// The answers of the weather service: the forecast (decodeVorhersage) and the
// place search (decodeSuche), and what the server writes from them; and the
// coordinate settings a user stores (parseCoordinate).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "lib/json.h"
#include "weather/weather.h"

namespace {

// Takes an accepted body through decoder, writer and JSON parser, then compares the parsed numbers
// with the decoded ones. A refused body only has to carry an error message.
void forecast(std::string_view body) {
  auto v = trellios::decodeVorhersage(body);
  if (!v) {
    fuzz::check(!v.error().message.empty(), "an error without a message");
    return;
  }
  // The code comes straight from the decoded body, so wmo is asked about whatever codes the
  // decoder lets through.
  const auto bild = trellios::wmo(v->Code);
  trellios::Wetter w{"Ort", v->Temp, v->Code, std::string(bild.text), std::string(bild.glyph), "stand"};
  lib::json::Writer out;
  trellios::writeWetter(out, w);
  auto back = lib::json::parse(out.finish());
  fuzz::check(back.has_value(), "a written weather answer does not parse");
  // The temperature and the code come back exactly.
  fuzz::check((*back)["grad"].get<double>() == v->Temp, "temperature changed in the answer");
  fuzz::check((*back)["code"].get<std::int64_t>() == v->Code, "weather code changed in the answer");
}

void search(std::string_view body) {
  auto orte = trellios::decodeSuche(body);
  if (!orte) {
    fuzz::check(!orte.error().message.empty(), "an error without a message");
    return;
  }
  // An empty list is written too and must come back as an array of size 0.
  lib::json::Writer out;
  trellios::writeOrte(out, *orte);
  auto back = lib::json::parse(out.finish());
  fuzz::check(back.has_value() && back->is_array() && back->size() == orte->size(),
              "a written place list does not parse");
  for (std::size_t i = 0; i < orte->size(); ++i) {
    // Compared with == and no tolerance, so a coordinate rounded by the writer fails, and so would
    // a NaN, which never equals itself.
    fuzz::check((*back)[i]["lat"].get<double>() == (*orte)[i].Lat && (*back)[i]["lon"].get<double>() == (*orte)[i].Lon,
                "coordinates changed in the answer");
  }
}

void coordinate(std::string_view text) {
  auto c = trellios::parseCoordinate(text);
  if (!c) return;
  fuzz::check(std::isfinite(*c), "a coordinate that is not finite");
  (void)trellios::cacheKey(*c, *c);
  // The base address already has a query, and the negated second value brings in both signs: 12.5
  // is passed as 12.5 and -12.5.
  auto url = trellios::forecastURL("https://api.example/v1/forecast?x=1", *c, -*c);
  fuzz::check(url.has_value(), "no forecast address for a coordinate");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::text(data, size);
  forecast(in);
  search(in);
  // An input of 64 bytes is still tried as a coordinate, one of 65 is not.
  if (size <= 64) coordinate(in);
  // The raw input serves as the place name, so an empty one or arbitrary bytes must still give an
  // address.
  auto url = trellios::searchURL("https://geo.example/v1/search", in);
  fuzz::check(url.has_value(), "no search address for a name");
  return 0;
}
