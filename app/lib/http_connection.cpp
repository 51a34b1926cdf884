// The driver of a connection: it carries out what the connection's core
// (http_connection_core.cpp, where the states and time limits are described)
// asks for, with the system calls, the loop's timers and posts, and the
// worker pools, and gives the core what came of it.
//
// Reading: the driver waits for the socket to turn readable and then reads
// once, without blocking, into its loop's scratch buffer; the core keeps only
// what it has not parsed. The wait is Asio's, on an edge-triggered epoll: a
// readiness that came while no wait was queued is not told again, so the
// driver reads at once, without waiting first, unless its last read emptied
// the socket and a wait has been queued ever since (drained_).
#include "lib/http_connection.h"

#include <malloc.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <charconv>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/post.hpp>

#include "lib/log.h"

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

}  // namespace

class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  Connection(IoLoop& loop, tcp::socket socket, std::string remote)
      : loop_(loop), socket_(std::move(socket)), core_(loop.core, std::move(remote), IoLoop::kReadChunk) {
    next = loop_.conns;
    if (next) next->prev = this;
    loop_.conns = this;
    linked_ = true;
  }

  ~Connection() {
    unlink();
    loop_.ctx.load.closed();
  }

  void start() {
    error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    if (!ec) socket_.non_blocking(true, ec);
    if (ec) {
      act(core_.drop());
      return;
    }
    act(core_.start(now(), loop_.draining));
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
          awaitReadable();
          break;
        case Act::Write:
          if (auto next = writeNow()) {
            a = *next;
            continue;
          }
          break;
        case Act::Linger: {
          error_code ec;
          socket_.shutdown(tcp::socket::shutdown_send, ec);
          a = ec ? core_.gone(now()) : Action{Act::Read, {}};
          continue;
        }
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
        case Act::Yield:
          asio::post(loop_.ioc, [self = shared_from_this()] { self->act(self->core_.turn(self->now())); });
          break;
        case Act::Wait: break;
      }
      // Back to the loop: a readiness that comes now without a queued wait
      // would not be told again.
      if (!readWaiting_) drained_ = false;
      return;
    }
  }

  // Reads once if the socket may hold bytes; nullopt when it must be waited for.
  std::optional<Action> readNow() {
    const std::size_t room = core_.readRoom();
    if (room == 0) return Action{Act::Wait, {}};
    if (readWaiting_ || drained_) return std::nullopt;
    char* buf = loop_.scratch.get();
    for (;;) {
      const ssize_t n = ::recv(socket_.native_handle(), buf, room, MSG_DONTWAIT);
      if (n > 0) {
        drained_ = static_cast<std::size_t>(n) < room;
        return core_.bytes(now(), std::string_view(buf, static_cast<std::size_t>(n)));
      }
      if (n == 0) return core_.ended(now());
      if (errno == EINTR) continue;
      if (wouldBlock(errno)) {
        drained_ = true;
        return std::nullopt;
      }
      return core_.gone(now());
    }
  }

  void awaitReadable() {
    if (readWaiting_ || closed_) return;
    readWaiting_ = true;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
      self->readWaiting_ = false;
      if (self->closed_) return;
      if (ec) {
        self->act(self->core_.gone(self->now()));
        return;
      }
      self->drained_ = false;
      self->act(Action{Act::Read, {}});
    });
  }

  bool sendInterim(std::string_view bytes) {
    const ssize_t n = ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return n == static_cast<ssize_t>(bytes.size());
  }

  // Writes what the socket takes; nullopt when it waits for the socket to take more.
  std::optional<Action> writeNow() {
    const int fd = socket_.native_handle();
    for (;;) {
      const Output out = core_.output();
      ssize_t n;
      if (out.file >= 0 && !out.head.empty()) {
        // The head held back (MSG_MORE) until the body follows it from the
        // memory file by sendfile, so that both leave in the same segments.
        n = ::send(fd, out.head.data(), out.head.size(), MSG_DONTWAIT | MSG_NOSIGNAL | MSG_MORE);
      } else if (out.file >= 0) {
        off_t at = static_cast<off_t>(out.fileOffset);
        n = ::sendfile(fd, out.file, &at, out.fileBytes);
        if (n == 0) return core_.gone(now());  // the file is shorter than it says
      } else {
        iovec iov[2] = {{const_cast<char*>(out.head.data()), out.head.size()},
                        {const_cast<char*>(out.body.data()), out.body.size()}};
        msghdr msg{};
        msg.msg_iov = out.head.empty() ? iov + 1 : iov;
        msg.msg_iovlen = out.head.empty() || out.body.empty() ? 1 : 2;
        n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
      }
      if (n > 0) return core_.written(now(), static_cast<std::size_t>(n));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && wouldBlock(errno)) {
        core_.writeBlocked(now());
        socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const error_code& ec) {
          if (self->closed_) return;
          self->act(ec ? self->core_.gone(self->now()) : Action{Act::Write, {}});
        });
        return std::nullopt;
      }
      return core_.gone(now());
    }
  }

  void offload() {
    auto job = [self = shared_from_this()]() mutable {
      self->core_.runHandler(self->loop_.ctx.handle);
      IoLoop& loop = self->loop_;
      asio::post(loop.ioc, [self = std::move(self)] { self->act(self->core_.handled(self->now())); });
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
    Signal signal = core_.takeParkSignal();
    parkedSelf_ = shared_from_this();
    const std::uint64_t gen = ++parkGen_;
    parkedOn_ = signal;
    asio::io_context& ioc = loop_.ioc;
    parkCallback_ = signal.onFire([weak = weak_from_this(), &ioc, gen] {
      asio::post(ioc, [weak, gen] {
        if (auto self = weak.lock()) self->resume(gen);
      });
    });
  }

  void resume(std::uint64_t gen) {
    if (gen != parkGen_ || !parkedOn_) return;
    parkedOn_.reset();    // the signal let go of the callback when it fired
    parkedSelf_.reset();  // the caller holds the connection for this call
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
    error_code ec;
    socket_.close(ec);
    // While parked nothing else may own the connection; it is let go on a
    // later turn of the loop, as the caller may still be inside it.
    if (parkedSelf_) asio::post(loop_.ioc, [last = std::move(parkedSelf_)] {});
  }

  IoLoop& loop_;
  tcp::socket socket_;
  ConnectionCore core_;
  bool linked_ = false;
  bool closed_ = false;
  bool readWaiting_ = false;  // a wait for readability is queued
  bool drained_ = false;      // the last read emptied the socket, and a wait has been queued since

  // While parked.
  std::optional<Signal> parkedOn_;
  std::uint64_t parkCallback_ = 0;
  std::uint64_t parkGen_ = 0;               // tells a stale resume from the current one
  std::shared_ptr<Connection> parkedSelf_;  // no operation holds a parked connection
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

void IoLoop::startConnection(tcp::socket socket) {
  // Counted open since its accept (ConnectionLoad::opened); the connection's
  // end, or its failure to begin, counts it closed.
  error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) {  // gone before we got to it
    ctx.load.closed();
    return;
  }
  bool made = false;
  try {
    auto conn = std::make_shared<Connection>(*this, std::move(socket), formatRemote(ep));
    made = true;
    conn->start();
  } catch (const std::exception& e) {
    if (!made) ctx.load.closed();
    log::printf("http: Verbindung nicht begonnen: {}", e.what());
  }
}

void IoLoop::sweep() {
  const ConnectionCore::Now now{Clock::now(), date.now()};
  for (Connection* c = conns; c;) {
    Connection* next = c->next;
    c->tick(now);
    c = next;
  }
  if (trims) ctx.load.sweep(now.at);
  sweepTimer.expires_after(sweepEvery);
  sweepTimer.async_wait([this](const error_code& ec) {
    if (!ec) sweep();
  });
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
  error_code ec;
  sweepTimer.cancel(ec);
}

}  // namespace lib::http
