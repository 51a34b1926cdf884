// The HTTP/1.1 server: one event loop per I/O thread, connections handed out
// round robin by the thread that accepts, and worker pools for handlers that
// may wait. The pieces live beside this file: the listening socket
// (listener), reading a request (request_head), writing an answer
// (response_writer), the pools (worker_pool), the connection's state machine
// with its time limits (connection_core) and the loops that drive it
// (connection).
#include <utility>  // before the Boost headers (see the stack notes)

#include "http/server.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "http/connection.h"
#include "http/listener.h"
#include "http/worker_pool.h"
#include "lib/log.h"

namespace lib::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The soft descriptor limit as it is now (a supervisor may change it while
// the process runs).
std::size_t descriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::size_t(1) << 20;
  return static_cast<std::size_t>(lim.rlim_cur);
}

// A socket whose peer went away takes sendfile's writes with SIGPIPE, which
// has no flag to turn it off as send has: the loops' threads block it (a
// blocked signal only waits, and is never taken).
void blockBrokenPipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

ServerOptions normalised(ServerOptions o) {
  if (o.ioThreads < 1) o.ioThreads = 1;
  if (o.workerThreads < 1) o.workerThreads = 1;
  if (o.headerLimit < 64) o.headerLimit = 64;
  return o;
}

}  // namespace

// Everything the server holds.
struct HttpServer::Impl {
  Impl(ServerOptions o, Classifier c, Handler h)
      : opt(normalised(std::move(o))), classify(std::move(c)), handle(std::move(h)) {
    auto shortest = std::min(opt.headerTimeout, opt.idleTimeout);
    auto sweepEvery = std::clamp(shortest / 8, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
    for (std::size_t i = 0; i < opt.pools.size(); ++i) pools.push_back(std::make_unique<WorkerPool>());
    for (int i = 0; i < opt.ioThreads; ++i) loops.push_back(std::make_unique<IoLoop>(context, sweepEvery));
    loops.front()->trims = true;
  }

  ~Impl();

  Status listen();
  Status serve();
  void requestStop(std::optional<Error> fatal);
  void shutdown(std::chrono::milliseconds grace);
  void startDrain();  // with mu held, once serving and draining
  // The accepting thread: stops accepting for good.
  void closeListener();

  void accept();
  void onAccept(const error_code& ec, tcp::socket socket, std::size_t target);

  const ServerOptions opt;
  const Classifier classify;
  const Handler handle;

  WorkerPool pool;
  std::vector<std::unique_ptr<WorkerPool>> pools;  // of their own, for handlers that wait on an outside service
  ConnectionLoad load;
  const ConnectionContext context{opt, classify, handle, pool, pools, load};
  std::vector<std::unique_ptr<IoLoop>> loops;
  // The listening socket is served by a thread of its own; it hands the
  // connections to the loops round robin.
  asio::io_context acceptIoc{1};
  std::thread acceptThread;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> acceptRetry;
  std::chrono::milliseconds acceptDelay{0};
  std::size_t nextLoop = 0;
  std::uint16_t boundPort = 0;
  bool listenerClosed = false;                         // the accepting thread's
  std::chrono::steady_clock::time_point lastCapLog{};  // the accepting thread's

  std::mutex mu;
  std::condition_variable cv;
  bool stopRequested = false;
  bool serving = false;
  bool draining = false;      // a graceful stop was asked for
  bool drainStarted = false;  // and the loops were told
  std::chrono::steady_clock::time_point drainUntil{};
  std::optional<Error> fatal;
};

Status HttpServer::Impl::listen() {
  if (acceptor) return {};
  auto socket = listenTcp(opt.addr);
  if (!socket) return std::unexpected(socket.error());
  boundPort = socket->port;

  // One listening socket, without SO_REUSEPORT: a port that any other socket
  // listens on (SO_REUSEPORT or not) makes bind fail. The loops share it: the
  // accepting thread hands the connections out.
  auto& ioc = acceptIoc;
  auto a = std::make_unique<tcp::acceptor>(ioc);
  error_code ec;
  a->assign(socket->family == AF_INET ? tcp::v4() : tcp::v6(), socket->fd, ec);
  if (ec) {
    ::close(socket->fd);
    return fail("listen tcp " + opt.addr + ": " + ec.message());
  }
  acceptor = std::move(a);
  acceptRetry = std::make_unique<asio::steady_timer>(ioc);
  return {};
}

void HttpServer::Impl::accept() {
  if (listenerClosed) return;
  std::size_t target = nextLoop;
  nextLoop = (nextLoop + 1) % loops.size();
  acceptor->async_accept(
      acceptIoc, [this, target](const error_code& ec, tcp::socket socket) { onAccept(ec, std::move(socket), target); });
}

void HttpServer::Impl::onAccept(const error_code& ec, tcp::socket socket, std::size_t target) {
  if (ec == asio::error::operation_aborted || listenerClosed) return;
  if (ec) {
    int v = ec.value();
    bool fatalError = ec.category() == boost::system::system_category() &&
                      (v == EBADF || v == EINVAL || v == ENOTSOCK || v == EFAULT);
    if (fatalError) {
      requestStop(Error::wrap("accept tcp " + opt.addr, ec.message()));
      return;
    }
    // Out of descriptors, memory or an aborted handshake: wait a little, try again.
    acceptDelay = acceptDelay.count() == 0 ? std::chrono::milliseconds(5)
                                           : std::min(acceptDelay * 2, std::chrono::milliseconds(1000));
    log::printf("http: Fehler beim Annehmen einer Verbindung: {}; neuer Versuch in {} ms", ec.message(),
                acceptDelay.count());
    acceptRetry->expires_after(acceptDelay);
    acceptRetry->async_wait([this](const error_code& e) {
      if (!e) accept();
    });
    return;
  }
  acceptDelay = std::chrono::milliseconds(0);
  // Every connection holds a descriptor; the cap keeps some back, so that
  // what a handler opens (the store's files) is never refused for them.
  const std::size_t cap = opt.maxConnections > 0 ? opt.maxConnections : connectionCapFor(descriptorLimit());
  if (static_cast<std::size_t>(std::max(0L, load.open())) >= cap) {
    error_code ignored;
    socket.close(ignored);
    const auto now = std::chrono::steady_clock::now();
    if (now - lastCapLog >= std::chrono::minutes(1)) {
      lastCapLog = now;
      log::printf("http: {} Verbindungen offen, mehr erlauben die Dateideskriptoren nicht; neue werden geschlossen",
                  cap);
    }
    accept();
    return;
  }
  load.opened();  // counted from here, while it is handed to its loop
  loops[target]->hand(std::move(socket));
  accept();
}

void HttpServer::Impl::closeListener() {
  listenerClosed = true;
  error_code ec;
  if (acceptRetry) acceptRetry->cancel(ec);
  if (acceptor) acceptor->close(ec);
}

void HttpServer::Impl::shutdown(std::chrono::milliseconds grace) {
  std::lock_guard lock(mu);
  const auto until = std::chrono::steady_clock::now() + grace;
  if (!draining || until < drainUntil) drainUntil = until;
  draining = true;
  startDrain();
  cv.notify_all();
}

void HttpServer::Impl::startDrain() {
  if (!serving || !draining || drainStarted || stopRequested) return;
  drainStarted = true;
  asio::post(acceptIoc, [this] { closeListener(); });
  for (auto& lp : loops) {
    IoLoop& loop = *lp;
    loop.post([&loop] { loop.drainAll(); });
  }
}

void HttpServer::Impl::requestStop(std::optional<Error> err) {
  std::lock_guard lock(mu);
  if (err && !fatal && !stopRequested) fatal = std::move(err);
  stopRequested = true;
  cv.notify_all();
}

Status HttpServer::Impl::serve() {
  if (auto st = listen(); !st) return st;
  {
    std::lock_guard lock(mu);
    if (serving) return fail("http: serve läuft bereits");
    serving = true;
  }
  pool.start(opt.workerThreads);
  for (std::size_t i = 0; i < pools.size(); ++i) pools[i]->start(std::max(1, opt.pools[i]));
  asio::post(acceptIoc, [this] { accept(); });
  acceptThread = std::thread([this] {
    auto guard = asio::make_work_guard(acceptIoc);
    for (;;) {
      try {
        acceptIoc.run();
        break;
      } catch (const std::exception& e) {
        log::printf("http: Ausnahme in der Ereignisschleife: {}", e.what());
      } catch (...) {
        log::line("http: Ausnahme in der Ereignisschleife");
      }
    }
  });
  for (auto& lp : loops) {
    IoLoop& loop = *lp;
    loop.thread = std::thread([&loop] {
      blockBrokenPipe();
      for (;;) {
        try {
          loop.run();
          break;
        } catch (const std::exception& e) {
          log::printf("http: Ausnahme in der Ereignisschleife: {}", e.what());
        } catch (...) {
          log::line("http: Ausnahme in der Ereignisschleife");
        }
      }
    });
  }

  std::optional<Error> result;
  {
    std::unique_lock lock(mu);
    startDrain();
    for (;;) {
      if (stopRequested) break;
      if (!draining) {
        cv.wait(lock, [&] { return stopRequested || draining; });
        continue;
      }
      // Draining: until the last connection is gone or the grace has passed.
      if (load.open() <= 0 || std::chrono::steady_clock::now() >= drainUntil) break;
      cv.wait_until(lock, std::min(drainUntil, std::chrono::steady_clock::now() + std::chrono::milliseconds(10)));
    }
    stopRequested = true;
    result = fatal;
  }
  acceptIoc.stop();
  if (acceptThread.joinable()) acceptThread.join();
  for (auto& lp : loops) lp->stop();
  for (auto& lp : loops)
    if (lp->thread.joinable()) lp->thread.join();
  // The loops stand still: drop every connection and the listener.
  for (auto& lp : loops) lp->dropAll();
  if (acceptor) {
    error_code ec;
    acceptor->close(ec);
  }
  pool.stop();
  for (auto& p : pools) p->stop();
  {
    std::lock_guard lock(mu);
    serving = false;
    cv.notify_all();
  }
  if (result) return std::unexpected(*result);
  return {};
}

HttpServer::Impl::~Impl() {
  {
    std::unique_lock lock(mu);
    stopRequested = true;
    cv.notify_all();
    cv.wait(lock, [&] { return !serving; });
  }
  pool.stop();
  for (auto& p : pools) p->stop();
  acceptRetry.reset();
  acceptor.reset();
  loops.clear();
}

HttpServer::HttpServer(ServerOptions options, Classifier classify, Handler handle)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(classify), std::move(handle))) {}

HttpServer::~HttpServer() = default;

Status HttpServer::listen() { return impl_->listen(); }

std::uint16_t HttpServer::port() const { return impl_->boundPort; }

Status HttpServer::serve() { return impl_->serve(); }

void HttpServer::stop() { impl_->requestStop(std::nullopt); }

void HttpServer::shutdown(std::chrono::milliseconds grace) { impl_->shutdown(grace); }

std::size_t connectionCapFor(std::size_t descriptorLimit) {
  const std::size_t reserve = std::clamp<std::size_t>(descriptorLimit / 8, 64, 256);
  return descriptorLimit > 2 * reserve ? descriptorLimit - reserve : descriptorLimit / 2;
}

}  // namespace lib::http
