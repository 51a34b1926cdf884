// The process-wide logger: one line per event on standard error, each line
// starting with the local date and time ("2025/03/14 09:26:53 ").
#pragma once

#include <fmt/format.h>

#include <ctime>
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

// The prefix for a given moment, exposed for tests: "YYYY/MM/DD HH:MM:SS ".
std::string prefix(std::time_t when);

}  // namespace lib::log
