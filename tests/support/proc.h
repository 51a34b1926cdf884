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
#include <vector>

#include "support/files.h"

namespace testing_support {

// How a Process is started beyond its binary and environment.
struct ProcessOptions {
  // A program that runs the binary: its path and arguments, followed by the
  // binary and args ({"/usr/bin/unshare", "--pid", "--fork"}); pid() is then
  // the wrapper's.
  std::vector<std::string> wrapper;
  std::vector<std::string> args;  // the binary's arguments
  // stderr into a pipe the Process reads (stderrText) until closeStderr(),
  // instead of a file: to see what a child does once its log reader is gone.
  bool stderrPipe = false;
};

// A child process with stderr and stdout captured to a file each.
class Process {
 public:
  // Starts binary with exactly env (plus PATH and TZ of the test run); stderr and
  // stdout go to a file each.
  Process(const std::string& binary, const std::map<std::string, std::string>& env, const ProcessOptions& options = {});
  ~Process();  // kills the child (SIGKILL) if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the exit status; nullopt when the process still runs after timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything written to stderr so far (with stderrPipe: what was read from the
  // pipe until closeStderr()).
  std::string stderrText() const;
  // With stderrPipe: reads what the pipe holds, then closes its reading end, so
  // that the child's later writes to stderr fail with EPIPE.
  void closeStderr();
  // Everything written to stdout so far.
  std::string stdoutText() const;
  // Waits until stderr holds needle; false on time-out or exit.
  bool waitForLog(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void kill();

 private:
  pid_t pid_ = -1;
  mutable int errPipe_ = -1;
  mutable std::string errText_;  // read from errPipe_ so far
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

// The port of the start-up line ("TrelliOS 0.7 lauscht auf HOST:PORT (Daten: ...")
// in a server's log; nullopt while there is none. The server writes the line
// once it listens.
std::optional<std::uint16_t> listeningPort(std::string_view log);

// Starts the binary with env and waits for its start-up line. Without an
// address in env it listens on TRELLIOS_ADDR=127.0.0.1:0, a port the system
// picks, which the start-up line names; an address in env is used as it is.
RunningServer startServer(std::map<std::string, std::string> env, const ProcessOptions& options = {});

// For a test that must know the port before the server starts (an address in
// the environment that names it): starts the binary on a candidate port with
// the environment envFor builds for that port (TRELLIOS_ADDR=127.0.0.1:<port>
// is added unless envFor names an address itself), and waits for the start-up
// line. When the process ends because the port was taken meanwhile, starts
// again with a new candidate, up to 10 times.
RunningServer startServer(const std::function<std::map<std::string, std::string>(std::uint16_t port)>& envFor);

}  // namespace testing_support
