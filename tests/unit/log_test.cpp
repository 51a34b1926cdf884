#include "lib/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Sets TZ for the test's lifetime.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    had_ = std::getenv("TZ") != nullptr;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(Log, PrefixIsLocalDateAndTime) {
  ZoneGuard zone("CET-1");  // one hour east of UTC, no summer time
  EXPECT_EQ(lib::log::prefix(0), "1970/01/01 01:00:00 ");
  EXPECT_EQ(lib::log::prefix(1741940813), "2025/03/14 09:26:53 ");
}

// Sends standard error into a file while it lives.
class CaptureStderr {
 public:
  CaptureStderr() {
    char name[] = "/tmp/log_test_XXXXXX";
    int fd = mkstemp(name);
    path_ = name;
    saved_ = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  std::string finish() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    unlink(path_.c_str());
    return ss.str();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

TEST(Log, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  const std::string filler(3000, 'x');  // long lines make interleaving likely if it can happen
  CaptureStderr capture;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) lib::log::printf("t{} i{} {} end", t, i, filler);
      });
    }
  }
  std::string out = capture.finish();
  std::istringstream lines(out);
  std::string line;
  std::set<std::pair<int, int>> seen;
  int count = 0;
  while (std::getline(lines, line)) {
    // "YYYY/MM/DD HH:MM:SS tT iI xxx... end"
    int y, mo, d, h, mi, sec, t, i, used = 0;
    ASSERT_EQ(
        std::sscanf(line.c_str(), "%4d/%2d/%2d %2d:%2d:%2d t%d i%d %n", &y, &mo, &d, &h, &mi, &sec, &t, &i, &used), 8)
        << line.substr(0, 80);
    ASSERT_EQ(line.substr(static_cast<std::size_t>(used)), filler + " end") << line.substr(0, 80);
    seen.insert({t, i});
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
  EXPECT_EQ(out.back(), '\n');
}

// Standard error a pipe whose reader has gone, SIGPIPE with its default
// action: each line is dropped, the process carries on, and the thread's
// signal mask is as it was.
TEST(LogDeathTest, LinesIntoAPipeWithoutReaderAreDropped) {
  EXPECT_EXIT(
      {
        ::signal(SIGPIPE, SIG_DFL);
        int fds[2];
        if (::pipe(fds) != 0) ::_exit(2);
        ::close(fds[0]);
        ::dup2(fds[1], STDERR_FILENO);
        for (int i = 0; i < 3; ++i) lib::log::line("wetter: niemand liest mit");
        sigset_t mask;
        ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        sigset_t pending;
        ::sigpending(&pending);
        ::_exit(sigismember(&mask, SIGPIPE) || sigismember(&pending, SIGPIPE) ? 3 : 0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(LogDeathTest, FatalWritesTheLineAndExitsWithOne) {
  EXPECT_EXIT(lib::log::fatal("Ende: kaputt"), testing::ExitedWithCode(1),
              R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Ende: kaputt)");
}

}  // namespace

// A line anyone can cause passes once per interval; the next one that passes
// names how many were held back.
TEST(LogThrottle, OneLinePerIntervalWithTheCountOfThoseLeftOut) {
  using namespace std::chrono_literals;
  lib::log::Throttle t(60s);
  const auto t0 = lib::log::Throttle::Clock::time_point{} + 1h;
  EXPECT_EQ(t.pass("a", t0), "a");
  EXPECT_EQ(t.pass("b", t0 + 1s), std::nullopt);
  EXPECT_EQ(t.pass("c", t0 + 59s), std::nullopt);
  EXPECT_EQ(t.pass("d", t0 + 60s), "d (2 weitere nicht geschrieben)");
  EXPECT_EQ(t.pass("e", t0 + 121s), "e") << "the count starts again";
}
