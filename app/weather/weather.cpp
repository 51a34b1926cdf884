#include "weather/weather.h"

namespace trellios {

std::unique_ptr<wetterDienst> neuerWetterdienst() {
  return std::make_unique<wetterDienst>("https://api.open-meteo.com/v1/forecast",
                                        "https://geocoding-api.open-meteo.com/v1/search");
}

}  // namespace trellios
