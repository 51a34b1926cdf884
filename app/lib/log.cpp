#include "lib/log.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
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
  // A pipe whose reader has gone raises SIGPIPE at the write, which would end
  // the process where it is not ignored: hold it back on this thread, and take
  // the one the write raised, so that the write fails with EPIPE and the line
  // is dropped. A SIGPIPE that was already waiting is left as it was.
  sigset_t pipeSignal, before;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool waiting = sigismember(&pending, SIGPIPE) == 1;
  // One write for the whole line; a short write (a full pipe) is continued.
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE && !waiting) {
        const timespec now{};
        while (::sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
        }
      }
      break;  // nowhere else to report it
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void fatal(std::string_view message) {
  line(message);
  ::_exit(1);
}

std::optional<std::string> Throttle::pass(std::string_view message, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (wrote_ && now - last_ < every_) {
    ++held_;
    return std::nullopt;
  }
  wrote_ = true;
  last_ = now;
  std::string out(message);
  if (held_ > 0) out += " (" + std::to_string(held_) + " weitere nicht geschrieben)";
  held_ = 0;
  return out;
}

void Throttle::line(std::string_view message) {
  if (auto l = pass(message)) lib::log::line(*l);
}

}  // namespace lib::log
