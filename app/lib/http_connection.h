// The I/O side of the HTTP server: one event loop per I/O thread, holding the
// connections it serves and sweeping their deadlines. The connection's states
// and its time-outs are described in http_connection.cpp.
#pragma once

#include <utility>  // before the Boost headers (see the stack notes)

#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/http.h"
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
  WorkerPool& networkWorkers;  // for routes whose handlers wait on an outside service
};

class Connection;

// One I/O thread: its event loop, its connections, its sweep and its Date text.
// Everything here is used on the loop's own thread, except while the loop
// stands still (before its thread starts, after it is joined).
struct IoLoop {
  IoLoop(const ConnectionContext& context, std::chrono::milliseconds every) : ctx(context), sweepEvery(every) {}

  // Begins serving an accepted socket.
  void startConnection(boost::asio::ip::tcp::socket socket);
  // Checks every connection's deadline, then again after sweepEvery.
  void sweep();
  // The server stops: every connection goes; requests whose handler runs or
  // waits see their cancel token fire.
  void dropAll();

  const ConnectionContext& ctx;
  const std::chrono::milliseconds sweepEvery;
  Connection* conns = nullptr;  // intrusive list, declared before ioc: connections unlink while ioc shuts down
  boost::asio::io_context ioc{1};
  boost::asio::steady_timer sweepTimer{ioc};
  DateCache date;
  std::thread thread;
};

}  // namespace lib::http
