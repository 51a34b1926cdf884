#include "support/proc.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/net.h"

namespace testing_support {

using namespace std::chrono_literals;

Process::Process(const std::string& binary, const std::map<std::string, std::string>& env) {
  char tmpl[] = "/tmp/trellios-stderr-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  errPath_ = tmpl;
  char outTmpl[] = "/tmp/trellios-stdout-XXXXXX";
  int outFd = ::mkstemp(outTmpl);
  if (outFd < 0) {
    ::close(fd);
    throw std::runtime_error("mkstemp failed");
  }
  outPath_ = outTmpl;

  std::vector<std::string> envStrings;
  for (const char* keep : {"PATH", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (env.count(keep)) continue;
    if (const char* v = std::getenv(keep)) envStrings.push_back(std::string(keep) + "=" + v);
  }
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(fd, 2);
    ::dup2(outFd, 1);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::close(fd);
    ::close(outFd);
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    ::execve(binary.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(fd);
  ::close(outFd);
}

Process::~Process() {
  kill();
  if (!errPath_.empty()) ::unlink(errPath_.c_str());
  if (!outPath_.empty()) ::unlink(outPath_.c_str());
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void Process::kill() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    wait(5s);
  }
}

std::string Process::stderrText() const { return readFile(errPath_); }

std::string Process::stdoutText() const { return readFile(outPath_); }

bool Process::waitForLog(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (stderrText().find(needle) != std::string::npos) return true;
    if (wait(0ms)) return stderrText().find(needle) != std::string::npos;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

namespace {

using Env = std::map<std::string, std::string>;

// Inodes of the sockets that listen on port, from the kernel's TCP tables.
std::set<std::string> listeningInodes(std::uint16_t port) {
  std::set<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(readFile(table));
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      if (state != "0A") continue;  // TCP_LISTEN
      auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      unsigned long localPort = 0;
      const char* first = local.data() + colon + 1;
      const char* last = local.data() + local.size();
      if (std::from_chars(first, last, localPort, 16).ec == std::errc() && localPort == port) out.insert(inode);
    }
  }
  return out;
}

// True when process pid holds a socket that listens on port. A connection
// alone does not tell, for another process may listen on the port.
bool listensOn(pid_t pid, std::uint16_t port) {
  const auto inodes = listeningInodes(port);
  if (inodes.empty()) return false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code linkError;
    const std::string target = std::filesystem::read_symlink(it->path(), linkError).string();
    if (linkError || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
    if (inodes.contains(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}

enum class Start { listening, portTaken, failed };

// Starts the binary with env and waits until it listens on port or ends.
// On failure s.proc is reset and s.failure says why.
Start launch(RunningServer& s, std::uint16_t port, const Env& env) {
  s.port = port;
  s.failure.clear();
  s.proc = std::make_unique<Process>(TRELLIOS_BINARY, env);
  // The start-up line comes before the bind, so only the listening socket
  // itself shows that the start succeeded.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    if (listensOn(s.proc->pid(), port) && Connection(port).ok()) return Start::listening;
    if (auto status = s.proc->wait(0ms)) {
      const std::string err = s.proc->stderrText();
      s.failure =
          "the server ended with status " + std::to_string(*status) + " (port " + std::to_string(port) + "):\n" + err;
      s.proc.reset();
      const bool taken = *status == 1 && err.find("bind: Address already in use") != std::string::npos;
      return taken ? Start::portTaken : Start::failed;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      s.failure =
          "the server does not listen on port " + std::to_string(port) + " after 30 s:\n" + s.proc->stderrText();
      s.proc.reset();
      return Start::failed;
    }
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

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
    if (launch(s, port, env) != Start::portTaken) return s;
  }
  s.failure = "every candidate port was taken; last: " + s.failure;
  return s;
}

RunningServer startServer(Env env) {
  auto it = env.find("TRELLIOS_ADDR");
  if (it == env.end()) return startServer([&env](std::uint16_t) { return env; });
  const std::string& addr = it->second;
  RunningServer s;
  launch(s, static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))), env);
  return s;
}

}  // namespace testing_support
