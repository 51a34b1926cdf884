// Write throughput of the store, in a temporary directory under TMPDIR (or
// /tmp): settings writes per second by one writer one after another and by 8
// and 64 writers at once, beside the floor, the bare loop of writing a
// temporary file, flushing it, renaming it over the store file and flushing
// the directory, with the same bytes. Two stores: one whose file is about
// 64 KiB, and a small one. Every figure is the median of several rounds; the
// rounds run the measurements interleaved, so a slow spell of the machine
// spreads over all of them.
//
// Usage: store_bench [--seconds S] [--rounds N]   (defaults: 2 seconds, 5 rounds)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;
using Settings = std::map<std::string, std::string>;

struct Shape {
  const char* name;
  int users;          // records in the store, each written by its share of the writers
  int entries;        // settings per record
  std::size_t value;  // bytes per settings value
};

// One record's settings; n makes each write differ from the one before.
Settings record(const Shape& shape, int user, long n) {
  Settings s;
  for (int e = 0; e < shape.entries; ++e) {
    std::string v(shape.value, static_cast<char>('a' + (user + e) % 26));
    const std::string stamp = std::to_string(n);
    v.replace(0, std::min(stamp.size(), v.size()), stamp.substr(0, v.size()));
    s["k" + std::to_string(e)] = std::move(v);
  }
  return s;
}

std::string subject(int user) { return "proxy:user" + std::to_string(user); }

struct Run {
  double perSecond = 0;
  double perRewrite = 0;  // changes per rewrite of the file
  long failed = 0;
};

// Settings writes by the given number of writers at once for the given time.
Run writers(trellios::Store& store, const Shape& shape, int count, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failed{0};
  const auto rewrites = store.fileWrites();
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int w = 0; w < count; ++w) {
    threads.emplace_back([&, w] {
      const int user = w % shape.users;
      for (long n = 0; !stop.load(std::memory_order_relaxed); ++n) {
        if (store.SetSettings(subject(user), record(shape, user, n * count + w))) {
          done.fetch_add(1, std::memory_order_relaxed);
        } else {
          failed.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  Run r;
  r.perSecond = static_cast<double>(done) / elapsed;
  const auto files = store.fileWrites() - rewrites;
  r.perRewrite = files > 0 ? static_cast<double>(done) / static_cast<double>(files) : 0;
  r.failed = failed;
  return r;
}

bool writeAll(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// The floor: the store's own steps for one rewrite, in a loop, on one thread.
Run bare(const std::string& dir, const std::string& bytes, double seconds) {
  const std::string path = dir + "/bare.json", tmp = path + ".tmp";
  long done = 0, failed = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
    if (fd >= 0) ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
    int dfd = ok ? ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ok = ok && dfd >= 0 && ::fsync(dfd) == 0;
    if (dfd >= 0) ::close(dfd);
    ok ? ++done : ++failed;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return Run{static_cast<double>(done) / elapsed, 1, failed};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  if (seconds <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: %s [--seconds S] [--rounds N]\n", argv[0]);
    return 2;
  }
  const char* tmpdir = std::getenv("TMPDIR");
  std::string pattern = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/trellios-store-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  const std::string dir = pattern;

  // 7 records of 40 settings of 200 bytes make a file of about 64 KiB.
  const Shape shapes[] = {{"64 KiB", 7, 40, 200}, {"small", 7, 1, 8}};
  const int counts[] = {1, 8, 64};
  long failures = 0;
  for (const Shape& shape : shapes) {
    const std::string path = dir + "/" + std::string(shape.name[0] == 's' ? "small" : "large") + ".json";
    auto opened = trellios::OpenStore(path);
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().message.c_str());
      return 1;
    }
    trellios::Store& store = **opened;
    for (int u = 0; u < shape.users; ++u) {
      if (auto st = store.SetSettings(subject(u), record(shape, u, 0)); !st) {
        std::fprintf(stderr, "%s\n", st.error().message.c_str());
        return 1;
      }
    }
    const std::string bytes = trellios::encodeStore(store.snapshot());

    std::vector<double> floor;
    std::map<int, std::vector<double>> rate, grouped;
    for (int r = 0; r < rounds; ++r) {
      Run b = bare(dir, bytes, seconds);
      floor.push_back(b.perSecond);
      failures += b.failed;
      for (int count : counts) {
        Run w = writers(store, shape, count, seconds);
        rate[count].push_back(w.perSecond);
        grouped[count].push_back(w.perRewrite);
        failures += w.failed;
      }
    }
    std::printf("store file %s (%zu bytes), median of %d rounds of %.1f s:\n", shape.name, bytes.size(), rounds,
                seconds);
    std::printf("  %-34s %10.0f writes/s\n", "floor (bare write+fsync+rename+fsync)", median(floor));
    for (int count : counts) {
      std::printf("  %2d writer%s %-24s %10.0f writes/s  (%.1f changes per rewrite)\n", count, count == 1 ? " " : "s",
                  count == 1 ? "one after another" : "at once", median(rate[count]), median(grouped[count]));
    }
    std::printf("  ratio 64 writers / 1 writer: %.1fx; 1 writer / floor: %.2f\n\n", median(rate[64]) / median(rate[1]),
                median(rate[1]) / median(floor));
  }
  std::filesystem::remove_all(dir);
  if (failures > 0) {
    std::fprintf(stderr, "%ld writes failed\n", failures);
    return 1;
  }
  return 0;
}
