// The weather service: its pure parts, and Jetzt/Suche against a fake service on loopback.
#include "weather/weather.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include "support/fake_service.h"
#include "support/net.h"
#include "sync/signal.h"

namespace ts = testing_support;
using namespace trellios;
using namespace std::chrono_literals;
using lib::sync::CancelToken;
using SysClock = std::chrono::system_clock;

namespace {

// TZ for the duration of a scope.
class ZoneScope {
 public:
  // The old value is copied before setenv, since the text getenv returned may change with it. had_
  // keeps a variable that was unset apart from one that was empty. TZ belongs to the whole
  // process, so the scope affects each thread.
  explicit ZoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; not every conversion to local time does so by itself.
    tzset();
  }
  ~ZoneScope() {
    // A variable that was unset before is removed again, not left behind as an empty one, which
    // would mean a zone of its own.
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// Gives fill a new writer and returns the finished text, so each expectation covers one complete
// document, including the newline at its end.
std::string json(const std::function<void(lib::json::Writer&)>& fill) {
  lib::json::Writer w;
  fill(w);
  return w.finish();
}

// The extra members latitude and time check that the decoder passes over what it does not use.
// Tests further down expect 7.3 and 61 with "regen" from this text and have to change with it.
constexpr const char* kForecast =
    R"({"latitude":52.52,"current":{"time":"2025-03-14T09:15","temperature_2m":7.3,"weather_code":61}})";

// The least a usable answer needs: the two members of "current" that decodeVorhersage asks for.
std::string forecast(double temp, int code) {
  return R"({"current":{"temperature_2m":)" + lib::json::formatNumber(temp) + R"(,"weather_code":)" +
         std::to_string(code) + "}}";
}

}  // namespace

// ---- pure parts ----------------------------------------------------------------

TEST(Weather, WmoTable) {
  // Rows sit on both sides of the borders: 67 is rain and 68 falls back to "wolken", 77 is snow
  // and 78 falls back again. 45 and 48 count as fog but 46 does not. Below 3 all codes except 0
  // are "heiter", negative ones included, and from 95 on there is no upper end.
  struct Case {
    std::int64_t code;
    const char* text;
    const char* glyph;
  } cases[] = {
      {0, "klar", "sonne"},         {1, "heiter", "heiter"},          {2, "heiter", "heiter"},
      {-1, "heiter", "heiter"},     {-100, "heiter", "heiter"},       {3, "bedeckt", "wolke"},
      {4, "wolken", "wolke"},       {44, "wolken", "wolke"},          {45, "nebel", "nebel"},
      {46, "wolken", "wolke"},      {48, "nebel", "nebel"},           {49, "wolken", "wolke"},
      {50, "wolken", "wolke"},      {51, "regen", "regen"},           {67, "regen", "regen"},
      {68, "wolken", "wolke"},      {70, "wolken", "wolke"},          {71, "schnee", "schnee"},
      {77, "schnee", "schnee"},     {78, "wolken", "wolke"},          {79, "wolken", "wolke"},
      {80, "regen", "regen"},       {82, "regen", "regen"},           {83, "wolken", "wolke"},
      {84, "wolken", "wolke"},      {85, "schnee", "schnee"},         {86, "schnee", "schnee"},
      {87, "wolken", "wolke"},      {94, "wolken", "wolke"},          {95, "gewitter", "gewitter"},
      {99, "gewitter", "gewitter"}, {100000, "gewitter", "gewitter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const auto b = wmo(c.code);
    EXPECT_EQ(b.text, c.text);
    EXPECT_EQ(b.glyph, c.glyph);
  }
}

// The whole text must be one decimal number with at most one sign, so spaces, a decimal comma, hex
// digits, underscores and the words for infinity or NaN are refused. A value too small for a
// double becomes 0, as with 1e-400, while one too large is refused.
TEST(Weather, CoordinateText) {
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"52.52", 52.52},
      {"-13.405", -13.405},
      {"+3", 3},
      {"1e2", 100},
      {"5.25201E1", 52.5201},
      {".5", 0.5},
      {"7.", 7},
      {"0", 0},
      {"-0", -0.0},
      {"1e-400", 0},
      {"", std::nullopt},
      {" 52.5", std::nullopt},
      {"52.5 ", std::nullopt},
      {"52,5", std::nullopt},
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      {"+-3", std::nullopt},
      {"++3", std::nullopt},
      {"+", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"inf", std::nullopt},
      {"-Inf", std::nullopt},
      {"NaN", std::nullopt},
      {"52.5x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Compared as doubles, where -0.0 equals 0, so the row "-0" does not check the sign.
    EXPECT_EQ(parseCoordinate(c.text), c.want);
  }
}

// The key is text with three decimals, so 52.5201 and 52.5204 both become 52.520 and share one
// entry. A tiny negative value keeps its sign: -0.0001 gives "-0.000", a different key from
// "0.000". Large values are written out in full, without an exponent.
TEST(Weather, CacheKeyRoundsToThreeDecimals) {
  EXPECT_EQ(cacheKey(52.52, 13.405), "52.520,13.405");
  EXPECT_EQ(cacheKey(52.5201, 13.4049), "52.520,13.405");
  EXPECT_EQ(cacheKey(52.5204, 13.4051), "52.520,13.405");
  EXPECT_EQ(cacheKey(-33.86785, 151.20732), "-33.868,151.207");
  EXPECT_EQ(cacheKey(-0.0001, 0), "-0.000,0.000");
  EXPECT_EQ(cacheKey(1e21, -1e-7), "1000000000000000000000.000,-0.000");
}

// The address carries four decimals, one more than the cache key: -33.86786 becomes -33.8679.
// Parameters come out sorted by name.
TEST(Weather, ForecastAddress) {
  struct Case {
    const char* base;
    double lat, lon;
    const char* want;
  } cases[] = {
      {"http://127.0.0.1:9/v1/forecast", 52.52, 13.405,
       "http://127.0.0.1:9/v1/forecast?current=temperature_2m%2Cweather_code&latitude=52.5200&longitude=13.4050&"
       "timezone=auto"},
      {"https://api.example/v1/forecast", -33.86786, 151.20732,
       "https://api.example/v1/forecast?current=temperature_2m%2Cweather_code&latitude=-33.8679&longitude=151.2073&"
       "timezone=auto"},
      // Foreign keys stay (all values, sorted among the others); the four are set to one value each.
      {"http://h/v1/forecast?timezone=UTC&apikey=a%20b&latitude=1&latitude=2&models=x&models=y#frag", 1, 2,
       "http://h/v1/forecast?apikey=a+b&current=temperature_2m%2Cweather_code&latitude=1.0000&longitude=2.0000&"
       "models=x&models=y&timezone=auto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto u = forecastURL(c.base, c.lat, c.lon);
    ASSERT_TRUE(u) << u.error().message;
    EXPECT_EQ(*u, c.want);
  }
  // A control character makes the base unparsable, and the parser's own message is handed on.
  auto bad = forecastURL("http://h/\x01", 1, 2);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("parse ")) << bad.error().message;
}

// name=alt and count=99 in the base give way to the values of the search. The comma and the & of
// the text are escaped, so they cannot start a parameter of their own.
TEST(Weather, SearchAddress) {
  auto u = searchURL("http://127.0.0.1:9/v1/search?name=alt&count=99", "Bad Tölz, a&b");
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ(*u, "http://127.0.0.1:9/v1/search?count=6&format=json&language=de&name=Bad+T%C3%B6lz%2C+a%26b");
}

// The region is left out when it is empty or equals the name of the place, otherwise it stands
// before the country. An empty country does not remove the separator, which gives "Region, ".
TEST(Weather, LandRule) {
  struct Case {
    const char* name;
    const char* admin1;
    const char* country;
    const char* want;
  } cases[] = {
      {"Potsdam", "Brandenburg", "Deutschland", "Brandenburg, Deutschland"},
      {"Berlin", "Berlin", "Deutschland", "Deutschland"},
      {"Berlin", "", "Deutschland", "Deutschland"},
      {"berlin", "Berlin", "Deutschland", "Berlin, Deutschland"},  // the comparison is exact
      {"Ort", "", "", ""},
      {"Ort", "Region", "", "Region, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "/" + c.admin1);
    EXPECT_EQ(land(c.name, c.admin1, c.country), c.want);
  }
}

TEST(Weather, JsonForms) {
  Wetter w{"Bad <Tölz>", 7.3, 61, "regen", "regen", "2025-03-14T09:26:53+01:00"};
  EXPECT_EQ(json([&](auto& o) { writeWetter(o, w); }),
            "{\"ort\":\"Bad \\u003cTölz\\u003e\",\"grad\":7.3,\"code\":61,\"text\":\"regen\",\"glyph\":\"regen\","
            "\"stand\":\"2025-03-14T09:26:53+01:00\"}\n");
  w.Grad = -0.5;
  w.Code = -1;
  EXPECT_NE(json([&](auto& o) { writeWetter(o, w); }).find("\"grad\":-0.5,\"code\":-1,"), std::string::npos);
  // From this size the number is written with an exponent, in contrast to the cache key, which
  // spells it out.
  w.Grad = 1e21;
  EXPECT_NE(json([&](auto& o) { writeWetter(o, w); }).find("\"grad\":1e+21,"), std::string::npos);

  std::vector<Ort> orte{{"Berlin", "Deutschland", 52.52437, 13.41053}, {"Bern", "Bern, Schweiz", 46.94809, 7.44744}};
  EXPECT_EQ(json([&](auto& o) { writeOrte(o, orte); }),
            "[{\"name\":\"Berlin\",\"land\":\"Deutschland\",\"lat\":52.52437,\"lon\":13.41053},"
            "{\"name\":\"Bern\",\"land\":\"Bern, Schweiz\",\"lat\":46.94809,\"lon\":7.44744}]\n");
  // No places give an empty list, not null.
  EXPECT_EQ(json([&](auto& o) { writeOrte(o, {}); }), "[]\n");
}

TEST(Weather, StandIsRfc3339LocalTime) {
  // The 999 ms show that the fraction is cut off and not rounded: the second stays 53.
  const auto t = SysClock::from_time_t(1741940813) + 999ms;  // 2025-03-14 08:26:53.999 UTC
  struct Case {
    // In a POSIX zone text the sign counts westward, so CET-1 is one hour ahead of UTC and
    // <-0330>3:30 is three and a half behind. 14 March lies before the last Sunday of the month,
    // when the CET rule switches, so its offset is still +01:00.
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC0", "2025-03-14T08:26:53Z"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "2025-03-14T09:26:53+01:00"},
      {"<-0330>3:30", "2025-03-14T04:56:53-03:30"},
      {"<+0545>-5:45", "2025-03-14T14:11:53+05:45"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    // Lives for one round of the loop, so the former zone is back before the next one is set.
    ZoneScope zone(c.tz);
    EXPECT_EQ(rfc3339Local(t), c.want);
  }
}

TEST(Weather, DecodeForecast) {
  const std::string missing = "wetterdienst antwortet ohne aktuelle Werte";
  // For rows with an error, temp and code are not looked at. An error of "*" asks only that the
  // message name current.weather_code, without fixing its wording.
  struct Case {
    const char* name;
    std::string body;
    double temp;
    std::int64_t code;
    std::string error;  // empty: success
  } cases[] = {
      {"full answer", kForecast, 7.3, 61, ""},
      {"integer temperature, trailing text", R"({"current":{"temperature_2m":-2,"weather_code":0}} trailing)", -2, 0,
       ""},
      {"foreign members ignored", R"({"x":[1,{"y":null}],"current":{"weather_code":95,"a":"b","temperature_2m":1e1}})",
       10, 95, ""},
      {"no current", R"({"latitude":52.52})", 0, 0, missing},
      {"current null", R"({"current":null})", 0, 0, missing},
      {"empty current", R"({"current":{}})", 0, 0, missing},
      {"no temperature", R"({"current":{"weather_code":3}})", 0, 0, missing},
      {"temperature null", R"({"current":{"temperature_2m":null,"weather_code":3}})", 0, 0, missing},
      {"no weather code", R"({"current":{"temperature_2m":3}})", 0, 0, missing},
      {"top-level null", "null", 0, 0, missing},
      {"code 3.5", R"({"current":{"temperature_2m":3,"weather_code":3.5}})", 0, 0, "*"},
      {"code 3.0", R"({"current":{"temperature_2m":3,"weather_code":3.0}})", 0, 0, "*"},
      {"code past int64", R"({"current":{"temperature_2m":3,"weather_code":9223372036854775808}})", 0, 0, "*"},
      {"code as text", R"({"current":{"temperature_2m":3,"weather_code":"3"}})", 0, 0,
       "JSON: Text statt ganzer Zahl bei \"current.weather_code\""},
      {"temperature as text", R"({"current":{"temperature_2m":"3","weather_code":3}})", 0, 0,
       "JSON: Text statt Zahl bei \"current.temperature_2m\""},
      {"current not an object", R"({"current":[]})", 0, 0, "JSON: Liste statt Objekt bei \"current\""},
      {"top-level array", "[]", 0, 0, "JSON: Liste statt Objekt"},
      {"html", "<html>", 0, 0, lib::json::parseFirst("<html>").error().message},
      {"empty", "", 0, 0, std::string(lib::json::kUnexpectedEnd)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = decodeVorhersage(c.body);
    // The temperature may be any number, but the code must be written as an integer: 3.0 is
    // refused like 3.5. A missing or null member leads to the message about missing values, a
    // member of the wrong type to one that names its place in the document. Text after the first
    // JSON value is ignored.
    if (c.error.empty()) {
      ASSERT_TRUE(v) << v.error().message;
      EXPECT_EQ(v->Temp, c.temp);
      EXPECT_EQ(v->Code, c.code);
    } else {
      ASSERT_FALSE(v);
      if (c.error != "*") {
        EXPECT_EQ(v.error().message, c.error);
      } else {
        EXPECT_NE(v.error().message.find("current.weather_code"), std::string::npos) << v.error().message;
      }
    }
  }
  // The largest int64 still passes; the table has the number one above it, which fails.
  EXPECT_EQ(decodeVorhersage(R"({"current":{"temperature_2m":1,"weather_code":9223372036854775807}})")->Code,
            INT64_MAX);
}

// The second hit has a region equal to its name, so the rule of land() applies during decoding and
// leaves only the country.
TEST(Weather, DecodeSearch) {
  auto two = decodeSuche(R"({"results":[
      {"id":1,"name":"Potsdam","admin1":"Brandenburg","country":"Deutschland","latitude":52.39886,"longitude":13.06566},
      {"name":"Berlin","admin1":"Berlin","country":"Deutschland","latitude":52.52437,"longitude":13.41053}],
      "generationtime_ms":0.5})");
  ASSERT_TRUE(two) << two.error().message;
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].Name, "Potsdam");
  EXPECT_EQ((*two)[0].Land, "Brandenburg, Deutschland");
  EXPECT_EQ((*two)[0].Lat, 52.39886);
  EXPECT_EQ((*two)[0].Lon, 13.06566);
  EXPECT_EQ((*two)[1].Land, "Deutschland");

  // An absent, null or empty list means that nothing was found, which is a success with no
  // entries.
  for (const char* empty : {"{}", R"({"results":[]})", R"({"results":null})", "null"}) {
    SCOPED_TRACE(empty);
    auto v = decodeSuche(empty);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_TRUE(v->empty());
  }
  // A null entry is not skipped: the list keeps its length, so "X" stands at index 1.
  auto partial = decodeSuche(R"({"results":[null,{"name":"X"}]})");
  ASSERT_TRUE(partial);
  ASSERT_EQ(partial->size(), 2u);
  EXPECT_EQ((*partial)[1].Name, "X");

  // The message names the path to the faulty value, with the index inside a list.
  EXPECT_EQ(decodeSuche(R"({"results":{}})").error().message, "JSON: Objekt statt Liste bei \"results\"");
  EXPECT_EQ(decodeSuche(R"({"results":[{"latitude":"52"}]})").error().message,
            "JSON: Text statt Zahl bei \"results[0].latitude\"");
  EXPECT_FALSE(decodeSuche("nicht json"));
}

// ---- the service against a fake ----------------------------------------------------

namespace {

// A clock the test moves by hand.
struct ManualClock {
  // Atomic because threads of a test may read the time while they call the service. It starts at
  // the same moment as the time in StandIsRfc3339LocalTime.
  std::atomic<SysClock::rep> ticks{SysClock::from_time_t(1741940813).time_since_epoch().count()};
  SysClock::time_point now() const { return SysClock::time_point(SysClock::duration(ticks.load())); }
  void advance(SysClock::duration d) { ticks += d.count(); }
};

// The order of the members matters: dienst needs the addresses of the fake and reads the clock
// through its function, so both are declared before it and outlive it. The manual clock decides
// how old an entry is and what Stand says; time-outs run on real time. A token is not cancelled
// unless a test does so.
struct Service : ::testing::Test {
  ts::FakeService fake{ts::FakeAnswer{200, kForecast, {{"Content-Type", "application/json"}}}};
  ManualClock clock;
  wetterDienst dienst{fake.url("/v1/forecast"), fake.url("/v1/search"), [this] { return clock.now(); }};
  CancelToken ctx;
};

// The query for 52.52 and 13.405: four decimals each, sorted names and an escaped comma.
constexpr const char* kBerlinQuery =
    "current=temperature_2m%2Cweather_code&latitude=52.5200&longitude=13.4050&timezone=auto";

}  // namespace

// Follows one call from end to end: the request as the fake saw it, the figures from its answer,
// text and glyph from the code 61, and Stand from the clock passed in, not from the system.
TEST_F(Service, JetztAsksTheServiceAndBuildsTheWetter) {
  auto w = dienst.Jetzt(ctx, "Berlin", 52.52, 13.405);
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(w->Ort, "Berlin");
  EXPECT_EQ(w->Grad, 7.3);
  EXPECT_EQ(w->Code, 61);
  EXPECT_EQ(w->Text, "regen");
  EXPECT_EQ(w->Glyph, "regen");
  EXPECT_EQ(w->Stand, rfc3339Local(clock.now()));
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/v1/forecast");
  EXPECT_EQ(seen[0].rawQuery, kBerlinQuery);
  EXPECT_TRUE(seen[0].body.empty());
}

// Both pairs of coordinates have the key 52.520,13.405, so the second call is answered from the
// entry of the first. Only the name is the caller's own; figures and Stand belong to the entry.
TEST_F(Service, CoordinatesOfOneKeyShareTheEntry) {
  auto first = dienst.Jetzt(ctx, "Berlin", 52.5201, 13.4049);
  ASSERT_TRUE(first) << first.error().message;
  // From here on the fake would answer -4 and snow, so a second request would show in the figures
  // as well as in the count.
  fake.respond(ts::FakeAnswer{200, forecast(-4, 71), {}});
  // One second short of the ten minutes for which an entry is fresh.
  clock.advance(9min + 59s);
  auto second = dienst.Jetzt(ctx, "Mitte", 52.5204, 13.4051);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(fake.count(), 1u);
  // Frisch only looks into the cache. The count of 2 at the end, after one more Jetzt, shows that
  // neither of the two looks cost a request.
  auto peek = dienst.Frisch("Süd", 52.5199, 13.4051);
  ASSERT_TRUE(peek);
  EXPECT_EQ(peek->Ort, "Süd");
  EXPECT_EQ(peek->Stand, first->Stand);
  // 52.5206 rounds to 52.521, which is another key.
  EXPECT_FALSE(dienst.Frisch("Ost", 52.5206, 13.4051));
  EXPECT_EQ(second->Ort, "Mitte");
  EXPECT_EQ(second->Grad, first->Grad);
  EXPECT_EQ(second->Code, first->Code);
  EXPECT_EQ(second->Text, first->Text);
  EXPECT_EQ(second->Glyph, first->Glyph);
  EXPECT_EQ(second->Stand, first->Stand);
  // The service is asked with the first caller's coordinates at four decimals, not with the
  // rounded ones of the key.
  EXPECT_EQ(fake.requests()[0].rawQuery,
            "current=temperature_2m%2Cweather_code&latitude=52.5201&longitude=13.4049&timezone=auto");

  // Another key is asked for separately.
  ASSERT_TRUE(dienst.Jetzt(ctx, "Ost", 52.5206, 13.4051));
  EXPECT_EQ(fake.count(), 2u);
}

// An entry is fresh for less than ten minutes: at exactly ten, Frisch finds nothing and Jetzt asks
// again.
TEST_F(Service, StaleEntryIsFetchedAgain) {
  ASSERT_TRUE(dienst.Jetzt(ctx, "Berlin", 52.52, 13.405));
  const std::string firstStand = rfc3339Local(clock.now());
  fake.respond(ts::FakeAnswer{200, forecast(-4, 71), {}});
  clock.advance(10min);  // exactly at "bis": stale
  EXPECT_FALSE(dienst.Frisch("Berlin", 52.52, 13.405));
  auto w = dienst.Jetzt(ctx, "Berlin", 52.52, 13.405);
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(fake.count(), 2u);
  EXPECT_EQ(w->Grad, -4);
  EXPECT_EQ(w->Text, "schnee");
  EXPECT_NE(w->Stand, firstStand);
  EXPECT_EQ(w->Stand, rfc3339Local(clock.now()));
  // The refetch replaced the entry: fresh again for ten minutes from now.
  clock.advance(9min);
  // This is 19 minutes after the first request and 9 after the second, so the entry is fresh only
  // if the refetch set a new end for it.
  EXPECT_EQ(dienst.Jetzt(ctx, "Berlin", 52.52, 13.405)->Grad, -4);
  EXPECT_EQ(fake.count(), 2u);
}

// The answer bytes a fresh entry keeps per name: those writeWetter gives for
// Frisch's record, the same bytes again for the same name, none once stale or
// after a refetch replaced the entry.
TEST_F(Service, FreshAnswersAreTheJsonOfTheEntryPerName) {
  const std::string key = cacheKey(52.52, 13.405);
  // Nothing has been fetched yet. FrischeAntwort does not ask the service; it returns null when
  // there is no fresh entry.
  EXPECT_EQ(dienst.FrischeAntwort("Berlin", key), nullptr);
  ASSERT_TRUE(dienst.Jetzt(ctx, "Berlin", 52.52, 13.405));
  // Builds the expected bytes the long way, through Frisch and writeWetter. It dereferences the
  // result of Frisch and may therefore be called only while the entry is fresh.
  auto json = [&](const std::string& name) {
    lib::json::Writer w;
    writeWetter(w, *dienst.Frisch(name, 52.52, 13.405));
    return w.finish();
  };
  auto berlin = dienst.FrischeAntwort("Berlin", key);
  ASSERT_TRUE(berlin);
  EXPECT_EQ(*berlin, json("Berlin"));
  // Compares the two pointers, not the text: the second call must return the very object that the
  // first one built.
  EXPECT_EQ(dienst.FrischeAntwort("Berlin", key), berlin) << "built once per name";
  // More names than an entry keeps: each still gets its own bytes.
  for (std::size_t i = 0; i < kAntwortenJeEintrag + 2; ++i) {
    // The angle brackets have to be escaped in the JSON, and the number makes each name a
    // different one.
    const std::string name = "Ort <" + std::to_string(i) + ">";
    auto bytes = dienst.FrischeAntwort(name, key);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, json(name));
  }
  // Two names more than the limit have passed in between, so the bytes for Berlin may have been
  // built anew. Only their content is checked here.
  EXPECT_EQ(*dienst.FrischeAntwort("Berlin", key), json("Berlin"));
  EXPECT_EQ(dienst.FrischeAntwort("Berlin", cacheKey(52.53, 13.405)), nullptr);

  fake.respond(ts::FakeAnswer{200, forecast(-4, 71), {}});
  clock.advance(10min);
  EXPECT_EQ(dienst.FrischeAntwort("Berlin", key), nullptr);
  ASSERT_TRUE(dienst.Jetzt(ctx, "Berlin", 52.52, 13.405));
  auto renewed = dienst.FrischeAntwort("Berlin", key);
  ASSERT_TRUE(renewed);
  // Frisch now reads the renewed entry as well, so bytes kept from the old one would differ from
  // it.
  EXPECT_EQ(*renewed, json("Berlin"));
  EXPECT_NE(renewed->find("\"grad\":-4"), std::string::npos) << *renewed;
  EXPECT_EQ(fake.count(), 2u);
}

// Reports the error instead of handing out old figures: once an entry is stale, a caller gets new
// data or learns of the failure.
TEST_F(Service, FailedRefetchIsNotHiddenByTheStaleEntry) {
  ASSERT_TRUE(dienst.Jetzt(ctx, "Berlin", 52.52, 13.405));
  clock.advance(11min);
  fake.respond(ts::FakeAnswer{503, "weg", {}});
  auto w = dienst.Jetzt(ctx, "Berlin", 52.52, 13.405);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message, "wetterdienst antwortet 503");
  // Not cached either: the next call asks again and gets the new figures.
  fake.respond(ts::FakeAnswer{200, forecast(12.5, 0), {}});
  auto again = dienst.Jetzt(ctx, "Berlin", 52.52, 13.405);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->Grad, 12.5);
  // One request for the first answer, one that failed and one that succeeded.
  EXPECT_EQ(fake.count(), 3u);
}

TEST_F(Service, FailuresAreReportedAndNeverCached) {
  struct Case {
    const char* name;
    // The first row pairs status 503 with a body that would decode well, so the status has to be
    // judged before the body. For the "*" row any error will do.
    ts::FakeAnswer answer;
    std::string error;
  } cases[] = {
      {"503", {503, kForecast, {}}, "wetterdienst antwortet 503"},
      {"404", {404, "", {}}, "wetterdienst antwortet 404"},
      {"not JSON", {200, "<html>kaputt</html>", {}}, lib::json::parseFirst("<html>").error().message},
      {"empty body", {200, "", {}}, std::string(lib::json::kUnexpectedEnd)},
      {"no current",
       {200, R"({"latitude":52.52,"longitude":13.41})", {}},
       "wetterdienst antwortet ohne aktuelle Werte"},
      {"code 3.5", {200, R"({"current":{"temperature_2m":1,"weather_code":3.5}})", {}}, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.respond(c.answer);
    const std::size_t before = fake.count();
    // The same question twice: if the failure were kept, the second call would not reach the fake
    // and the count would rise by one only.
    for (int i = 0; i < 2; ++i) {
      auto w = dienst.Jetzt(ctx, "Berlin", 52.52, 13.405);
      ASSERT_FALSE(w);
      if (c.error != "*") {
        EXPECT_EQ(w.error().message, c.error);
      }
    }
    EXPECT_EQ(fake.count(), before + 2) << "a failure was cached";
  }
}

TEST_F(Service, CacheDropsStaleEntriesAndStaysBounded) {
  // The last argument limits this service to eight entries, few enough to fill within the test.
  wetterDienst small{fake.url("/v1/forecast"), fake.url("/v1/search"), [this] { return clock.now(); }, 8};
  const auto before = fake.count();
  for (int i = 0; i < 20; ++i) {
    // The latitudes 10 to 29 give twenty different keys. The clock moves a second after each, so
    // the entries differ in age and it is clear which are the oldest. Twenty seconds in all leave
    // each one fresh, so only the limit can remove entries here.
    ASSERT_TRUE(small.Jetzt(ctx, "Ort", 10 + i, 20)) << i;
    clock.advance(1s);
  }
  EXPECT_EQ(fake.count(), before + 20);
  EXPECT_EQ(small.size(), 8u);
  // The newest places stayed; an evicted one is asked again.
  ASSERT_TRUE(small.Jetzt(ctx, "Ort", 29, 20));
  // 29 was stored last and is answered from the cache.
  EXPECT_EQ(fake.count(), before + 20);
  ASSERT_TRUE(small.Jetzt(ctx, "Ort", 10, 20));
  // 10 was the first to go, so it costs a request, and storing it again keeps the size at eight.
  EXPECT_EQ(fake.count(), before + 21);
  EXPECT_EQ(small.size(), 8u);
  // Once their time is over, stale entries go with the next store.
  clock.advance(11min);
  ASSERT_TRUE(small.Jetzt(ctx, "Ort", 50, 20));
  // All eight were stale when 50 was stored. Removing only one to make room would have left eight.
  EXPECT_EQ(small.size(), 1u);
}

// Two kinds of failure are told apart by how the message starts: "Get" when the address was fine
// and the request failed, "parse" when the address itself could not be read.
TEST_F(Service, UnreachableServiceIsAnError) {
  const ts::ClosedPort closed;
  ASSERT_TRUE(closed.ok());
  wetterDienst nowhere("http://127.0.0.1:" + std::to_string(closed.port()) + "/v1/forecast", "", {});
  auto w = nowhere.Jetzt(ctx, "Berlin", 52.52, 13.405);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().message.starts_with("Get \"http://127.0.0.1:")) << w.error().message;
  // The bracket of the IPv6 host is not closed, so both addresses fail to parse, for the weather
  // and for the search.
  wetterDienst unparsable("http://[::1/v1/forecast", "http://[::1/v1/search", {});
  EXPECT_TRUE(unparsable.Jetzt(ctx, "Berlin", 1, 2).error().message.starts_with("parse "));
  EXPECT_TRUE(unparsable.Suche(ctx, "Berlin").error().message.starts_with("parse "));
}

TEST_F(Service, SucheAsksWithTheTrimmedText) {
  fake.respond(ts::FakeAnswer{200,
                              R"({"results":[{"name":"Bad Tölz","admin1":"Bayern","country":"Deutschland",
                                  "latitude":47.76111,"longitude":11.5589}]})",
                              {}});
  // The no-break space at the end takes two bytes in UTF-8, so trimming has to know more than
  // ASCII blanks. The space inside the name stays and is sent as +.
  auto orte = dienst.Suche(ctx, " \t Bad Tölz\u00a0 ");
  ASSERT_TRUE(orte) << orte.error().message;
  ASSERT_EQ(orte->size(), 1u);
  EXPECT_EQ((*orte)[0].Name, "Bad Tölz");
  EXPECT_EQ((*orte)[0].Land, "Bayern, Deutschland");
  EXPECT_EQ((*orte)[0].Lat, 47.76111);
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/search");
  EXPECT_EQ(seen[0].rawQuery, "count=6&format=json&language=de&name=Bad+T%C3%B6lz");

  // No cache: the same search asks again.
  ASSERT_TRUE(dienst.Suche(ctx, "Bad Tölz"));
  EXPECT_EQ(fake.count(), 2u);
}

TEST_F(Service, SucheFailures) {
  // Each of these texts is empty after trimming, including the one made of an ideographic space,
  // and is refused before a request goes out.
  for (const char* blank : {"", "   ", "\t\n", "\u3000"}) {
    SCOPED_TRACE(blank);
    auto r = dienst.Suche(ctx, blank);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "kein Suchbegriff");
  }
  EXPECT_EQ(fake.count(), 0u) << "an empty search sent a request";

  fake.respond(ts::FakeAnswer{500, "{}", {}});
  EXPECT_EQ(dienst.Suche(ctx, "Berlin").error().message, "ortssuche antwortet 500");
  // A body that ends in the middle of the document is an error, whereas the complete one below
  // without "results" means that nothing was found.
  fake.respond(ts::FakeAnswer{200, "{\"results\":", {}});
  EXPECT_EQ(dienst.Suche(ctx, "Berlin").error().message, lib::json::kUnexpectedEnd);
  fake.respond(ts::FakeAnswer{200, "{\"generationtime_ms\":1}", {}});
  auto none = dienst.Suche(ctx, "Nirgendwo");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());
}

// The fake holds its answer for ten seconds and the call gives up after six.
TEST_F(Service, SlowServiceTimesOutAfterSixSeconds) {
  fake.respond(ts::FakeAnswer{200, kForecast, {}, 10s});
  // Real time is measured here; the manual clock stands still during the call.
  const auto start = std::chrono::steady_clock::now();
  auto w = dienst.Jetzt(ctx, "Berlin", 52.52, 13.405);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().message.starts_with("Get \"" + fake.url("/v1/forecast?"))) << w.error().message;
  // Leaves 100 ms of tolerance below the six seconds.
  EXPECT_GE(took, 5900ms);
  EXPECT_LT(took, 9500ms);  // before the fake's answer would come: the time-out ended it
  // Giving up must also close the connection and not leave the request running in the background.
  EXPECT_TRUE(fake.waitForHangUps(1, 2s));
  // The time-out was not cached: the service is asked again.
  fake.respond(ts::FakeAnswer{200, kForecast, {}});
  EXPECT_TRUE(dienst.Jetzt(ctx, "Berlin", 52.52, 13.405));
  EXPECT_EQ(fake.count(), 2u);
}

TEST_F(Service, CancelledRequestEndsTheOutgoingCall) {
  fake.respond(ts::FakeAnswer{200, kForecast, {}, 10s});
  std::thread canceller([&] {
    // Cancels only once the fake has the request, so the cancellation meets a call on its way and
    // not one that has yet to begin.
    ASSERT_TRUE(fake.waitForRequests(1, 5s));
    ctx.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto w = dienst.Jetzt(ctx, "Berlin", 52.52, 13.405);
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the fatal assertion below: returning from the test with a thread still joinable
  // would end the whole process.
  canceller.join();
  ASSERT_FALSE(w);
  // The text tells a cancellation apart from the time-out, which would also end the call.
  EXPECT_TRUE(w.error().message.ends_with(lib::sync::kCancelledText)) << w.error().message;
  EXPECT_LT(took, 8s);  // before the fake's answer would come: the cancellation ended it
  EXPECT_TRUE(fake.waitForHangUps(1, 3s)) << "the fake did not see its connection closed";
}

// The entry is filled first, so the 16 threads with 50 calls each make 800 hits and not one
// further request.
TEST_F(Service, ConcurrentHitsAskOnce) {
  ASSERT_TRUE(dienst.Jetzt(ctx, "Berlin", 52.52, 13.405));
  // The threads only count what went wrong; the main thread judges the sum once they have been
  // joined.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        CancelToken own;
        auto w = dienst.Jetzt(own, "Ort " + std::to_string(t), 52.52, 13.405);
        if (!w || w->Ort != "Ort " + std::to_string(t) || w->Grad != 7.3) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(fake.count(), 1u);
}

// ---- coalesced calls --------------------------------------------------------------

namespace {

using Calls = OutgoingCalls<int>;
using Steady = std::chrono::steady_clock;

// The two texts are what callers get back when there are too many calls or after stop(), so tests
// recognise those outcomes by them. With sixteen places only the test that lowers maxPending
// reaches the limit.
CallOptions callOptions(std::size_t threads, std::chrono::milliseconds budget, std::size_t maxPending = 16) {
  CallOptions o;
  o.threads = threads;
  o.budget = budget;
  o.maxPending = maxPending;
  o.busyText = "besetzt";
  o.stoppedText = "beendet";
  return o;
}

// Polls until cond holds (at most 10 s); false when it never did.
template <class F>
bool eventually(F cond) {
  const auto deadline = Steady::now() + 10s;
  while (!cond()) {
    if (Steady::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A call that holds until the test releases it, or (unless it ignores its
// context) until its context ends it; it records what it saw.
struct HeldCall {
  // With obeys set to false the call ignores its context and holds its thread until released, even
  // past its budget. That is how a test keeps a later call waiting in the queue.
  explicit HeldCall(bool obeys = true, int value = 7) : obeys(obeys), value(value) {}
  const bool obeys;
  const int value;
  lib::sync::Signal release;
  // Written on the thread that runs the call and read by the test, hence atomic.
  std::atomic<int> runs{0};
  std::atomic<bool> expiredAtStart{false};
  std::atomic<bool> endedByContext{false};
  std::atomic<Steady::rep> started{0}, ended{0};
  std::optional<CallContext> seen;  // the context of the first run, once it runs

  Calls::Call call() {
    // The function keeps a pointer to this object, so a HeldCall must outlive the calls that run
    // it. Tests therefore declare it before their Calls object.
    return [this](const CallContext& c) -> lib::Result<int> {
      // seen is not atomic. It is set before runs goes up, so a test may read it once it has seen
      // the run counted or the call's signal fired.
      if (!seen) seen = c;
      expiredAtStart = c.expired.fired();
      started = Steady::now().time_since_epoch().count();
      ++runs;
      // One signal joins two sources, the release by the test and the end of the context, so the
      // thread can wait for whichever comes first. The callbacks fire copies of it, which share
      // its state. If release has fired already, as in a second run, the call ends at once.
      lib::sync::Signal wake;
      const auto a = release.onFire([wake] { wake.fire(); });
      const auto b = obeys ? c.cancel.onCancel([wake] { wake.fire(); }) : 0;
      // The limit keeps a broken test from hanging for good.
      wake.waitFor(60s);
      // Both callbacks are taken off again, since release and the context may live longer than
      // this run.
      release.removeCallback(a);
      c.cancel.removeCallback(b);
      ended = Steady::now().time_since_epoch().count();
      // Asks release itself what happened, not which callback came first: if both have fired, the
      // call counts as released and returns its value.
      if (!release.fired()) {
        endedByContext = true;
        // Both ways of ending arrive through cancel; expired tells a budget that ran out from
        // callers that left.
        return lib::fail(c.expired.fired() ? "abgelaufen" : "abgebrochen");
      }
      return value;
    };
  }
  // Turns the stored ticks back into a time that can be compared with the test's own measurements.
  Steady::time_point at(const std::atomic<Steady::rep>& t) const { return Steady::time_point(Steady::duration(t)); }
};

// Releases the calls when a test ends early, before the calls object that runs them goes.
struct Releaser {
  // A Releaser has to be declared after the Calls object, since what is declared last is destroyed
  // first.
  std::vector<HeldCall*> held;
  ~Releaser() {
    for (auto* h : held) h->release.fire();
  }
};

lib::sync::Signal signalOf(std::variant<Calls::Outcome, lib::sync::Signal> r) {
  EXPECT_TRUE(std::holds_alternative<lib::sync::Signal>(r)) << "an outcome instead of a call";
  if (auto* s = std::get_if<lib::sync::Signal>(&r)) return *s;
  // Reached only after the check above has failed. A signal that has fired already lets the rest
  // of the test go on without sitting through its waiting times.
  lib::sync::Signal fired;
  fired.fire();
  return fired;
}

// Turns what ask returns into one text, the value or the error message. A signal, meaning that the
// call is still under way, gives "(a signal)", which no test expects.
std::string outcomeOf(std::variant<Calls::Outcome, lib::sync::Signal> r) {
  if (!std::holds_alternative<Calls::Outcome>(r)) return "(a signal)";
  const auto& out = std::get<Calls::Outcome>(r);
  return out ? std::to_string(*out) : out.error().message;
}

}  // namespace

// Callers of one key share one call: asked without waiting, each gets the
// call's signal and, asking again once it has fired, its share of the
// outcome; the next caller starts a call of its own. Another key has its own
// call, and blocking callers share the call as well.
TEST(OutgoingCalls, CallersOfOneKeyShareOneCallAndComeBackToItsOutcome) {
  HeldCall held, other(true, 9);
  // Four threads are more than the two calls need, and the budget of 60 s is far beyond what the
  // test takes, so neither influences the result.
  Calls calls(callOptions(4, 60s));
  const Releaser releaser{{&held, &other}};
  std::vector<CancelToken> callers(4);
  std::vector<lib::sync::Signal> signals;
  for (auto& c : callers) signals.push_back(signalOf(calls.ask("k", c, held.call())));
  std::vector<std::string> blocked(3);
  std::vector<std::thread> blocking;
  for (auto& b : blocked)
    blocking.emplace_back([&] {
      auto out = calls.await("k", CancelToken(), held.call(), lib::Error::make("abgebrochen"));
      b = out ? std::to_string(*out) : out.error().message;
    });
  const auto elsewhere = signalOf(calls.ask("other", CancelToken(), other.call()));
  // Eight are waiting: four with a signal, three blocked and the one for the other key. Releasing
  // before all have joined would let a latecomer start a call of its own and spoil the count.
  ASSERT_TRUE(eventually([&] { return held.runs == 1 && other.runs == 1 && calls.waiting() == 8; }));
  EXPECT_EQ(calls.started(), 2u);
  EXPECT_EQ(calls.pending(), 2u);
  for (const auto& s : signals) EXPECT_FALSE(s.fired());

  held.release.fire();
  for (auto& t : blocking) t.join();
  for (const auto& b : blocked) EXPECT_EQ(b, "7");
  for (std::size_t i = 0; i < callers.size(); ++i) {
    ASSERT_TRUE(signals[i].waitFor(10s));
    // A call is handed over again but does not run, as the count of 1 below shows: the finished
    // outcome is returned in its place.
    EXPECT_EQ(outcomeOf(calls.ask("k", callers[i], held.call())), "7") << i;
  }
  EXPECT_EQ(held.runs, 1);
  // The end of one key's call leaves the call of the other key alone.
  EXPECT_FALSE(elsewhere.fired());

  // Every share is taken: the next caller asks anew.
  const auto next = signalOf(calls.ask("k", CancelToken(), held.call()));
  ASSERT_TRUE(next.waitFor(10s));
  // Its release fired long ago, so the second run returns at once.
  EXPECT_EQ(held.runs, 2);
  other.release.fire();
  ASSERT_TRUE(elsewhere.waitFor(10s));
  EXPECT_EQ(outcomeOf(calls.ask("other", CancelToken(), other.call())), "9");
}

// A call that waited for a thread gets only what is left of the budget of the
// caller that started it; with nothing left it starts expired.
TEST(OutgoingCalls, BudgetCountsFromTheQuestionNotFromTheStart) {
  constexpr auto kBudget = 2s;
  {
    // There is one thread only, and the blocker does not obey its context, so it occupies that
    // thread even after its own budget of two seconds is over.
    HeldCall blocker(false), late;
    Calls calls(callOptions(1, kBudget));
    const Releaser releaser{{&blocker, &late}};
    const auto first = signalOf(calls.ask("a", CancelToken(), blocker.call()));
    ASSERT_TRUE(eventually([&] { return blocker.runs == 1; }));
    // Taken before the question is asked, so the budget of the queued call cannot have begun any
    // earlier than this.
    const auto asked = Steady::now();
    const auto queued = signalOf(calls.ask("b", CancelToken(), late.call()));
    // The only thread stays busy until the queued call's budget is over.
    ASSERT_TRUE(eventually([&] { return Steady::now() >= asked + kBudget + 10ms; }));
    // The budget is spent and the call has still not run.
    EXPECT_EQ(late.runs, 0);
    blocker.release.fire();
    ASSERT_TRUE(queued.waitFor(10s));
    // The call is not dropped from the queue: it runs once, finds its context expired and can
    // report that itself.
    EXPECT_TRUE(late.expiredAtStart);
    EXPECT_TRUE(late.endedByContext);
    EXPECT_EQ(outcomeOf(calls.ask("b", CancelToken(), late.call())), "abgelaufen");
    ASSERT_TRUE(first.waitFor(10s));
  }
  {
    HeldCall blocker(false), late;
    Calls calls(callOptions(1, kBudget));
    const Releaser releaser{{&blocker, &late}};
    const auto first = signalOf(calls.ask("a", CancelToken(), blocker.call()));
    ASSERT_TRUE(eventually([&] { return blocker.runs == 1; }));
    const auto asked = Steady::now();
    const auto queued = signalOf(calls.ask("b", CancelToken(), late.call()));
    // Half the budget spent waiting for the thread.
    ASSERT_TRUE(eventually([&] { return Steady::now() >= asked + kBudget / 2; }));
    // About one second of the two is left when the thread becomes free, so the call starts
    // unexpired and is ended by its context roughly a second later.
    blocker.release.fire();
    ASSERT_TRUE(queued.waitFor(10s));
    EXPECT_FALSE(late.expiredAtStart);
    EXPECT_TRUE(late.endedByContext);
    EXPECT_TRUE(late.seen && late.seen->expired.fired());
    // Ended at the caller's deadline: not before it, and not a whole budget after its start.
    EXPECT_GE(late.at(late.ended), asked + kBudget);
    EXPECT_LT(late.at(late.ended) - late.at(late.started), kBudget);
    ASSERT_TRUE(first.waitFor(10s));
  }
}

// A caller that goes away counts out; once all have, the call is cancelled and
// the key is free for a new call. Past the limit of calls under way, a new key
// is refused at once; at a stop, queued calls end with an error.
TEST(OutgoingCalls, DepartedCallersCancelTheCallAndLimitsHold) {
  {
    HeldCall held, again, never;
    Calls calls(callOptions(2, 60s));
    const Releaser releaser{{&held, &again, &never}};
    CancelToken a, b;
    // Counts the departures reported through the function passed to ask as its last argument.
    std::atomic<int> gone{0};
    const auto sa = signalOf(calls.ask("k", a, held.call(), [&] { ++gone; }));
    const auto sb = signalOf(calls.ask("k", b, held.call(), [&] { ++gone; }));
    ASSERT_TRUE(eventually([&] { return held.runs == 1; }));
    // Departures are counted on the thread that cancels: the checks need no waiting.
    a.cancel();
    EXPECT_EQ(gone, 1);
    // b still needs the answer, so the departure of a alone must not end the shared call.
    EXPECT_FALSE(held.seen->cancel.cancelled()) << "cancelled while a caller still waits";
    b.cancel();
    EXPECT_EQ(gone, 2);
    EXPECT_TRUE(held.seen->cancel.cancelled());
    // The same key as the cancelled call. The caller must get a new call here and not the outcome
    // of one that is ending because nobody wanted it; a second thread is there to run it.
    const auto fresh = signalOf(calls.ask("k", CancelToken(), again.call()));
    ASSERT_TRUE(eventually([&] { return again.runs == 1; }));
    EXPECT_EQ(calls.started(), 2u);
    again.release.fire();
    ASSERT_TRUE(fresh.waitFor(10s));
    // The signal fires for the cancelled call too, although its callers have gone.
    ASSERT_TRUE(sa.waitFor(10s));
    // The outcome is fetched with a different token from the one that asked for the call.
    EXPECT_EQ(outcomeOf(calls.ask("k", CancelToken(), again.call())), "7");
    // A caller that is gone already when it asks counts out at once.
    CancelToken left;
    left.cancel();
    // Departure is reported before ask returns. Nobody releases this call, so its signal can fire
    // in time only because the call is ended for want of callers.
    const auto s = signalOf(calls.ask("z", left, never.call(), [&] { ++gone; }));
    EXPECT_EQ(gone, 3);
    ASSERT_TRUE(s.waitFor(10s));
  }
  {
    HeldCall running, queued, refused;
    // One thread and two places: "a" runs, "b" waits for the thread, and "c" finds no place left.
    Calls calls(callOptions(1, 60s, 2));
    const Releaser releaser{{&running, &queued, &refused}};
    CancelToken waiter;
    const auto r = signalOf(calls.ask("a", CancelToken(), running.call()));
    const auto q = signalOf(calls.ask("b", waiter, queued.call()));
    // The refusal comes back directly as an outcome, without a signal to wait for.
    EXPECT_EQ(outcomeOf(calls.ask("c", CancelToken(), refused.call())), "besetzt");
    ASSERT_TRUE(eventually([&] { return running.runs == 1; }));
    // stop() returns only after the running call has ended and the waiting one has been settled,
    // so the checks below need no waiting.
    calls.stop();
    EXPECT_TRUE(r.fired());
    EXPECT_TRUE(running.endedByContext);
    EXPECT_TRUE(q.fired());
    EXPECT_EQ(queued.runs, 0);
    // The queued caller fetches its error like any other outcome, and a new key after the stop is
    // turned away with the same text.
    EXPECT_EQ(outcomeOf(calls.ask("b", waiter, queued.call())), "beendet");
    EXPECT_EQ(outcomeOf(calls.ask("d", CancelToken(), queued.call())), "beendet");
    EXPECT_EQ(refused.runs, 0);
  }
}

// The service coalesces for real: many callers of one place (and of one search
// text) while the service holds its answer cost one request each; every
// caller gets the answer under its own name, or the failure.
TEST_F(Service, CallersOfOnePlaceShareOneRequest) {
  struct Round {
    const char* name;
    int status;
    std::string body;
    bool ok;
  } rounds[] = {
      {"answer", 200, kForecast, true},
      {"failure", 503, "weg", false},
  };
  // The total of requests the fake should have seen. Each round adds two, one forecast and one
  // search.
  std::size_t expected = 0;
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.name);
    clock.advance(11min);  // the last round's entry is stale
    // Holds back the fake's answers until all callers of the round are waiting.
    lib::sync::Signal open;
    fake.respond([open, status = round.status, body = round.body](const ts::FakeRequest& r) {
      open.waitFor(20s);
      // One function answers both services and tells them apart by the path. The search gets the
      // status of the round too, so it fails along with the weather in the second round.
      return r.path == "/v1/search" ? ts::FakeAnswer{status, R"({"results":[]})", {}}
                                    : ts::FakeAnswer{status, body, {}};
    });
    // All four round to 52.520 and so share one key.
    const double lats[] = {52.5201, 52.5199, 52.52, 52.5204};
    std::vector<CancelToken> callers(std::size(lats));
    std::vector<lib::sync::Signal> parked;
    for (std::size_t i = 0; i < std::size(lats); ++i) {
      auto r = dienst.JetztOderSignal(callers[i], "Ort " + std::to_string(i), lats[i], 13.405);
      // The text after << is evaluated only when the assertion fails, and then the variant does
      // hold a result, so reading it there is valid.
      ASSERT_TRUE(std::holds_alternative<lib::sync::Signal>(r))
          << i << ": "
          << (std::get<lib::Result<Wetter>>(r) ? "weather" : std::get<lib::Result<Wetter>>(r).error().message);
      parked.push_back(std::get<lib::sync::Signal>(r));
    }
    // Filled with a failure beforehand, so a slot that its thread did not write is noticed in the
    // round that should succeed. Each thread writes a different element, which needs no lock.
    std::vector<lib::Result<Wetter>> blocked(3, lib::fail("nicht gefragt"));
    std::vector<lib::Result<std::vector<Ort>>> found(3, lib::fail("nicht gefragt"));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < blocked.size(); ++i) {
      threads.emplace_back(
          [&, i] { blocked[i] = dienst.Jetzt(CancelToken(), "Block " + std::to_string(i), 52.52, 13.405); });
      // " Berlin " is trimmed before it becomes a key, so all three searches share one request.
      threads.emplace_back([&, i] { found[i] = dienst.Suche(CancelToken(), i == 0 ? " Berlin " : "Berlin"); });
    }
    ASSERT_TRUE(fake.waitForRequests(expected + 2, 10s));
    // Everybody waits before the answer comes: nobody arrives after the call has ended.
    ASSERT_TRUE(eventually([&] { return dienst.wartend() == parked.size() + blocked.size() + found.size(); }));
    EXPECT_EQ(dienst.wetterAbrufe() + dienst.suchAbrufe(), expected + 2);
    open.fire();
    for (auto& t : threads) t.join();
    expected += 2;
    EXPECT_EQ(fake.count(), expected);
    for (std::size_t i = 0; i < parked.size(); ++i) {
      ASSERT_TRUE(parked[i].waitFor(10s));
      // Asks again with the same arguments, as a parked caller does once its signal has fired, and
      // now gets the outcome itself.
      auto r = dienst.JetztOderSignal(callers[i], "Ort " + std::to_string(i), lats[i], 13.405);
      ASSERT_TRUE(std::holds_alternative<lib::Result<Wetter>>(r)) << i;
      const auto& w = std::get<lib::Result<Wetter>>(r);
      ASSERT_EQ(w.has_value(), round.ok) << i;
      if (w) {
        EXPECT_EQ(w->Ort, "Ort " + std::to_string(i));
        EXPECT_EQ(w->Grad, 7.3);
      } else {
        EXPECT_EQ(w.error().message, "wetterdienst antwortet 503");
      }
    }
    for (std::size_t i = 0; i < blocked.size(); ++i) {
      ASSERT_EQ(blocked[i].has_value(), round.ok) << i;
      if (blocked[i]) {
        EXPECT_EQ(blocked[i]->Ort, "Block " + std::to_string(i));
      }
      ASSERT_EQ(found[i].has_value(), round.ok) << i;
    }
    // This matters most in the second round: a failure is not cached, so a parked caller without a
    // share in the outcome would have sent another request.
    EXPECT_EQ(fake.count(), expected) << "asked again after the shared call";
  }
}
