// The weather routes of the running binary against a fake weather service on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "support/fake_service.h"
#include "support/net.h"
#include "support/proc.h"

namespace ts = testing_support;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The expected answers are built from this: temperature_2m 7.3 comes back as "grad":7.3 and
// weather_code 61 as "code":61 with "regen" for text and glyph.
constexpr const char* kForecast = R"({"current":{"time":"2025-03-14T09:15","temperature_2m":7.3,"weather_code":61}})";
constexpr const char* kBerlin = R"({"weatherCity":"Berlin","weatherLat":"52.52","weatherLon":"13.405"})";
// What the server has to send for kBerlin, byte for byte: keys in alphabetical order, the comma
// escaped, and both coordinates padded to four decimals, so that "52.52" goes out as 52.5200.
constexpr const char* kBerlinQuery =
    "current=temperature_2m%2Cweather_code&latitude=52.5200&longitude=13.4050&timezone=auto";
// Two places with one name. In the first, admin1 repeats the name and has to drop out of "land";
// in the second it differs and has to stay.
constexpr const char* kSearchAnswer = R"({"results":[
    {"name":"Berlin","admin1":"Berlin","country":"Deutschland","latitude":52.52437,"longitude":13.41053},
    {"name":"Berlin","admin1":"New Jersey","country":"Vereinigte Staaten","latitude":39.79123,"longitude":-74.92905}]})";

// The server (no sign-in: everything is handled for "local") with both
// endpoints pointing at the fake.
struct Desk {
  // The fake has to exist first, since its addresses go into the server's environment. EXPECT is
  // used because gtest's ASSERT macros return from the function, which a constructor does not
  // allow.
  explicit Desk(ts::FakeService& fake) {
    srv = ts::startServer({{"TRELLIOS_DATA_DIR", dir.file("data")},
                           {"TRELLIOS_WEATHER_URL", fake.url("/v1/forecast")},
                           {"TRELLIOS_GEOCODING_URL", fake.url("/v1/search")}});
    EXPECT_TRUE(srv.proc) << "server did not start: " << srv.failure;
  }
  std::optional<ts::HttpResponse> call(std::string_view method, std::string_view target, std::string_view body = {}) {
    return ts::request(srv.port, method, target, {}, body);
  }
  // Stores settings for the one user. A failed ASSERT leaves this helper, not the test that called
  // it.
  void place(std::string_view settings) {
    auto r = call("PUT", "/api/settings", settings);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 204) << r->body;
  }
  // Counts occurrences of needle rather than lines; the two agree as long as a line holds the
  // needle once. The tests expect totals since the server started, so a count taken later in a
  // test includes the earlier lines.
  std::size_t logLines(std::string_view needle) const {
    const std::string log = srv.proc->stderrText();
    std::size_t n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }
  // Declared before srv, so it is destroyed after it: the data directory outlives the server that
  // writes there.
  ts::TempDir dir;
  ts::RunningServer srv;
};

// Forecast and search, told apart by path.
ts::FakeService::Responder upstream(ts::FakeAnswer forecast, ts::FakeAnswer search = {200, kSearchAnswer, {}}) {
  // Copies both answers into the responder, which lives on in the fake after the parameters are
  // gone. A path other than /v1/search gets the forecast.
  return [=](const ts::FakeRequest& r) { return r.path == "/v1/search" ? search : forecast; };
}

// Text matching a pattern in which '9' stands for any digit and '?' for any byte.
bool shaped(std::string_view text, std::string_view pattern) {
  // Equal lengths are what allows the loop to index pattern with a position in text.
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char p = pattern[i], c = text[i];
    if (p == '9' ? (c < '0' || c > '9') : (p != '?' && p != c)) return false;
  }
  return true;
}

// RFC 3339 to the second with "Z" or a numeric offset.
bool isStand(std::string_view s) {
  // This checks the shape, not the calendar: a month of 99 would pass.
  if (shaped(s, "9999-99-99T99:99:99Z")) return true;
  // The '?' lets any byte through, so the sign is checked by itself. The date and time before it
  // take 19 characters, which puts it at index 19; the && keeps that access behind the length
  // check in shaped().
  return shaped(s, "9999-99-99T99:99:99?99:99") && (s[19] == '+' || s[19] == '-');
}

// The ASSERT ends this helper before an empty optional is dereferenced; the calling test carries
// on.
void expectNoContent(const std::optional<ts::HttpResponse>& r) {
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_TRUE(r->body.empty());
}

}  // namespace

// The fake would answer with a good forecast, so a 204 here, together with a count of zero, shows
// that the place was turned down before anything went out.
TEST(WeatherRoute, NoPlaceOrUnreadableCoordinatesGive204WithoutLog) {
  ts::FakeService fake(upstream({200, kForecast, {}}));
  Desk d(fake);
  expectNoContent(d.call("GET", "/api/weather"));

  // Storing these succeeds, as place() insists on 204; it is the weather route that has to refuse
  // them. They cover a missing or empty city, a missing or empty coordinate, a decimal comma, a
  // leading space, trailing text, a doubled sign, 1e400 (too large for a double), and values that
  // parse as numbers but are not finite.
  const char* unusable[] = {
      R"({"weatherLat":"52.52","weatherLon":"13.405"})",
      R"({"weatherCity":"","weatherLat":"52.52","weatherLon":"13.405"})",
      R"({"weatherCity":"Berlin","weatherLon":"13.405"})",
      R"({"weatherCity":"Berlin","weatherLat":"","weatherLon":"13.405"})",
      R"({"weatherCity":"Berlin","weatherLat":"52,52","weatherLon":"13.405"})",
      R"({"weatherCity":"Berlin","weatherLat":" 52.52","weatherLon":"13.405"})",
      R"({"weatherCity":"Berlin","weatherLat":"52.52x","weatherLon":"13.405"})",
      R"({"weatherCity":"Berlin","weatherLat":"52.52","weatherLon":"1e400"})",
      R"({"weatherCity":"Berlin","weatherLat":"+-52","weatherLon":"13.405"})",
      R"({"weatherCity":"Berlin","weatherLat":"NaN","weatherLon":"13.405"})",
      R"({"weatherCity":"Berlin","weatherLat":"52.52","weatherLon":"-Inf"})",
  };
  for (const char* settings : unusable) {
    SCOPED_TRACE(settings);
    d.place(settings);
    expectNoContent(d.call("GET", "/api/weather"));
  }
  EXPECT_EQ(fake.count(), 0u);
  EXPECT_EQ(d.logLines("wetter: "), 0u);
}

// The answer is compared in pieces, because "stand" depends on the time of the run: a fixed
// prefix, a fixed end, and the shape of what lies between.
TEST(WeatherRoute, AnswersTheWetterAndServesItFromTheCache) {
  ts::FakeService fake(upstream({200, kForecast, {}}));
  Desk d(fake);
  d.place(kBerlin);
  auto r = d.call("GET", "/api/weather");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
  const std::string prefix = R"({"ort":"Berlin","grad":7.3,"code":61,"text":"regen","glyph":"regen","stand":")";
  ASSERT_TRUE(r->body.starts_with(prefix)) << r->body;
  ASSERT_TRUE(r->body.ends_with("\"}\n")) << r->body;
  // The 3 is the length of the end checked above: quote, brace and newline.
  EXPECT_TRUE(isStand(std::string_view(r->body).substr(prefix.size(), r->body.size() - prefix.size() - 3))) << r->body;
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/forecast");
  EXPECT_EQ(seen[0].rawQuery, kBerlinQuery);

  // Other spellings of nearby coordinates, another name: the same entry.
  d.place(R"({"weatherCity":"Mitte","weatherLat":"+5.25201e1","weatherLon":"13.4049"})");
  auto hit = d.call("GET", "/api/weather");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->status, 200);
  std::string renamed = r->body;
  // Nothing but the name may change. An unchanged "stand" shows that the answer came from the
  // stored entry.
  renamed.replace(renamed.find("Berlin"), 6, "Mitte");
  EXPECT_EQ(hit->body, renamed);
  EXPECT_EQ(fake.count(), 1u);
  EXPECT_EQ(d.logLines("wetter: "), 0u);
}

// The only user with settings lends the others (and readers with the apps
// key) his look and his weather, never his place or any other key: their
// answers carry the four keys the bar reads, and their weather has no name.
TEST(WeatherRoute, ABorrowedPlaceIsAnsweredWithoutItsName) {
  ts::FakeService fake(upstream({200, kForecast, {}}));
  ts::TempDir dir;
  // Started by hand because Desk's server has no user header and no apps key, and this test needs
  // both.
  auto srv = ts::startServer({{"TRELLIOS_DATA_DIR", dir.file("data")},
                              {"TRELLIOS_WEATHER_URL", fake.url("/v1/forecast")},
                              {"TRELLIOS_USER_HEADER", "X-User"},
                              {"TRELLIOS_APPS_KEY", "k"}});
  ASSERT_TRUE(srv.proc) << srv.failure;
  // Besides the four keys that may be lent, this holds the place, "mode" and "note", which must
  // not reach anyone but ann.
  const nlohmann::json own = {{"weatherCity", "Berlin"}, {"weatherLat", "52.52"}, {"weatherLon", "13.405"},
                              {"phosphor", "green"},     {"glow", "off"},         {"scanlines", "off"},
                              {"weatherBar", "on"},      {"mode", "desktop"},     {"note", "privat"}};
  auto put = ts::request(srv.port, "PUT", "/api/settings", {"X-User: ann"}, own.dump());
  ASSERT_TRUE(put);
  ASSERT_EQ(put->status, 204);
  // Compared as whole objects below, so one key too many fails as surely as one missing.
  const nlohmann::json lent = {{"phosphor", "green"}, {"glow", "off"}, {"scanlines", "off"}, {"weatherBar", "on"}};
  // Another user, and a reader with the key alone.
  for (const std::vector<std::string>& who :
       {std::vector<std::string>{"X-User: ben", "X-TrelliOS-Key: k"}, std::vector<std::string>{"X-TrelliOS-Key: k"}}) {
    SCOPED_TRACE(who.front());
    auto apps = ts::request(srv.port, "GET", "/api/apps", who);
    ASSERT_TRUE(apps);
    EXPECT_EQ(nlohmann::json::parse(apps->body)["settings"], lent);
    auto weather = ts::request(srv.port, "GET", "/api/weather", who);
    ASSERT_TRUE(weather);
    ASSERT_EQ(weather->status, 200);
    EXPECT_TRUE(weather->body.starts_with(R"({"ort":"","grad":7.3,)")) << weather->body;
  }
  // The If-Match value fits no stored version, hence 412. That answer carries settings as well, so
  // it is another way by which the owner's keys could get out.
  auto refused = ts::request(srv.port, "PUT", "/api/apps", {"X-User: ben", "If-Match: \"other\""}, "[]");
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->status, 412);
  EXPECT_EQ(nlohmann::json::parse(refused->body)["settings"], lent);
  // The owner gets his own, whole, and his place's name.
  auto mine = ts::request(srv.port, "GET", "/api/apps", {"X-User: ann", "X-TrelliOS-Key: k"});
  ASSERT_TRUE(mine);
  EXPECT_EQ(nlohmann::json::parse(mine->body)["settings"], own);
  auto weather = ts::request(srv.port, "GET", "/api/weather", {"X-User: ann", "X-TrelliOS-Key: k"});
  ASSERT_TRUE(weather);
  EXPECT_TRUE(weather->body.starts_with(R"({"ort":"Berlin","grad":7.3,)")) << weather->body;
  EXPECT_EQ(fake.count(), 1u) << "one place, one call";
}

// Answers from the cache carry the same bytes as the answer that filled it:
// the header fields in their order, the "stand" of the entry, the name now stored.
TEST(WeatherRoute, CacheHitsAnswerTheBytesOfTheEntry) {
  // One upstream answer has to serve the whole test; the count at the end confirms it.
  ts::FakeService fake(upstream({200, kForecast, {}}));
  Desk d(fake);
  d.place(kBerlin);
  // Date changes with the clock, so it is removed from a copy of the fields; the others keep their
  // order.
  auto withoutDate = [](const ts::HttpResponse& r) {
    auto fields = r.headers;
    std::erase_if(fields, [](const auto& f) { return f.first == "Date"; });
    return fields;
  };
  auto first = d.call("GET", "/api/weather");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"Content-Type", "application/json; charset=utf-8"}, {"Content-Length", std::to_string(first->body.size())}};
  // Comparing the vectors checks the order and also that no further field is sent.
  EXPECT_EQ(withoutDate(*first), fields);
  EXPECT_EQ(first->headerValues("Date").size(), 1u);

  // The second name is stored with <, >, & and quotes and comes back escaped, so the body grows
  // and Content-Length has to follow. Ending on kBerlin again shows that the other names left
  // nothing behind in the entry.
  struct Case {
    const char* settings;
    std::string name;  // as written in the answer
  } cases[] = {
      {kBerlin, "Berlin"},
      {R"({"weatherCity":"Zürich <Alt> & \"Neu\"","weatherLat":"52.52","weatherLon":"13.405"})",
       "Zürich \\u003cAlt\\u003e \\u0026 \\\"Neu\\\""},
      {R"({"weatherCity":"Mitte","weatherLat":"52.5201","weatherLon":"13.4049"})", "Mitte"},
      {kBerlin, "Berlin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    d.place(c.settings);
    // The first read follows a change of settings, the second finds them unchanged; both have to
    // give the same bytes.
    for (int i = 0; i < 2; ++i) {
      auto hit = d.call("GET", "/api/weather", {});
      ASSERT_TRUE(hit);
      std::string expected = first->body;
      expected.replace(expected.find("Berlin"), 6, c.name);
      EXPECT_EQ(hit->status, 200);
      EXPECT_EQ(hit->body, expected);
      auto want = fields;
      // Index 1 is Content-Length in the list above.
      want[1].second = std::to_string(expected.size());
      EXPECT_EQ(withoutDate(*hit), want);
    }
  }
  EXPECT_EQ(fake.count(), 1u);
}

TEST(WeatherRoute, FailuresGive204AndOneLogLineEach) {
  ts::FakeService fake(upstream({503, "Service Unavailable", {}}));
  Desk d(fake);
  d.place(kBerlin);
  // Three reads make three upstream requests, so a failure is not kept in the cache.
  for (int i = 0; i < 3; ++i) expectNoContent(d.call("GET", "/api/weather"));
  EXPECT_EQ(fake.count(), 3u);
  // The log reaches the test by another way than the answer does, so it is waited for before the
  // lines are counted.
  ASSERT_TRUE(d.srv.proc->waitForLog("wetter: wetterdienst antwortet 503", 2s));
  // The newline in the needle makes sure that nothing follows the status on the line.
  EXPECT_EQ(d.logLines("wetter: wetterdienst antwortet 503\n"), 3u);

  // An answer without current values is refused the same way, and not cached.
  fake.respond(upstream({200, R"({"latitude":52.52,"longitude":13.41})", {}}));
  for (int i = 0; i < 2; ++i) expectNoContent(d.call("GET", "/api/weather"));
  EXPECT_EQ(d.logLines("wetter: wetterdienst antwortet ohne aktuelle Werte\n"), 2u);
  fake.respond(upstream({200, "<html>", {}}));
  expectNoContent(d.call("GET", "/api/weather"));
  EXPECT_EQ(d.logLines("wetter: JSON-Syntaxfehler"), 1u);
  // Three refusals with 503, two answers without values and one that is not JSON.
  EXPECT_EQ(fake.count(), 6u);

  // Each log line is one whole line with the date in front.
  const std::string log = d.srv.proc->stderrText();
  std::size_t checked = 0;
  // Walks the log from newline to newline; an unfinished last piece is left out.
  for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string_view line = std::string_view(log).substr(at, end - at);
    if (!line.ends_with("wetter: wetterdienst antwortet 503")) continue;
    EXPECT_TRUE(shaped(line, "9999/99/99 99:99:99 wetter: wetterdienst antwortet 503")) << line;
    ++checked;
  }
  EXPECT_EQ(checked, 3u);
}

// The fake holds its forecast back for 10 s, so an answer after about 6 s can only come from the
// server's own limit.
TEST(WeatherRoute, SlowServiceGivesUpAfterSixSeconds) {
  ts::FakeService fake(upstream({200, kForecast, {}, 10s}));
  Desk d(fake);
  d.place(kBerlin);
  const auto start = std::chrono::steady_clock::now();
  auto r = d.call("GET", "/api/weather");
  const auto took = std::chrono::steady_clock::now() - start;
  expectNoContent(r);
  // Slightly under six seconds, to leave room for the difference between the clocks and timers
  // involved.
  EXPECT_GE(took, 5900ms);
  EXPECT_LT(took, 9500ms);  // before the fake's answer would come: the time-out ended it
  // Giving up has to close the outgoing connection too, not just answer the client.
  EXPECT_TRUE(fake.waitForHangUps(1, 2s));
  // The line names the full address that was asked; the reason after the colon is left open.
  EXPECT_EQ(d.logLines("wetter: Get \"" + fake.url("/v1/forecast?") + kBerlinQuery + "\": "), 1u)
      << d.srv.proc->stderrText();
}

TEST(WeatherRoute, ClientThatHangsUpCancelsTheOutgoingRequest) {
  ts::FakeService fake(upstream({200, kForecast, {}, 10s}, {200, kSearchAnswer, {}, 10s}));
  Desk d(fake);
  d.place(kBerlin);
  struct Case {
    const char* target;
    std::size_t logs;  // the weather route logs its failure, the search does not
  } cases[] = {{"/api/weather", 1}, {"/api/weather/search?q=Berlin", 0}};
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The fake's counters run on through both cases, so the second one waits for a total of 2.
    ++n;
    {
      // A bare connection, because ts::request() would wait for the answer and could not leave in
      // the middle.
      ts::Connection conn(d.srv.port);
      ASSERT_TRUE(conn.ok());
      ASSERT_TRUE(conn.send(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      // Hanging up before the request has reached the fake would leave no outgoing call to cancel.
      ASSERT_TRUE(fake.waitForRequests(n, 5s));
      conn.reset();  // the client goes away while the server waits for the fake
    }
    const auto start = std::chrono::steady_clock::now();
    // Three seconds is less than the six after which the forecast call gives up by itself, so for
    // that route a hang-up in time has to come from the cancellation.
    EXPECT_TRUE(fake.waitForHangUps(n, 3s)) << "the fake did not see its connection closed";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);  // before the fake's answer (10 s)
  }
  ASSERT_TRUE(d.srv.proc->waitForLog("wetter: ", 2s));
  // The expected line is there by now; the pause gives an unwanted second one, for instance from
  // the search, time to show up.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(d.logLines("wetter: "), 1u) << d.srv.proc->stderrText();
  // The server is fine afterwards.
  fake.respond(upstream({200, kForecast, {}}));
  auto r = d.call("GET", "/api/weather");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(WeatherRoute, ManyConcurrentReadersCostOneUpstreamRequestPerWindow) {
  // Held back a little, so that the first wave's misses overlap.
  ts::FakeService fake(upstream({200, kForecast, {}, 300ms}));
  Desk d(fake);
  d.place(kBerlin);

  // Sends threads times each requests and returns how many were answered well. The threads count
  // instead of asserting, and they are joined before ok, which they hold by reference, goes out of
  // scope.
  auto wave = [&](int threads, int each) {
    std::atomic<int> ok{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        for (int i = 0; i < each; ++i) {
          auto r = d.call("GET", "/api/weather");
          if (r && r->status == 200 && r->body.find("\"grad\":7.3") != std::string::npos) ++ok;
        }
      });
    }
    for (auto& th : pool) th.join();
    return ok.load();
  };
  // Simultaneous misses at the start share one call: the entry it stores is
  // there before any of them is answered, so a straggler finds it too.
  EXPECT_EQ(wave(32, 1), 32);
  const std::size_t atStart = fake.count();
  EXPECT_EQ(atStart, 1u);
  // Once an entry is stored, nothing more goes out within the window.
  EXPECT_EQ(wave(32, 20), 640);
  EXPECT_EQ(fake.count(), atStart);
  EXPECT_EQ(d.logLines("wetter: "), 0u);
}

TEST(WeatherSearchRoute, EmptyTextAndFailuresGive502) {
  ts::FakeService fake(upstream({200, kForecast, {}}, {500, "kaputt", {}}));
  Desk d(fake);
  // No query at all, an empty q, plus signs that decode to spaces, an escaped space and tab, and a
  // q that is absent beside another parameter.
  const char* empty[] = {"/api/weather/search", "/api/weather/search?q=", "/api/weather/search?q=+++",
                         "/api/weather/search?q=%20%09", "/api/weather/search?x=Berlin"};
  for (const char* target : empty) {
    SCOPED_TRACE(target);
    auto r = d.call("GET", target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502);
    EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r->body, "{\"error\":\"Ortssuche nicht erreichbar\"}\n");
  }
  // Text that is empty after trimming is refused without asking the service.
  EXPECT_EQ(fake.count(), 0u);

  auto down = d.call("GET", "/api/weather/search?q=Berlin");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 502);
  EXPECT_EQ(down->body, "{\"error\":\"Ortssuche nicht erreichbar\"}\n");
  fake.respond(upstream({200, kForecast, {}}, {200, "<html>", {}}));
  EXPECT_EQ(d.call("GET", "/api/weather/search?q=Berlin")->status, 502);
  // Unlike the empty texts, both of these reached the fake: one came back as 500, the other as 200
  // with a body that is not JSON.
  EXPECT_EQ(fake.count(), 2u);
  // The search logs nothing.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(d.logLines("wetter"), 0u);
  EXPECT_EQ(d.logLines("suche"), 0u);
}

TEST(WeatherSearchRoute, AnswersThePlacesForTheFirstQ) {
  ts::FakeService fake(upstream({200, kForecast, {}}));
  Desk d(fake);
  // The first q decodes to " Berlin " and goes out trimmed; the second q is ignored.
  auto r = d.call("GET", "/api/weather/search?q=+Berlin+&q=Hamburg");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r->body,
            "[{\"name\":\"Berlin\",\"land\":\"Deutschland\",\"lat\":52.52437,\"lon\":13.41053},"
            "{\"name\":\"Berlin\",\"land\":\"New Jersey, Vereinigte Staaten\",\"lat\":39.79123,\"lon\":-74.92905}]\n");
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/search");
  EXPECT_EQ(seen[0].rawQuery, "count=6&format=json&language=de&name=Berlin");

  // Valid JSON without "results" means that nothing was found: an empty list with 200, not the 502
  // of a failure.
  fake.respond(upstream({200, kForecast, {}}, {200, R"({"generationtime_ms":0.2})", {}}));
  auto none = d.call("GET", "/api/weather/search?q=Nirgendwo%C3%9F");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 200);
  EXPECT_EQ(none->body, "[]\n");
  // %C3%9F is the UTF-8 form of ß; it is decoded on the way in and has to be escaped to the same
  // bytes on the way out.
  EXPECT_EQ(fake.requests().back().rawQuery, "count=6&format=json&language=de&name=Nirgendwo%C3%9F");
}
