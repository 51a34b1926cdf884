#include "lib/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace lib::log {

namespace {
std::mutex& writeMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

std::string prefix(std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void line(std::string_view message) {
  std::string text = prefix(std::time(nullptr));
  text.append(message);
  text += '\n';
  std::lock_guard<std::mutex> lock(writeMutex());
  // One write for the whole line; a short write (a full pipe) is continued.
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere else to report it
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void fatal(std::string_view message) {
  line(message);
  ::_exit(1);
}

}  // namespace lib::log
