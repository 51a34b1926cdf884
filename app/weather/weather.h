// The weather service: current weather at a coordinate and the place search,
// asked of the forecast and geocoding endpoints, with a ten-minute cache of the
// current weather per rounded coordinate.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "client/http_client.h"
#include "lib/error.h"
#include "lib/json.h"
#include "sync/signal.h"
#include "weather/calls.h"

namespace trellios {

// The current weather at a place.
struct Wetter {
  std::string Ort;        // the caller's place name
  double Grad = 0;        // air temperature two metres above ground
  std::int64_t Code = 0;  // WMO weather code
  std::string Text;       // short German description
  std::string Glyph;      // the weather glyph's name
  std::string Stand;      // when it was fetched, RFC 3339 local time to the second
};

// One place of the place search.
struct Ort {
  std::string Name;
  std::string Land;  // region and country, or the country alone
  double Lat = 0;
  double Lon = 0;
};

// JSON forms: {"ort","grad","code","text","glyph","stand"} and {"name","land","lat","lon"}.
void writeWetter(lib::json::Writer& w, const Wetter& v);
void writeOrt(lib::json::Writer& w, const Ort& o);
// An array of places; [] for none.
void writeOrte(lib::json::Writer& w, const std::vector<Ort>& orte);

// Text and glyph of a WMO weather code.
struct WmoBild {
  std::string_view text;
  std::string_view glyph;
};
WmoBild wmo(std::int64_t code);

// A coordinate setting's text as a 64-bit float: the whole text must be a
// decimal number (optional sign, digits with an optional point, optional
// exponent). A value beyond the range of the type fails, one too small for it
// reads as zero or a subnormal; infinities and NaN are no coordinates and fail.
std::optional<double> parseCoordinate(std::string_view s);

// "%.3f,%.3f" of the coordinates: the cache key.
std::string cacheKey(double lat, double lon);
// The region, ", " and the country when the region is set and is not the name; else the country.
std::string land(std::string_view name, std::string_view admin1, std::string_view country);
// A moment as RFC 3339 in the local time zone, to the second ("2025-03-14T09:26:53+01:00", "Z" for UTC).
std::string rfc3339Local(std::chrono::system_clock::time_point t);

// The request addresses: the configured address with its query keys replaced
// by the given ones, every key sorted and form-encoded.
lib::Result<std::string> forecastURL(std::string_view base, double lat, double lon);
lib::Result<std::string> searchURL(std::string_view base, std::string_view name);

// Decoding of the two answers of the weather service.
struct Vorhersage {
  double Temp = 0;
  std::int64_t Code = 0;
};
// Refuses an answer without "current" or without "temperature_2m" or "weather_code" in it.
lib::Result<Vorhersage> decodeVorhersage(std::string_view body);
lib::Result<std::vector<Ort>> decodeSuche(std::string_view body);

// One cache entry: the weather as fetched, and when it turns stale.
struct wetterEintrag {
  Wetter w;
  std::chrono::system_clock::time_point bis;
  // The JSON answer (writeWetter, compact, with a line feed) for each place
  // name asked for, built once; at most kAntwortenJeEintrag names.
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> antworten = {};
};

inline constexpr std::size_t kAntwortenJeEintrag = 8;

inline constexpr std::chrono::minutes kCacheLifetime{10};
// The most places the cache holds; the entry that turns stale first makes room.
inline constexpr std::size_t kCacheCapacity = 4096;
inline constexpr std::chrono::seconds kWeatherTimeout{6};
// Calls to the forecast and to the place search that run at the same time
// (each on a thread of the service); more wait for a free one, within their
// six seconds.
inline constexpr std::size_t kWetterThreads = 8;
inline constexpr std::size_t kSucheThreads = 4;
// Calls under way (running or waiting for a thread) beyond which a new place
// or search text is refused at once.
inline constexpr std::size_t kWetterOffen = 256;
inline constexpr std::size_t kSucheOffen = 64;

// Outgoing calls are coalesced: one call per cache key (or per search text)
// at a time, whose outcome every caller that asked meanwhile shares. Each call
// runs on a thread of the service and ends at the latest six seconds after
// the first caller asked for it, however long it waited for a free thread; a
// call whose callers have all gone away is cancelled.
class wetterDienst {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Called, on the thread that noticed, for a caller that went away while its
  // call was under way, with the error it would have got.
  using Gone = std::function<void(const lib::Error&)>;

  // clock gives the time of the cache and of "stand" (the system clock unless a test gives another).
  wetterDienst(std::string wetterURL, std::string sucheURL, Clock clock = {}, std::size_t capacity = kCacheCapacity);

  // The current weather at lat/lon, named ort; from the cache while its entry is fresh.
  // The token is the incoming request's: when it fires, the caller stops
  // waiting, and the outgoing call ends unless others wait for it.
  lib::Result<Wetter> Jetzt(const lib::sync::CancelToken& ctx, const std::string& ort, double lat, double lon);
  // The same without waiting, for a request handler: the weather (fresh in
  // the cache, or this caller's share of the call it waited for), the error,
  // or a signal that fires when the call under way for the place has ended;
  // asked again after that, it gives that call's outcome.
  std::variant<lib::Result<Wetter>, lib::sync::Signal> JetztOderSignal(const lib::sync::CancelToken& ctx,
                                                                       const std::string& ort, double lat, double lon,
                                                                       Gone gone = {});
  // What Jetzt answers from the cache, without asking the service: the entry
  // for the coordinates while it is fresh, named ort; nullopt otherwise.
  std::optional<Wetter> Frisch(const std::string& ort, double lat, double lon);
  // The same as the JSON answer's bytes (writeWetter, compact, one line feed),
  // built once per entry and name: key is cacheKey of the coordinates. Null
  // when there is no fresh entry.
  std::shared_ptr<const std::string> FrischeAntwort(const std::string& ort, const std::string& key);
  // The places matching name (at most six, in the service's order); an empty list for none.
  lib::Result<std::vector<Ort>> Suche(const lib::sync::CancelToken& ctx, std::string_view name);
  // The same without waiting, as JetztOderSignal.
  std::variant<lib::Result<std::vector<Ort>>, lib::sync::Signal> SucheOderSignal(const lib::sync::CancelToken& ctx,
                                                                                 std::string_view name, Gone gone = {});
  // The number of places in the cache.
  std::size_t size();
  // Calls to the forecast and to the search started so far.
  std::uint64_t wetterAbrufe() const { return wetterCalls.started(); }
  std::uint64_t suchAbrufe() const { return sucheCalls.started(); }
  // Callers waiting for calls under way.
  std::size_t wartend() const { return wetterCalls.waiting() + sucheCalls.waiting(); }

 private:
  std::chrono::system_clock::time_point now() const;
  // Stores an entry: stale entries go once per cache period, and a full cache
  // drops the entry that turns stale first. Called with mu held.
  void remember(const std::string& key, wetterEintrag e);
  // The outgoing calls themselves, on the threads of the calls below.
  lib::Result<Wetter> abrufen(const CallContext& c, const std::string& address, const std::string& key,
                              const std::string& ort);
  lib::Result<std::vector<Ort>> suchen(const CallContext& c, const std::string& address);

  std::mutex mu;  // guards cache, nothing else
  std::unordered_map<std::string, wetterEintrag> cache;
  std::chrono::system_clock::time_point lastSweep{};  // last sweep of stale entries
  std::size_t capacity;
  lib::http::Client client;
  std::string wetterURL;
  std::string sucheURL;
  Clock clock;
  // Last: they end their calls before the rest goes.
  OutgoingCalls<Wetter> wetterCalls;
  OutgoingCalls<std::vector<Ort>> sucheCalls;
};

// The weather service asking the forecast and geocoding endpoints at these addresses.
std::unique_ptr<wetterDienst> neuerWetterdienst(std::string wetterURL, std::string sucheURL);

}  // namespace trellios
