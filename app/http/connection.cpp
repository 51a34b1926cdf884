// The driver of a connection: it carries out what the connection's core
// (connection_core.cpp, where the states and time limits are described)
// asks for, with the system calls, its loop's posts and the worker pools, and
// gives the core what came of it; and the loop that runs the drivers.
//
// Readiness: a connection's socket is in its loop's epoll set once, edge
// triggered, for reading and writing; the driver notes what the events say
// and reads (or writes) only when the socket may take it: a read that brings
// less than it asked for, or finds nothing, has emptied the socket until the
// next event. So a request that comes in one piece costs one read, and no
// system call is made to wait for the next one.
#include "http/connection.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "lib/log.h"
#include "sync/signal.h"

namespace lib::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

std::string formatRemote(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string out = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  out += ':';
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, ep.port());
  out.append(buf, r.ptr);
  return out;
}

bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

constexpr std::uint32_t kGoneEvents = EPOLLRDHUP | EPOLLHUP | EPOLLERR;

// An accepted socket on its way to its loop: closed, and counted closed,
// should the loop never take it (it stopped first).
struct HandedSocket {
  int fd;
  ConnectionLoad* load;
  HandedSocket(int f, ConnectionLoad& l) : fd(f), load(&l) {}
  HandedSocket(HandedSocket&& o) noexcept : fd(std::exchange(o.fd, -1)), load(o.load) {}
  HandedSocket& operator=(HandedSocket&&) = delete;
  ~HandedSocket() {
    if (fd < 0) return;
    ::close(fd);
    load->closed();
  }
  int take() { return std::exchange(fd, -1); }
};

}  // namespace

class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  Connection(IoLoop& loop, int fd, std::string remote)
      : loop_(loop), fd_(fd), core_(loop.core, std::move(remote), IoLoop::kReadChunk) {
    next = loop_.conns;
    if (next) next->prev = this;
    loop_.conns = this;
    linked_ = true;
  }

  ~Connection() {
    unlink();
    if (fd_ >= 0) ::close(fd_);
    loop_.ctx.load.closed();
  }

  void start() {
    self_ = shared_from_this();  // the loop's, while the socket is open
    const int one = 1;
    int nonBlocking = 1;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = this;
    if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
        ::ioctl(fd_, FIONBIO, &nonBlocking) != 0 || ::epoll_ctl(loop_.epollFd, EPOLL_CTL_ADD, fd_, &ev) != 0) {
      act(core_.drop());
      return;
    }
    act(core_.start(now(), loop_.draining));
  }

  // What epoll reported for the socket.
  void onEvents(std::uint32_t events) {
    if (events & kGoneEvents) hungUp_ = true;  // reads find the end (or the error) from now on
    if (events & (EPOLLIN | kGoneEvents)) readable_ = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) writable_ = true;
    if (closed_) return;
    const ConnState state = core_.state();
    if ((events & (EPOLLHUP | EPOLLERR)) && (state == ConnState::Handling || state == ConnState::Parked) &&
        core_.readRoom() == 0) {
      // Nothing is read now (the client's end of stream came, or the
      // pipelined bytes are at their bound), so no read would find it: the
      // connection broke. A hang-up with our sending side open is a reset.
      act(core_.gone(now()));
      return;
    }
    if (state == ConnState::Writing) {
      if (writable_) act(Action{Act::Write, {}});
    } else if (readable_ && core_.readRoom() > 0) {
      act(Action{Act::Read, {}});
    }
  }

  // From the loop's sweep, a stop, and the end of the server.
  void tick(ConnectionCore::Now n) { act(core_.tick(n)); }
  void drain() { act(core_.drain(now())); }
  void drop() { act(core_.drop()); }

  Connection* prev = nullptr;
  Connection* next = nullptr;

 private:
  ConnectionCore::Now now() { return {Clock::now(), loop_.date.now()}; }

  // Carries out actions until one waits for the socket, a worker, a signal
  // or a turn of the loop.
  void act(Action a) {
    for (;;) {
      if (!a.interim.empty() && !sendInterim(a.interim)) {
        a = core_.gone(now());
        continue;
      }
      switch (a.act) {
        case Act::Read:
          if (auto next = readNow()) {
            a = *next;
            continue;
          }
          return;
        case Act::Write:
          if (auto next = writeNow()) {
            a = *next;
            continue;
          }
          return;
        case Act::Linger: a = ::shutdown(fd_, SHUT_WR) != 0 ? core_.gone(now()) : Action{Act::Read, {}}; continue;
        case Act::Close: closeSocket(); return;
        case Act::Handle:
          core_.runHandler(loop_.ctx.handle);
          a = core_.handled(now());
          continue;
        case Act::Offload:
          offload();
          a = Action{Act::Read, {}};  // the client is watched meanwhile
          continue;
        case Act::Park:
          park();
          a = Action{Act::Read, {}};
          continue;
        case Act::Yield: loop_.post([self = shared_from_this()] { self->act(self->core_.turn(self->now())); }); return;
        case Act::Wait: return;
      }
    }
  }

  // Reads once when the socket may hold bytes; nullopt when the next event must come first.
  std::optional<Action> readNow() {
    const std::size_t room = core_.readRoom();
    if (room == 0 || !readable_) return std::nullopt;
    char* buf = loop_.scratch.get();
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, room, MSG_DONTWAIT);
      if (n > 0) {
        if (static_cast<std::size_t>(n) < room && !hungUp_) readable_ = false;
        return core_.bytes(now(), std::string_view(buf, static_cast<std::size_t>(n)));
      }
      if (n == 0) return core_.ended(now());
      if (errno == EINTR) continue;
      if (wouldBlock(errno)) {
        readable_ = false;
        return std::nullopt;
      }
      return core_.gone(now());
    }
  }

  bool sendInterim(std::string_view bytes) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return n == static_cast<ssize_t>(bytes.size());
  }

  // Writes what the socket takes; nullopt when it waits for the socket to take more.
  std::optional<Action> writeNow() {
    for (;;) {
      if (!writable_) return std::nullopt;
      const Output out = core_.output();
      ssize_t n;
      if (out.file >= 0 && !out.head.empty()) {
        // The head held back (MSG_MORE) until the body follows it from the
        // memory file by sendfile, so that both leave in the same segments.
        n = ::send(fd_, out.head.data(), out.head.size(), MSG_DONTWAIT | MSG_NOSIGNAL | MSG_MORE);
      } else if (out.file >= 0) {
        off_t at = static_cast<off_t>(out.fileOffset);
        n = ::sendfile(fd_, out.file, &at, out.fileBytes);
        if (n == 0) return core_.gone(now());  // the file is shorter than it says
      } else {
        iovec iov[2] = {{const_cast<char*>(out.head.data()), out.head.size()},
                        {const_cast<char*>(out.body.data()), out.body.size()}};
        msghdr msg{};
        msg.msg_iov = out.head.empty() ? iov + 1 : iov;
        msg.msg_iovlen = out.head.empty() || out.body.empty() ? 1 : 2;
        n = ::sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      }
      if (n > 0) return core_.written(now(), static_cast<std::size_t>(n));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && wouldBlock(errno)) {
        writable_ = false;
        core_.writeBlocked(now());
        return std::nullopt;
      }
      return core_.gone(now());
    }
  }

  void offload() {
    auto job = [self = shared_from_this()]() mutable {
      self->core_.runHandler(self->loop_.ctx.handle);
      IoLoop& loop = self->loop_;
      loop.post([self = std::move(self)] { self->act(self->core_.handled(self->now())); });
    };
    const ConnectionContext& ctx = loop_.ctx;
    const unsigned p = core_.pool();
    WorkerPool& pool = p > 0 && p <= ctx.pools.size() ? *ctx.pools[p - 1] : ctx.workers;
    pool.submit(core_.token(), std::move(job));
  }

  // The handler waits for a signal: no thread is held, and the signal's
  // callback only posts to the loop. The callback may run on any thread (at
  // once, here, when the signal has fired already), so it holds the
  // connection weakly and touches nothing of it.
  void park() {
    sync::Signal signal = core_.takeParkSignal();
    const std::uint64_t gen = ++parkGen_;
    parkedOn_ = signal;
    IoLoop& loop = loop_;
    parkCallback_ = signal.onFire([weak = weak_from_this(), &loop, gen] {
      loop.post([weak, gen] {
        if (auto self = weak.lock()) self->resume(gen);
      });
    });
  }

  void resume(std::uint64_t gen) {
    if (gen != parkGen_ || !parkedOn_) return;
    parkedOn_.reset();  // the signal let go of the callback when it fired
    act(core_.resumed(now()));
  }

  void unlink() {
    if (!linked_) return;
    if (prev) prev->next = next;
    else loop_.conns = next;
    if (next) next->prev = prev;
    prev = next = nullptr;
    linked_ = false;
  }

  void closeSocket() {
    if (closed_) return;
    closed_ = true;
    unlink();
    if (parkedOn_) {
      parkedOn_->removeCallback(parkCallback_);  // after this the callback cannot run
      parkedOn_.reset();
    }
    ::close(fd_);  // leaves the epoll set with it
    fd_ = -1;
    if (self_) loop_.closed.push_back(std::move(self_));
  }

  IoLoop& loop_;
  int fd_;
  ConnectionCore core_;
  std::shared_ptr<Connection> self_;
  bool linked_ = false;
  bool closed_ = false;
  bool readable_ = true;  // no event since the socket was found empty
  bool writable_ = true;
  bool hungUp_ = false;  // the client's end of stream (or an error) was reported

  // While parked.
  std::optional<sync::Signal> parkedOn_;
  std::uint64_t parkCallback_ = 0;
  std::uint64_t parkGen_ = 0;  // tells a stale resume from the current one
};

bool ConnectionLoad::sweep(Clock::time_point now) {
  if (now - lastTrim_ < kTrimEvery) return false;
  const long open = open_.load(std::memory_order_relaxed);
  const long peak = peak_.load(std::memory_order_relaxed);
  const bool fell = peak - open >= kTrimFall && open * 2 <= peak;
  if (!fell && released_.load(std::memory_order_relaxed) < kTrimBytes) return false;
  lastTrim_ = now;
  peak_.store(open, std::memory_order_relaxed);
  released_.store(0, std::memory_order_relaxed);
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
  return true;
}

IoLoop::IoLoop(const ConnectionContext& context, std::chrono::milliseconds every) : ctx(context), sweepEvery(every) {
  epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;  // every write is an edge: the counter is never read
  ev.data.ptr = nullptr;
  if (epollFd < 0 || wakeFd < 0 || ::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &ev) != 0) {
    const int e = errno;
    if (epollFd >= 0) ::close(epollFd);
    if (wakeFd >= 0) ::close(wakeFd);
    throw std::system_error(e, std::generic_category(), "epoll");
  }
}

IoLoop::~IoLoop() {
  std::vector<Task> late;
  {
    // Waits for a post from another thread that is still writing its wake-up.
    std::lock_guard lock(postMu_);
    late.swap(posted_);
    ::close(wakeFd);
    ::close(epollFd);
  }
  late.clear();  // tasks that hold connections, posted after the loop stopped
  closed.clear();
}

void IoLoop::hand(tcp::socket socket) {
  error_code ec;
  auto ep = socket.remote_endpoint(ec);
  int fd = -1;
  if (!ec) fd = socket.release(ec);
  if (ec || fd < 0) {  // gone before we got to it
    socket.close(ec);
    ctx.load.closed();
    return;
  }
  post([this, s = HandedSocket(fd, ctx.load), remote = formatRemote(ep)]() mutable {
    startConnection(s.take(), std::move(remote));
  });
}

void IoLoop::startConnection(int fd, std::string remote) {
  // Counted open since its accept (ConnectionLoad::opened); the connection's
  // end, or its failure to begin, counts it closed.
  bool made = false;
  try {
    auto conn = std::make_shared<Connection>(*this, fd, std::move(remote));
    made = true;
    conn->start();
  } catch (const std::exception& e) {
    if (!made) {
      ::close(fd);
      ctx.load.closed();
    }
    log::printf("http: Verbindung nicht begonnen: {}", e.what());
  }
}

void IoLoop::post(Task task) {
  // The wake-up is written under the lock as well: once the task is queued,
  // the loop may run it at once, and the task may be the last thing that kept
  // the server from stopping and destroying this loop (a parked request
  // resumed from another thread). The destructor takes the lock too, so a
  // post that has begun is over before the descriptors are closed.
  std::lock_guard lock(postMu_);
  const bool wake = posted_.empty();
  posted_.push_back(std::move(task));
  hasPosted_.store(true, std::memory_order_release);
  // The loop's own thread looks at the queue before it waits again.
  if (wake && runner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
  }
}

void IoLoop::stop() {
  stopping_.store(true, std::memory_order_release);
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
}

void IoLoop::runPosted() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(postMu_);
    tasks.swap(posted_);
    hasPosted_.store(false, std::memory_order_relaxed);
  }
  for (auto& t : tasks) {
    try {
      t();
    } catch (const std::exception& e) {
      log::printf("http: Ausnahme in der Ereignisschleife: {}", e.what());
    }
  }
}

void IoLoop::run() {
  runner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  constexpr int kBatch = 128;
  epoll_event events[kBatch];
  auto nextSweep = Clock::now();
  while (!stopping_.load(std::memory_order_acquire)) {
    auto now = Clock::now();
    if (now >= nextSweep) {
      sweep();
      nextSweep = now + sweepEvery;
    }
    int timeout = 0;
    if (!hasPosted_.load(std::memory_order_acquire)) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextSweep - now);
      timeout = static_cast<int>(std::max<long long>(0, wait.count()));
    }
    const int n = ::epoll_wait(epollFd, events, kBatch, timeout);
    for (int i = 0; i < n; ++i) {
      if (!events[i].data.ptr) continue;  // a wake-up: the posted tasks run below
      try {
        static_cast<Connection*>(events[i].data.ptr)->onEvents(events[i].events);
      } catch (const std::exception& e) {
        log::printf("http: Ausnahme in der Ereignisschleife: {}", e.what());
      }
    }
    runPosted();
    closed.clear();
  }
  runner_.store(std::thread::id(), std::memory_order_relaxed);
}

void IoLoop::sweep() {
  const ConnectionCore::Now now{Clock::now(), date.now()};
  for (Connection* c = conns; c;) {
    Connection* next = c->next;
    c->tick(now);
    c = next;
  }
  if (trims) ctx.load.sweep(now.at);
}

void IoLoop::drainAll() {
  draining = true;
  for (Connection* c = conns; c;) {
    Connection* next = c->next;
    c->drain();
    c = next;
  }
}

void IoLoop::dropAll() {
  while (conns) conns->drop();
  closed.clear();
}

}  // namespace lib::http
