// Outside services that hang, against the real binary: while the weather
// service accepts and never answers, the sign-in is answered at once, and
// every weather question within its own six seconds, however many wait.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "lib/crypto.h"
#include "support/browser_flow.h"
#include "support/fake_provider.h"
#include "support/fake_service.h"
#include "support/files.h"
#include "support/net.h"
#include "support/proc.h"

namespace ts = testing_support;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kSecret = "upstream-session-secret-0123456789abcdef";
constexpr const char* kKey = "apps-key-upstream";
// The server's time-out for a weather or search call.
constexpr auto kWeatherTimeout = 6s;
// What an answer may take beyond it: the sweep and the load of a busy machine.
constexpr auto kMargin = 3s;
// Sign-in answers while the weather hangs must come well before the weather's
// time-out: one that waited behind a weather call would take at least that long.
constexpr auto kPrompt = kWeatherTimeout / 2;

std::string session(const std::string& subject) {
  const std::string payload =
      lib::crypto::base64url(subject) + "." + std::to_string(static_cast<std::int64_t>(std::time(nullptr)) + 3600);
  return payload + "." + lib::crypto::base64url(lib::crypto::hmacSHA256(kSecret, payload));
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One GET on a connection of its own; the status (0 when no answer came) and how long it took.
struct Timed {
  int status = 0;
  std::string location;
  Clock::duration took{};
};

Timed timedGet(std::uint16_t port, const std::string& target, const std::vector<std::string>& headers = {}) {
  Timed t;
  const auto start = Clock::now();
  ts::Connection c(port);
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  if (c.ok() && c.send(req + "\r\n")) {
    // Long enough to see how late an answer is, however late.
    if (auto r = c.read(false, 30s)) {
      t.status = r->status;
      t.location = r->header("Location").value_or("");
    }
  }
  t.took = Clock::now() - start;
  return t;
}

}  // namespace

TEST(Upstream, SignInAndWeatherAreAnsweredWhileTheWeatherServiceHangs) {
  ts::FakeProvider p;
  // Accepts every call and never answers (until the caller hangs up).
  ts::FakeService hung(ts::FakeAnswer{200, "{}", {}, 1h});

  // Twelve users with a place each, and the place of the apps key's reader
  // ("local"): more places than the server asks about at once.
  constexpr int kUsers = 12;
  json users = json::object();
  auto place = [](int i) {
    return json{{"weatherCity", "Ort " + std::to_string(i)},
                {"weatherLat", std::to_string(40 + i)},
                {"weatherLon", std::to_string(10 + i)}};
  };
  for (int i = 0; i < kUsers; ++i) users["user-" + std::to_string(i)] = {{"settings", place(i)}};
  users["local"] = {{"settings", place(kUsers)}};
  ts::TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("data").c_str(), 0700), 0);
  ts::writeFile(dir.file("data/trellios.json"), json{{"apps", json::array()}, {"users", users}}.dump());

  auto srv = ts::startServer([&](std::uint16_t port) {
    const std::string at = "127.0.0.1:" + std::to_string(port);
    return std::map<std::string, std::string>{{"TRELLIOS_ADDR", at},
                                              {"TRELLIOS_PUBLIC_URL", "http://" + at},
                                              {"TRELLIOS_DATA_DIR", dir.file("data")},
                                              {"TRELLIOS_OIDC_ISSUER", p.issuer()},
                                              {"TRELLIOS_OIDC_CLIENT_ID", "trellios"},
                                              {"TRELLIOS_OIDC_CLIENT_SECRET", p.settings().clientSecret},
                                              {"TRELLIOS_SESSION_SECRET", kSecret},
                                              {"TRELLIOS_APPS_KEY", kKey},
                                              {"TRELLIOS_WEATHER_URL", hung.url("/v1/forecast")},
                                              {"TRELLIOS_GEOCODING_URL", hung.url("/v1/search")}};
  });
  ASSERT_TRUE(srv.proc) << srv.failure;

  // The questions of the desktops and bars: each user's with the session
  // (twice, once with the apps key beside it), the apps key's alone, and
  // place searches.
  struct Question {
    std::string target;
    std::vector<std::string> headers;
    int want;  // the status it must get
  };
  std::vector<Question> questions;
  for (int i = 0; i < kUsers; ++i) {
    const std::string cookie = "Cookie: trellios_session=" + session("user-" + std::to_string(i));
    questions.push_back({"/api/weather", {cookie}, 204});
    questions.push_back({"/api/weather", {cookie, std::string("X-TrelliOS-Key: ") + kKey}, 204});
  }
  for (int i = 0; i < 4; ++i) questions.push_back({std::string("/api/weather?key=") + kKey, {}, 204});
  const std::size_t weatherQuestions = questions.size();
  for (int i = 0; i < 6; ++i)
    questions.push_back(
        {"/api/weather/search?q=Ort" + std::to_string(i % 3), {"Cookie: trellios_session=" + session("user-0")}, 502});
  ASSERT_GE(weatherQuestions, 24u);

  std::vector<Timed> answers(questions.size());
  std::vector<std::thread> askers;
  for (std::size_t i = 0; i < questions.size(); ++i)
    askers.emplace_back([&, i] { answers[i] = timedGet(srv.port, questions[i].target, questions[i].headers); });
  // Once the service holds as many calls as the server makes at once.
  EXPECT_TRUE(hung.waitForRequests(8, 5s)) << hung.count();

  // Meanwhile: the first sign-in (which sets the provider up), the next one
  // (which needs no call any more), and a whole sign-in through the provider.
  const Timed first = timedGet(srv.port, "/api/auth/login");
  const Timed second = timedGet(srv.port, "/api/auth/login");
  const auto tripStart = Clock::now();
  const ts::SignInTrip trip = ts::signInThrough(srv.port, p);
  const auto tripTook = Clock::now() - tripStart;
  const std::size_t heldMeanwhile = hung.count();

  for (auto& t : askers) t.join();

  for (const Timed* login : {&first, &second}) {
    EXPECT_EQ(login->status, 302);
    EXPECT_TRUE(login->location.starts_with(p.issuer() + "/authorize?")) << login->location;
    EXPECT_LT(login->took, kPrompt);
  }
  EXPECT_EQ(trip.outcome(), "");
  EXPECT_LT(tripTook, kPrompt);

  std::vector<double> weatherTimes, searchTimes;
  for (std::size_t i = 0; i < questions.size(); ++i) {
    SCOPED_TRACE(questions[i].target + " #" + std::to_string(i));
    EXPECT_EQ(answers[i].status, questions[i].want);
    EXPECT_LT(answers[i].took, kWeatherTimeout + kMargin);
    (i < weatherQuestions ? weatherTimes : searchTimes).push_back(seconds(answers[i].took));
  }
  std::sort(weatherTimes.begin(), weatherTimes.end());
  std::sort(searchTimes.begin(), searchTimes.end());
  // Every weather question that got no weather says why, once.
  const std::string log = srv.proc->stderrText();
  std::size_t lines = 0;
  for (auto at = log.find(" wetter: "); at != std::string::npos; at = log.find(" wetter: ", at + 1)) ++lines;
  EXPECT_EQ(lines, weatherQuestions) << log;

  std::printf(
      "while the weather service hangs: login %.3f s (set-up) and %.3f s, whole sign-in %.3f s; "
      "%zu weather answers in %.2f..%.2f s (median %.2f s), %zu searches in %.2f..%.2f s; "
      "calls the service held: %zu during the sign-ins, %zu in all\n",
      seconds(first.took), seconds(second.took), seconds(tripTook), weatherTimes.size(), weatherTimes.front(),
      weatherTimes.back(), weatherTimes[weatherTimes.size() / 2], searchTimes.size(), searchTimes.front(),
      searchTimes.back(), heldMeanwhile, hung.count());
}
