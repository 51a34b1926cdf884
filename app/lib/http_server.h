// Asynchronous HTTP/1.1 server: several I/O threads, each with its own event
// loop; handlers that may wait run on worker threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib/error.h"
#include "lib/http.h"

namespace lib::http {

struct ServerOptions {
  std::string addr = ":80";  // host:port; an empty host means every interface
  int ioThreads = 4;
  int workerThreads = 16;
  std::chrono::milliseconds headerTimeout{10'000};  // to read a request's header
  std::chrono::milliseconds idleTimeout{60'000};    // between requests on a kept-alive connection
  std::size_t headerLimit = 1 << 20;                // bytes of the request line and header fields
  std::size_t discardLimit = 256 << 10;             // unread body bytes skipped before closing instead
};

// Decides, once a request's header is read, its body limit and where it runs.
using Classifier = std::function<RouteTraits(const Request&)>;

class Server {
 public:
  Server(ServerOptions options, Classifier classify, Handler handle);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address. An address that is taken (by any process) is an error.
  Status listen();
  // The bound port (after listen).
  std::uint16_t port() const;
  // Serves until stop() or a fatal listener error; returns that error.
  Status serve();
  // Ends serve() (for tests); connections are dropped.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lib::http
