// Hostile clients at scale against the real binary: thousands of idle and
// slow connections, oversized heads, endless bodies, trickling bodies,
// pipelined floods from clients that never read, garbage, every descriptor
// taken. Meanwhile a prober asks GET /healthz and GET /api/apps on fresh
// connections; every probe must be answered within kProbeBound, and the
// server's resident memory stays bounded. One thread drives all attacking
// sockets with epoll. Time bounds come from the server's own time-outs; each
// test runs alone, in the plain build (see tests/CMakeLists.txt).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/net.h"
#include "support/proc.h"

namespace ts = testing_support;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The server's time-outs (ServerOptions; start-up keeps the defaults): the
// header's, the lingering after an answer that closes, a body's start before
// its minimum rate counts.
constexpr auto kHeaderTimeout = 10s;
constexpr auto kLingerTime = 30s;
constexpr auto kBodyTimeout = 20s;
constexpr std::size_t kBodyMinRate = 500;
// The longest a probe may take, from connect to the whole answer: the
// server's own time-out for a request's head. Measured in the plain build on
// a busy machine, and on one or two cores: p99 under 0.5 s, mostly under
// 50 ms. A server that starves new clients takes longer: an accept that backs
// off, a handshake retried after a full accept queue (1 s, then 3 s), a
// time-out waited out (10 s).
constexpr auto kProbeBound = kHeaderTimeout;
// The resident memory the server may reach during an attack. Measured in the
// plain build: 44–50 MiB with 6,000 connections open, up to 107 MiB at the
// peak of the worst patterns (500 oversized heads, or 500 endless bodies,
// beside 1,000 kept-alive clients). Oversized heads once held up to 1 MiB
// each (284 MiB for the same attack).
constexpr long kMemoryBoundKiB = 256 * 1024;

// A field of /proc/PID/status in KiB (VmRSS, VmHWM), or -1.
long statusKiB(pid_t pid, std::string_view field) {
  const std::string status = ts::readFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find(std::string(field) + ":");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + field.size() + 1));
}

// The sockets a process holds.
long socketsOf(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code linkError;
    if (std::filesystem::read_symlink(it->path(), linkError).string().starts_with("socket:")) ++n;
  }
  return n;
}

// Raises the soft descriptor limit to the hard one (a server started later
// inherits it) and returns how many descriptors the test may use.
long descriptorBudget() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
  }
  return static_cast<long>(std::min<rlim_t>(lim.rlim_cur, 1 << 20));
}

// Scales a wanted number of connections down when all the test opens at
// once (total) would not fit the descriptor budget.
int fit(int wanted, int total, long budget) {
  const long room = budget - 300;  // the test's own files, the prober, the server's few
  if (total <= room) return wanted;
  return static_cast<int>(std::max(10L, wanted * room / total));
}

// A fresh connection per probe: GET /healthz, and every fourth time
// GET /api/apps, whose list must name the seeded app. Also samples the
// server's resident memory.
class Prober {
 public:
  Prober(std::uint16_t port, pid_t pid) : port_(port), pid_(pid) {
    thread_ = std::thread([this] { run(); });
  }
  ~Prober() { stop(); }

  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
  }
  int probes() const { return probes_.load(); }
  // Waits until n more probes were answered (or failed).
  bool waitProbes(int more, std::chrono::seconds timeout) {
    const int target = probes_.load() + more;
    const auto until = Clock::now() + timeout;
    while (probes_.load() < target && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return probes_.load() >= target;
  }

  struct Figures {
    int probes = 0, api = 0;
    std::vector<std::string> failures;
    double p50 = 0, p99 = 0, max = 0;  // ms
    long peakRssKiB = 0;
  };
  // Taken after stop().
  Figures figures() {
    std::lock_guard lock(mu_);
    Figures f;
    f.probes = probes_.load();
    f.api = api_;
    f.failures = failures_;
    f.peakRssKiB = peakRss_;
    std::vector<double> v = latencies_;
    std::sort(v.begin(), v.end());
    if (!v.empty()) {
      f.p50 = v[v.size() / 2];
      f.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
      f.max = v.back();
    }
    return f;
  }
  // Forgets the latencies and the memory peak so far (a new phase begins).
  void resetFigures() {
    std::lock_guard lock(mu_);
    latencies_.clear();
    peakRss_ = 0;
  }

 private:
  void run() {
    for (int i = 0; !stop_; ++i) {
      const bool api = i % 4 == 3;
      const auto start = Clock::now();
      auto res = api ? ts::request(port_, "GET", "/api/apps") : ts::request(port_, "GET", "/healthz");
      const auto took = Clock::now() - start;
      const double ms = std::chrono::duration<double, std::milli>(took).count();
      std::string failure;
      if (!res) failure = "no answer";
      else if (res->status != 200) failure = "status " + std::to_string(res->status);
      else if (!api && res->body != "ok\n") failure = "body " + res->body;
      else if (api && res->body.find("\"seed\"") == std::string::npos) failure = "app list without the seed";
      else if (took > kProbeBound) failure = "answered after " + std::to_string(static_cast<long>(ms)) + " ms";
      const long rss = statusKiB(pid_, "VmRSS");
      {
        std::lock_guard lock(mu_);
        latencies_.push_back(ms);
        if (api) ++api_;
        if (!failure.empty() && failures_.size() < 20)
          failures_.push_back(std::string(api ? "/api/apps: " : "/healthz: ") + failure);
        peakRss_ = std::max(peakRss_, rss);
      }
      ++probes_;
      std::this_thread::sleep_for(10ms);  // the pace of probing, not a wait for anything
    }
  }

  const std::uint16_t port_;
  const pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<int> probes_{0};
  std::mutex mu_;
  std::vector<double> latencies_;
  std::vector<std::string> failures_;
  int api_ = 0;
  long peakRss_ = 0;
  std::thread thread_;
};

void expectProbesHeld(const Prober::Figures& f, const char* phase) {
  std::printf("scale: %s: %d probes (%d of /api/apps), latency p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", phase,
              f.probes, f.api, f.p50, f.p99, f.max);
  EXPECT_GT(f.probes, 0);
  for (const auto& failure : f.failures) ADD_FAILURE() << phase << ": " << failure;
}

// Many client sockets on one thread. Each peer sends its bytes (all at once,
// paced a byte at a time, or endlessly from a generator), reads what comes
// unless told not to, counts whole answers and notes when the server closed.
class Swarm {
 public:
  struct Peer {
    int fd = -1;
    std::string out;  // bytes to send, from sent on
    std::size_t sent = 0;
    std::size_t sentTotal = 0;          // over every refill
    std::function<std::string()> more;  // refills out when it is sent (endless senders)
    Clock::duration pace{};             // > 0: one byte per pace
    Clock::time_point nextSend{};
    bool shutAfter = false;  // shut the sending side once out is sent
    bool reads = true;
    int sendBuffer = 0;  // > 0: SO_SNDBUF, set before the connect
    bool wantWrite = false;
    Clock::time_point opened{}, closedAt{};
    bool closed = false;  // the server closed (end of stream or reset)
    bool reset = false;
    std::string in;  // unparsed bytes of answers
    std::size_t received = 0;
    int answers = 0;
    int firstStatus = 0;
    bool closeAnnounced = false;  // an answer said "Connection: close"
    bool malformed = false;
  };

  explicit Swarm(std::uint16_t port) : port_(port), ep_(::epoll_create1(EPOLL_CLOEXEC)) {}
  ~Swarm() {
    for (auto& p : peers_)
      if (p.fd >= 0) ::close(p.fd);
    ::close(ep_);
  }

  // Connects (a blocking connect; the socket then turns non-blocking) and
  // queues out. The index of the peer, or -1 when the connect failed.
  int open(Peer peer) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (peer.sendBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &peer.sendBuffer, sizeof peer.sendBuffer);
    peer.opened = Clock::now();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    peer.fd = fd;
    peer.nextSend = peer.opened;
    const int index = static_cast<int>(peers_.size());
    peers_.push_back(std::move(peer));
    epoll_event ev{};
    ev.events = peers_.back().reads ? EPOLLIN | EPOLLRDHUP : EPOLLRDHUP;
    ev.data.u32 = static_cast<std::uint32_t>(index);
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    if (peers_.back().pace > Clock::duration::zero()) paced_.push_back(index);
    flush(index);
    return index;
  }

  Peer& operator[](int i) { return peers_[static_cast<std::size_t>(i)]; }
  int size() const { return static_cast<int>(peers_.size()); }

  // Queues more bytes on an open peer.
  void send(int i, std::string_view bytes) {
    Peer& p = (*this)[i];
    p.out.erase(0, p.sent);
    p.sent = 0;
    p.out += bytes;
    flush(i);
  }
  // From now on the peer reads (it did not before).
  void startReading(int i) {
    Peer& p = (*this)[i];
    p.reads = true;
    arm(i);
    drain(i);
  }
  // Closes the peer's socket from this side.
  void hangUp(int i) {
    Peer& p = (*this)[i];
    if (p.fd < 0) return;
    ::close(p.fd);
    p.fd = -1;
  }

  // Drives every socket until done() holds or the deadline passes; done()'s
  // last value.
  bool runUntil(const std::function<bool()>& done, Clock::time_point deadline) {
    epoll_event events[256];
    for (;;) {
      if (done()) return true;
      const auto now = Clock::now();
      if (now >= deadline) return false;
      int n = ::epoll_wait(ep_, events, 256, 5);
      for (int e = 0; e < n; ++e) {
        const int i = static_cast<int>(events[e].data.u32);
        Peer& p = (*this)[i];
        if (p.fd < 0) continue;
        // Reading first: an answer read before the close cannot be lost to a reset.
        if (events[e].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) drain(i);
        if (p.fd >= 0 && !p.closed && (events[e].events & EPOLLOUT)) flush(i);
      }
      if (!paced_.empty()) {
        for (int i : paced_) {
          Peer& p = (*this)[i];
          if (p.fd >= 0 && !p.closed && p.sent < p.out.size() && Clock::now() >= p.nextSend) flush(i);
        }
      }
    }
  }

  // Peers [from, to) that match pred.
  int count(int from, int to, const std::function<bool(const Peer&)>& pred) {
    int n = 0;
    for (int i = from; i < to; ++i)
      if (pred((*this)[i])) ++n;
    return n;
  }

 private:
  void arm(int i) {
    Peer& p = (*this)[i];
    if (p.fd < 0) return;
    epoll_event ev{};
    ev.events = EPOLLRDHUP | (p.reads ? EPOLLIN : 0u) | (p.wantWrite ? EPOLLOUT : 0u);
    ev.data.u32 = static_cast<std::uint32_t>(i);
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, p.fd, &ev);
  }

  void flush(int i) {
    Peer& p = (*this)[i];
    bool blocked = false;
    // A turn sends at most this much, so that a server reading on as fast
    // as the peer sends (a lingering close) cannot hold the loop on one peer.
    constexpr std::size_t kTurn = 256 << 10;
    std::size_t turn = 0;
    while (p.fd >= 0 && !p.closed) {
      if (turn >= kTurn) {
        blocked = true;  // the socket is writable: epoll calls again at once
        break;
      }
      if (p.sent == p.out.size()) {
        if (!p.more || p.received > 0) break;  // as a client does, it stops sending once answered
        p.out = p.more();
        p.sent = 0;
      }
      std::size_t n = p.out.size() - p.sent;
      if (p.pace > Clock::duration::zero()) {
        if (Clock::now() < p.nextSend) break;
        n = 1;
      }
      const ssize_t got = ::send(p.fd, p.out.data() + p.sent, n, MSG_NOSIGNAL);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          blocked = true;
        } else {
          const bool reset = errno == ECONNRESET;
          if (p.reads) drain(i);  // what arrived before
          markClosed(p, reset);
        }
        break;
      }
      p.sent += static_cast<std::size_t>(got);
      p.sentTotal += static_cast<std::size_t>(got);
      turn += static_cast<std::size_t>(got);
      if (p.pace > Clock::duration::zero()) {
        p.nextSend = Clock::now() + p.pace;
        break;
      }
    }
    if (p.fd >= 0 && !p.closed && p.shutAfter && p.sent == p.out.size() && !p.more) {
      ::shutdown(p.fd, SHUT_WR);
      p.shutAfter = false;
    }
    if (blocked != p.wantWrite) {
      p.wantWrite = blocked;
      arm(i);
    }
  }

  void drain(int i) {
    Peer& p = (*this)[i];
    if (!p.reads) {
      // Not reading: only a reset or an end of stream without data shows.
      char c;
      const ssize_t got = ::recv(p.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        markClosed(p, got < 0 && errno == ECONNRESET);
      return;
    }
    char buf[65536];
    for (;;) {
      const ssize_t got = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got > 0) {
        p.received += static_cast<std::size_t>(got);
        p.in.append(buf, static_cast<std::size_t>(got));
        parseAnswers(p);
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      markClosed(p, got < 0 && errno == ECONNRESET);
      return;
    }
  }

  void markClosed(Peer& p, bool reset) {
    if (p.closed) return;
    p.closed = true;
    p.reset = reset;
    p.closedAt = Clock::now();
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, p.fd, nullptr);
  }

  // Takes whole answers (Content-Length framed, as the server writes them) off p.in.
  static void parseAnswers(Peer& p) {
    for (;;) {
      const auto end = p.in.find("\r\n\r\n");
      if (end == std::string::npos) return;
      std::string_view head(p.in.data(), end);
      int status = 0;
      if (!head.starts_with("HTTP/1.1 ") || head.size() < 12 ||
          std::from_chars(head.data() + 9, head.data() + 12, status).ec != std::errc()) {
        p.malformed = true;
        p.in.clear();
        return;
      }
      std::size_t length = 0;
      for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
        std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
        if (line.starts_with("Content-Length: ")) std::from_chars(line.data() + 16, line.data() + line.size(), length);
        if (line == "Connection: close") p.closeAnnounced = true;
      }
      if (p.in.size() < end + 4 + length) return;
      if (p.answers++ == 0) p.firstStatus = status;
      p.in.erase(0, end + 4 + length);
    }
  }

  const std::uint16_t port_;
  const int ep_;
  std::vector<Peer> peers_;
  std::vector<int> paced_;
};

constexpr std::string_view kHealthz = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A started server with the seeded app list the prober looks for.
struct Target {
  ts::TempDir dir;
  ts::RunningServer srv;
  pid_t pid = -1;

  bool start() {
    srv = ts::startServer({{"TRELLIOS_DATA_DIR", dir.file("data")}});
    if (!srv.proc) return false;
    pid = srv.proc->pid();
    auto seed = ts::request(srv.port, "PUT", "/api/apps", {}, R"([{"id":"seed","url":"https://app.example/"}])");
    return seed && seed->status == 200;
  }
};

}  // namespace

// 5,000 kept-alive idle connections and 1,000 that send their head a byte
// every 200 ms. The slow ones are closed, without an answer, once the header
// time-out has run from their connect (never before); the idle ones stay
// open and answer again afterwards; health checks are prompt throughout.
TEST(Scale, IdleAndSlowHeaderConnections) {
  const long budget = descriptorBudget();
  const int idle = fit(5000, 6000, budget);
  const int slow = fit(1000, 6000, budget);
  Target t;
  ASSERT_TRUE(t.start()) << t.srv.failure;
  const long startRss = statusKiB(t.pid, "VmRSS");
  Prober prober(t.srv.port, t.pid);
  Swarm swarm(t.srv.port);

  for (int i = 0; i < idle; ++i) {
    Swarm::Peer p;
    p.out = kHealthz;
    ASSERT_GE(swarm.open(std::move(p)), 0) << "idle connection " << i;
  }
  ASSERT_TRUE(swarm.runUntil([&] { return swarm.count(0, idle, [](auto& p) { return p.answers == 1; }) == idle; },
                             Clock::now() + 60s))
      << swarm.count(0, idle, [](auto& p) { return p.answers == 1; }) << " of " << idle << " idle ones answered";
  // Long enough that a byte every 200 ms cannot finish it within the header time-out.
  const std::string slowHead =
      "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 's') + "\r\n\r\n";
  for (int i = 0; i < slow; ++i) {
    Swarm::Peer p;
    p.out = slowHead;
    p.pace = 200ms;
    ASSERT_GE(swarm.open(std::move(p)), 0) << "slow connection " << i;
  }
  const int all = idle + slow;
  // The server may still be accepting some (the kernel completes a connect before that).
  auto nextLook = Clock::now();
  long held = 0;
  swarm.runUntil(
      [&] {
        if (Clock::now() < nextLook) return false;
        nextLook = Clock::now() + 100ms;
        return (held = socketsOf(t.pid)) >= all;
      },
      Clock::now() + 10s);
  const long heldRss = statusKiB(t.pid, "VmRSS");
  EXPECT_GE(held, all) << "sockets of the server with " << all << " connections open";

  // Until the server has closed every slow one.
  const bool slowClosed =
      swarm.runUntil([&] { return swarm.count(idle, all, [](auto& p) { return p.closed; }) == slow; },
                     Clock::now() + kHeaderTimeout + 30s);
  EXPECT_TRUE(slowClosed) << swarm.count(idle, all, [](auto& p) { return p.closed; }) << " of " << slow
                          << " slow connections closed";
  Clock::duration first = Clock::duration::max(), last{};
  for (int i = idle; i < all; ++i) {
    const auto& p = swarm[i];
    if (!p.closed) continue;
    const auto lived = p.closedAt - p.opened;
    first = std::min(first, lived);
    last = std::max(last, lived);
    EXPECT_GE(lived, kHeaderTimeout) << "slow connection " << i << " closed early";
    EXPECT_EQ(p.received, 0u) << "slow connection " << i << " got an answer";
  }
  EXPECT_EQ(swarm.count(0, idle, [](auto& p) { return p.closed; }), 0) << "idle connections closed by the server";

  // Every idle one is served again.
  for (int i = 0; i < idle; ++i) swarm.send(i, kHealthz);
  EXPECT_TRUE(swarm.runUntil([&] { return swarm.count(0, idle, [](auto& p) { return p.answers == 2; }) == idle; },
                             Clock::now() + 60s))
      << swarm.count(0, idle, [](auto& p) { return p.answers == 2; }) << " of " << idle << " answered again";
  ASSERT_TRUE(prober.waitProbes(5, 30s));
  prober.stop();
  const auto f = prober.figures();
  const long hwm = statusKiB(t.pid, "VmHWM");
  std::printf("scale: %d idle + %d slow-header connections, %ld sockets held by the server\n", idle, slow, held);
  std::printf("scale: slow connections closed after %.2f to %.2f s (header time-out %lld s)\n",
              std::chrono::duration<double>(first).count(), std::chrono::duration<double>(last).count(),
              static_cast<long long>(kHeaderTimeout.count()));
  std::printf("scale: VmRSS %ld KiB at start, %ld KiB with all connections open, peak seen %ld KiB; VmHWM %ld KiB\n",
              startRss, heldRss, f.peakRssKiB, hwm);
  expectProbesHeld(f, "idle and slow");
  EXPECT_LT(std::max(hwm, f.peakRssKiB), kMemoryBoundKiB);
}

namespace {

// An attack of many connections at once: each sends head and then what more()
// gives for as long as the server takes it, or bytes once and shuts its side.
struct Pattern {
  const char* name;
  int connections;
  std::function<std::string(int i)> first;  // the first bytes of connection i
  std::function<std::string()> more;        // endless bytes after them, or none
  int status;                               // the one answer allowed (0: none)
  bool closeAnnounced;                      // the answer says "Connection: close"
  bool mayDropUnanswered;                   // the server may close without an answer
};

std::string fields(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "X-Fill-" + std::to_string(i) + ": " + std::string(8000, 'f') + "\r\n";
  return out;
}

std::string chunk(std::size_t size, char c) {
  char line[32];
  std::snprintf(line, sizeof line, "%zx\r\n", size);
  return line + std::string(size, c) + "\r\n";
}

std::string randomBytes(std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(1024 + gen() % 4096, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

}  // namespace

// Attacks one after another, each of hundreds of connections at once, while
// 1,000 kept-alive clients wait and the prober asks on: every attacking
// connection is answered as the pattern allows, or dropped, and closed; the
// kept-alive ones answer again after each attack; memory stays bounded.
TEST(Scale, HostilePatternsLeaveOtherClientsServed) {
  const long budget = descriptorBudget();
  const int n = fit(500, 2000, budget);
  const int kept = fit(1000, 2000, budget);
  Target t;
  ASSERT_TRUE(t.start()) << t.srv.failure;
  Prober prober(t.srv.port, t.pid);
  Swarm swarm(t.srv.port);
  for (int i = 0; i < kept; ++i) {
    Swarm::Peer p;
    p.out = kHealthz;
    ASSERT_GE(swarm.open(std::move(p)), 0);
  }
  int round = 1;
  auto keptAnswer = [&] {
    return swarm.runUntil(
        [&] { return swarm.count(0, kept, [&](auto& p) { return p.answers == round && !p.closed; }) == kept; },
        Clock::now() + 30s);
  };
  ASSERT_TRUE(keptAnswer());

  const std::string settingsHead =
      "PUT /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: "
      "chunked\r\n\r\n";
  const std::vector<Pattern> patterns = {
      {"oversized head, never ending", n, [](int) { return "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n"; },
       [] { return fields(8); }, 431, true, true},
      {"endless chunked body to the API", n, [&](int) { return settingsHead + chunk(9, '{') + "\"mode\":\"" + "\r\n"; },
       [] { return chunk(65536, 'a'); }, 400, true, false},
      {"endless chunked body to /healthz", n,
       [](int) {
         return std::string("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
       },
       [] { return chunk(65536, 'b'); }, 200, true, false},
      {"endless body of a stated length", n,
       [](int) {
         return std::string(
             "PUT /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
             "Content-Length: 1000000000000\r\n\r\n{\"mode\":\"");
       },
       [] { return std::string(65536, 'c'); }, 400, true, false},
      {"garbage bytes", n, [](int i) { return randomBytes(static_cast<std::uint32_t>(i)); }, nullptr, 400, true, true},
  };
  for (const auto& pat : patterns) {
    SCOPED_TRACE(pat.name);
    prober.resetFigures();
    const int from = swarm.size();
    for (int i = 0; i < pat.connections; ++i) {
      Swarm::Peer p;
      p.out = pat.first(i);
      p.more = pat.more;
      p.shutAfter = !pat.more;
      ASSERT_GE(swarm.open(std::move(p)), 0);
    }
    const int to = swarm.size();
    // A head within the header time-out, the answer, then at most the
    // lingering (the attackers stop sending once answered).
    EXPECT_TRUE(swarm.runUntil([&] { return swarm.count(from, to, [](auto& p) { return p.closed; }) == to - from; },
                               Clock::now() + kHeaderTimeout + kLingerTime + 20s))
        << swarm.count(from, to, [](auto& p) { return p.closed; }) << " of " << to - from << " closed";
    int answered = 0;
    for (int i = from; i < to; ++i) {
      const auto& p = swarm[i];
      EXPECT_FALSE(p.malformed) << "connection " << i;
      if (p.answers == 0) {
        EXPECT_TRUE(pat.mayDropUnanswered) << "connection " << i << " closed without an answer";
        continue;
      }
      ++answered;
      EXPECT_EQ(p.answers, 1) << "connection " << i;
      EXPECT_EQ(p.firstStatus, pat.status) << "connection " << i;
      EXPECT_EQ(p.closeAnnounced, pat.closeAnnounced) << "connection " << i;
    }
    for (int i = from; i < to; ++i) swarm.hangUp(i);
    ++round;
    for (int i = 0; i < kept; ++i) swarm.send(i, kHealthz);
    EXPECT_TRUE(keptAnswer()) << "kept-alive connections after the attack: "
                              << swarm.count(0, kept, [](auto& p) { return p.closed; }) << " closed, "
                              << swarm.count(0, kept, [&](auto& p) { return p.answers == round; }) << " answered, "
                              << swarm.count(0, kept, [&](auto& p) { return p.answers > round; })
                              << " more; server log:\n"
                              << t.srv.proc->stderrText();
    ASSERT_TRUE(prober.waitProbes(5, 30s));
    const auto f = prober.figures();
    std::printf("scale: %s: %d connections, %d answered; VmRSS peak seen %ld KiB\n", pat.name, to - from, answered,
                f.peakRssKiB);
    expectProbesHeld(f, pat.name);
    prober.resetFigures();
  }
  prober.stop();
  std::printf("scale: hostile patterns: VmHWM %ld KiB\n", statusKiB(t.pid, "VmHWM"));
  EXPECT_LT(statusKiB(t.pid, "VmHWM"), kMemoryBoundKiB);
}

// Clients that pipeline requests without end and never read: the server
// writes until their sockets take no more, then stops reading from them, so
// that they stall only themselves. Meanwhile the prober is served; once they
// read, the answers come in order and whole.
TEST(Scale, PipelinedFloodFromClientsThatNeverRead) {
  const long budget = descriptorBudget();
  const int flooders = fit(200, 200, budget);
  constexpr int kReadAfter = 50;  // answers each flooder reads once it reads (47 KB each)
  Target t;
  ASSERT_TRUE(t.start()) << t.srv.failure;
  Prober prober(t.srv.port, t.pid);
  Swarm swarm(t.srv.port);
  const std::string request = "GET /os.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string batch;
  for (int i = 0; i < 64; ++i) batch += request;
  for (int i = 0; i < flooders; ++i) {
    Swarm::Peer p;
    p.reads = false;
    p.sendBuffer = 32 << 10;  // no growth of the buffer: what waits in the kernel stays small
    p.more = [&batch] { return batch; };
    ASSERT_GE(swarm.open(std::move(p)), 0);
  }
  // Every flooder's socket is full: the server has stopped reading from it.
  const auto stalled = [&] { return swarm.count(0, flooders, [](auto& p) { return p.wantWrite && !p.closed; }); };
  ASSERT_TRUE(swarm.runUntil([&] { return stalled() == flooders; }, Clock::now() + 30s))
      << stalled() << " of " << flooders << " flooders stalled";
  const long stalledRss = statusKiB(t.pid, "VmRSS");
  // While they stand still, the prober goes on.
  ASSERT_TRUE(prober.waitProbes(20, 30s));
  EXPECT_EQ(stalled(), flooders);
  std::size_t sent = 0;
  for (int i = 0; i < flooders; ++i) {
    swarm[i].more = nullptr;
    sent += swarm[i].sentTotal;
    swarm.startReading(i);
  }
  const auto readEnough = [&] { return swarm.count(0, flooders, [](auto& p) { return p.answers >= kReadAfter; }); };
  EXPECT_TRUE(swarm.runUntil([&] { return readEnough() == flooders; }, Clock::now() + 60s))
      << readEnough() << " of " << flooders << " flooders read " << kReadAfter << " answers";
  for (int i = 0; i < flooders; ++i) {
    const auto& p = swarm[i];
    EXPECT_FALSE(p.closed) << "flooder " << i;
    EXPECT_FALSE(p.malformed) << "flooder " << i;
    EXPECT_EQ(p.firstStatus, 200) << "flooder " << i;
    swarm.hangUp(i);
  }
  EXPECT_TRUE(ts::request(t.srv.port, "GET", "/healthz"));
  prober.stop();
  const auto f = prober.figures();
  const long hwm = statusKiB(t.pid, "VmHWM");
  std::printf("scale: %d flooders stalled after %zu request bytes sent in all\n", flooders, sent);
  std::printf("scale: flood: VmRSS %ld KiB while stalled, peak seen %ld KiB; VmHWM %ld KiB\n", stalledRss, f.peakRssKiB,
              hwm);
  expectProbesHeld(f, "pipelined flood");
  EXPECT_LT(std::max(hwm, f.peakRssKiB), kMemoryBoundKiB);
}

// Bodies that trickle, a byte every two seconds (within the header time-out
// as the gap between reads, far below the minimum rate): each holds only a
// small buffer while it lasts, and each is closed without an answer once its
// start and the minimum rate have run out, never before.
TEST(Scale, TricklingBodiesHoldLittleAndAreClosedAtTheMinimumRate) {
  const long budget = descriptorBudget();
  const int n = fit(2000, 2000, budget);
  constexpr auto kGap = 2s;
  Target t;
  ASSERT_TRUE(t.start()) << t.srv.failure;
  const long before = statusKiB(t.pid, "VmRSS");
  Prober prober(t.srv.port, t.pid);
  Swarm swarm(t.srv.port);
  const std::string head =
      "PUT /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
      "300000\r\n\r\n{";
  for (int i = 0; i < n; ++i) {
    Swarm::Peer p;
    p.out = head;
    ASSERT_GE(swarm.open(std::move(p)), 0) << "connection " << i;
  }
  auto nextTrickle = Clock::now() + kGap;
  auto trickle = [&] {
    if (Clock::now() < nextTrickle) return;
    nextTrickle = Clock::now() + kGap;
    for (int i = 0; i < n; ++i)
      if (!swarm[i].closed) swarm.send(i, "\"");
  };
  // Every connection held with its head read and its body begun.
  auto nextLook = Clock::now();
  long held = 0;
  swarm.runUntil(
      [&] {
        trickle();
        if (Clock::now() < nextLook) return false;
        nextLook = Clock::now() + 100ms;
        return (held = socketsOf(t.pid)) >= n;
      },
      Clock::now() + 30s);
  EXPECT_GE(held, n);
  swarm.runUntil(
      [&] {
        trickle();
        return false;
      },
      Clock::now() + 1s);  // the pace of the trickle, while the server reads what came
  const long during = statusKiB(t.pid, "VmRSS");
  const double perConnection = static_cast<double>(during - before) / n;
  std::printf("scale: %d trickling bodies: VmRSS %ld KiB before, %ld KiB with them open: %.1f KiB each\n", n, before,
              during, perConnection);
  // A body's buffer grows with the bytes that come, not with the length its head states.
  EXPECT_LT(perConnection, 16.0);

  const bool allClosed = swarm.runUntil(
      [&] {
        trickle();
        return swarm.count(0, n, [](auto& p) { return p.closed; }) == n;
      },
      Clock::now() + kBodyTimeout + kHeaderTimeout + 30s);
  EXPECT_TRUE(allClosed) << swarm.count(0, n, [](auto& p) { return p.closed; }) << " of " << n << " closed";
  Clock::duration first = Clock::duration::max(), last{};
  for (int i = 0; i < n; ++i) {
    const auto& p = swarm[i];
    if (!p.closed) continue;
    const auto lived = p.closedAt - p.opened;
    first = std::min(first, lived);
    last = std::max(last, lived);
    EXPECT_GE(lived, kBodyTimeout) << "connection " << i << " closed early";
    EXPECT_EQ(p.received, 0u) << "connection " << i << " got an answer";
  }
  std::printf("scale: trickling bodies closed after %.2f to %.2f s (body start %lld s, then %zu bytes a second)\n",
              std::chrono::duration<double>(first).count(), std::chrono::duration<double>(last).count(),
              static_cast<long long>(kBodyTimeout.count()), kBodyMinRate);
  ASSERT_TRUE(prober.waitProbes(5, 30s));
  prober.stop();
  expectProbesHeld(prober.figures(), "trickling bodies");
}

// Idle clients take every descriptor the server may give them: a connection
// past the cap is closed at once, and a settings write on a connection open
// from before still reaches the disk.
TEST(Scale, WritesReachTheDiskWhileClientsHoldEveryDescriptor) {
  descriptorBudget();
  Target t;
  ASSERT_TRUE(t.start()) << t.srv.failure;
  ts::Connection writer(t.srv.port);
  ASSERT_TRUE(writer.send(std::string(kHealthz)));
  ASSERT_TRUE(writer.read());
  // The server's limit, as a supervisor may set it while it runs.
  constexpr rlim_t kLimit = 256;
  rlimit lim{kLimit, kLimit};
  ASSERT_EQ(::prlimit(t.pid, RLIMIT_NOFILE, &lim, nullptr), 0) << std::strerror(errno);

  Swarm swarm(t.srv.port);
  const int n = 2 * static_cast<int>(kLimit);
  for (int i = 0; i < n; ++i) {
    Swarm::Peer p;
    p.out = kHealthz;
    ASSERT_GE(swarm.open(std::move(p)), 0) << "connection " << i;
  }
  const auto settled = [&] { return swarm.count(0, n, [](auto& p) { return p.answers > 0 || p.closed; }) == n; };
  EXPECT_TRUE(swarm.runUntil(settled, Clock::now() + 60s)) << swarm.count(0, n, [](auto& p) {
    return p.answers > 0 || p.closed;
  }) << " of " << n << " answered or closed; server log:\n" << t.srv.proc->stderrText();
  const int served = swarm.count(0, n, [](auto& p) { return p.answers > 0 && !p.closed; });
  const int refused = swarm.count(0, n, [](auto& p) { return p.answers == 0 && p.closed; });
  std::printf("scale: descriptor limit %d: %d idle clients served, %d closed at once\n", static_cast<int>(kLimit),
              served, refused);
  EXPECT_GT(served, 0);
  EXPECT_GT(refused, 0);

  const std::string body = R"({"mode":"desktop"})";
  ASSERT_TRUE(writer.send(
      "PUT /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body));
  auto answer = writer.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 204) << answer->body;
  EXPECT_NE(ts::readFile(t.dir.file("data") + "/trellios.json").find("\"desktop\""), std::string::npos);
}

// Clients with no sign-in that send chunked bodies of one-byte chunks, each
// with 200 to 4,000 bytes of chunk extensions, as fast as the server reads,
// to a route that reads no body and to one that does: what the server holds
// per connection stays bounded whatever the framing (a chunk line and its
// extensions are bounded, the body's wire bytes count against its budget),
// every connection is answered and closed once its budget is spent, and the
// probes are answered throughout. Each client connects again after each
// answer until it has sent its share.
TEST(Scale, ChunkExtensionFloodKeepsMemoryBounded) {
  constexpr int kClients = 16;
  constexpr std::size_t kShare = 16 << 20;     // bytes each client sends in all
  constexpr long kGrowthBoundKiB = 64 * 1024;  // over the memory before the flood
  Target t;
  ASSERT_TRUE(t.start()) << t.srv.failure;
  ASSERT_TRUE(ts::request(t.srv.port, "GET", "/healthz"));
  const long before = statusKiB(t.pid, "VmRSS");
  Prober prober(t.srv.port, t.pid);
  Swarm swarm(t.srv.port);

  std::mt19937 gen(7);
  std::string block;  // 64 KiB of one-byte chunks with extensions of random length
  while (block.size() < (64u << 10)) block += "1;e=" + std::string(200 + gen() % 3800, 'x') + "\r\n \r\n";
  const std::string heads[] = {"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n",
                               "PUT /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                               "application/json\r\nTransfer-Encoding: chunked\r\n\r\n"};
  const int statusOf[] = {200, 400};

  struct Client {
    int peer = -1;
    std::size_t sent = 0;  // over its closed connections
    int connections = 0;
  };
  std::vector<Client> clients(kClients);
  auto connect = [&](int c) {
    Swarm::Peer p;
    p.out = heads[c % 2];
    p.more = [&block] { return block; };
    clients[c].peer = swarm.open(std::move(p));
    ++clients[c].connections;
    return clients[c].peer >= 0;
  };
  for (int c = 0; c < kClients; ++c) ASSERT_TRUE(connect(c)) << "client " << c;

  long peak = before;
  std::vector<std::string> wrong;
  auto nextLook = Clock::now();
  bool overBound = false;
  const bool through = swarm.runUntil(
      [&] {
        if (Clock::now() >= nextLook) {
          nextLook = Clock::now() + 20ms;
          peak = std::max(peak, statusKiB(t.pid, "VmRSS"));
          if (peak - before > kGrowthBoundKiB) return overBound = true;  // stop before the machine suffers
        }
        bool done = true;
        for (int c = 0; c < kClients; ++c) {
          Client& cl = clients[c];
          if (cl.peer < 0) continue;  // its share is sent
          done = false;
          const Swarm::Peer& p = swarm[cl.peer];
          if (p.answers == 0 && !p.closed) continue;
          // Answered (or closed without an answer, which is wrong): the next connection.
          if (p.answers != 1 || p.firstStatus != statusOf[c % 2] || !p.closeAnnounced) {
            if (wrong.size() < 10)
              wrong.push_back("client " + std::to_string(c) + ": " + std::to_string(p.answers) + " answers, status " +
                              std::to_string(p.firstStatus) + (p.closeAnnounced ? "" : ", no close announced"));
          }
          cl.sent += p.sentTotal;
          swarm.hangUp(cl.peer);
          cl.peer = -1;
          if (cl.sent < kShare && !connect(c)) return true;
        }
        return done;
      },
      Clock::now() + 300s);
  peak = std::max(peak, statusKiB(t.pid, "VmRSS"));
  ASSERT_TRUE(prober.waitProbes(5, 30s));
  prober.stop();
  std::size_t sent = 0;
  int connections = 0;
  for (const Client& c : clients) {
    sent += c.sent;
    connections += c.connections;
  }
  std::printf(
      "scale: chunk extension flood: %d clients, %zu MiB sent on %d connections; VmRSS %ld KiB before, "
      "peak seen %ld KiB (+%ld KiB)\n",
      kClients, sent >> 20, connections, before, peak, peak - before);
  EXPECT_FALSE(overBound) << "memory grew by more than " << kGrowthBoundKiB << " KiB";
  EXPECT_TRUE(through) << "the flood did not get through: " << (sent >> 20) << " MiB sent";
  for (const auto& w : wrong) ADD_FAILURE() << w;
  EXPECT_LT(peak - before, kGrowthBoundKiB);
  expectProbesHeld(prober.figures(), "chunk extension flood");
}
