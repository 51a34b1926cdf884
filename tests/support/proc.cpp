/*
 * Runs a program as a child process for tests and, on top of that, starts the server and learns
 * its port. The constructor prepares everything and forks; afterwards the parent only polls,
 * reading the captured output and reaping the child without blocking. launch() ties the two
 * together: it alternates between searching stderr for the start-up line and asking wait(0ms) for
 * an early end. Both startServer forms go through launch(), and one of them repeats it when the
 * port was taken. A failed start leaves proc null and the reason in failure.
 */
#include "support/proc.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/net.h"

namespace testing_support {

using namespace std::chrono_literals;

Process::Process(const std::string& binary, const std::map<std::string, std::string>& env,
                 const ProcessOptions& options) {
  int errFd = -1;
  if (options.stderrPipe) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the executed program; the dup2 copy on descriptor
    // 2 does not inherit the flag. The reading end is made non-blocking so that stderrText() can
    // drain it without waiting for the child.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    errPipe_ = fds[0];
    errFd = fds[1];
    ::fcntl(errPipe_, F_SETFL, ::fcntl(errPipe_, F_GETFL) | O_NONBLOCK);
  } else {
    char tmpl[] = "/tmp/trellios-stderr-XXXXXX";
    // mkstemp fills in the X characters in place, so tmpl holds the real file name only after this
    // call.
    errFd = ::mkstemp(tmpl);
    if (errFd < 0) throw std::runtime_error("mkstemp failed");
    errPath_ = tmpl;
  }
  char outTmpl[] = "/tmp/trellios-stdout-XXXXXX";
  int outFd = ::mkstemp(outTmpl);
  if (outFd < 0) {
    ::close(errFd);
    throw std::runtime_error("mkstemp failed");
  }
  outPath_ = outTmpl;

  std::vector<std::string> envStrings;
  for (const char* keep : {"PATH", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    // A variable given in env wins over the inherited one, so no name is listed twice.
    if (env.count(keep)) continue;
    if (const char* v = std::getenv(keep)) envStrings.push_back(std::string(keep) + "=" + v);
  }
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers go into the strings themselves, so envStrings must not grow after this;
  // argStrings below follows the same rule.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings = options.wrapper;
  argStrings.push_back(binary);
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  // All strings are built before the fork, which leaves the child only system calls to make. When
  // execve fails the child ends with 127, and wait() reports that like any exit status.
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(errFd, 2);
    ::dup2(outFd, 1);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::close(errFd);
    ::close(outFd);
    // The test process may ignore or block signals; the child starts as a
    // shell would start it.
    sigset_t none;
    // A blocked mask and an ignored SIGPIPE would both survive execve, hence the reset here.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(errFd);
  ::close(outFd);
}

Process::~Process() {
  kill();
  if (errPipe_ >= 0) ::close(errPipe_);
  if (!errPath_.empty()) ::unlink(errPath_.c_str());
  if (!outPath_.empty()) ::unlink(outPath_.c_str());
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so the first result is kept and given to all later calls.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by a signal is mapped as a shell does it: SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // Checked after waitpid, so a timeout of 0 still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void Process::kill() {
  // Once reaped, the pid may belong to another process, so it is not signalled again.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    wait(5s);
  }
}

std::string Process::stderrText() const {
  if (!errPath_.empty()) return readFile(errPath_);
  // The pipe yields each byte once, so errText_ gathers what was read; after closeStderr() the
  // loop is skipped and that text remains available.
  while (errPipe_ >= 0) {
    char buf[4096];
    ssize_t n = ::read(errPipe_, buf, sizeof buf);
    if (n > 0) {
      errText_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // nothing more for now (EAGAIN) or the end
  }
  return errText_;
}

void Process::closeStderr() {
  stderrText();
  if (errPipe_ >= 0) ::close(errPipe_);
  errPipe_ = -1;
}

std::string Process::stdoutText() const { return readFile(outPath_); }

bool Process::waitForLog(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (stderrText().find(needle) != std::string::npos) return true;
    // The child may have written its last lines after the read above, so an ended child gets one
    // final search.
    if (wait(0ms)) return stderrText().find(needle) != std::string::npos;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

namespace {

using Env = std::map<std::string, std::string>;

enum class Start { listening, portTaken, failed };

// Starts the binary with env and waits for its start-up line, which it writes
// once it listens. On failure s.proc is reset and s.failure says why.
Start launch(RunningServer& s, const Env& env, const ProcessOptions& options) {
  s.port = 0;
  s.failure.clear();
  s.proc = std::make_unique<Process>(TRELLIOS_BINARY, env, options);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    if (auto port = listeningPort(s.proc->stderrText())) {
      s.port = *port;
      return Start::listening;
    }
    if (auto status = s.proc->wait(0ms)) {
      // Read again after the end to catch the last output, and before proc is reset, because the
      // destructor removes the file.
      const std::string err = s.proc->stderrText();
      s.failure = "the server ended with status " + std::to_string(*status) + ":\n" + err;
      s.proc.reset();
      const bool taken = *status == 1 && err.find("bind: Address already in use") != std::string::npos;
      return taken ? Start::portTaken : Start::failed;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      s.failure = "no start-up line after 30 s:\n" + s.proc->stderrText();
      s.proc.reset();
      return Start::failed;
    }
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace

std::optional<std::uint16_t> listeningPort(std::string_view log) {
  static const std::regex line(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d TrelliOS \S+ lauscht auf \S*:(\d+) \(Daten: )");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(log.begin(), log.end(), m, line)) return std::nullopt;
  unsigned long port = std::stoul(m[2].str());
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

RunningServer startServer(Env env, const ProcessOptions& options) {
  env.try_emplace("TRELLIOS_ADDR", "127.0.0.1:0");
  RunningServer s;
  launch(s, env, options);
  return s;
}

RunningServer startServer(const std::function<Env(std::uint16_t port)>& envFor) {
  RunningServer s;
  for (int attempt = 0; attempt < 10; ++attempt) {
    const std::uint16_t port = candidatePort();
    if (port == 0) {
      s.failure = "no candidate port";
      return s;
    }
    Env env = envFor(port);
    env.try_emplace("TRELLIOS_ADDR", "127.0.0.1:" + std::to_string(port));
    // Only a taken port is worth another attempt; success and other failures go back to the caller
    // at once.
    if (launch(s, env, {}) != Start::portTaken) return s;
  }
  s.failure = "every candidate port was taken; last: " + s.failure;
  return s;
}

}  // namespace testing_support
