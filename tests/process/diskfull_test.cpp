// The data directory on a small tmpfs that runs full: a write that no longer
// fits is answered with the store's error, nothing stored before is lost (in
// the file, in the answers, after a restart), the server starts on the full
// disk, and once there is room again the next write reaches the file with
// every change made meanwhile. Needs root to mount; skipped otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "support/net.h"
#include "support/proc.h"

namespace ts = testing_support;
using nlohmann::json;

namespace {

constexpr const char* kENOSPC = "No space left on device";

// 40 settings of 200 bytes: about 9 KiB of store file per user, so a rewrite
// needs several pages of the filesystem.
std::string fullSettings(char fill) {
  json s = json::object();
  for (int i = 0; i < 40; ++i) s["k" + std::to_string(i)] = std::string(200, fill);
  return s.dump();
}

class DiskFull : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs for the data directory needs root";
    char tmpl[] = "/tmp/trellios-full-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr) << std::strerror(errno);
    mnt_ = tmpl;
    if (::mount("tmpfs", mnt_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700") != 0) {
      const int e = errno;
      GTEST_SKIP() << "cannot mount a 256 KiB tmpfs at " << mnt_ << ": " << std::strerror(e);
    }
    mounted_ = true;
    data_ = mnt_ + "/data";
  }

  void TearDown() override {
    srv_.proc.reset();  // nothing of the server may hold the mount
    if (filler_ >= 0) ::close(filler_);
    if (mounted_ && ::umount(mnt_.c_str()) != 0) {
      ADD_FAILURE() << "umount " << mnt_ << ": " << std::strerror(errno) << "; detached instead";
      ::umount2(mnt_.c_str(), MNT_DETACH);
    }
    if (!mnt_.empty()) ::rmdir(mnt_.c_str());
  }

  void start() {
    srv_.proc.reset();
    srv_ = ts::startServer(
        {{"TRELLIOS_DATA_DIR", data_}, {"TRELLIOS_PROXY_AUTH", "true"}, {"TRELLIOS_USER_HEADER", "X-User"}});
    ASSERT_TRUE(srv_.proc) << srv_.failure;
  }

  std::optional<ts::HttpResponse> put(const std::string& target, const std::string& user, const std::string& body) {
    return ts::request(srv_.port, "PUT", target, {"X-User: " + user}, body);
  }
  json settingsOf(const std::string& user) {
    auto me = ts::request(srv_.port, "GET", "/api/me", {"X-User: " + user});
    return me && me->status == 200 ? json::parse(me->body)["settings"] : json();
  }
  json apps() {
    auto res = ts::request(srv_.port, "GET", "/api/apps");
    return res && res->status == 200 ? json::parse(res->body)["apps"] : json();
  }
  std::string storeFile() const { return ts::readFile(data_ + "/trellios.json"); }
  bool tempFileExists() const {
    struct stat st {};
    return ::stat((data_ + "/trellios.json.tmp").c_str(), &st) == 0;
  }

  // Writes a filler file until the filesystem refuses more, then gives back
  // pagesBack pages.
  void fill(int pagesBack) {
    filler_ = ::open((mnt_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(filler_, 0) << std::strerror(errno);
    const std::string page(4096, 'f');
    off_t size = 0;
    for (;;) {
      const ssize_t n = ::write(filler_, page.data(), page.size());
      if (n > 0) {
        size += n;
        continue;
      }
      ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);
      break;
    }
    ASSERT_GE(size, 4096 * pagesBack);
    ASSERT_EQ(::ftruncate(filler_, size - 4096 * pagesBack), 0) << std::strerror(errno);
  }
  void unfill() {
    ::close(filler_);
    filler_ = -1;
    ASSERT_EQ(::unlink((mnt_ + "/filler").c_str()), 0) << std::strerror(errno);
  }

  std::string mnt_, data_;
  bool mounted_ = false;
  int filler_ = -1;
  ts::RunningServer srv_;
};

}  // namespace

TEST_F(DiskFull, FailedWritesKeepTheStoredDataAndTheNextOnePersists) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string list = R"([{"id":"cloud","url":"https://cloud.example/"}])";
  ASSERT_EQ(put("/api/apps", "anna", list)->status, 200);
  const std::string anna1 = fullSettings('a'), bob1 = fullSettings('b');
  ASSERT_EQ(put("/api/settings", "anna", anna1)->status, 204);
  ASSERT_EQ(put("/api/settings", "bob", bob1)->status, 204);
  const json storedApps = apps();
  ASSERT_EQ(storedApps.size(), 1u);
  const std::string stored = storeFile();
  ASSERT_GT(stored.size(), 16'000u);

  // One page left: less than a rewrite of the store needs.
  ASSERT_NO_FATAL_FAILURE(fill(1));
  int refusals = 0;
  const std::string refusal = "schreibe " + data_ + "/trellios.json.tmp: " + kENOSPC;
  struct Case {
    const char* name;
    const char* target;
    const char* user;
    std::string body;
  } cases[] = {
      {"settings of a stored user", "/api/settings", "anna", fullSettings('A')},
      {"settings of a new user", "/api/settings", "carl", R"({"mode":"terminal"})"},
      {"the app list", "/api/apps", "anna", R"([{"id":"notes","url":"https://notes.example/"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = put(c.target, c.user, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    ++refusals;
    EXPECT_EQ(res->header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(json::parse(res->body, nullptr, false), json({{"error", refusal}})) << res->body;
    EXPECT_EQ(storeFile(), stored) << "a failed write changed the store file";
  }
  // What was stored before is still served; the refused changes are held in
  // memory (and would reach the file with the next write that succeeds).
  EXPECT_EQ(settingsOf("bob"), json::parse(bob1));
  EXPECT_EQ(settingsOf("anna"), json::parse(fullSettings('A')));

  // A restart on the full disk: the server starts, the refused changes are
  // gone, everything stored is there.
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(storeFile(), stored);
  EXPECT_EQ(settingsOf("anna"), json::parse(anna1));
  EXPECT_EQ(settingsOf("bob"), json::parse(bob1));
  EXPECT_EQ(settingsOf("carl"), json::object());
  EXPECT_EQ(apps(), storedApps);
  // Still full: refused again, now with a partial temporary file in the way.
  const std::string bob2 = fullSettings('B');
  auto refused = put("/api/settings", "bob", bob2);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  ++refusals;
  EXPECT_EQ(json::parse(refused->body, nullptr, false), json({{"error", refusal}})) << refused->body;
  EXPECT_EQ(storeFile(), stored);

  // Room again: the next write persists, with bob's refused change held since.
  ASSERT_NO_FATAL_FAILURE(unfill());
  const std::string anna3 = R"({"mode":"desktop"})";
  ASSERT_EQ(put("/api/settings", "anna", anna3)->status, 204);
  EXPECT_FALSE(tempFileExists()) << "a temporary file left after a successful write";
  auto file = json::parse(storeFile(), nullptr, false);
  ASSERT_FALSE(file.is_discarded());
  EXPECT_EQ(file["users"]["proxy:anna"]["settings"], json::parse(anna3));
  EXPECT_EQ(file["users"]["proxy:bob"]["settings"], json::parse(bob2));
  EXPECT_EQ(file["apps"], storedApps);
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(settingsOf("anna"), json::parse(anna3));
  EXPECT_EQ(settingsOf("bob"), json::parse(bob2));
  EXPECT_EQ(apps(), storedApps);
  std::printf(
      "diskfull: store file %zu bytes on a 256 KiB tmpfs; %d writes refused with \"%s\", file unchanged; "
      "the next write after the filler went persisted\n",
      stored.size(), refusals, refusal.c_str());
}

// The first start on a full disk cannot create the store file: it stops with
// the write's error and leaves nothing that keeps the next start, with room
// again, from creating an empty store.
TEST_F(DiskFull, FirstStartOnAFullDiskStopsAndTheNextOneCreatesTheStore) {
  ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0) << std::strerror(errno);
  ASSERT_NO_FATAL_FAILURE(fill(0));
  ts::Process p(TRELLIOS_BINARY, {{"TRELLIOS_ADDR", "127.0.0.1:1"}, {"TRELLIOS_DATA_DIR", data_}});
  EXPECT_EQ(p.wait(std::chrono::seconds(30)), 1);
  const std::string refusal = "schreibe " + data_ + "/trellios.json.tmp: " + kENOSPC;
  EXPECT_NE(p.stderrText().find(refusal), std::string::npos) << p.stderrText();
  struct stat st {};
  EXPECT_NE(::stat((data_ + "/trellios.json").c_str(), &st), 0) << "a store file appeared on the full disk";

  ASSERT_NO_FATAL_FAILURE(unfill());
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(storeFile(), "{\n  \"apps\": [],\n  \"users\": {}\n}\n");
  EXPECT_FALSE(tempFileExists());
  ASSERT_EQ(put("/api/settings", "anna", R"({"mode":"desktop"})")->status, 204);
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(settingsOf("anna"), json({{"mode", "desktop"}}));
}
