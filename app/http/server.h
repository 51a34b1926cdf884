// Asynchronous HTTP/1.1 server: several I/O threads, each with its own event
// loop; handlers that may wait run on worker threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "http/message.h"
#include "http/options.h"
#include "lib/error.h"

namespace lib::http {

class HttpServer {
 public:
  HttpServer(ServerOptions options, Classifier classify, Handler handle);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the address. An address that is taken (by any process) is an error
  // whose text reads like "listen tcp 127.0.0.1:8080: bind: Address already in use".
  Status listen();
  // The bound port (after listen).
  std::uint16_t port() const;
  // Serves until stop() or a fatal listener error; returns that error.
  Status serve();
  // Ends serve() at once; connections are dropped, handlers that run or
  // wait to be resumed see their request cancelled. The destructor waits for
  // serve() to return.
  void stop();
  // Stops gracefully: the listener closes, idle connections close, every
  // request under way is answered (with "Connection: close") and its
  // connection closed; what is left after grace goes as with stop(). serve()
  // returns once no connection is left. From any thread, also more than once
  // (a later call may only shorten the grace).
  void shutdown(std::chrono::milliseconds grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lib::http
