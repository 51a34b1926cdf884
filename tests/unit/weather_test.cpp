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

namespace ts = testing_support;
using namespace trellios;
using namespace std::chrono_literals;
using lib::http::CancelToken;
using SysClock = std::chrono::system_clock;

namespace {

// TZ for the duration of a scope.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneScope() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

std::string json(const std::function<void(lib::json::Writer&)>& fill) {
  lib::json::Writer w;
  fill(w);
  return w.finish();
}

constexpr const char* kForecast =
    R"({"latitude":52.52,"current":{"time":"2025-03-14T09:15","temperature_2m":7.3,"weather_code":61}})";

std::string forecast(double temp, int code) {
  return R"({"current":{"temperature_2m":)" + lib::json::formatNumber(temp) + R"(,"weather_code":)" +
         std::to_string(code) + "}}";
}

}  // namespace

// ---- pure parts ----------------------------------------------------------------

TEST(Weather, WmoTable) {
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
    EXPECT_EQ(parseCoordinate(c.text), c.want);
  }
}

TEST(Weather, CacheKeyRoundsToThreeDecimals) {
  EXPECT_EQ(cacheKey(52.52, 13.405), "52.520,13.405");
  EXPECT_EQ(cacheKey(52.5201, 13.4049), "52.520,13.405");
  EXPECT_EQ(cacheKey(52.5204, 13.4051), "52.520,13.405");
  EXPECT_EQ(cacheKey(-33.86785, 151.20732), "-33.868,151.207");
  EXPECT_EQ(cacheKey(-0.0001, 0), "-0.000,0.000");
  EXPECT_EQ(cacheKey(1e21, -1e-7), "1000000000000000000000.000,-0.000");
}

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
  auto bad = forecastURL("http://h/\x01", 1, 2);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("parse ")) << bad.error().message;
}

TEST(Weather, SearchAddress) {
  auto u = searchURL("http://127.0.0.1:9/v1/search?name=alt&count=99", "Bad Tölz, a&b");
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ(*u, "http://127.0.0.1:9/v1/search?count=6&format=json&language=de&name=Bad+T%C3%B6lz%2C+a%26b");
}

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
  w.Grad = 1e21;
  EXPECT_NE(json([&](auto& o) { writeWetter(o, w); }).find("\"grad\":1e+21,"), std::string::npos);

  std::vector<Ort> orte{{"Berlin", "Deutschland", 52.52437, 13.41053}, {"Bern", "Bern, Schweiz", 46.94809, 7.44744}};
  EXPECT_EQ(json([&](auto& o) { writeOrte(o, orte); }),
            "[{\"name\":\"Berlin\",\"land\":\"Deutschland\",\"lat\":52.52437,\"lon\":13.41053},"
            "{\"name\":\"Bern\",\"land\":\"Bern, Schweiz\",\"lat\":46.94809,\"lon\":7.44744}]\n");
  EXPECT_EQ(json([&](auto& o) { writeOrte(o, {}); }), "[]\n");
}

TEST(Weather, StandIsRfc3339LocalTime) {
  const auto t = SysClock::from_time_t(1741940813) + 999ms;  // 2025-03-14 08:26:53.999 UTC
  struct Case {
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
    ZoneScope zone(c.tz);
    EXPECT_EQ(rfc3339Local(t), c.want);
  }
}

TEST(Weather, DecodeForecast) {
  const std::string missing = "wetterdienst antwortet ohne aktuelle Werte";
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
  EXPECT_EQ(decodeVorhersage(R"({"current":{"temperature_2m":1,"weather_code":9223372036854775807}})")->Code,
            INT64_MAX);
}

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

  for (const char* empty : {"{}", R"({"results":[]})", R"({"results":null})", "null"}) {
    SCOPED_TRACE(empty);
    auto v = decodeSuche(empty);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_TRUE(v->empty());
  }
  auto partial = decodeSuche(R"({"results":[null,{"name":"X"}]})");
  ASSERT_TRUE(partial);
  ASSERT_EQ(partial->size(), 2u);
  EXPECT_EQ((*partial)[1].Name, "X");

  EXPECT_EQ(decodeSuche(R"({"results":{}})").error().message, "JSON: Objekt statt Liste bei \"results\"");
  EXPECT_EQ(decodeSuche(R"({"results":[{"latitude":"52"}]})").error().message,
            "JSON: Text statt Zahl bei \"results[0].latitude\"");
  EXPECT_FALSE(decodeSuche("nicht json"));
}

// ---- the service against a fake ----------------------------------------------------

namespace {

// A clock the test moves by hand.
struct ManualClock {
  std::atomic<SysClock::rep> ticks{SysClock::from_time_t(1741940813).time_since_epoch().count()};
  SysClock::time_point now() const { return SysClock::time_point(SysClock::duration(ticks.load())); }
  void advance(SysClock::duration d) { ticks += d.count(); }
};

struct Service : ::testing::Test {
  ts::FakeService fake{ts::FakeAnswer{200, kForecast, {{"Content-Type", "application/json"}}}};
  ManualClock clock;
  wetterDienst dienst{fake.url("/v1/forecast"), fake.url("/v1/search"), [this] { return clock.now(); }};
  CancelToken ctx;
};

constexpr const char* kBerlinQuery =
    "current=temperature_2m%2Cweather_code&latitude=52.5200&longitude=13.4050&timezone=auto";

}  // namespace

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

TEST_F(Service, CoordinatesOfOneKeyShareTheEntry) {
  auto first = dienst.Jetzt(ctx, "Berlin", 52.5201, 13.4049);
  ASSERT_TRUE(first) << first.error().message;
  fake.respond(ts::FakeAnswer{200, forecast(-4, 71), {}});
  clock.advance(9min + 59s);
  auto second = dienst.Jetzt(ctx, "Mitte", 52.5204, 13.4051);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(fake.count(), 1u);
  auto peek = dienst.Frisch("Süd", 52.5199, 13.4051);
  ASSERT_TRUE(peek);
  EXPECT_EQ(peek->Ort, "Süd");
  EXPECT_EQ(peek->Stand, first->Stand);
  EXPECT_FALSE(dienst.Frisch("Ost", 52.5206, 13.4051));
  EXPECT_EQ(second->Ort, "Mitte");
  EXPECT_EQ(second->Grad, first->Grad);
  EXPECT_EQ(second->Code, first->Code);
  EXPECT_EQ(second->Text, first->Text);
  EXPECT_EQ(second->Glyph, first->Glyph);
  EXPECT_EQ(second->Stand, first->Stand);
  EXPECT_EQ(fake.requests()[0].rawQuery,
            "current=temperature_2m%2Cweather_code&latitude=52.5201&longitude=13.4049&timezone=auto");

  // Another key is asked for separately.
  ASSERT_TRUE(dienst.Jetzt(ctx, "Ost", 52.5206, 13.4051));
  EXPECT_EQ(fake.count(), 2u);
}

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
  EXPECT_EQ(dienst.Jetzt(ctx, "Berlin", 52.52, 13.405)->Grad, -4);
  EXPECT_EQ(fake.count(), 2u);
}

// The answer bytes a fresh entry keeps per name: those writeWetter gives for
// Frisch's record, the same bytes again for the same name, none once stale or
// after a refetch replaced the entry.
TEST_F(Service, FreshAnswersAreTheJsonOfTheEntryPerName) {
  const std::string key = cacheKey(52.52, 13.405);
  EXPECT_EQ(dienst.FrischeAntwort("Berlin", key), nullptr);
  ASSERT_TRUE(dienst.Jetzt(ctx, "Berlin", 52.52, 13.405));
  auto json = [&](const std::string& name) {
    lib::json::Writer w;
    writeWetter(w, *dienst.Frisch(name, 52.52, 13.405));
    return w.finish();
  };
  auto berlin = dienst.FrischeAntwort("Berlin", key);
  ASSERT_TRUE(berlin);
  EXPECT_EQ(*berlin, json("Berlin"));
  EXPECT_EQ(dienst.FrischeAntwort("Berlin", key), berlin) << "built once per name";
  // More names than an entry keeps: each still gets its own bytes.
  for (std::size_t i = 0; i < kAntwortenJeEintrag + 2; ++i) {
    const std::string name = "Ort <" + std::to_string(i) + ">";
    auto bytes = dienst.FrischeAntwort(name, key);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, json(name));
  }
  EXPECT_EQ(*dienst.FrischeAntwort("Berlin", key), json("Berlin"));
  EXPECT_EQ(dienst.FrischeAntwort("Berlin", cacheKey(52.53, 13.405)), nullptr);

  fake.respond(ts::FakeAnswer{200, forecast(-4, 71), {}});
  clock.advance(10min);
  EXPECT_EQ(dienst.FrischeAntwort("Berlin", key), nullptr);
  ASSERT_TRUE(dienst.Jetzt(ctx, "Berlin", 52.52, 13.405));
  auto renewed = dienst.FrischeAntwort("Berlin", key);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(*renewed, json("Berlin"));
  EXPECT_NE(renewed->find("\"grad\":-4"), std::string::npos) << *renewed;
  EXPECT_EQ(fake.count(), 2u);
}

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
  EXPECT_EQ(fake.count(), 3u);
}

TEST_F(Service, FailuresAreReportedAndNeverCached) {
  struct Case {
    const char* name;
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
  wetterDienst small{fake.url("/v1/forecast"), fake.url("/v1/search"), [this] { return clock.now(); }, 8};
  const auto before = fake.count();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(small.Jetzt(ctx, "Ort", 10 + i, 20)) << i;
    clock.advance(1s);
  }
  EXPECT_EQ(fake.count(), before + 20);
  EXPECT_EQ(small.size(), 8u);
  // The newest places stayed; an evicted one is asked again.
  ASSERT_TRUE(small.Jetzt(ctx, "Ort", 29, 20));
  EXPECT_EQ(fake.count(), before + 20);
  ASSERT_TRUE(small.Jetzt(ctx, "Ort", 10, 20));
  EXPECT_EQ(fake.count(), before + 21);
  EXPECT_EQ(small.size(), 8u);
  // Once their time is over, stale entries go with the next store.
  clock.advance(11min);
  ASSERT_TRUE(small.Jetzt(ctx, "Ort", 50, 20));
  EXPECT_EQ(small.size(), 1u);
}

TEST_F(Service, UnreachableServiceIsAnError) {
  const ts::ClosedPort closed;
  ASSERT_TRUE(closed.ok());
  wetterDienst nowhere("http://127.0.0.1:" + std::to_string(closed.port()) + "/v1/forecast", "", {});
  auto w = nowhere.Jetzt(ctx, "Berlin", 52.52, 13.405);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().message.starts_with("Get \"http://127.0.0.1:")) << w.error().message;
  wetterDienst unparsable("http://[::1/v1/forecast", "http://[::1/v1/search", {});
  EXPECT_TRUE(unparsable.Jetzt(ctx, "Berlin", 1, 2).error().message.starts_with("parse "));
  EXPECT_TRUE(unparsable.Suche(ctx, "Berlin").error().message.starts_with("parse "));
}

TEST_F(Service, SucheAsksWithTheTrimmedText) {
  fake.respond(ts::FakeAnswer{200,
                              R"({"results":[{"name":"Bad Tölz","admin1":"Bayern","country":"Deutschland",
                                  "latitude":47.76111,"longitude":11.5589}]})",
                              {}});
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
  for (const char* blank : {"", "   ", "\t\n", "\u3000"}) {
    SCOPED_TRACE(blank);
    auto r = dienst.Suche(ctx, blank);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "kein Suchbegriff");
  }
  EXPECT_EQ(fake.count(), 0u) << "an empty search sent a request";

  fake.respond(ts::FakeAnswer{500, "{}", {}});
  EXPECT_EQ(dienst.Suche(ctx, "Berlin").error().message, "ortssuche antwortet 500");
  fake.respond(ts::FakeAnswer{200, "{\"results\":", {}});
  EXPECT_EQ(dienst.Suche(ctx, "Berlin").error().message, lib::json::kUnexpectedEnd);
  fake.respond(ts::FakeAnswer{200, "{\"generationtime_ms\":1}", {}});
  auto none = dienst.Suche(ctx, "Nirgendwo");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());
}

TEST_F(Service, SlowServiceTimesOutAfterSixSeconds) {
  fake.respond(ts::FakeAnswer{200, kForecast, {}, 10s});
  const auto start = std::chrono::steady_clock::now();
  auto w = dienst.Jetzt(ctx, "Berlin", 52.52, 13.405);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().message.starts_with("Get \"" + fake.url("/v1/forecast?"))) << w.error().message;
  EXPECT_GE(took, 5900ms);
  EXPECT_LT(took, 7500ms);
  EXPECT_TRUE(fake.waitForHangUps(1, 2s));
  // The time-out was not cached: the service is asked again.
  fake.respond(ts::FakeAnswer{200, kForecast, {}});
  EXPECT_TRUE(dienst.Jetzt(ctx, "Berlin", 52.52, 13.405));
  EXPECT_EQ(fake.count(), 2u);
}

TEST_F(Service, CancelledRequestEndsTheOutgoingCall) {
  fake.respond(ts::FakeAnswer{200, kForecast, {}, 10s});
  std::thread canceller([&] {
    ASSERT_TRUE(fake.waitForRequests(1, 5s));
    ctx.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto w = dienst.Jetzt(ctx, "Berlin", 52.52, 13.405);
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().message.ends_with(lib::http::kCancelledText)) << w.error().message;
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(fake.waitForHangUps(1, 3s)) << "the fake did not see its connection closed";
}

TEST_F(Service, ConcurrentHitsAskOnce) {
  ASSERT_TRUE(dienst.Jetzt(ctx, "Berlin", 52.52, 13.405));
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
