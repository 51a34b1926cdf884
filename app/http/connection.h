// The I/O side of the HTTP server: one event loop per I/O thread, holding the
// connections it serves and sweeping their deadlines. The connection's states
// and its time-outs are described in http_connection.cpp.
#pragma once

#include <utility>  // before the Boost headers (see the stack notes)

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/message.h"
#include "http/options.h"
#include "http/response_writer.h"
#include "http/worker_pool.h"

namespace lib::http {

// The connections open across all loops, and the return of freed memory to
// the system once their number has fallen (after a burst of connections, the
// heap would otherwise keep the pages their buffers had).
class ConnectionLoad {
 public:
  using Clock = std::chrono::steady_clock;

  void opened();
  void closed() { open_.fetch_sub(1, std::memory_order_relaxed); }
  // A connection gave back buffers it held while idle.
  void released(std::size_t bytes) { released_.fetch_add(bytes, std::memory_order_relaxed); }
  long open() const { return open_.load(std::memory_order_relaxed); }

  // Head bytes past a connection's allowance draw on one budget shared by all
  // connections (ServerOptions::headBudget): false when bytes more do not fit.
  bool claimHead(std::size_t bytes, std::size_t budget);
  void releaseHead(std::size_t bytes) { headBytes_.fetch_sub(bytes, std::memory_order_relaxed); }

  // From one loop's sweep: trims the heap when connections have gone (at
  // least kTrimFall, and half of the most seen since the last trim) or idle
  // ones gave back kTrimBytes, at most once per kTrimEvery. True when it trimmed.
  bool sweep(Clock::time_point now);

  static constexpr long kTrimFall = 16;
  static constexpr std::size_t kTrimBytes = 1 << 20;
  static constexpr std::chrono::milliseconds kTrimEvery{1000};

 private:
  std::atomic<long> open_{0};
  std::atomic<long> peak_{0};  // the most open since the last trim
  std::atomic<std::size_t> released_{0};
  std::atomic<std::size_t> headBytes_{0};  // claimed of the head budget
  Clock::time_point lastTrim_{};           // the sweeping loop's only
};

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

// One I/O thread: its event loop, its connections, its sweep and its Date text.
// Everything here is used on the loop's own thread, except while the loop
// stands still (before its thread starts, after it is joined).
struct IoLoop {
  IoLoop(const ConnectionContext& context, std::chrono::milliseconds every) : ctx(context), sweepEvery(every) {}

  // Begins serving an accepted socket.
  void startConnection(boost::asio::ip::tcp::socket socket);
  // Checks every connection's deadline, lets connections that stayed idle
  // since the last sweep give back their buffers, then again after sweepEvery.
  // The loop that trims also returns freed memory to the system (ConnectionLoad).
  void sweep();
  // The server stops gracefully: idle connections go, the others after the
  // answer under way (see Connection::drain).
  void drainAll();
  // The server stops: every connection goes; requests whose handler runs or
  // waits see their cancel token fire.
  void dropAll();

  const ConnectionContext& ctx;
  const std::chrono::milliseconds sweepEvery;
  bool trims = false;           // this loop's sweep trims the heap (one loop of a server)
  bool draining = false;        // the server stops gracefully
  Connection* conns = nullptr;  // intrusive list, declared before ioc: connections unlink while ioc shuts down
  boost::asio::io_context ioc{1};
  boost::asio::steady_timer sweepTimer{ioc};
  DateCache date;
  std::thread thread;
};

}  // namespace lib::http
