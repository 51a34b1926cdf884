// The HTTP/1.1 server: one event loop per I/O thread, connections handed out
// round robin by the loop that accepts, a request parser fed from the
// connection's own buffer, coarse per-loop deadlines, and a worker pool for
// handlers that may wait.
//
// Time limits, all enforced by a sweep that runs a few times per second on
// every loop (so a limit fires up to one sweep interval late):
//   - header: from accept (first request) or from the first byte of a later
//     request until its header is complete: headerTimeout;
//   - idle: between the end of an answer and the first byte of the next
//     request: idleTimeout;
//   - body: no gap longer than headerTimeout between two reads of body bytes;
//   - write: no gap longer than idleTimeout without progress while answering;
//   - while an offloaded handler runs there is no limit; a client that goes
//     away cancels the request's token instead.
#include <utility>  // before the Boost headers (see the stack notes)

#include "lib/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "lib/log.h"

namespace lib::http {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr Clock::time_point kNever = Clock::time_point::max();
constexpr std::size_t kInitialBuffer = 4096;
constexpr std::size_t kMinRead = 2048;
constexpr std::size_t kBodyBuffer = 64 << 10;      // read size while a body streams in
constexpr std::size_t kKeepBuffer = 64 << 10;      // larger buffers are given back after a request
constexpr std::size_t kKeepFields = 64;            // so is room for more header fields
constexpr std::chrono::milliseconds kPeerCheck{200};  // how often a half-closed client is checked
constexpr std::size_t kPipelineLimit = 64 << 10;   // bytes taken in while an offloaded handler runs
constexpr auto kLinger = std::chrono::milliseconds(500);  // reading on after an answer that closes

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// True when the comma separated list holds token (case-insensitive).
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    if (equalsIgnoreCase(trimOWS(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool isTokenChar(unsigned char c) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kExtra.find(static_cast<char>(c)) != std::string_view::npos;
}

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!isTokenChar(c)) return false;
  return true;
}

std::size_t saturatingAdd(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

void appendNumber(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT" (29 characters).
void formatDate(std::time_t t, char out[29]) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  auto two = [](char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10 % 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  std::memcpy(out, kDays[tm.tm_wday], 3);
  out[3] = ',';
  out[4] = ' ';
  two(out + 5, tm.tm_mday);
  out[7] = ' ';
  std::memcpy(out + 8, kMonths[tm.tm_mon], 3);
  out[11] = ' ';
  int year = tm.tm_year + 1900;
  two(out + 12, year / 100);
  two(out + 14, year % 100);
  out[16] = ' ';
  two(out + 17, tm.tm_hour);
  out[19] = ':';
  two(out + 20, tm.tm_min);
  out[22] = ':';
  two(out + 23, tm.tm_sec);
  std::memcpy(out + 25, " GMT", 4);
}

std::string formatRemote(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string out;
  if (addr.is_v6()) {
    out = "[" + addr.to_string() + "]";
  } else {
    out = addr.to_string();
  }
  out += ':';
  appendNumber(out, ep.port());
  return out;
}

// Bytes read from the socket and not yet parsed.
class ReadBuffer {
 public:
  char* data() { return mem_.get() + begin_; }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  std::size_t capacity() const { return cap_; }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  void clear() { begin_ = end_ = 0; }
  void commit(std::size_t n) { end_ += n; }

  // Free space behind the data: at least want bytes unless that would take the
  // buffer past maxCap. An empty span means the buffer is full.
  std::pair<char*, std::size_t> prepare(std::size_t want, std::size_t maxCap) {
    if (cap_ - end_ >= want) return {mem_.get() + end_, cap_ - end_};
    if (begin_ > 0) {
      std::memmove(mem_.get(), mem_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      if (cap_ - end_ >= want) return {mem_.get() + end_, cap_ - end_};
    }
    if (cap_ < maxCap) {
      std::size_t cap = std::max(cap_ * 2, kInitialBuffer);
      while (cap - end_ < want && cap < maxCap) cap *= 2;
      cap = std::max(std::min(cap, maxCap), end_ + 1);
      auto mem = std::make_unique<char[]>(cap);
      if (end_ > 0) std::memcpy(mem.get(), mem_.get(), end_);
      mem_ = std::move(mem);
      cap_ = cap;
    }
    return {mem_.get() + end_, cap_ - end_};
  }

  // Gives back a large allocation once nothing is buffered.
  void shrink() {
    if (empty() && cap_ > kKeepBuffer) {
      mem_.reset();
      cap_ = 0;
    }
  }

 private:
  std::unique_ptr<char[]> mem_;
  std::size_t cap_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Handlers that may wait, run on their own threads.
class WorkerPool {
 public:
  using Job = std::move_only_function<void()>;

  void start(int threads) {
    std::lock_guard lock(mu_);
    if (!threads_.empty() || stopping_) return;
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }

  void submit(CancelToken token, Job job) {
    std::lock_guard lock(mu_);
    queue_.push_back(Entry{std::move(token), std::move(job)});
    cv_.notify_one();
  }

  // Cancels what runs, drops what waits, and joins the threads.
  void stop() {
    std::vector<CancelToken> cancel;
    std::deque<Entry> dropped;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (auto& [id, token] : running_) cancel.push_back(token);
      dropped.swap(queue_);
      cv_.notify_all();
    }
    for (auto& t : cancel) t.cancel();
    dropped.clear();  // outside the lock: a job's captures may be the last owners of a connection
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  ~WorkerPool() { stop(); }

 private:
  struct Entry {
    CancelToken token;
    Job job;
  };

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      Entry e = std::move(queue_.front());
      queue_.pop_front();
      auto id = ++nextId_;
      running_.emplace_back(id, e.token);
      lock.unlock();
      try {
        e.job();
      } catch (...) {
        // Jobs catch their handler's exceptions themselves; nothing may end the thread.
      }
      e.job = nullptr;
      lock.lock();
      running_.erase(std::find_if(running_.begin(), running_.end(), [&](const auto& r) { return r.first == id; }));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> queue_;
  std::vector<std::pair<std::uint64_t, CancelToken>> running_;
  std::vector<std::thread> threads_;
  std::uint64_t nextId_ = 0;
  bool stopping_ = false;
};

class Conn;
struct ServerCore;

// One I/O thread: its event loop, its connections, its sweep and its Date line.
struct Loop {
  explicit Loop(ServerCore& s) : server(s) {}

  ServerCore& server;
  Conn* conns = nullptr;  // intrusive list, declared before ioc: connections unlink while ioc shuts down
  asio::io_context ioc{1};
  asio::steady_timer sweepTimer{ioc};
  std::time_t dateSecond = -1;
  char date[29] = {};
  std::thread thread;

  std::string_view dateNow() {
    std::time_t now = std::time(nullptr);
    if (now != dateSecond) {
      dateSecond = now;
      formatDate(now, date);
    }
    return {date, sizeof date};
  }

  void sweep();
};

// Everything the server holds; Server::Impl is this.
struct ServerCore {
  ServerCore(ServerOptions o, Classifier c, Handler h)
      : opt(std::move(o)), classify(std::move(c)), handle(std::move(h)) {
    if (opt.ioThreads < 1) opt.ioThreads = 1;
    if (opt.workerThreads < 1) opt.workerThreads = 1;
    if (opt.headerLimit < 64) opt.headerLimit = 64;
    auto shortest = std::min(opt.headerTimeout, opt.idleTimeout);
    sweepEvery = std::clamp(shortest / 8, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
    for (int i = 0; i < opt.ioThreads; ++i) loops.push_back(std::make_unique<Loop>(*this));
  }

  ~ServerCore();

  Status listen();
  Status serve();
  void stop();
  void requestStop(std::optional<Error> fatal);

  void accept();
  void onAccept(const error_code& ec, tcp::socket socket, std::size_t target);
  void startConnection(Loop& loop, tcp::socket socket);

  ServerOptions opt;
  Classifier classify;
  Handler handle;
  std::chrono::milliseconds sweepEvery{250};

  WorkerPool pool;
  WorkerPool networkPool;  // handlers that wait on an outside service
  std::vector<std::unique_ptr<Loop>> loops;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> acceptRetry;
  std::chrono::milliseconds acceptDelay{0};
  std::size_t nextLoop = 0;
  std::uint16_t boundPort = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool stopRequested = false;
  bool serving = false;
  std::optional<Error> fatal;
};

// The request parser: Beast's message grammar, the fields stored straight into
// the connection's Request.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  struct Sink {
    virtual ~Sink() = default;
    virtual std::size_t body(std::string_view bytes, error_code& ec) = 0;
  };

  RequestParser(Request& req, Sink& sink, std::size_t fieldLimit)
      : req_(req), sink_(sink), fieldLimit_(fieldLimit) {}

  int hostCount = 0;
  bool unsupportedEncoding = false;
  bool chunked = false;  // a Transfer-Encoding field was given

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    req_.version = static_cast<unsigned>(version);
  }

  void on_response_impl(int, boost::beast::string_view, int, error_code& ec) override {
    ec = bhttp::error::bad_method;
  }

  void on_field_impl(bhttp::field f, boost::beast::string_view name, boost::beast::string_view value,
                     error_code& ec) override {
    if (is_header_done()) return;  // trailer fields of a chunked body are not kept
    std::string_view v(value.data(), value.size());
    if (f == bhttp::field::transfer_encoding && !equalsIgnoreCase(trimOWS(v), "chunked")) {
      unsupportedEncoding = true;
      ec = bhttp::error::bad_transfer_encoding;
      return;
    }
    // Each field costs its bytes and a little more; their number is bounded, so
    // that many tiny fields cannot cost a multiple of the header's size.
    if (req_.headers.size() >= fieldLimit_) {
      ec = bhttp::error::header_limit;
      return;
    }
    if (f == bhttp::field::transfer_encoding) chunked = true;
    if (f == bhttp::field::host) ++hostCount;
    req_.headers.add(std::string(name.data(), name.size()), std::string(v));
  }

  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override {
    return sink_.body(std::string_view(body.data(), body.size()), ec);
  }

  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) override {
    return sink_.body(std::string_view(body.data(), body.size()), ec);
  }

  void on_finish_impl(error_code&) override {}

  Request& req_;
  Sink& sink_;
  std::size_t fieldLimit_;
};

class Conn final : public std::enable_shared_from_this<Conn>, private RequestParser::Sink {
 public:
  Conn(Loop& loop, tcp::socket socket, std::string remote)
      : loop_(loop), srv_(loop.server), opt_(loop.server.opt), socket_(std::move(socket)), remote_(std::move(remote)) {
    next = loop_.conns;
    if (next) next->prev = this;
    loop_.conns = this;
    linked_ = true;
  }

  ~Conn() override { unlink(); }

  void start() {
    error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.non_blocking(true, ec);
    if (ec) {
      close();
      return;
    }
    out_.reserve(512);
    beginRequest();
    deadline = Clock::now() + opt_.headerTimeout;
    run();
  }

  // The sweep found the deadline passed.
  void expire() {
    if (state_ == State::Handling && halfClosed_) {
      checkPeer();
      return;
    }
    close();
  }

  // The server stops: the connection goes, a running handler is told.
  void drop() {
    if (state_ == State::Handling) token_.cancel();
    close();
  }

  Conn* prev = nullptr;
  Conn* next = nullptr;
  Clock::time_point deadline = kNever;

 private:
  enum class State { Reading, Handling, Writing, Draining, Closed };
  enum class Step { NeedMore, Ready, Failed };

  void unlink() {
    if (!linked_) return;
    if (prev)
      prev->next = next;
    else
      loop_.conns = next;
    if (next) next->prev = prev;
    prev = next = nullptr;
    linked_ = false;
  }

  void close() {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    deadline = kNever;
    unlink();
    error_code ec;
    socket_.close(ec);
  }

  // ---- reading ----------------------------------------------------------

  void beginRequest() {
    req_.method.clear();
    req_.target.clear();
    req_.path.clear();
    req_.rawPath.clear();
    req_.rawQuery.clear();
    req_.version = 11;
    req_.headers.reset(kKeepFields);
    if (req_.body.capacity() > kKeepBuffer) std::string().swap(req_.body);
    req_.body.clear();
    req_.bodyTruncated = false;
    req_.tls = false;
    req_.onWorker = false;
    if (req_.remote != remote_) req_.remote = remote_;
    if (req_.cancel.cancelled()) req_.cancel = CancelToken();

    parser_.emplace(req_, static_cast<RequestParser::Sink&>(*this), opt_.fieldLimit);
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(opt_.headerLimit, std::numeric_limits<std::uint32_t>::max())));
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // the budget is kept here
    headerDone_ = false;
    headerBytes_ = 0;
    awaitingFirstByte_ = false;
    keep_ = 0;
    discarded_ = 0;
    stopAtKeep_ = false;
    tooBig_ = false;
    closeAfter_ = false;
    keepAlive_ = true;
    isHead_ = false;
    star_ = false;
    traits_ = {};
    state_ = State::Reading;
  }

  std::size_t readLimit() const {
    return headerDone_ ? std::max(kBodyBuffer, buf_.capacity()) : saturatingAdd(opt_.headerLimit, 4096);
  }

  void startRead() {
    auto [p, n] = buf_.prepare(headerDone_ ? kBodyBuffer / 2 : kMinRead, readLimit());
    if (n == 0) {
      close();
      return;
    }
    socket_.async_read_some(asio::buffer(p, n), [self = shared_from_this()](const error_code& ec, std::size_t got) {
      self->onRead(ec, got);
    });
  }

  void onRead(const error_code& ec, std::size_t n) {
    if (state_ == State::Closed) return;
    if (ec || n == 0) {
      close();  // end of stream, reset, or a time-out closed the socket
      return;
    }
    if (state_ == State::Draining) {
      buf_.clear();
      startRead();
      return;
    }
    buf_.commit(n);
    if (awaitingFirstByte_) {
      awaitingFirstByte_ = false;
      deadline = Clock::now() + opt_.headerTimeout;
    } else if (headerDone_) {
      deadline = Clock::now() + opt_.headerTimeout;
    }
    run();
  }

  // Parses, answers and reads on, for as long as everything completes at once.
  void run() {
    for (;;) {
      Step s = parse();
      if (s == Step::NeedMore) {
        startRead();
        return;
      }
      if (s == Step::Failed) return;
      if (!dispatch()) return;
    }
  }

  Step parse() {
    for (;;) {
      if (buf_.empty()) return Step::NeedMore;
      error_code ec;
      std::size_t used = 0;
      try {
        used = parser_->put(asio::const_buffer(buf_.data(), buf_.size()), ec);
      } catch (const std::exception& e) {
        log::printf("http: Anfrage von {} nicht lesbar: {}", remote_, e.what());
        return fail(400);
      } catch (...) {
        return fail(400);
      }
      buf_.consume(used);
      if (!headerDone_) headerBytes_ += used;

      if (ec == bhttp::error::need_more) {
        if (!headerDone_) {
          if (saturatingAdd(headerBytes_, buf_.size()) >= opt_.headerLimit) return fail(431);
          return Step::NeedMore;
        }
        if (used == 0 && buf_.size() >= kBodyBuffer) return fail(400);  // a chunk line or trailer without end
        return Step::NeedMore;
      }
      if (ec == bhttp::error::body_limit && tooBig_) {
        closeAfter_ = true;
        return Step::Ready;
      }
      if (ec) {
        if (parser_->unsupportedEncoding) return fail(501);
        if (ec == bhttp::error::header_limit) return fail(431);
        return fail(400);
      }
      if (!headerDone_ && parser_->is_header_done()) {
        headerDone_ = true;
        if (!onHeader()) return Step::Failed;
        parser_->eager(true);
      }
      if (parser_->is_done()) return Step::Ready;
    }
  }

  // The header is complete: checks, the route's traits, the body's budget.
  bool onHeader() {
    if (headerBytes_ > opt_.headerLimit) {
      fail(431);
      return false;
    }
    isHead_ = req_.method == "HEAD";
    keepAlive_ = parser_->keep_alive();
    // HTTP/1.0 knows no Transfer-Encoding: such framing may be read differently
    // by a proxy in front, so the connection ends after the answer.
    if (req_.version < 11 && parser_->chunked) keepAlive_ = false;
    closeAfter_ = !keepAlive_;
    if ((req_.version >= 11 && parser_->hostCount == 0) || parser_->hostCount > 1 || !parseTarget()) {
      fail(400);
      return false;
    }
    bool expectContinue = false;
    if (auto expect = req_.headers.get("Expect"); !expect.empty()) {
      if (req_.version < 11 || !equalsIgnoreCase(trimOWS(expect), "100-continue")) {
        fail(417);
        return false;
      }
      expectContinue = true;
    }
    if (!star_) {
      try {
        traits_ = srv_.classify(req_);
      } catch (const std::exception& e) {
        log::printf("http: Ausnahme bei der Zuordnung von {} {}: {}", req_.method, req_.path, e.what());
        fail(500);
        return false;
      } catch (...) {
        fail(500);
        return false;
      }
    }
    keep_ = saturatingAdd(traits_.bodyLimit, 1);
    if (parser_->is_done()) return true;
    if (auto cl = parser_->content_length()) {
      if (*cl > keep_ && *cl - keep_ > opt_.discardLimit) stopAtKeep_ = true;
      req_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>({*cl, keep_, 1 << 20})));
    }
    if (expectContinue) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      ssize_t n = ::send(socket_.native_handle(), kContinue.data(), kContinue.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n != static_cast<ssize_t>(kContinue.size())) {
        close();
        return false;
      }
    }
    deadline = Clock::now() + opt_.headerTimeout;
    return true;
  }

  bool parseTarget() {
    std::string_view t = req_.target;
    if (t == "*") {
      if (req_.method != "OPTIONS") return false;
      star_ = true;
      req_.path = "*";
      req_.rawPath = "*";
      return true;
    }
    std::string_view pathAndQuery;
    if (!t.empty() && t.front() == '/') {
      pathAndQuery = t;
    } else {
      std::size_t skip = 0;
      if (startsWithIgnoreCase(t, "http://"))
        skip = 7;
      else if (startsWithIgnoreCase(t, "https://"))
        skip = 8;
      else
        return false;
      std::string_view rest = t.substr(skip);
      auto end = rest.find_first_of("/?");
      std::string_view authority = rest.substr(0, end);
      if (authority.empty()) return false;
      if (end != std::string_view::npos) pathAndQuery = rest.substr(end);
      req_.headers.set("Host", std::string(authority));  // the target's authority wins over the Host field
    }
    auto q = pathAndQuery.find('?');
    std::string_view rawPath = pathAndQuery.substr(0, q);
    if (q != std::string_view::npos) req_.rawQuery.assign(pathAndQuery.substr(q + 1));
    if (rawPath.empty()) rawPath = "/";
    req_.rawPath.assign(rawPath);
    if (rawPath.find('%') == std::string_view::npos) {
      req_.path.assign(rawPath);
      return true;
    }
    auto decoded = unescapePath(rawPath);
    if (!decoded) return false;
    req_.path = std::move(*decoded);
    return true;
  }

  // Body bytes from the parser: kept up to the route's limit plus one, the rest
  // counted against the discard budget.
  std::size_t body(std::string_view bytes, error_code& ec) override {
    std::size_t room = keep_ - req_.body.size();
    std::size_t take = std::min(room, bytes.size());
    req_.body.append(bytes.data(), take);
    std::size_t rest = bytes.size() - take;
    if (rest > 0) {
      req_.bodyTruncated = true;
      discarded_ = saturatingAdd(discarded_, rest);
      if (discarded_ > opt_.discardLimit) {
        tooBig_ = true;
        ec = bhttp::error::body_limit;
      }
    } else if (stopAtKeep_ && req_.body.size() == keep_) {
      // The declared length is past what may be skipped: stop reading here.
      req_.bodyTruncated = true;
      tooBig_ = true;
      ec = bhttp::error::body_limit;
    }
    return bytes.size();
  }

  // An answer of the server's own, then the connection closes.
  Step fail(int status) {
    resetResponse();
    res_.status = status;
    res_.headers.add("Content-Type", "text/plain; charset=utf-8");
    std::string text;
    appendNumber(text, static_cast<std::uint64_t>(status));
    text += ' ';
    text += statusText(status);
    if (status == 501) text = "Unsupported transfer encoding";
    res_.setBody(std::move(text));
    closeAfter_ = true;
    isHead_ = false;
    keepAlive_ = false;
    if (finishResponse()) run();
    return Step::Failed;
  }

  // ---- handling -----------------------------------------------------------

  void resetResponse() {
    res_.status = 200;
    res_.headers.clear();
    if (res_.body.capacity() > kKeepBuffer) std::string().swap(res_.body);
    res_.body.clear();
    res_.sharedBody = {};
    res_.useShared = false;
    res_.abandon = false;
    res_.toWorker = false;
  }

  void invokeHandler() {
    try {
      srv_.handle(req_, res_);
    } catch (const std::exception& e) {
      log::printf("http: Ausnahme im Handler für {} {} von {}: {}", req_.method, req_.path, remote_, e.what());
      resetResponse();
      error(res_, 500, "500 Internal Server Error");
    } catch (...) {
      log::printf("http: Ausnahme im Handler für {} {} von {}", req_.method, req_.path, remote_);
      resetResponse();
      error(res_, 500, "500 Internal Server Error");
    }
  }

  // Returns true when the answer is written and the next request may be read now.
  bool dispatch() {
    resetResponse();
    if (star_) {
      res_.headers.add("Content-Length", "0");
      return finishResponse();
    }
    if (traits_.offload) {
      offload();
      return false;
    }
    invokeHandler();
    if (res_.toWorker) {
      resetResponse();
      offload();
      return false;
    }
    return finishResponse();
  }

  void offload() {
    state_ = State::Handling;
    req_.onWorker = true;
    deadline = kNever;
    token_ = CancelToken();
    req_.cancel = token_;
    gone_ = false;
    halfClosed_ = false;
    ++watchGen_;
    watch();
    auto job = [self = shared_from_this()]() mutable {
      self->invokeHandler();
      Loop& loop = self->loop_;
      asio::post(loop.ioc, [self = std::move(self)] { self->offloadDone(); });
    };
    (traits_.network ? srv_.networkPool : srv_.pool).submit(token_, std::move(job));
  }

  // Waits for the socket to turn readable while a handler runs elsewhere.
  void watch() {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), gen = watchGen_](const error_code& ec) {
      self->onWatch(ec, gen);
    });
    watching_ = true;
  }

  void onWatch(const error_code& ec, std::uint64_t gen) {
    if (gen != watchGen_ || state_ != State::Handling) return;
    watching_ = false;
    if (ec) return;
    int fd = socket_.native_handle();
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      gone_ = true;
      token_.cancel();
      return;
    }
    if (n == 0) {
      // The client sent all it will send. It may have closed its side only
      // and still wait for the answer, or it may be gone: an interim answer
      // (which HTTP/1.1 clients skip) draws a reset from a closed socket,
      // which the check on the next sweeps finds.
      halfClosed_ = true;
      closeAfter_ = true;
      if (req_.version >= 11) {
        static constexpr std::string_view kProcessing = "HTTP/1.1 102 Processing\r\n\r\n";
        (void)::send(fd, kProcessing.data(), kProcessing.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      }
      deadline = Clock::now() + kPeerCheck;
      return;
    }
    if (n > 0) {
      // The next request is coming already: take it in, so that an end of the
      // stream behind it is still seen; past a bound, stop watching.
      if (buf_.size() >= kPipelineLimit) return;
      auto [p, room] = buf_.prepare(kMinRead, readLimit());
      if (room == 0) return;
      ssize_t got = ::recv(fd, p, std::min(room, kPipelineLimit), MSG_DONTWAIT);
      if (got > 0) buf_.commit(static_cast<std::size_t>(got));
    }
    watch();
  }

  // While a handler runs for a client that closed its side: is it gone?
  void checkPeer() {
    // After the client's FIN a read shows only the end of the stream; the
    // reset that a closed socket sends back shows in the connection's state.
    tcp_info info{};
    socklen_t len = sizeof info;
    const int fd = socket_.native_handle();
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state == TCP_CLOSE) {
      gone_ = true;
      token_.cancel();
      deadline = kNever;
      return;
    }
    deadline = Clock::now() + kPeerCheck;
  }

  void offloadDone() {
    if (state_ == State::Closed) return;
    deadline = kNever;
    ++watchGen_;
    if (watching_) {
      error_code ec;
      socket_.cancel(ec);
      watching_ = false;
    }
    if (gone_) {
      close();
      return;
    }
    state_ = State::Reading;
    if (finishResponse()) run();
  }

  // ---- writing ----------------------------------------------------------

  // Serialises the answer and writes what it can at once. Returns true when
  // everything is written and the connection goes on with the next request.
  bool finishResponse() {
    if (res_.abandon) {
      close();
      return false;
    }
    serialize();
    written_ = 0;
    return writeSome();
  }

  void serialize() {
    out_.clear();
    int status = res_.status;
    if (status < 100 || status > 999) status = 500;
    const bool bodyAllowed = !(status < 200 || status == 204 || status == 304);
    const std::string_view body = res_.bodyView();

    if (!closeAfter_) {
      for (const auto& f : res_.headers)
        if (equalsIgnoreCase(f.name, "Connection") && hasToken(f.value, "close")) closeAfter_ = true;
    }

    out_ += "HTTP/1.1 ";
    appendNumber(out_, static_cast<std::uint64_t>(status));
    out_ += ' ';
    out_ += statusText(status);
    out_ += "\r\n";

    char lenBuf[24];
    auto lenEnd = std::to_chars(lenBuf, lenBuf + sizeof lenBuf, body.size()).ptr;
    const std::string_view length(lenBuf, static_cast<std::size_t>(lenEnd - lenBuf));
    const bool echoKeepAlive = !closeAfter_ && req_.version < 11 && keepAlive_;

    bool hasDate = false;
    bool hasLength = false;
    for (const auto& f : res_.headers) {
      const std::string_view name = f.name;
      if (!validFieldName(name)) continue;
      if (name.size() == 4 && equalsIgnoreCase(name, "Date")) {
        hasDate = true;
      } else if (name.size() == 14 && equalsIgnoreCase(name, "Content-Length")) {
        // A length that does not match the body would break the connection's framing.
        if (hasLength || (!isHead_ && bodyAllowed && trimOWS(f.value) != length)) continue;
        hasLength = true;
      } else if (name.size() == 10 && equalsIgnoreCase(name, "Connection")) {
        if (closeAfter_ || echoKeepAlive) continue;
      } else if (name.size() == 17 && equalsIgnoreCase(name, "Transfer-Encoding")) {
        continue;  // answers always carry a length
      }
      out_ += name;
      out_ += ": ";
      std::size_t at = out_.size();
      out_ += f.value;
      for (std::size_t i = at; i < out_.size(); ++i)
        if (out_[i] == '\r' || out_[i] == '\n') out_[i] = ' ';
      out_ += "\r\n";
    }
    if (!hasDate) {
      out_ += "Date: ";
      out_ += loop_.dateNow();
      out_ += "\r\n";
    }
    if (bodyAllowed && !hasLength && !(isHead_ && body.empty())) {
      out_ += "Content-Length: ";
      out_ += length;
      out_ += "\r\n";
    }
    if (closeAfter_)
      out_ += "Connection: close\r\n";
    else if (echoKeepAlive)
      out_ += "Connection: keep-alive\r\n";
    out_ += "\r\n";

    body_ = (bodyAllowed && !isHead_) ? body : std::string_view{};
  }

  bool writeSome() {
    const std::size_t total = out_.size() + body_.size();
    for (;;) {
      std::array<asio::const_buffer, 2> bufs;
      if (written_ < out_.size()) {
        bufs[0] = asio::const_buffer(out_.data() + written_, out_.size() - written_);
        bufs[1] = asio::const_buffer(body_.data(), body_.size());
      } else {
        std::size_t off = written_ - out_.size();
        bufs[0] = asio::const_buffer(body_.data() + off, body_.size() - off);
      }
      error_code ec;
      std::size_t n = socket_.write_some(bufs, ec);  // one gather write
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        state_ = State::Writing;
        deadline = Clock::now() + opt_.idleTimeout;
        socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const error_code& e) {
          self->onWritable(e);
        });
        return false;
      }
      if (ec) {
        close();
        return false;
      }
      written_ += n;
      if (written_ >= total) return afterWrite();
    }
  }

  void onWritable(const error_code& ec) {
    if (state_ == State::Closed) return;
    if (ec) {
      close();
      return;
    }
    deadline = Clock::now() + opt_.idleTimeout;
    if (writeSome()) run();
  }

  // The answer is out: next request, or the close.
  bool afterWrite() {
    if (closeAfter_) {
      lingerClose();
      return false;
    }
    beginRequest();
    if (buf_.empty()) {
      buf_.shrink();
      awaitingFirstByte_ = true;
      deadline = Clock::now() + opt_.idleTimeout;
    } else {
      deadline = Clock::now() + opt_.headerTimeout;
    }
    return true;
  }

  // Half-closes and reads on for a moment, so that unread request bytes do not
  // turn the close into a reset that could destroy the answer at the client.
  void lingerClose() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      close();
      return;
    }
    state_ = State::Draining;
    deadline = Clock::now() + kLinger;
    buf_.clear();
    startRead();
  }

  Loop& loop_;
  ServerCore& srv_;
  const ServerOptions& opt_;
  tcp::socket socket_;
  std::string remote_;
  bool linked_ = false;
  State state_ = State::Reading;

  ReadBuffer buf_;
  Request req_;
  Response res_;
  std::optional<RequestParser> parser_;
  bool headerDone_ = false;
  std::size_t headerBytes_ = 0;
  bool awaitingFirstByte_ = false;
  RouteTraits traits_;
  std::size_t keep_ = 0;       // body bytes kept: the route's limit plus one
  std::size_t discarded_ = 0;  // body bytes skipped past that
  bool stopAtKeep_ = false;    // the declared length is past the discard budget
  bool tooBig_ = false;        // reading stopped before the body's end
  bool closeAfter_ = false;
  bool keepAlive_ = true;
  bool isHead_ = false;
  bool star_ = false;

  CancelToken token_;
  bool gone_ = false;
  bool halfClosed_ = false;  // the client closed its sending side while a handler ran
  bool watching_ = false;
  std::uint64_t watchGen_ = 0;

  std::string out_;
  std::string_view body_;
  std::size_t written_ = 0;
};

void Loop::sweep() {
  auto now = Clock::now();
  for (Conn* c = conns; c;) {
    Conn* next = c->next;
    if (c->deadline <= now) c->expire();
    c = next;
  }
  sweepTimer.expires_after(server.sweepEvery);
  sweepTimer.async_wait([this](const error_code& ec) {
    if (!ec) sweep();
  });
}

// ---- listening ---------------------------------------------------------------


struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool wildcard = false;
};

bool fillAddress(Target& t, int family, const void* ip, std::uint16_t port) {
  if (family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&t.addr);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    std::memcpy(&sa->sin_addr, ip, sizeof sa->sin_addr);
    t.len = sizeof(sockaddr_in);
    return true;
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(&t.addr);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(port);
  std::memcpy(&sa->sin6_addr, ip, sizeof sa->sin6_addr);
  t.len = sizeof(sockaddr_in6);
  return true;
}

// Splits "host:port" ("[v6]:port" for IPv6 literals).
bool splitHostPort(std::string_view addr, std::string& host, std::string& port, std::string& why) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) {
      why = "missing ']' in address";
      return false;
    }
    if (close + 1 >= addr.size() || addr[close + 1] != ':') {
      why = "missing port in address";
      return false;
    }
    host.assign(addr.substr(1, close - 1));
    port.assign(addr.substr(close + 2));
    return true;
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    why = "missing port in address";
    return false;
  }
  if (addr.substr(0, colon).find(':') != std::string_view::npos) {
    why = "too many colons in address";
    return false;
  }
  host.assign(addr.substr(0, colon));
  port.assign(addr.substr(colon + 1));
  return true;
}

Status ServerCore::listen() {
  if (acceptor) return {};
  const std::string& addr = opt.addr;
  const std::string context = "listen tcp " + addr;
  std::string host, portText, why;
  if (!splitHostPort(addr, host, portText, why)) return fail(context + ": address " + addr + ": " + why);

  std::uint16_t port = 0;
  {
    unsigned value = 0;
    auto r = std::from_chars(portText.data(), portText.data() + portText.size(), value);
    const bool numeric = !portText.empty() && portText.find_first_not_of("0123456789") == std::string::npos;
    if (numeric) {
      if (r.ec != std::errc() || value > 65535) return fail(context + ": address " + portText + ": invalid port");
      port = static_cast<std::uint16_t>(value);
    } else {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_PASSIVE;
      addrinfo* res = nullptr;
      if (portText.empty() || ::getaddrinfo(nullptr, portText.c_str(), &hints, &res) != 0 || !res)
        return fail(context + ": address " + addr + ": unknown port");
      port = ntohs(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_port);
      ::freeaddrinfo(res);
    }
  }

  std::vector<Target> targets;
  in6_addr v6{};
  in_addr v4{};
  if (host.empty()) {
    Target t6;
    t6.wildcard = true;
    fillAddress(t6, AF_INET6, &in6addr_any, port);
    targets.push_back(t6);
    Target t4;
    v4.s_addr = htonl(INADDR_ANY);
    fillAddress(t4, AF_INET, &v4, port);
    targets.push_back(t4);  // when the machine has no IPv6
  } else if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    Target t;
    fillAddress(t, AF_INET, &v4, port);
    targets.push_back(t);
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    Target t;
    fillAddress(t, AF_INET6, &v6, port);
    targets.push_back(t);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) return fail(context + ": lookup " + host + ": " + ::gai_strerror(rc));
    const addrinfo* pick = nullptr;
    for (auto* ai = res; ai; ai = ai->ai_next)
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
    if (!pick)
      for (auto* ai = res; ai; ai = ai->ai_next)
        if (ai->ai_family == AF_INET6) {
          pick = ai;
          break;
        }
    if (pick) {
      Target t;
      if (pick->ai_family == AF_INET)
        fillAddress(t, AF_INET, &reinterpret_cast<sockaddr_in*>(pick->ai_addr)->sin_addr, port);
      else
        fillAddress(t, AF_INET6, &reinterpret_cast<sockaddr_in6*>(pick->ai_addr)->sin6_addr, port);
      targets.push_back(t);
    }
    ::freeaddrinfo(res);
    if (targets.empty()) return fail(context + ": lookup " + host + ": no suitable address");
  }

  // One listening socket, without SO_REUSEPORT: a port that any other socket
  // listens on (SO_REUSEPORT or not) makes bind fail. The loops share it: the
  // first loop accepts and hands the connections out.
  int fd = -1;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const Target& t = targets[i];
    int family = t.addr.ss_family;
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      int err = errno;
      if (t.wildcard && (err == EAFNOSUPPORT || err == EPROTONOSUPPORT) && i + 1 < targets.size()) continue;
      return fail(context + ": socket: " + lib::errnoText(err));
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) {
      int v6only = t.wildcard ? 0 : 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&t.addr), t.len) != 0) {
      int err = errno;
      ::close(fd);
      fd = -1;
      if (t.wildcard && err == EADDRNOTAVAIL && i + 1 < targets.size()) continue;
      return fail(context + ": bind: " + lib::errnoText(err));
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      int err = errno;
      ::close(fd);
      return fail(context + ": listen: " + lib::errnoText(err));
    }
    break;
  }
  if (fd < 0) return fail(context + ": no address to listen on");

  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  boundPort = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                         : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);

  auto& ioc = loops.front()->ioc;
  auto a = std::make_unique<tcp::acceptor>(ioc);
  error_code ec;
  a->assign(bound.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(context + ": " + ec.message());
  }
  acceptor = std::move(a);
  acceptRetry = std::make_unique<asio::steady_timer>(ioc);
  return {};
}

void ServerCore::accept() {
  std::size_t target = nextLoop;
  nextLoop = (nextLoop + 1) % loops.size();
  acceptor->async_accept(loops[target]->ioc, [this, target](const error_code& ec, tcp::socket socket) {
    onAccept(ec, std::move(socket), target);
  });
}

void ServerCore::onAccept(const error_code& ec, tcp::socket socket, std::size_t target) {
  if (ec == asio::error::operation_aborted) return;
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
  Loop& loop = *loops[target];
  if (&loop == loops.front().get()) {
    startConnection(loop, std::move(socket));
  } else {
    asio::post(loop.ioc, [this, &loop, s = std::move(socket)]() mutable { startConnection(loop, std::move(s)); });
  }
  accept();
}

void ServerCore::startConnection(Loop& loop, tcp::socket socket) {
  error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return;  // gone before we got to it
  try {
    auto conn = std::make_shared<Conn>(loop, std::move(socket), formatRemote(ep));
    conn->start();
  } catch (const std::exception& e) {
    log::printf("http: Verbindung nicht begonnen: {}", e.what());
  }
}

// ---- serving -------------------------------------------------------------------

void ServerCore::requestStop(std::optional<Error> err) {
  std::lock_guard lock(mu);
  if (err && !fatal && !stopRequested) fatal = std::move(err);
  stopRequested = true;
  cv.notify_all();
}

void ServerCore::stop() { requestStop(std::nullopt); }

Status ServerCore::serve() {
  if (auto st = listen(); !st) return st;
  {
    std::lock_guard lock(mu);
    if (serving) return fail("http: serve läuft bereits");
    serving = true;
  }
  pool.start(opt.workerThreads);
  networkPool.start(opt.networkThreads);
  for (auto& lp : loops) {
    Loop& loop = *lp;
    asio::post(loop.ioc, [&loop] { loop.sweep(); });
  }
  asio::post(loops.front()->ioc, [this] { accept(); });
  for (auto& lp : loops) {
    Loop& loop = *lp;
    loop.thread = std::thread([&loop] {
      auto guard = asio::make_work_guard(loop.ioc);
      for (;;) {
        try {
          loop.ioc.run();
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
    cv.wait(lock, [&] { return stopRequested; });
    result = fatal;
  }
  for (auto& lp : loops) lp->ioc.stop();
  for (auto& lp : loops)
    if (lp->thread.joinable()) lp->thread.join();
  // The loops stand still: drop every connection and the listener.
  for (auto& lp : loops) {
    while (lp->conns) lp->conns->drop();
    error_code ec;
    lp->sweepTimer.cancel(ec);
  }
  if (acceptor) {
    error_code ec;
    acceptor->close(ec);
  }
  pool.stop();
  networkPool.stop();
  {
    std::lock_guard lock(mu);
    serving = false;
    cv.notify_all();
  }
  if (result) return std::unexpected(*result);
  return {};
}

ServerCore::~ServerCore() {
  {
    std::unique_lock lock(mu);
    stopRequested = true;
    cv.notify_all();
    cv.wait(lock, [&] { return !serving; });
  }
  pool.stop();
  networkPool.stop();
  acceptRetry.reset();
  acceptor.reset();
  loops.clear();
}

}  // namespace

struct HttpServer::Impl : ServerCore {
  using ServerCore::ServerCore;
};

HttpServer::HttpServer(ServerOptions options, Classifier classify, Handler handle)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(classify), std::move(handle))) {}

HttpServer::~HttpServer() = default;

Status HttpServer::listen() { return impl_->listen(); }

std::uint16_t HttpServer::port() const { return impl_->boundPort; }

Status HttpServer::serve() { return impl_->serve(); }

void HttpServer::stop() { impl_->stop(); }

}  // namespace lib::http
