// The process-wide logger: one line per event on standard error, each line
// starting with the local date and time ("2025/03/14 09:26:53 ").
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace lib::log {

// Writes one whole line (a line feed is appended); concurrent callers never interleave.
void line(std::string_view message);

template <class... Args>
void printf(fmt::format_string<Args...> f, Args&&... args) {
  line(fmt::format(f, std::forward<Args>(args)...));
}

// Writes the message as one line and ends the process at once with status 1.
[[noreturn]] void fatal(std::string_view message);

// For a line that anyone can cause (a request that needs no sign-in): at
// most one line per interval gets through; those held back in between are
// counted and named in the next one, so that nobody can fill the log.
class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Throttle(std::chrono::seconds every) : every_(every) {}

  // The line to write now, with " (N weitere nicht geschrieben)" when lines
  // were held back since the last one; nullopt while the interval runs.
  std::optional<std::string> pass(std::string_view message, Clock::time_point now = Clock::now());
  // pass(), and the line written when it gets through.
  void line(std::string_view message);

 private:
  const std::chrono::seconds every_;
  std::mutex mu_;
  bool wrote_ = false;
  Clock::time_point last_{};
  std::uint64_t held_ = 0;
};

// The prefix for a given moment, exposed for tests: "YYYY/MM/DD HH:MM:SS ".
std::string prefix(std::time_t when);

}  // namespace lib::log
