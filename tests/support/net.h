// A raw HTTP/1.1 client for tests: exact bytes out, headers with repeats in.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, repeats kept
  std::string body;

  // First value of a header (case-insensitive name), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> headerValues(std::string_view name) const;
};

// Connects a new TCP socket (close-on-exec) to addr: the socket, or -1 with
// errno set. A connect that fails for want of a free local port
// (EADDRNOTAVAIL: other programs hold the machine's source ports) is tried
// again for up to 10 s, since that says nothing of the server.
int connectSocket(const sockaddr* addr, socklen_t length);
// Why this thread's last connect failed, for a test's failure message; ""
// after one that succeeded. A shortage of local ports is named as such.
std::string lastConnectFailure();

// A TCP connection to 127.0.0.1:port.
class Connection {
 public:
  explicit Connection(std::uint16_t port);
  ~Connection();
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Sends all bytes; false on error (for instance a closed connection).
  bool send(std::string_view bytes);
  // Reads one response; for a response to HEAD pass head = true (no body read).
  // nullopt on time-out, close before a whole response, or a malformed answer.
  std::optional<HttpResponse> read(bool head = false, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the peer closed the connection (read gives EOF or a reset) within timeout.
  bool closedWithin(std::chrono::milliseconds timeout);
  // Everything until the peer closes or timeout passes.
  std::string readAll(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Closes with a reset (SO_LINGER 0), as a client that is gone: a plain
  // close only ends the stream, which a client that waits for its answer does too.
  void reset();

 private:
  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection: method, target, extra header lines
// ("Name: value", each without CRLF) and body; Host and Content-Length are added.
std::optional<HttpResponse> request(std::uint16_t port, std::string_view method, std::string_view target,
                                    const std::vector<std::string>& headers = {}, std::string_view body = {});

// A loopback port that was free a moment ago: bound to port 0 and released at
// once. Another process may take it before the caller binds it, so a caller
// must retry with a new candidate when the port turns out to be taken. Code
// that binds a socket itself binds port 0 and reads the port back instead.
std::uint16_t candidatePort();

// A loopback TCP port that refuses connections for as long as the object
// lives: a socket bound to 127.0.0.1 but never listening. Nobody else can bind
// the port meanwhile, so it cannot turn into somebody's listener.
class ClosedPort {
 public:
  // A port the kernel picks.
  ClosedPort();
  // The given port; ok() is false when it cannot be held (for instance when taken).
  explicit ClosedPort(std::uint16_t port);
  ~ClosedPort();
  ClosedPort(ClosedPort&& o) noexcept;
  ClosedPort& operator=(ClosedPort&&) = delete;
  ClosedPort(const ClosedPort&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace testing_support
