/*
 * Blocking loopback TCP and a small HTTP/1.1 client for tests, with helpers that find or hold a
 * port. Received bytes go through fill() into the connection's buffer, and the reading methods
 * consume from there, so bytes past the end of one response stay for the next read. A time-out
 * becomes one deadline on the steady clock, shared by all the waits of that call. Failures come
 * back as return values, and the text of the last connect failure is kept per thread.
 */
#include "support/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

// Folds only A to Z, so the result doesn't depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Clamped at 0 because poll() takes a negative time-out as no time-out at all; a passed deadline
// thus still gives one check without waiting.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

// Keeps repeated fields such as Set-Cookie apart, in the order received, where header() gives just
// the first.
std::vector<std::string> HttpResponse::headerValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) out.push_back(v);
  return out;
}

namespace {
// One per thread, so parallel clients don't overwrite each other's text; it has to be read on the
// thread that tried to connect.
thread_local std::string connectFailure;
}

// Returns a connected socket that the caller must close, or -1. Only EADDRNOTAVAIL is retried, for
// about 10 s with pauses of 10, 20, 40, 80, 160 and then 200 ms; a refused connection fails at
// once.
int connectSocket(const sockaddr* addr, socklen_t length) {
  const auto giveUp = Clock::now() + std::chrono::seconds(10);
  auto pause = std::chrono::milliseconds(10);
  for (;;) {
    // Each attempt gets a new socket, since the state of one whose connect failed is unspecified.
    const int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      connectFailure = std::string("socket: ") + std::strerror(errno);
      return -1;
    }
    int r;
    do {
      r = ::connect(fd, addr, length);
    } while (r != 0 && errno == EINTR);
    if (r == 0) {
      connectFailure.clear();
      return fd;
    }
    // Saved because close() may change errno; it is put back before the final return.
    const int e = errno;
    ::close(fd);
    if (e == EADDRNOTAVAIL && Clock::now() < giveUp) {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(200));
      continue;
    }
    connectFailure = e == EADDRNOTAVAIL ? "connect: no free local port for 10 s (EADDRNOTAVAIL): other programs "
                                          "hold this machine's source ports; not a fault of the server"
                                        : std::string("connect: ") + std::strerror(e);
    errno = e;
    return -1;
  }
}

std::string lastConnectFailure() { return connectFailure; }

Connection::Connection(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = connectSocket(reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (fd < 0) return;
  // Without TCP_NODELAY a small write could wait for the acknowledgement of the one before it,
  // which would distort tests that send a request in pieces.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
}

void Connection::reset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close() drop unsent data and send a reset instead of an
  // orderly end of stream.
  const linger now{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  ::close(fd_);
  // Keeps the destructor from closing a descriptor number that may belong to something else by
  // then.
  fd_ = -1;
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

Connection::Connection(Connection&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)) { o.fd_ = -1; }

// Loops because the kernel may take only part of the bytes; on false, some may already be sent.
// MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
// the process.
bool Connection::send(std::string_view bytes) {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads more bytes into buf_; false on EOF, error or time-out.
static bool fill(int fd, std::string& buf, Clock::time_point deadline, bool* eof = nullptr) {
  if (fd < 0) return false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, remainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char tmp[16384];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    // A receive error such as a reset sets *eof just like an orderly close, while a time-out has
    // returned earlier and leaves it alone. closedWithin() relies on that difference.
    if (n <= 0) {
      if (eof) *eof = true;
      return false;
    }
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
}

// Takes one response off the connection; nullopt means a time-out, an early close or a malformed
// response. The caller must pass head for a HEAD request, whose response can name a Content-Length
// without a body following.
std::optional<HttpResponse> Connection::read(bool head, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(fd_, buf_, deadline)) return std::nullopt;

  HttpResponse res;
  // A view into buf_, so everything needed from it is copied out before the erase below.
  std::string_view head_block(buf_.data(), end);
  auto lineEnd = head_block.find("\r\n");
  std::string_view status = head_block.substr(0, lineEnd);
  // In "HTTP/1.1 200 OK" the space is at index 8, the code at 9 to 11 and the reason from 13 on;
  // 12 characters are the least that hold a code.
  if (status.size() < 12 || status.substr(0, 5) != "HTTP/" || status[8] != ' ') return std::nullopt;
  auto codeText = status.substr(9, 3);
  if (std::from_chars(codeText.data(), codeText.data() + 3, res.status).ec != std::errc()) return std::nullopt;
  if (status.size() > 13) res.reason = std::string(status.substr(13));
  std::string_view rest = lineEnd == std::string_view::npos ? std::string_view{} : head_block.substr(lineEnd + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    res.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  buf_.erase(0, end + 4);

  // A 1xx response is returned by itself, so after a 100 the caller reads again for the final one.
  const bool noBody = head || res.status / 100 == 1 || res.status == 204 || res.status == 304;
  if (noBody) return res;

  // Looked at before Content-Length because chunked framing overrides it.
  auto te = res.header("Transfer-Encoding");
  if (te && iequals(trim(*te), "chunked")) {
    for (;;) {
      std::size_t le;
      while ((le = buf_.find("\r\n")) == std::string::npos)
        if (!fill(fd_, buf_, deadline)) return std::nullopt;
      std::size_t size = 0;
      // The size is hexadecimal and parsing stops at the first other character, so "1a;x" gives 26
      // and the extension goes with the line.
      auto r = std::from_chars(buf_.data(), buf_.data() + le, size, 16);
      if (r.ec != std::errc()) return std::nullopt;
      buf_.erase(0, le + 2);
      if (size == 0) {
        std::size_t te2;
        while ((te2 = buf_.find("\r\n")) == std::string::npos)
          if (!fill(fd_, buf_, deadline)) return std::nullopt;
        buf_.erase(0, te2 + 2);  // no trailers expected
        return res;
      }
      // The 2 is the line break after the chunk: for size 5, seven bytes are awaited, five go to
      // the body and seven leave the buffer.
      while (buf_.size() < size + 2)
        if (!fill(fd_, buf_, deadline)) return std::nullopt;
      res.body.append(buf_, 0, size);
      buf_.erase(0, size + 2);
    }
  }
  if (auto cl = res.header("Content-Length")) {
    std::size_t n = 0;
    auto v = trim(*cl);
    if (std::from_chars(v.data(), v.data() + v.size(), n).ec != std::errc()) return std::nullopt;
    while (buf_.size() < n)
      if (!fill(fd_, buf_, deadline)) return std::nullopt;
    res.body = buf_.substr(0, n);
    buf_.erase(0, n);
    return res;
  }
  // Delimited by the close.
  bool eof = false;
  while (fill(fd_, buf_, deadline, &eof)) {
  }
  // Only the close proves the body complete, so running into the deadline is a failure even if
  // bytes arrived.
  if (!eof) return std::nullopt;
  res.body = std::move(buf_);
  buf_.clear();
  return res;
}

bool Connection::closedWithin(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (fd_ < 0) return true;
  for (;;) {
    bool eof = false;
    if (fill(fd_, buf_, deadline, &eof)) continue;  // data is kept for later reads
    if (eof) return true;
    return false;
  }
}

// Returns whatever arrived, whether the peer closed or time ran out; on a connection kept open it
// takes the whole time-out.
std::string Connection::readAll(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (fill(fd_, buf_, deadline)) {
  }
  std::string out = std::move(buf_);
  buf_.clear();
  return out;
}

// Sends one request on a connection of its own. Headers are whole "Name: value" lines without a
// line break and go out as given; a Host or a length or transfer coding among them suppresses the
// generated one, so tests can send their own framing.
std::optional<HttpResponse> request(std::uint16_t port, std::string_view method, std::string_view target,
                                    const std::vector<std::string>& headers, std::string_view body) {
  Connection c(port);
  if (!c.ok()) return std::nullopt;
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool hasHost = false, hasLength = false;
  for (const auto& h : headers) {
    auto colon = h.find(':');
    std::string_view name = std::string_view(h).substr(0, colon);
    if (iequals(name, "Host")) hasHost = true;
    if (iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding")) hasLength = true;
  }
  if (!hasHost) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  // An empty POST still gets "Content-Length: 0", while an empty GET gets no length.
  if (!hasLength && (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH"))
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req.append(body);
  if (!c.send(req)) return std::nullopt;
  return c.read(method == "HEAD");
}

namespace {

// A loopback TCP socket bound to port (0: one the kernel picks), not listening;
// -1 when the bind fails. *bound receives the port.
int bindLoopback(std::uint16_t port, std::uint16_t* bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // getsockname() overwrites sa with the actual address, which is how the kernel's choice for port
  // 0 becomes known.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *bound = ntohs(sa.sin_port);
  return fd;
}

}  // namespace

// The port was free a moment ago but is not reserved once this returns; ClosedPort keeps one held.
// 0 means that none could be bound.
std::uint16_t candidatePort() {
  std::uint16_t port = 0;
  int fd = bindLoopback(0, &port);
  if (fd < 0) return 0;
  ::close(fd);
  return port;
}

// Without SO_REUSEADDR, no other socket may bind the port while fd_ holds it,
// not even one that sets SO_REUSEADDR itself.
ClosedPort::ClosedPort() { fd_ = bindLoopback(0, &port_); }

// The socket is bound but never listens, so connections to the port are refused. A port that can't
// be bound leaves port_ at 0.
ClosedPort::ClosedPort(std::uint16_t port) {
  fd_ = bindLoopback(port, &port_);
  if (fd_ < 0) port_ = 0;
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

// The source lets go of the descriptor, or its destructor would release the port under the new
// owner.
ClosedPort::ClosedPort(ClosedPort&& o) noexcept : fd_(o.fd_), port_(o.port_) {
  o.fd_ = -1;
  o.port_ = 0;
}

}  // namespace testing_support
