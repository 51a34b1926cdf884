// An in-process server on a free loopback port with a small set of test routes.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/files.h"
#include "http/message.h"
#include "http/server.h"
#include "support/net.h"
#include "sync/signal.h"

namespace http_test {

using lib::http::Request;
using lib::http::Response;
using lib::http::RouteTraits;

// What the offloaded "/wait" handler saw, for the test to inspect.
struct WaitProbe {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool cancelled = false;
  bool finished = false;

  bool waitStarted(std::chrono::milliseconds t) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, t, [&] { return started; });
  }
  bool waitFinished(std::chrono::milliseconds t) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, t, [&] { return finished; });
  }
};

// What the "/park" routes saw. Each request names itself with ?id=.
struct ParkProbe {
  struct Runs {
    int count = 0;
    std::thread::id first;   // the thread of the first run
    bool sameThread = true;  // every later run was on that thread too
  };

  std::mutex mu;
  std::condition_variable cv;
  lib::sync::Signal gate;                      // what /park waits for
  int parked = 0;                              // runs that asked to wait for the gate
  int late = 0;                                // /park/late runs that began
  std::vector<lib::sync::CancelToken> tokens;  // the cancel tokens of those runs
  std::map<std::string, Runs> runs;

  bool waitParked(int n, std::chrono::milliseconds t) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, t, [&] { return parked >= n; });
  }
  bool waitLate(int n, std::chrono::milliseconds t) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, t, [&] { return late >= n; });
  }
  int runsOf(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = runs.find(id);
    return it == runs.end() ? 0 : it->second.count;
  }
};

// Routes:
//   /echo...   the request as lines "key=value" (method, path, rawPath, rawQuery,
//              version, body size, truncated, remote, tls, host, header X-Probe length,
//              whether X-Trailer is among the headers, body if short)
//   /upload    as /echo, body limit 16
//   /cookies   two Set-Cookie fields with another between them
//   /status    status from the query (?204), no body unless ?body
//   /throw     throws
//   /abandon   abandons the answer
//   /wait      offloaded; waits until cancelled or 5 s passed (or ?ms=N)
//   /offload   offloaded (to the network pool for ?network); answers "offloaded:" and the body
//   /later     on the I/O thread: answers "memory" for ?memory, else asks for a
//              worker, where it answers "worker:" and the body; a header set on
//              the I/O thread must not survive the move
//   /length    sets its own Content-Length of 1234 and no body (for HEAD)
//   /shared    a shared body of ?n bytes
//   /file      ?n bytes from ?from of a 1 MiB memory file (fileBytes()); the
//              bytes in memory differ from the file's, so an answer shows
//              where its body was sent from
//   /park      runs where ?on= says (io, worker, network) and waits for probe's
//              gate until it has fired; answers "runs=N same-thread=yes|no
//              worker=yes|no" for ?id=
//   /park/fired  as /park, but asks ?times= times to wait for a signal that
//              has fired already
//   /park/late as /park, but first waits until the client's stream ends
//              (inputEnded), then asks to wait for the gate
//   otherwise  404 with the /echo body
// The bytes of the /file route's memory file.
inline const std::string& fileBytes() {
  static const std::string bytes = [] {
    std::string b(1 << 20, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return b;
  }();
  return bytes;
}

// A memory file made from fileBytes(), whose bytes in memory are then
// overwritten: a body sent from memory shows as "#".
struct MemoryBody {
  std::string memory = fileBytes();
  lib::files::MemoryFile mirror{memory};
  MemoryBody() {
    if (mirror.fd() < 0) throw std::runtime_error("no memory file");
    memory.assign(memory.size(), '#');
  }
};

class TestServer {
 public:
  explicit TestServer(lib::http::ServerOptions opt = {}) {
    if (opt.addr == ":80") opt.addr = "127.0.0.1:0";
    server_ = std::make_unique<lib::http::HttpServer>(
        opt, [this](const Request& r) { return traits(r); }, [this](Request& q, Response& s) { handle(q, s); });
    auto st = server_->listen();
    if (!st) throw std::runtime_error(st.error().message);
    thread_ = std::thread([this] {
      auto st = server_->serve();
      std::lock_guard lock(servedMu_);
      result_ = std::move(st);
      served_ = true;
      servedCv_.notify_all();
    });
  }

  ~TestServer() {
    server_->stop();
    thread_.join();
  }

  std::uint16_t port() const { return server_->port(); }

  // A graceful stop (HttpServer::shutdown).
  void shutdown(std::chrono::milliseconds grace) { server_->shutdown(grace); }
  // Waits for serve() to return; its result, or nullopt when it still serves.
  std::optional<lib::Status> waitServed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(servedMu_);
    if (!servedCv_.wait_for(lock, timeout, [&] { return served_; })) return std::nullopt;
    return result_;
  }

  WaitProbe probe;
  ParkProbe parking;
  std::atomic<int> handled{0};
  std::atomic<bool> ranOnWorker{false};

 private:
  RouteTraits traits(const Request& r) {
    if (r.path == "/upload") return {16, false};
    if (r.path == "/wait") return {0, true};
    if (r.path == "/offload") return {1024, true, r.rawQuery == "network"};
    if (r.path.starts_with("/park")) {
      auto on = r.query("on").value_or("io");
      return {0, on != "io", on == "network"};
    }
    return {1024, false};
  }

  static std::string echo(const Request& r) {
    std::string s;
    s += "method=" + r.method + "\n";
    s += "path=" + r.path + "\n";
    s += "rawPath=" + r.rawPath + "\n";
    s += "rawQuery=" + r.rawQuery + "\n";
    s += "target=" + r.target + "\n";
    s += "version=" + std::to_string(r.version) + "\n";
    s += "body=" + std::to_string(r.body.size()) + "\n";
    s += "truncated=" + std::string(r.bodyTruncated ? "yes" : "no") + "\n";
    s += "remote=" + r.remote + "\n";
    s += "tls=" + std::string(r.tls ? "yes" : "no") + "\n";
    s += "host=" + std::string(r.header("Host")) + "\n";
    s += "probe=" + std::to_string(r.header("X-Probe").size()) + "\n";
    s += "trailer=" + std::string(r.headers.has("X-Trailer") ? "yes" : "no") + "\n";
    s += "content=" + (r.body.size() <= 64 ? r.body : std::string("...")) + "\n";
    return s;
  }

  void handle(Request& r, Response& s) {
    ++handled;
    if (r.path.starts_with("/echo") || r.path == "/upload") {
      s.headers.add("Content-Type", "text/plain");
      s.setBody(echo(r));
    } else if (r.path == "/cookies") {
      s.headers.add("Set-Cookie", "a=1; Path=/");
      s.headers.add("X-Between", "x");
      s.headers.add("Set-Cookie", "b=2; Path=/");
      s.headers.add("Set-Cookie", "c=3");
      s.setBody("cookies");
    } else if (r.path == "/status") {
      s.status = std::stoi(r.rawQuery.substr(0, 3));
      if (r.rawQuery.find("body") != std::string::npos) s.setBody("should not be sent");
    } else if (r.path == "/throw") {
      throw std::runtime_error("boom");
    } else if (r.path == "/abandon") {
      s.setBody("never");
      s.abandon = true;
    } else if (r.path == "/wait") {
      ranOnWorker = true;
      int ms = 5000;
      if (auto v = r.query("ms")) ms = std::stoi(*v);
      {
        std::lock_guard lock(probe.mu);
        probe.started = true;
      }
      probe.cv.notify_all();
      const bool fired = r.cancel.waitFor(std::chrono::milliseconds(ms));
      {
        std::lock_guard lock(probe.mu);
        probe.cancelled = fired;
        probe.finished = true;
      }
      probe.cv.notify_all();
      s.setBody("waited");
    } else if (r.path == "/offload") {
      ranOnWorker = true;
      s.setBody("offloaded:" + r.body);
    } else if (r.path == "/later") {
      if (r.onWorker) {
        ranOnWorker = true;
        s.setBody("worker:" + r.body);
      } else if (r.rawQuery == "memory") {
        s.setBody("memory");
      } else {
        s.headers.add("X-Io-Thread", "1");
        s.toWorker = true;
      }
    } else if (r.path == "/length") {
      s.headers.add("Content-Length", "1234");
    } else if (r.path.starts_with("/park")) {
      park(r, s);
    } else if (r.path == "/file") {
      static const MemoryBody file;
      const std::size_t from = std::stoul(r.query("from").value_or("0"));
      const std::size_t n = std::stoul(r.query("n").value_or("0"));
      s.setSharedBody(std::string_view(file.memory).substr(from, n));
      file.mirror.attach(s);
    } else if (r.path == "/shared") {
      static const std::string big(1 << 20, 'z');
      std::size_t n = std::stoul(r.rawQuery.empty() ? "0" : r.rawQuery);
      s.setSharedBody(std::string_view(big).substr(0, n));
    } else {
      s.status = 404;
      s.setBody(echo(r));
    }
  }

  void park(Request& r, Response& s) {
    if (r.path == "/park/late") {
      {
        std::lock_guard lock(parking.mu);
        ++parking.late;
      }
      parking.cv.notify_all();
      r.inputEnded.waitFor(std::chrono::seconds(10));  // until the client's stream ends
    }
    std::lock_guard lock(parking.mu);
    auto& runs = parking.runs[r.query("id").value_or("")];
    if (++runs.count == 1) runs.first = std::this_thread::get_id();
    else if (runs.first != std::this_thread::get_id()) runs.sameThread = false;
    if (r.path == "/park/fired") {
      if (runs.count <= std::stoi(r.query("times").value_or("0"))) {
        lib::sync::Signal fired;
        fired.fire();
        s.resumeOn = fired;
        return;
      }
    } else if (!parking.gate.fired()) {
      ++parking.parked;
      parking.tokens.push_back(r.cancel);
      parking.cv.notify_all();
      s.setBody("dropped");  // the server must not send this
      s.resumeOn = parking.gate;
      return;
    }
    s.setBody("runs=" + std::to_string(runs.count) + " same-thread=" + (runs.sameThread ? "yes" : "no") +
              " worker=" + (r.onWorker ? "yes" : "no"));
  }

  std::unique_ptr<lib::http::HttpServer> server_;
  std::thread thread_;
  std::mutex servedMu_;
  std::condition_variable servedCv_;
  bool served_ = false;
  lib::Status result_;
};

// The value of "key=" in an /echo body.
inline std::string field(const std::string& body, const std::string& key) {
  const std::string text = "\n" + body;
  auto at = text.find("\n" + key + "=");
  if (at == std::string::npos) return "<missing>";
  auto start = at + key.size() + 2;
  return text.substr(start, text.find('\n', start) - start);
}

inline std::string get(std::string_view target, std::string_view extra = "") {
  return std::string("GET ") + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// A fresh connection still gets an answer.
// Descriptors open in this process: the server's sockets among them.
inline int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// Polls until the count of open descriptors is back at want (a condition, not a pause).
inline bool descriptorsBackTo(int want, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (openDescriptors() != want) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The sockets open in this process, each as "descriptor=socket:[inode]".
inline std::set<std::string> openSockets() {
  std::set<std::string> out;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      const std::string path = std::string("/proc/self/fd/") + e->d_name;
      char target[128];
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      if (n > 7 && std::string_view(target, static_cast<std::size_t>(n)).starts_with("socket:"))
        out.insert(std::string(e->d_name) + "=" + std::string(target, static_cast<std::size_t>(n)));
    }
    ::closedir(d);
  }
  return out;
}

// Polls until the open sockets are those of want again (a condition, not a
// pause). Other descriptors do not count: a library may open or close one of
// its own at any time. On failure, names the sockets that differ.
inline ::testing::AssertionResult socketsBackTo(const std::set<std::string>& want, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto now = openSockets();
    if (now == want) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() > until) {
      auto failure = ::testing::AssertionFailure();
      for (const auto& s : now)
        if (!want.contains(s)) failure << " still open: " << s;
      for (const auto& s : want)
        if (!now.contains(s)) failure << " closed since: " << s;
      return failure;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

inline ::testing::AssertionResult serves(std::uint16_t port) {
  auto r = testing_support::request(port, "GET", "/echo");
  if (!r) return ::testing::AssertionFailure() << "no answer on a fresh connection";
  if (r->status != 200) return ::testing::AssertionFailure() << "status " << r->status;
  return ::testing::AssertionSuccess();
}

}  // namespace http_test
