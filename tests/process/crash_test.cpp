// The server killed (SIGKILL) at a random moment while settings and app-list
// writes stream in: after every restart the store file parses and holds, for
// every record, the last acknowledged write or a later one that was in flight;
// nothing acknowledged is lost and no value appears that was never sent.
//
// TRELLIOS_CRASH_ROUNDS sets the number of rounds, TRELLIOS_CRASH_SEED the seed
// of the kill moments (printed at the start, so a failing run can be replayed).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/net.h"
#include "support/proc.h"

namespace ts = testing_support;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Sanitized servers start and write several times slower; fewer rounds keep
// the run short there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kDefaultRounds = 8;
#else
constexpr int kDefaultRounds = 20;
#endif

constexpr int kSettingWriters = 6;  // each its own proxy user "w<N>"
constexpr int kAppWriters = 2;      // all replacing the one app list, as "k<N>"
// The kill lands this long, at most, after every writer has had one answer.
constexpr long kMaxKillDelayMicros = 60'000;

long envNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  return (end != nullptr && *end == '\0' && n > 0) ? n : fallback;
}

std::uint64_t seedToUse() {
  if (const char* v = std::getenv("TRELLIOS_CRASH_SEED"); v != nullptr && *v != '\0')
    return std::strtoull(v, nullptr, 10);
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) | rd();
}

// One write as the client saw it.
struct Attempt {
  long seq = 0;
  Clock::time_point sent;      // taken before connecting
  Clock::time_point answered;  // taken after the whole answer was read (acked only)
  bool acked = false;
  bool reached = false;  // the request was sent on an open connection
};

// One client that writes one record (its settings) or the shared app list,
// one request at a time, with sequence numbers that never repeat.
struct Writer {
  bool apps = false;
  int index = 0;
  long next = 1;
  std::vector<Attempt> round;        // this round's writes, in order
  std::string unexpected;            // an answer that was neither success nor a broken connection
  std::atomic<long> answers{0};      // acknowledged writes this round, for the waiting test
  std::atomic<bool> stopped{false};  // the writer's loop has ended

  std::string tag(long seq) const { return (apps ? "k" : "w") + std::to_string(index) + "-" + std::to_string(seq); }
};

std::string settingsBody(const Writer& w, long seq) {
  const std::string t = w.tag(seq);
  return "{\"a\":\"" + t + "\",\"b\":\"" + t + "\"}";
}

std::string appsBody(const Writer& w, long seq) {
  const std::string t = w.tag(seq);
  return "[{\"id\":\"" + t + "\",\"url\":\"https://k" + std::to_string(w.index) + ".example/" + std::to_string(seq) +
         "\"},{\"id\":\"tail\",\"name\":\"" + t + "\",\"url\":\"https://tail.example/\"}]";
}

// Sends one write; records it in w.round. False once the server is gone.
bool writeOnce(Writer& w, std::uint16_t port) {
  Attempt a;
  a.seq = w.next++;
  const std::string body = w.apps ? appsBody(w, a.seq) : settingsBody(w, a.seq);
  std::string req = std::string(w.apps ? "PUT /api/apps" : "PUT /api/settings") +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-User: " + (w.apps ? "k" : "w") + std::to_string(w.index) +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
  a.sent = Clock::now();
  ts::Connection c(port);
  if (!c.ok()) {
    w.round.push_back(a);
    return false;
  }
  a.reached = c.send(req);
  auto res = a.reached ? c.read(false, 30s) : std::nullopt;
  if (res) {
    a.answered = Clock::now();
    const int want = w.apps ? 200 : 204;
    if (res->status == want) {
      a.acked = true;
      w.answers.fetch_add(1);
    } else {
      w.unexpected = w.tag(a.seq) + ": status " + std::to_string(res->status) + " " + res->body;
    }
  }
  w.round.push_back(a);
  return a.acked;
}

// A value found in the file: the writer and sequence number of its tag, or
// none (writer -1) for an absent record or an empty list.
struct Mark {
  int writer = -1;
  long seq = 0;
  bool operator==(const Mark&) const = default;
};

std::optional<Mark> parseTag(const std::string& tag, char kind) {
  if (tag.size() < 4 || tag[0] != kind) return std::nullopt;
  const auto dash = tag.find('-');
  if (dash == std::string::npos) return std::nullopt;
  try {
    return Mark{std::stoi(tag.substr(1, dash - 1)), std::stol(tag.substr(dash + 1))};
  } catch (...) {
    return std::nullopt;
  }
}

// The mark of a user's stored settings; an error text for anything not written so.
std::optional<Mark> settingsMark(const json& users, int index, std::string& error) {
  const std::string sub = "proxy:w" + std::to_string(index);
  if (!users.contains(sub)) return Mark{};
  const json& s = users[sub].value("settings", json::object());
  if (!s.is_object() || s.size() != 2 || !s.contains("a") || !s.contains("b") || !s["a"].is_string() ||
      s["a"] != s["b"]) {
    error = sub + ": settings not as written: " + s.dump();
    return std::nullopt;
  }
  auto m = parseTag(s["a"], 'w');
  if (!m || m->writer != index) {
    error = sub + ": a value this writer never sent: " + s.dump();
    return std::nullopt;
  }
  return m;
}

std::optional<Mark> appsMark(const json& apps, std::string& error) {
  if (apps.is_array() && apps.empty()) return Mark{};
  std::optional<Mark> m;
  if (apps.is_array() && apps.size() == 2 && apps[0].value("id", "") == apps[1].value("name", "") &&
      apps[1].value("id", "") == "tail")
    m = parseTag(apps[0].value("id", ""), 'k');
  if (m && m->writer >= 0 && m->writer < kAppWriters &&
      apps[0].value("url", "") == "https://k" + std::to_string(m->writer) + ".example/" + std::to_string(m->seq))
    return m;
  error = "apps not as written: " + apps.dump();
  return std::nullopt;
}

// Checks that stored, the value of one record after the kill, is allowed: the
// value at the round's start (base) or one this round sent, and that no
// acknowledged write of the record's writers came after it. A write came after
// the stored value when the stored value is the base, when it is a later write
// of the same writer, or when it was sent after the stored value was answered.
std::string checkRecord(const std::string& record, const Mark& stored, const Mark& base,
                        const std::vector<const Writer*>& writers) {
  const bool isBase = stored == base;
  const Attempt* found = nullptr;
  const Writer* owner = nullptr;
  if (!isBase) {
    for (const Writer* w : writers) {
      if (w->index != stored.writer) continue;
      owner = w;
      for (const Attempt& a : w->round)
        if (a.seq == stored.seq && a.reached) found = &a;
    }
    if (found == nullptr)
      return record + ": holds " + (owner ? owner->tag(stored.seq) : "tag " + std::to_string(stored.writer)) +
             ", which was not sent in this run";
  }
  for (const Writer* w : writers) {
    for (const Attempt& a : w->round) {
      if (!a.acked) continue;
      const bool later = isBase || (w == owner && a.seq > stored.seq) || (found->acked && a.sent > found->answered);
      if (later)
        return record + ": acknowledged write " + w->tag(a.seq) + " lost; the file holds " +
               (isBase ? std::string("the value from before the round") : owner->tag(stored.seq));
    }
  }
  return {};
}

// Whether the stored value is a write of this round that was never answered.
bool landedUnacknowledged(const Mark& stored, const Mark& base, const std::vector<const Writer*>& writers) {
  if (stored == base) return false;
  for (const Writer* w : writers)
    if (w->index == stored.writer)
      for (const Attempt& a : w->round)
        if (a.seq == stored.seq) return !a.acked;
  return false;
}

struct StoreMarks {
  std::vector<Mark> settings;
  Mark apps;
};

// Parses the store file fully; a failure text for a file that does not hold
// exactly what the writers write.
std::optional<StoreMarks> readMarks(const std::string& text, std::string& error) {
  auto j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j["apps"].is_array() || !j["users"].is_object()) {
    error = "the store file does not parse as a store:\n" + text;
    return std::nullopt;
  }
  for (const auto& [sub, _] : j["users"].items()) {
    bool known = false;
    for (int i = 0; i < kSettingWriters; ++i) known = known || sub == "proxy:w" + std::to_string(i);
    if (!known) {
      error = "a user nobody wrote: " + sub;
      return std::nullopt;
    }
  }
  StoreMarks m;
  for (int i = 0; i < kSettingWriters; ++i) {
    auto s = settingsMark(j["users"], i, error);
    if (!s) return std::nullopt;
    m.settings.push_back(*s);
  }
  auto a = appsMark(j["apps"], error);
  if (!a) return std::nullopt;
  m.apps = *a;
  return m;
}

// The restarted server answers with what the file holds.
void expectServedAsStored(std::uint16_t port, const json& stored) {
  for (int i = 0; i < kSettingWriters; ++i) {
    const std::string sub = "proxy:w" + std::to_string(i);
    auto me = ts::request(port, "GET", "/api/me", {"X-User: w" + std::to_string(i)});
    ASSERT_TRUE(me && me->status == 200);
    const json want =
        stored["users"].contains(sub) ? stored["users"][sub].value("settings", json::object()) : json::object();
    EXPECT_EQ(json::parse(me->body)["settings"], want) << sub;
  }
  auto apps = ts::request(port, "GET", "/api/apps", {"X-User: k0"});
  ASSERT_TRUE(apps && apps->status == 200);
  EXPECT_EQ(json::parse(apps->body)["apps"], stored["apps"]);
}

}  // namespace

TEST(Crash, KilledWhileWritingLosesNothingAcknowledged) {
  const long rounds = envNumber("TRELLIOS_CRASH_ROUNDS", kDefaultRounds);
  const std::uint64_t seed = seedToUse();
  std::printf("crash: %ld rounds, seed %llu (replay: TRELLIOS_CRASH_SEED=%llu)\n", rounds,
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<long> killDelay(0, kMaxKillDelayMicros);

  ts::TempDir dir;
  const std::string data = dir.file("data");
  const std::string storePath = data + "/trellios.json";
  const std::map<std::string, std::string> env{
      {"TRELLIOS_DATA_DIR", data}, {"TRELLIOS_PROXY_AUTH", "true"}, {"TRELLIOS_USER_HEADER", "X-User"}};

  std::vector<Writer> writers(kSettingWriters + kAppWriters);
  for (int i = 0; i < kSettingWriters + kAppWriters; ++i) {
    writers[i].apps = i >= kSettingWriters;
    writers[i].index = writers[i].apps ? i - kSettingWriters : i;
  }
  std::vector<const Writer*> appWriters;
  for (const Writer& w : writers)
    if (w.apps) appWriters.push_back(&w);

  long acked = 0, inFlight = 0, landed = 0, staleTemporary = 0;
  for (long round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + " of seed " + std::to_string(seed));
    auto srv = ts::startServer(env);
    ASSERT_TRUE(srv.proc) << srv.failure;
    // What the file holds now, as the last round left it, is this round's base.
    const std::string before = ts::readFile(storePath);
    std::string error;
    const auto base = readMarks(before, error);
    ASSERT_TRUE(base) << error;
    expectServedAsStored(srv.port, json::parse(before));
    if (HasFatalFailure()) return;

    std::vector<std::thread> threads;
    for (Writer& w : writers) {
      w.round.clear();
      w.answers.store(0);
      w.stopped.store(false);
      threads.emplace_back([&w, port = srv.port] {
        while (writeOnce(w, port)) {
        }
        w.stopped.store(true);
      });
    }
    // The kill comes at a random moment after every writer has had an answer
    // (or at once when a writer has given up on an unexpected answer).
    const auto deadline = Clock::now() + 60s;
    auto allAnswered = [&] {
      for (const Writer& w : writers)
        if (w.answers.load() == 0) return false;
      return true;
    };
    auto anyStopped = [&] {
      for (const Writer& w : writers)
        if (w.stopped.load()) return true;
      return false;
    };
    while (!allAnswered() && !anyStopped() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    const long delay = killDelay(rng);
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    srv.proc->kill();
    for (auto& t : threads) t.join();
    for (const Writer& w : writers) ASSERT_EQ(w.unexpected, "") << "an answer other than success";
    ASSERT_TRUE(allAnswered()) << "a writer was never answered within 60 s";

    long roundAcked = 0, roundInFlight = 0;
    for (const Writer& w : writers) {
      for (const Attempt& a : w.round) {
        if (a.acked) ++roundAcked;
        else if (a.reached) ++roundInFlight;
      }
    }
    acked += roundAcked;
    inFlight += roundInFlight;

    struct stat st {};
    if (::stat((storePath + ".tmp").c_str(), &st) == 0) ++staleTemporary;
    const std::string after = ts::readFile(storePath);
    const auto now = readMarks(after, error);
    ASSERT_TRUE(now) << error;
    for (int i = 0; i < kSettingWriters; ++i) {
      const std::string fault =
          checkRecord("proxy:w" + std::to_string(i), now->settings[i], base->settings[i], {&writers[i]});
      EXPECT_EQ(fault, "");
    }
    EXPECT_EQ(checkRecord("apps", now->apps, base->apps, appWriters), "");
    for (int i = 0; i < kSettingWriters; ++i)
      if (landedUnacknowledged(now->settings[i], base->settings[i], {&writers[i]})) ++landed;
    if (landedUnacknowledged(now->apps, base->apps, appWriters)) ++landed;
    std::printf("crash: round %ld: kill %ld us after the first answers, %ld acknowledged, %ld in flight\n", round,
                delay, roundAcked, roundInFlight);
    if (HasFailure()) return;
  }

  // The last kill's file serves too, and a clean write afterwards leaves no
  // temporary file behind.
  auto srv = ts::startServer(env);
  ASSERT_TRUE(srv.proc) << srv.failure;
  const std::string last = ts::readFile(storePath);
  expectServedAsStored(srv.port, json::parse(last));
  auto put = ts::request(srv.port, "PUT", "/api/settings", {"X-User: w0"}, R"({"a":"w0-0","b":"w0-0"})");
  ASSERT_TRUE(put && put->status == 204);
  struct stat st {};
  EXPECT_NE(::stat((storePath + ".tmp").c_str(), &st), 0) << "a temporary file left after a successful write";
  std::printf(
      "crash: %ld rounds: %ld writes acknowledged, %ld in flight at the kill (%ld of them found in the "
      "file), %ld kills left a temporary file, lost: 0\n",
      rounds, acked, inFlight, landed, staleTemporary);
}
