#include "support/proc.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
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
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::close(fd);
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    ::execve(binary.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(fd);
}

Process::~Process() {
  kill();
  if (!errPath_.empty()) ::unlink(errPath_.c_str());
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

bool Process::waitForLog(std::string_view needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (stderrText().find(needle) != std::string::npos) return true;
    if (wait(0ms)) return stderrText().find(needle) != std::string::npos;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/trellios-test-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable again first, so that a test that removed permissions cleans up.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

RunningServer startServer(std::map<std::string, std::string> env) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    RunningServer s;
    std::string addr;
    if (auto it = env.find("TRELLIOS_ADDR"); it != env.end()) {
      addr = it->second;
      s.port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    } else {
      s.port = freePort();
      env["TRELLIOS_ADDR"] = "127.0.0.1:" + std::to_string(s.port);
    }
    const std::string binary = TRELLIOS_BINARY;
    s.proc = std::make_unique<Process>(binary, env);
    if (!s.proc->waitForLog("lauscht auf", 20s)) return s;
    // Wait until the port answers (or the process ends, for instance on a taken port).
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (s.proc->wait(0ms)) break;
      Connection c(s.port);
      if (c.ok()) return s;
      std::this_thread::sleep_for(10ms);
    }
    if (addr.empty()) env.erase("TRELLIOS_ADDR");
    if (!addr.empty()) return s;  // a fixed address: the caller looks at what happened
  }
  return {};
}

}  // namespace testing_support
