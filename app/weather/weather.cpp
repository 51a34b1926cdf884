/*
 * Fetches current weather and place search results over HTTP, decodes them and writes them as
 * JSON. A weather request looks in the cache first; on a miss it joins or starts a call in
 * wetterCalls, whose thread fetches, decodes and stores the weather before the waiters are
 * released. Searches go through sucheCalls in the same way, but have no cache and share just the
 * ended call's outcome. A method that gave a signal is called again from the start once it has
 * fired, and then looks in the cache and the kept outcomes. mu guards the cache and is not held
 * during a fetch.
 */
#include "weather/weather.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <utility>

#include "lib/text.h"
#include "lib/url.h"
#include "sync/signal.h"

namespace trellios {

using lib::json::Value;
using lib::json::Writer;

namespace {

// base with its query keys replaced by set (one value each), all keys sorted.
lib::Result<std::string> withQuery(std::string_view base, const std::vector<std::pair<std::string, std::string>>& set) {
  auto u = lib::url::parse(base);
  if (!u) return lib::fail(lib::Error::wrap("parse " + lib::text::quote(base), u.error()));
  lib::url::Values q = lib::url::parseQuery(u->rawQuery);
  // Assigning replaces what the base had for k, while keys not in set stay: a base with a=1&name=x
  // and name set to Bonn ends as a=1&name=Bonn.
  for (const auto& [k, v] : set) q[k] = {v};
  u->rawQuery = lib::url::encodeQuery(q);
  return u->withoutFragment();
}

// A JSON number as a 64-bit float.
lib::Status readNumber(const Value& v, double& out, std::string_view where) {
  // Null is a success that leaves out as it was, so a caller that needs a value must look for null
  // itself, as decodeVorhersage does.
  if (v.is_null()) return {};
  if (!v.is_number()) return lib::fail(lib::json::typeErrorText(v, "Zahl", where));
  out = v.get<double>();
  return {};
}

// A JSON integer that fits a 64-bit signed integer; 3.5 and 3.0 are refused alike.
lib::Status readInteger(const Value& v, std::int64_t& out, std::string_view where) {
  if (v.is_null()) return {};
  // Unsigned values are left to the next test because they may be too large: 9223372036854775807
  // still fits, 9223372036854775808 falls through to the error.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return {};
  }
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return {};
  }
  if (v.is_number()) {
    return lib::fail(fmt::format("JSON: Zahl {} ist keine ganze Zahl im Bereich von int64 bei {}", v.dump(),
                                 lib::text::quote(where)));
  }
  return lib::fail(lib::json::typeErrorText(v, "ganzer Zahl", where));
}

}  // namespace

// ---- JSON forms ------------------------------------------------------------

void writeWetter(Writer& w, const Wetter& v) {
  w.beginObject();
  w.key("ort").string(v.Ort);
  w.key("grad").number(v.Grad);
  w.key("code").integer(v.Code);
  w.key("text").string(v.Text);
  w.key("glyph").string(v.Glyph);
  w.key("stand").string(v.Stand);
  w.endObject();
}

void writeOrt(Writer& w, const Ort& o) {
  w.beginObject();
  w.key("name").string(o.Name);
  w.key("land").string(o.Land);
  w.key("lat").number(o.Lat);
  w.key("lon").number(o.Lon);
  w.endObject();
}

void writeOrte(Writer& w, const std::vector<Ort>& orte) {
  w.beginArray();
  for (const auto& o : orte) writeOrt(w, o);
  w.endArray();
}

// ---- pure parts ------------------------------------------------------------

WmoBild wmo(std::int64_t code) {
  // The tests run upwards and the first match wins: 2 gives heiter, 61 regen, 86 schnee, 96
  // gewitter.
  if (code == 0) return {"klar", "sonne"};
  if (code <= 2) return {"heiter", "heiter"};
  if (code == 3) return {"bedeckt", "wolke"};
  if (code == 45 || code == 48) return {"nebel", "nebel"};
  if ((code >= 51 && code <= 67) || (code >= 80 && code <= 82)) return {"regen", "regen"};
  if ((code >= 71 && code <= 77) || code == 85 || code == 86) return {"schnee", "schnee"};
  if (code >= 95) return {"gewitter", "gewitter"};
  // Codes in the gaps, such as 10 or 90, still get a picture instead of an error.
  return {"wolken", "wolke"};
}

// Gives a finite number or nothing. Whether it is in range for a latitude or longitude is left to
// the caller.
std::optional<double> parseCoordinate(std::string_view t) {
  // from_chars takes no leading plus, so one is dropped: +7.5 gives 7.5. +-7.5 keeps its plus and
  // is therefore refused, where dropping it would have let -7.5 through.
  if (t.starts_with('+') && !t.starts_with("+-")) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // from_chars stops at the first character it cannot use; 52.5x would otherwise pass as 52.5.
  if (end != t.data() + t.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars does not tell overflow from underflow: strtod does.
    const std::string copy(t);
    // 1e400 becomes infinite here and is refused, while 1e-400 is accepted as the tiny or zero
    // value strtod gives.
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return std::nullopt;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  // from_chars also reads the words inf and nan, which must not become coordinates.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::string cacheKey(double lat, double lon) { return fmt::format("{:.3f},{:.3f}", lat, lon); }

// The region is left out when it merely repeats the place: München in Bayern gives "Bayern,
// Deutschland", Berlin in Berlin gives "Deutschland".
std::string land(std::string_view name, std::string_view admin1, std::string_view country) {
  if (!admin1.empty() && admin1 != name) return std::string(admin1) + ", " + std::string(country);
  return std::string(country);
}

std::string rfc3339Local(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the local tm, not a buffer shared by the process, so several call threads
  // can format times at once.
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  const char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that hours and minutes both come out positive: -12600 gives 3
  // and 30, written -03:30.
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
}

// The address is finer than cacheKey, with four decimals against three. Callers with one key may
// thus have different addresses; the call uses that of the caller who started it.
lib::Result<std::string> forecastURL(std::string_view base, double lat, double lon) {
  return withQuery(base, {{"latitude", fmt::format("{:.4f}", lat)},
                          {"longitude", fmt::format("{:.4f}", lon)},
                          {"current", "temperature_2m,weather_code"},
                          {"timezone", "auto"}});
}

lib::Result<std::string> searchURL(std::string_view base, std::string_view name) {
  return withQuery(base, {{"name", std::string(name)}, {"count", "6"}, {"language", "de"}, {"format", "json"}});
}

lib::Result<Vorhersage> decodeVorhersage(std::string_view body) {
  auto v = lib::json::parseFirst(body);
  if (!v) return lib::fail(v.error());
  Vorhersage out;
  // These flags tell a value that was sent from a default: the readers accept null without
  // touching out, and 0 degrees or code 0 is real weather.
  bool current = false, temp = false, code = false;
  auto st = lib::json::readObject(*v, {{"current", [&](const Value& c) -> lib::Status {
                                          current = current || !c.is_null();
                                          return lib::json::readObject(
                                              c,
                                              {{"temperature_2m",
                                                [&](const Value& x) {
                                                  temp = temp || !x.is_null();
                                                  return readNumber(x, out.Temp, "current.temperature_2m");
                                                }},
                                               {"weather_code",
                                                [&](const Value& x) {
                                                  code = code || !x.is_null();
                                                  return readInteger(x, out.Code, "current.weather_code");
                                                }}},
                                              "current");
                                        }}});
  if (!st) return lib::fail(st.error());
  if (!current || !temp || !code) return lib::fail("wetterdienst antwortet ohne aktuelle Werte");
  return out;
}

lib::Result<std::vector<Ort>> decodeSuche(std::string_view body) {
  auto v = lib::json::parseFirst(body);
  if (!v) return lib::fail(v.error());
  std::vector<Ort> orte;
  auto st = lib::json::readObject(
      *v, {{"results", [&](const Value& results) -> lib::Status {
              // Null results mean that nothing was found: a success with an empty list, not an
              // error.
              if (results.is_null()) return {};
              if (!results.is_array()) return lib::fail(lib::json::typeErrorText(results, "Liste", "results"));
              std::vector<Ort> list;
              list.reserve(results.size());
              for (std::size_t i = 0; i < results.size(); ++i) {
                // The index goes into the path of every error below, for example
                // results[2].latitude.
                const std::string where = fmt::format("results[{}]", i);
                std::string name, country, admin1;
                double lat = 0, lon = 0;
                using lib::json::read;
                auto r = lib::json::readObject(
                    results[i],
                    {{"name", [&](const Value& x) { return read(x, name, where + ".name"); }},
                     {"country", [&](const Value& x) { return read(x, country, where + ".country"); }},
                     {"admin1", [&](const Value& x) { return read(x, admin1, where + ".admin1"); }},
                     {"latitude", [&](const Value& x) { return readNumber(x, lat, where + ".latitude"); }},
                     {"longitude", [&](const Value& x) { return readNumber(x, lon, where + ".longitude"); }}},
                    where);
                // One unreadable entry fails the whole answer; the entries read before it are not
                // returned.
                if (!r) return r;
                // land needs three fields, so it is called after the whole entry has been read,
                // whatever order the fields came in.
                list.push_back(Ort{name, land(name, admin1, country), lat, lon});
              }
              orte = std::move(list);
              return {};
            }}});
  if (!st) return lib::fail(st.error());
  return orte;
}

// ---- the service -------------------------------------------------------------

namespace {

lib::http::ClientOptions clientOptions() {
  lib::http::ClientOptions o;
  o.timeout = kWeatherTimeout;
  o.maxBody = 1 << 20;
  return o;
}

// The budget equals the client's own timeout but counts from the first caller's question. A call
// that queued for two seconds therefore has two seconds less for its exchange. keep stays at the
// default of CallOptions.
CallOptions callOptions(std::size_t threads, std::size_t open, std::string what, bool keepSuccesses) {
  CallOptions o;
  o.keepSuccesses = keepSuccesses;
  o.threads = threads;
  o.budget = kWeatherTimeout;
  o.maxPending = open;
  o.busyText = what + ": zu viele offene Anfragen";
  o.stoppedText = what + ": Dienst beendet";
  return o;
}

// The words of the HTTP client for an exchange with address: "Get \"address\": cause".
lib::Error exchangeError(const std::string& address, std::string_view cause,
                         lib::ErrorKind kind = lib::ErrorKind::other) {
  return lib::Error::wrap("Get " + lib::text::quote(address), cause, kind);
}

// An address the HTTP client would refuse is refused here, before any call
// is made for it, in the client's words.
lib::Status usable(const std::string& address) {
  auto u = lib::url::parse(address);
  if (!u) return lib::fail(lib::Error::wrap("parse " + lib::text::quote(address), u.error()));
  if (u->scheme != "http" && u->scheme != "https")
    return lib::fail(exchangeError(address, "unsupported protocol scheme " + lib::text::quote(u->scheme)));
  return {};
}

// A call that ended because its six seconds were over (its caller's, counted
// from the question) is reported so, not as cancelled.
lib::Error callError(const CallContext& c, const std::string& address, const lib::Error& e) {
  // The deadline ends a call by firing its cancel token, just as departing callers do, so expired
  // is what tells the two apart.
  if (c.expired.fired())
    return exchangeError(address, fmt::format("keine Antwort binnen {} s", kWeatherTimeout.count()));
  return e;
}

// T merely fits the result type; the callers below take the error out and hand it over before the
// wait begins.
template <class T>
lib::Result<T> cancelledOf(const std::string& address) {
  return lib::fail(exchangeError(address, lib::sync::kCancelledText, lib::ErrorKind::cancelled));
}

}  // namespace

// A capacity of 0 is raised to 1, because remember evicts from a full cache and would otherwise
// look for an entry to evict in an empty one.
wetterDienst::wetterDienst(std::string wetterURL, std::string sucheURL, Clock clock, std::size_t capacity)
    : capacity(capacity > 0 ? capacity : 1),
      client(clientOptions()),
      wetterURL(std::move(wetterURL)),
      sucheURL(std::move(sucheURL)),
      clock(std::move(clock)),
      // The weather's successes are in the cache, where its callers look first.
      wetterCalls(callOptions(kWetterThreads, kWetterOffen, "wetterdienst", false)),
      sucheCalls(callOptions(kSucheThreads, kSucheOffen, "ortssuche", true)) {}

// An empty clock means the system clock. remember calls this with mu held, so a given clock must
// not call a method that locks mu.
std::chrono::system_clock::time_point wetterDienst::now() const {
  return clock ? clock() : std::chrono::system_clock::now();
}

// Copies the entry under the lock and judges its age afterwards. An expired entry counts as a miss
// but stays in the cache until remember replaces or removes it.
std::optional<Wetter> wetterDienst::Frisch(const std::string& ort, double lat, double lon) {
  const std::string key = cacheKey(lat, lon);
  std::optional<Wetter> hit;
  std::chrono::system_clock::time_point bis;
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(key); it != cache.end()) {
      hit = it->second.w;
      bis = it->second.bis;
    }
  }
  // An entry is already stale at the very moment bis, as in the other checks of bis.
  if (!hit || !(now() < bis)) return std::nullopt;
  // The entry carries the name of the caller whose call stored it; others may use another name for
  // the same key.
  hit->Ort = ort;
  return hit;
}

// Gives the finished JSON for a fresh entry, or null when there is none. key must come from
// cacheKey. The bytes are rendered once per place name and then shared, so a repeated request
// costs no new rendering.
std::shared_ptr<const std::string> wetterDienst::FrischeAntwort(const std::string& ort, const std::string& key) {
  const auto t = now();
  std::lock_guard lock(mu);
  auto it = cache.find(key);
  if (it == cache.end() || !(t < it->second.bis)) return nullptr;
  auto& antworten = it->second.antworten;
  for (const auto& [name, bytes] : antworten)
    if (name == ort) return bytes;
  Wetter w = it->second.w;
  w.Ort = ort;
  Writer out(Writer::Style::compact);
  writeWetter(out, w);
  auto bytes = std::make_shared<const std::string>(out.finish());
  // The list is in order of rendering, so the oldest goes. A reader that still holds its shared
  // pointer keeps those bytes alive.
  if (antworten.size() >= kAntwortenJeEintrag) antworten.erase(antworten.begin());
  antworten.emplace_back(ort, bytes);
  return bytes;
}

// Runs on a thread of wetterCalls. Failures return without touching the cache, so an older entry
// stays as it was.
lib::Result<Wetter> wetterDienst::abrufen(const CallContext& c, const std::string& address, const std::string& key,
                                          const std::string& ort) {
  auto res = client.get(address, c.cancel);
  if (!res) return lib::fail(callError(c, address, res.error()));
  if (res->status != 200) return lib::fail(fmt::format("wetterdienst antwortet {}", res->status));
  auto v = decodeVorhersage(res->body);
  if (!v) return lib::fail(v.error());

  const WmoBild bild = wmo(v->Code);
  // The time written is when the answer was processed here, by this object's clock, not a time
  // named by the service.
  Wetter w{ort, v->Temp, v->Code, std::string(bild.text), std::string(bild.glyph), rfc3339Local(now())};
  {
    std::lock_guard lock(mu);
    // Stored before returning, and so before the call's signal fires. wetterCalls keeps no
    // successes, so a woken caller finds the weather here or has to start another call.
    remember(key, wetterEintrag{w, now() + kCacheLifetime});
  }
  return w;
}

// Never waits for the exchange. An address that cannot be built or used is answered with an error
// at once and takes up no place among the open calls.
std::variant<lib::Result<Wetter>, lib::sync::Signal> wetterDienst::JetztOderSignal(const lib::sync::CancelToken& ctx,
                                                                                   const std::string& ort, double lat,
                                                                                   double lon, Gone gone) {
  if (auto w = Frisch(ort, lat, lon)) return lib::Result<Wetter>(std::move(*w));
  auto address = forecastURL(wetterURL, lat, lon);
  if (!address) return lib::Result<Wetter>(lib::fail(address.error()));
  if (auto st = usable(*address); !st) return lib::Result<Wetter>(lib::fail(st.error()));
  const std::string key = cacheKey(lat, lon);
  std::function<void()> left;
  // left may run long after this method has returned, on the thread that cancels ctx, so it owns
  // both gone and the ready-made error. Without gone it stays empty, which the calls accept.
  if (gone) left = [gone = std::move(gone), err = cancelledOf<Wetter>(*address).error()] { gone(err); };
  // The call can outlive this method and serve others after this caller has left. It therefore
  // copies address, key and name, and obeys c.cancel instead of ctx.
  auto r = wetterCalls.ask(
      key, ctx, [this, a = *address, key, ort](const CallContext& c) { return abrufen(c, a, key, ort); },
      std::move(left));
  if (auto* w = std::get_if<lib::Result<Wetter>>(&r); w && *w) (*w)->Ort = ort;
  return r;
}

// The blocking form: holds the calling thread until the call ends or ctx fires. It shares calls
// with JetztOderSignal, since both use the same key.
lib::Result<Wetter> wetterDienst::Jetzt(const lib::sync::CancelToken& ctx, const std::string& ort, double lat,
                                        double lon) {
  if (auto w = Frisch(ort, lat, lon)) return std::move(*w);
  auto address = forecastURL(wetterURL, lat, lon);
  if (!address) return lib::fail(address.error());
  const std::string key = cacheKey(lat, lon);
  auto w = wetterCalls.await(
      key, ctx, [this, a = *address, key, ort](const CallContext& c) { return abrufen(c, a, key, ort); },
      cancelledOf<Wetter>(*address).error());
  // The outcome may come from a call that another caller started under its own name for the place.
  if (w) w->Ort = ort;
  return w;
}

// Must be called with mu held. Expired entries go first, then, if there is still no room, one
// fresh entry.
void wetterDienst::remember(const std::string& key, wetterEintrag e) {
  const auto t = now();
  // Sweeping at most once per lifetime keeps the walk over the whole cache from running at every
  // store.
  if (t - lastSweep >= kCacheLifetime) {
    std::erase_if(cache, [&](const auto& entry) { return !(t < entry.second.bis); });
    lastSweep = t;
  }
  // Replacing an existing key adds no entry, so nothing is evicted for it. For a new key the entry
  // that expires soonest goes: of two ending at 10:05 and 10:08, the first.
  if (!cache.contains(key) && cache.size() >= capacity) {
    auto first = cache.begin();
    for (auto it = cache.begin(); it != cache.end(); ++it)
      if (it->second.bis < first->second.bis) first = it;
    cache.erase(first);
  }
  // The whole entry is replaced, its rendered answers included, so FrischeAntwort cannot serve old
  // bytes with new weather.
  cache[key] = std::move(e);
}

// Expired entries that have not been swept yet are counted too.
std::size_t wetterDienst::size() {
  std::lock_guard lock(mu);
  return cache.size();
}

// Runs on a thread of sucheCalls and stores nothing: the outcome reaches the waiting callers
// through the calls object alone.
lib::Result<std::vector<Ort>> wetterDienst::suchen(const CallContext& c, const std::string& address) {
  auto res = client.get(address, c.cancel);
  if (!res) return lib::fail(callError(c, address, res.error()));
  if (res->status != 200) return lib::fail(fmt::format("ortssuche antwortet {}", res->status));
  return decodeSuche(res->body);
}

std::variant<lib::Result<std::vector<Ort>>, lib::sync::Signal> wetterDienst::SucheOderSignal(
    const lib::sync::CancelToken& ctx, std::string_view name, Gone gone) {
  using Out = lib::Result<std::vector<Ort>>;
  // The trimmed text is both the search term and the key, so " Bonn " joins a call for "Bonn".
  // Case is kept, so "bonn" has a call of its own.
  const std::string_view text = lib::text::trimSpace(name);
  if (text.empty()) return Out(lib::fail("kein Suchbegriff"));
  auto address = searchURL(sucheURL, text);
  if (!address) return Out(lib::fail(address.error()));
  if (auto st = usable(*address); !st) return Out(lib::fail(st.error()));
  std::function<void()> left;
  if (gone) left = [gone = std::move(gone), err = cancelledOf<std::vector<Ort>>(*address).error()] { gone(err); };
  // text is just a view into the caller's name, so the key is copied. Successes are kept here, so
  // a woken caller takes its share when it asks again.
  return sucheCalls.ask(
      std::string(text), ctx, [this, a = *address](const CallContext& c) { return suchen(c, a); }, std::move(left));
}

// The blocking form of SucheOderSignal, with the same trimming and key, so both can wait for one
// call.
lib::Result<std::vector<Ort>> wetterDienst::Suche(const lib::sync::CancelToken& ctx, std::string_view name) {
  const std::string_view text = lib::text::trimSpace(name);
  if (text.empty()) return lib::fail("kein Suchbegriff");
  auto address = searchURL(sucheURL, text);
  if (!address) return lib::fail(address.error());
  return sucheCalls.await(
      std::string(text), ctx, [this, a = *address](const CallContext& c) { return suchen(c, a); },
      cancelledOf<std::vector<Ort>>(*address).error());
}

// Clock and capacity are left at their declared defaults.
std::unique_ptr<wetterDienst> neuerWetterdienst(std::string wetterURL, std::string sucheURL) {
  return std::make_unique<wetterDienst>(std::move(wetterURL), std::move(sucheURL));
}

}  // namespace trellios
