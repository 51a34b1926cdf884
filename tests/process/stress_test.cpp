// Many readers and writers at once: afterwards the store file parses, holds
// the last accepted write of every writer, and no temporary file is left.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/net.h"
#include "support/proc.h"

namespace ts = testing_support;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(Stress, ConcurrentReadersAndWriters) {
  ts::TempDir dir;
  auto srv = ts::startServer({{"TRELLIOS_DATA_DIR", dir.file("data")}, {"TRELLIOS_USER_HEADER", "X-User"}});
  ASSERT_TRUE(srv.proc) << srv.failure;
  auto seed = ts::request(srv.port, "PUT", "/api/apps", {}, R"([{"id":"seed","url":"https://app.example/"}])");
  ASSERT_TRUE(seed && seed->status == 200);

  const auto until = std::chrono::steady_clock::now() + 3s;
  std::atomic<int> reads{0}, failures{0};
  // Why a request found no connection: a machine short of local ports is
  // named as such in the failure.
  std::mutex noteMu;
  std::string connectNote;
  auto failed = [&] {
    ++failures;
    if (const std::string why = ts::lastConnectFailure(); !why.empty()) {
      std::lock_guard lock(noteMu);
      if (connectNote.empty()) connectNote = why;
    }
  };
  std::vector<std::thread> threads;
  for (int r = 0; r < 6; ++r) {
    threads.emplace_back([&] {
      while (std::chrono::steady_clock::now() < until) {
        auto res = ts::request(srv.port, "GET", "/api/apps", {"Origin: https://app.example", "X-User: reader"});
        if (!res || res->status != 200 || res->header("Access-Control-Allow-Origin") != "https://app.example" ||
            json::parse(res->body, nullptr, false).is_discarded())
          failed();
        ++reads;
      }
    });
  }
  constexpr int kSettingWriters = 4, kAppWriters = 2;
  std::vector<std::string> lastSettings(kSettingWriters);
  std::vector<std::string> lastApps(kAppWriters);
  for (int w = 0; w < kSettingWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        std::string value = "w" + std::to_string(w) + "-" + std::to_string(i);
        auto res = ts::request(srv.port, "PUT", "/api/settings", {"X-User: writer" + std::to_string(w)},
                               "{\"mode\":\"" + value + "\"}");
        if (res && res->status == 204) lastSettings[w] = value;
        else failed();
      }
    });
  }
  for (int w = 0; w < kAppWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        std::string id = "a" + std::to_string(w) + "-" + std::to_string(i);
        auto res = ts::request(srv.port, "PUT", "/api/apps", {},
                               "[{\"id\":\"seed\",\"url\":\"https://app.example/\"},{\"id\":\"" + id +
                                   "\",\"url\":\"http://x.example/\"}]");
        if (res && res->status == 200) lastApps[w] = id;
        else failed();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << connectNote;
  EXPECT_GT(reads.load(), 0);

  auto stored = json::parse(ts::readFile(dir.file("data/trellios.json")), nullptr, false);
  ASSERT_FALSE(stored.is_discarded());
  for (int w = 0; w < kSettingWriters; ++w)
    EXPECT_EQ(stored["users"]["proxy:writer" + std::to_string(w)]["settings"]["mode"], lastSettings[w]);
  ASSERT_EQ(stored["apps"].size(), 2u);
  const std::string last = stored["apps"][1]["id"];
  EXPECT_TRUE(last == lastApps[0] || last == lastApps[1]) << last;
  // The file and the memory agree.
  auto served = json::parse(ts::request(srv.port, "GET", "/api/apps")->body);
  EXPECT_EQ(served["apps"][1]["id"], last);
  struct stat st {};
  EXPECT_NE(::stat(dir.file("data/trellios.json.tmp").c_str(), &st), 0);
  std::printf("stress: %d reads, settings writes up to %s, apps up to %s / %s\n", reads.load(), lastSettings[0].c_str(),
              lastApps[0].c_str(), lastApps[1].c_str());
}

namespace {

// The resident memory of a process, in KiB.
long residentKiB(pid_t pid) {
  const std::string status = ts::readFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

}  // namespace

// Many tiny header fields within the header limit cost about their bytes, not
// a multiple of them, and a connection gives the room back after its request.
TEST(Stress, ManyTinyHeaderFieldsCostLittleMemory) {
  ts::TempDir dir;
  auto srv = ts::startServer({{"TRELLIOS_DATA_DIR", dir.file("data")}});
  ASSERT_TRUE(srv.proc) << srv.failure;
  ASSERT_TRUE(ts::request(srv.port, "GET", "/healthz"));
  const long before = residentKiB(srv.proc->pid());
  ASSERT_GT(before, 0);

  // 262,000 empty fields: about 1 MiB of header, refused once they pass the field limit.
  std::string attack = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 262'000; ++i) attack += "a:\r\n";
  attack += "\r\n";
  // As many as a browser sends at most, answered, the connections kept open.
  std::string many = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 250; ++i) many += "a" + std::to_string(i) + ": b\r\n";
  many += "\r\n";

  std::vector<ts::Connection> open;
  for (int i = 0; i < 100; ++i) {
    ts::Connection c(srv.port);
    ASSERT_TRUE(c.ok());
    c.send(attack);  // the server may close before all is sent
    auto res = c.read(false, 10s);
    if (res) {
      EXPECT_EQ(res->status, 431);
    }
    open.push_back(std::move(c));
  }
  for (int i = 0; i < 100; ++i) {
    ts::Connection c(srv.port);
    ASSERT_TRUE(c.send(many));
    auto res = c.read(false, 10s);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    open.push_back(std::move(c));
  }
  const long after = residentKiB(srv.proc->pid());
  // Before the bound on fields this took about 16 MB for every attacking connection.
  EXPECT_LT(after - before, 64 * 1024) << "resident memory grew from " << before << " KiB to " << after << " KiB";
  EXPECT_TRUE(ts::request(srv.port, "GET", "/healthz"));
}

namespace {

// Sanitizers bring allocators of their own (quarantines, shadow memory) that
// neither give pages back as the C library's heap does nor keep to its sizes.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif

// Waits until the process's resident memory is at most limit KiB; the last reading.
long waitForResidentAtMost(pid_t pid, long limitKiB, std::chrono::seconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  long now = residentKiB(pid);
  while (now > limitKiB && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);  // polling the condition, not waiting for it to happen
    now = residentKiB(pid);
  }
  return now;
}

// Connections the test can hold open at once, beside the server's own descriptors.
int connectionBudget(int wanted) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 100;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;  // the server started after this inherits it
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
  }
  const long room = static_cast<long>(lim.rlim_cur) - 200;
  return static_cast<int>(std::max(50L, std::min<long>(wanted, room)));
}

}  // namespace

// A burst of connections, each answered a few times while all are open, then
// closed: once they are gone the heap returns its free pages. The bounds: at
// most 40 MiB resident with every connection open; after the burst, back
// within max(4 MiB, half of what the burst added) of the idle figure.
TEST(Stress, ResidentMemoryFallsBackAfterABurstOfConnections) {
  const int n = connectionBudget(1000);
  ts::TempDir dir;
  auto srv = ts::startServer({{"TRELLIOS_DATA_DIR", dir.file("data")}});
  ASSERT_TRUE(srv.proc) << srv.failure;
  std::string apps = "[";
  for (int i = 0; i < 24; ++i)
    apps += (i ? "," : "") + std::string("{\"id\":\"a") + std::to_string(i) + "\",\"name\":\"App " + std::to_string(i) +
            "\",\"url\":\"https://a" + std::to_string(i) + ".example/\"}";
  apps += "]";
  ASSERT_EQ(ts::request(srv.port, "PUT", "/api/apps", {}, apps)->status, 200);
  ASSERT_TRUE(ts::request(srv.port, "GET", "/healthz"));
  const pid_t pid = srv.proc->pid();
  const long idle = residentKiB(pid);
  ASSERT_GT(idle, 0);

  const char* targets[] = {"/api/apps", "/os.js", "/", "/healthz"};
  long open = 0;
  {
    std::vector<ts::Connection> conns;
    conns.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      conns.emplace_back(srv.port);
      ASSERT_TRUE(conns.back().ok()) << "connection " << i;
    }
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < n; ++i) {
        const std::string target = targets[static_cast<std::size_t>(i + round) % std::size(targets)];
        ASSERT_TRUE(
            conns[static_cast<std::size_t>(i)].send("GET " + target +
                                                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://a1.example\r\n"
                                                    "Accept: */*\r\nUser-Agent: stress\r\n\r\n"));
      }
      for (int i = 0; i < n; ++i) {
        auto r = conns[static_cast<std::size_t>(i)].read(false, 30s);
        ASSERT_TRUE(r) << "connection " << i << ", round " << round;
        ASSERT_EQ(r->status, 200);
      }
    }
    open = residentKiB(pid);
    if (!kOwnAllocator) {
      EXPECT_LT(open, 40 * 1024) << n << " open connections: " << idle << " KiB idle, " << open << " KiB";
    }
    // Each connection answers again, also one that gave back its buffers meanwhile.
    for (auto& c : conns) ASSERT_TRUE(c.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    for (auto& c : conns) {
      auto r = c.read(false, 30s);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, "ok\n");
    }
  }
  // The connections are closed; the server's count of them falls at once.
  const long bound = idle + std::max(4L * 1024, (open - idle) / 2);
  const long after = kOwnAllocator ? residentKiB(pid) : waitForResidentAtMost(pid, bound, 30s);
  std::printf("stress: %d connections: idle %ld KiB, burst %ld KiB, after %ld KiB (bound %ld KiB)\n", n, idle, open,
              after, bound);
  EXPECT_TRUE(ts::request(srv.port, "GET", "/healthz"));
  if (kOwnAllocator)
    GTEST_SKIP() << "resident memory is not bounded under a sanitizer's allocator (checked in plain builds)";
  EXPECT_LE(after, bound) << "resident memory after the burst: " << idle << " KiB idle, " << open << " KiB with " << n
                          << " connections, " << after << " KiB after they closed";
}

// A write and a read in one segment, then the end of the client's stream:
// both are answered, in order (the write runs on a worker), and the
// connection closes after the second; on many connections at once.
TEST(Stress, RequestsBeforeAHalfCloseAreAllAnswered) {
  ts::TempDir dir;
  auto srv = ts::startServer({{"TRELLIOS_DATA_DIR", dir.file("data")}});
  ASSERT_TRUE(srv.proc) << srv.failure;
  const std::string body = R"({"mode":"desktop"})";
  const std::string pair =
      "PUT /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body + "GET /api/me HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  constexpr int kPairs = 200;
  std::vector<ts::Connection> conns;
  for (int i = 0; i < kPairs; ++i) {
    conns.emplace_back(srv.port);
    ASSERT_TRUE(conns.back().ok()) << ts::lastConnectFailure();
    ASSERT_TRUE(conns.back().send(pair));
    ASSERT_EQ(::shutdown(conns.back().fd(), SHUT_WR), 0);
  }
  int answered = 0;
  for (int i = 0; i < kPairs; ++i) {
    SCOPED_TRACE(i);
    auto put = conns[i].read();
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 204);
    auto me = conns[i].read();
    ASSERT_TRUE(me) << "the read behind the write was dropped";
    EXPECT_EQ(me->status, 200);
    EXPECT_NE(me->body.find("\"desktop\""), std::string::npos) << me->body;
    EXPECT_EQ(me->header("Connection"), "close");
    EXPECT_TRUE(conns[i].closedWithin(10s));
    answered += 2;
  }
  std::printf("stress: %d of %d requests before a half-close answered\n", answered, 2 * kPairs);
}
