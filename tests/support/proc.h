// Starting the real binary with an environment of its own, for process tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/files.h"

namespace testing_support {

// A child process with stderr and stdout captured to a file each.
class Process {
 public:
  // Starts binary with exactly env (plus PATH and TZ of the test run); stderr and
  // stdout go to a file each.
  Process(const std::string& binary, const std::map<std::string, std::string>& env);
  ~Process();  // kills the child (SIGKILL) if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the exit status; nullopt when the process still runs after timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything written to stderr so far.
  std::string stderrText() const;
  // Everything written to stdout so far.
  std::string stdoutText() const;
  // Waits until stderr holds needle; false on time-out or exit.
  bool waitForLog(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void kill();

 private:
  pid_t pid_ = -1;
  std::string errPath_;
  std::string outPath_;
  std::optional<int> status_;
};

// A started server: its process runs and listens on port.
struct RunningServer {
  std::uint16_t port = 0;
  std::unique_ptr<Process> proc;  // null when the server did not start
  std::string failure;            // why it did not start, with its stderr
};

// Starts the binary on a candidate port with the environment envFor builds for
// that port (TRELLIOS_ADDR=127.0.0.1:<port> is added unless envFor names an
// address itself). Waits until the process listens on the port. When the
// process ends because the port was taken meanwhile, starts again with a new
// candidate, up to 10 times.
RunningServer startServer(const std::function<std::map<std::string, std::string>(std::uint16_t port)>& envFor);
// The same for one environment. An address named in env is used as it is,
// without a retry, and the port is read from it.
RunningServer startServer(std::map<std::string, std::string> env);

}  // namespace testing_support
