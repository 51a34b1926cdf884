// The floor under a durable store write: the same bytes written to a temporary
// file, flushed, renamed over the store file and the directory flushed, in a
// loop, as fast as the disk allows. Nothing else: no parsing, no lock, no HTTP.
//
// Usage: fsync_floor DIR BYTES_FILE SECONDS
// Prints one line: writes=N seconds=S p50_us=X p99_us=Y cpu_us_per_write=Z
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// Loads the payload into memory once, then repeats the replace cycle until a monotonic deadline,
// keeping one latency sample per cycle for the sorted percentiles. Each cycle's end reading is
// also the next one's start, so the samples add up to the elapsed time, bookkeeping included.
static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// User plus system time of the process: kernel work in its calls counts, waiting for the disk does
// not.
static double cpu_s(void) {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
         (double)ru.ru_stime.tv_usec / 1e6;
}

// Reads errno, so call it directly after the failing call.
static void die(const char* what, const char* path) {
  fprintf(stderr, "fsync_floor: %s %s: %s\n", what, path, strerror(errno));
  exit(1);
}

// Comparing yields -1, 0 or 1; a difference cut to int would make 1.2 and 1.6 equal.
static int cmp_double(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: fsync_floor DIR BYTES_FILE SECONDS\n");
    return 2;
  }
  const char* dir = argv[1];
  double seconds = atof(argv[3]);

  int in = open(argv[2], O_RDONLY | O_CLOEXEC);
  if (in < 0) die("open", argv[2]);
  struct stat st;
  if (fstat(in, &st) != 0) die("stat", argv[2]);
  size_t len = (size_t)st.st_size;
  // malloc(0) may return null, which would look like a failure for an empty file.
  char* bytes = malloc(len ? len : 1);
  if (!bytes) return 1;
  size_t got = 0;
  while (got < len) {
    ssize_t n = read(in, bytes + got, len - got);
    if (n <= 0) die("read", argv[2]);
    got += (size_t)n;
  }
  close(in);

  char path[4096], tmp[4096];
  snprintf(path, sizeof path, "%s/trellios.json", dir);
  // Same directory as the target, because rename cannot cross file systems.
  snprintf(tmp, sizeof tmp, "%s/trellios.json.tmp", dir);

  size_t cap = 1 << 16, count = 0;
  double* lat = malloc(cap * sizeof *lat);
  if (!lat) return 1;

  double cpu0 = cpu_s();
  double start = now_s(), end = start + seconds, t = start;
  // Checked only between cycles, so the last may overrun; the report uses the real elapsed time.
  while (t < end) {
    double t0 = t;
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) die("open", tmp);
    size_t off = 0;
    // A write may be partial: off resumes after the bytes taken.
    while (off < len) {
      ssize_t n = write(fd, bytes + off, len - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        die("write", tmp);
      }
      off += (size_t)n;
    }
    // Flushed before the rename, or a crash could leave the final name on incomplete data.
    if (fsync(fd) != 0) die("fsync", tmp);
    if (close(fd) != 0) die("close", tmp);
    if (rename(tmp, path) != 0) die("rename", tmp);
    // Flushing the directory makes the rename itself durable.
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) die("open", dir);
    if (fsync(dfd) != 0) die("fsync", dir);
    close(dfd);
    t = now_s();
    if (count == cap) {
      cap *= 2;
      double* grown = realloc(lat, cap * sizeof *lat);
      if (!grown) return 1;
      lat = grown;
    }
    lat[count++] = (t - t0) * 1e6;
  }
  double cpu = cpu_s() - cpu0;
  double took = t - start;
  qsort(lat, count, sizeof *lat, cmp_double);
  // Truncated rank: 200 samples give index 99 here and 197 for p99. Zero samples must skip this,
  // as count - 1 would wrap.
  double p50 = count ? lat[(size_t)(0.50 * (double)(count - 1))] : 0;
  double p99 = count ? lat[(size_t)(0.99 * (double)(count - 1))] : 0;
  printf("writes=%zu seconds=%.3f p50_us=%.0f p99_us=%.0f cpu_us_per_write=%.1f\n", count, took, p50, p99,
         count ? cpu * 1e6 / (double)count : 0.0);
  free(lat);
  free(bytes);
  return 0;
}
