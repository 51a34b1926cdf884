// The I/O side of the HTTP server: one event loop per I/O thread, holding the
// connections it serves and sweeping their deadlines. Each connection is a
// socket-free state machine (ConnectionCore, whose states and time-outs are
// described in connection_core.cpp) and a driver that carries out what
// it asks: reads, writes, timers, worker pools.
#pragma once

#include <utility>  // before the Boost headers (see the stack notes)

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "http/connection_core.h"
#include "http/message.h"
#include "http/options.h"
#include "http/response_writer.h"
#include "http/worker_pool.h"

namespace lib::http {

// What every connection of a server uses. The server owns all of it and
// outlives its loops.
struct ConnectionContext {
  const ServerOptions& options;
  const Classifier& classify;
  const Handler& handle;
  WorkerPool& workers;
  std::vector<std::unique_ptr<WorkerPool>>& pools;  // RouteTraits::pool n is pools[n-1]
  ConnectionLoad& load;
};

class Connection;

// One I/O thread: its event loop (an edge-triggered epoll set of its
// connections' sockets, a wake-up descriptor for what other threads post to
// it), its connections, its sweep and its Date text. Everything here but
// post() and stop() is used on the loop's own thread, except while the loop
// stands still (before its thread starts, after it is joined).
struct IoLoop {
  using Task = std::move_only_function<void()>;

  IoLoop(const ConnectionContext& context, std::chrono::milliseconds every);
  ~IoLoop();
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  // From the accepting thread: the socket leaves its io_context and is
  // served by this loop. Counted open already (ConnectionLoad::opened).
  void hand(boost::asio::ip::tcp::socket socket);
  // Runs task on the loop's thread, soon (from any thread).
  void post(Task task);
  // Waits for events and runs what they call for, and the sweep every
  // sweepEvery, until stop().
  void run();
  // From any thread: run() returns once it is through what it does now.
  void stop();

  // Checks every connection's deadline and lets connections that stayed idle
  // since the last sweep give back their buffers. The loop that trims also
  // returns freed memory to the system (ConnectionLoad).
  void sweep();
  // The server stops gracefully: idle connections go, the others after the
  // answer under way (see ConnectionCore::drain).
  void drainAll();
  // The server stops: every connection goes; requests whose handler runs or
  // waits see their cancel token fire.
  void dropAll();

  // The most one read brings; every read of the loop's connections lands in
  // scratch, and a connection keeps only what it has not parsed yet.
  static constexpr std::size_t kReadChunk = 64 << 10;

  const ConnectionContext& ctx;
  const CoreContext core{ctx.options, ctx.classify, ctx.load};
  const std::chrono::milliseconds sweepEvery;
  const std::unique_ptr<char[]> scratch{new char[kReadChunk]};
  bool trims = false;           // this loop's sweep trims the heap (one loop of a server)
  bool draining = false;        // the server stops gracefully
  Connection* conns = nullptr;  // intrusive list of the open connections
  int epollFd = -1;
  int wakeFd = -1;  // an eventfd in the epoll set: a write wakes the loop
  DateCache date;
  std::thread thread;
  // Closed connections are let go after the batch of events that closed
  // them, which may still name them.
  std::vector<std::shared_ptr<Connection>> closed;

 private:
  void startConnection(int fd, std::string remote);
  void runPosted();

  std::mutex postMu_;
  std::vector<Task> posted_;
  std::atomic<bool> hasPosted_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<std::thread::id> runner_{};
};

}  // namespace lib::http
