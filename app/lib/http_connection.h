// The I/O side of the HTTP server: one event loop per I/O thread, holding the
// connections it serves and sweeping their deadlines. Each connection is a
// socket-free state machine (ConnectionCore, whose states and time-outs are
// described in http_connection_core.cpp) and a driver that carries out what
// it asks: reads, writes, timers, worker pools.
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

#include "lib/http.h"
#include "lib/http_connection_core.h"
#include "lib/http_response_writer.h"
#include "lib/http_server.h"
#include "lib/http_worker_pool.h"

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

  // The most one read brings; every read of the loop's connections lands in
  // scratch, and a connection keeps only what it has not parsed yet.
  static constexpr std::size_t kReadChunk = 64 << 10;

  const ConnectionContext& ctx;
  const CoreContext core{ctx.options, ctx.classify, ctx.load};
  const std::chrono::milliseconds sweepEvery;
  const std::unique_ptr<char[]> scratch{new char[kReadChunk]};
  bool trims = false;           // this loop's sweep trims the heap (one loop of a server)
  bool draining = false;        // the server stops gracefully
  Connection* conns = nullptr;  // intrusive list, declared before ioc: connections unlink while ioc shuts down
  boost::asio::io_context ioc{1};
  boost::asio::steady_timer sweepTimer{ioc};
  DateCache date;
  std::thread thread;
};

}  // namespace lib::http
