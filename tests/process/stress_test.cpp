// Many readers and writers at once: afterwards the store file parses, holds
// the last accepted write of every writer, and no temporary file is left.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>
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
  std::vector<std::thread> threads;
  for (int r = 0; r < 6; ++r) {
    threads.emplace_back([&] {
      while (std::chrono::steady_clock::now() < until) {
        auto res = ts::request(srv.port, "GET", "/api/apps", {"Origin: https://app.example", "X-User: reader"});
        if (!res || res->status != 200 || res->header("Access-Control-Allow-Origin") != "https://app.example" ||
            json::parse(res->body, nullptr, false).is_discarded())
          ++failures;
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
        if (res && res->status == 204)
          lastSettings[w] = value;
        else
          ++failures;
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
        if (res && res->status == 200)
          lastApps[w] = id;
        else
          ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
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
  struct stat st{};
  EXPECT_NE(::stat(dir.file("data/trellios.json.tmp").c_str(), &st), 0);
  std::printf("stress: %d reads, settings writes up to %s, apps up to %s / %s\n", reads.load(),
              lastSettings[0].c_str(), lastApps[0].c_str(), lastApps[1].c_str());
}
