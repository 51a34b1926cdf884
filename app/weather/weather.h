// The weather service: current weather at a coordinate and the place search.
#pragma once

#include <memory>
#include <string>

namespace trellios {

class wetterDienst {
 public:
  wetterDienst(std::string wetterURL, std::string sucheURL)
      : wetterURL(std::move(wetterURL)), sucheURL(std::move(sucheURL)) {}

 private:
  std::string wetterURL;
  std::string sucheURL;
};

// The weather service with the public forecast and geocoding endpoints.
std::unique_ptr<wetterDienst> neuerWetterdienst();

}  // namespace trellios
