// A connection of the HTTP server: a state machine on its loop's thread that
// reads requests from its own buffer, runs their handlers, writes the answers
// and closes.
//
// States, and what moves a connection on:
//   ReadingHead  The request line and header fields come in. Entered on
//                accept, on the first byte after Idle, or after an answer
//                when the next request's bytes are already buffered. A
//                complete head moves on to ReadingBody when a body follows,
//                else the request is dispatched. A head the server refuses
//                is answered (Writing or Lingering).
//   ReadingBody  Body bytes come in, kept up to the route's limit, the rest
//                skipped. The end of the body dispatches the request.
//   Dispatch     (not a state: it happens at once) "OPTIONS *" is answered
//                here; a handler on the I/O thread runs here and its answer is
//                written; an offloaded route, or a handler that asks for a
//                worker, moves on to Handling; a handler that asks to wait
//                for a signal moves on to Parked.
//   Handling     The handler runs on a worker (its route's pool or the
//                general one, as the route says). The socket is watched: a
//                client that closes its sending side (which one that is gone
//                and one that waits for its answer both do) has the
//                request's token cancelled, and whatever answer the handler
//                gives is sent, then the connection closes; a reset drops the
//                answer too. When the handler returns, its answer is
//                written, or the connection parks.
//   Parked       The handler waits for a signal and no thread is held. The
//                socket is watched as in Handling; an end of stream or a
//                reset cancels the request and closes the connection without
//                an answer. When the signal fires, the handler runs again
//                from the start where the run that asked ran (I/O thread or
//                worker), with a fresh response.
//   Writing      The answer waits for the socket to take more. Once it is
//                written: Lingering when the connection closes, else Idle or
//                ReadingHead for the next request.
//   Idle         Kept alive between requests; nothing of the next one yet.
//                A connection still idle at the next sweep gives back its
//                buffers and waits for the socket to turn readable instead
//                of holding a read into its buffer.
//   Lingering    The answer is out and the sending side is shut; the
//                connection's buffers are given back. What the client still
//                sends is read and dropped, so that unread bytes do not turn
//                the close into a reset that could destroy the answer before
//                the client has read it: while bytes keep coming within
//                ServerOptions::lingerTimeout, for at most lingerTime in all.
//                After a request read whole with nothing behind it, the
//                first wait is only kQuietLinger. Then Closed (also at the
//                client's end of stream).
//   Closed       The socket is closed; pending operations find this and end.
//
// Time limits: every state has one row in kTimeLimits below, and one function
// (setDeadline) sets the deadline from it, on entering a state and on the
// moments its row names. A sweep on every loop, a few times a second, acts on
// deadlines that passed (so a limit fires up to one sweep late): it closes
// the connection without an answer.
//
// Turns: a connection gives its loop back after kTurnRequests answers in a
// row or kLingerTurn lingering bytes, so that one client whose bytes never
// stop cannot hold the loop from the others.
//
// Draining (the server stops gracefully): idle connections close, fresh ones
// that sent nothing close once kDrainFresh has passed since their accept, and
// every other one closes after the answer to the request under way.
#include "http/connection.h"

#include <malloc.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>

#include <boost/asio/post.hpp>

#include "http/reply.h"
#include "http/request_head.h"
#include "lib/log.h"
#include "lib/text.h"
#include "sync/signal.h"

namespace lib::http {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr Clock::time_point kNever = Clock::time_point::max();
constexpr std::size_t kInitialBuffer = 4096;
constexpr std::size_t kMinRead = 2048;
constexpr std::size_t kBodyBuffer = 64 << 10;           // read size while a body streams in
constexpr std::size_t kKeepBuffer = 64 << 10;           // larger buffers are given back after a request
constexpr std::size_t kKeepFields = 64;                 // so is room for more header fields
constexpr std::size_t kKeepHeaderBytes = 16 << 10;      // and a target (or its parts) longer than this
constexpr std::size_t kPipelineLimit = 64 << 10;        // bytes taken in while a handler runs or waits
constexpr int kTurnRequests = 16;                       // answers in a row before the loop is given back
constexpr std::size_t kLingerTurn = 64 << 10;           // bytes dropped while lingering, per turn
constexpr std::chrono::milliseconds kDrainFresh{1000};  // how long a silent new connection may wait on a stop
// Lingering after a request read whole with nothing behind it: a short wait
// for what may still be on its way (a pipelined request), unless bytes come.
constexpr std::chrono::milliseconds kQuietLinger{500};
static_assert(kBodyBuffer >= kLongestChunkLine, "a chunk line the reader accepts must fit the read buffer");

enum class State { ReadingHead, ReadingBody, Handling, Parked, Writing, Idle, Lingering, Closed };

// Which time limit applies in a state.
enum class Limit {
  None,
  Header,  // ServerOptions::headerTimeout
  Body,    // headerTimeout from the last read, and the body's minimum rate
  Idle,    // ServerOptions::idleTimeout
  Linger,  // lingerTimeout from the last read, at most lingerTime from the shutdown
};

// The moments a deadline is set: entering a state always sets it; a state's
// row names which of the others restart its clock.
enum class Moment : unsigned { Entry = 0, Read = 1, WriteWait = 2 };

struct TimeLimit {
  State state;
  Limit limit;
  unsigned restartedBy;  // Moment bits
};

constexpr unsigned bits(Moment m) { return static_cast<unsigned>(m); }

// The one table of time-outs: the limit of each state, counted from entering
// it and from the moments in the last column.
//   ReadingHead: the header limit from accept (first request), from the first
//     byte of a later request (or the end of the answer before it when it is
//     buffered already); more bytes do not restart it.
//   ReadingBody: the header limit as the longest gap between two reads, and
//     the body's start, bodyTimeout and a second per bodyMinRate bytes read.
//   Handling, Parked: no limit while a handler runs or waits; a client that
//     resets the connection cancels the request instead.
//   Writing: the idle limit as the longest wait for the socket to take more.
//   Idle: the idle limit from the end of the answer.
//   Lingering: lingerTimeout from the shutdown of the sending side and from
//     every read, never past lingerTime from the shutdown.
constexpr std::array<TimeLimit, 8> kTimeLimits = {{
    {State::ReadingHead, Limit::Header, 0},
    {State::ReadingBody, Limit::Body, bits(Moment::Read)},
    {State::Handling, Limit::None, 0},
    {State::Parked, Limit::None, 0},
    {State::Writing, Limit::Idle, bits(Moment::WriteWait)},
    {State::Idle, Limit::Idle, 0},
    {State::Lingering, Limit::Linger, bits(Moment::Read)},
    {State::Closed, Limit::None, 0},
}};

constexpr bool tableInStateOrder() {
  for (std::size_t i = 0; i < kTimeLimits.size(); ++i)
    if (static_cast<std::size_t>(kTimeLimits[i].state) != i) return false;
  return true;
}
static_assert(tableInStateOrder(), "kTimeLimits has one row per state, in the order of State");

const TimeLimit& timeLimitOf(State s) { return kTimeLimits[static_cast<std::size_t>(s)]; }

std::size_t saturatingAdd(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

std::string formatRemote(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string out = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  out += ':';
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, ep.port());
  out.append(buf, r.ptr);
  return out;
}

// Empties s; storage past keep bytes is given back.
void clearKeeping(std::string& s, std::size_t keep) {
  if (s.capacity() > keep) std::string().swap(s);
  else s.clear();
}

// What a string holds on the heap (nothing while it fits its own storage).
std::size_t heapBytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() : 0; }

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
    if (empty() && cap_ > kKeepBuffer) release();
  }

  // Gives back the allocation; only while nothing is buffered and no read uses it.
  std::size_t release() {
    const std::size_t had = cap_;
    mem_.reset();
    cap_ = begin_ = end_ = 0;
    return had;
  }

 private:
  std::unique_ptr<char[]> mem_;
  std::size_t cap_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace

class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  Connection(IoLoop& loop, tcp::socket socket, std::string remote)
      : loop_(loop),
        ctx_(loop.ctx),
        opt_(loop.ctx.options),
        socket_(std::move(socket)),
        remote_(std::move(remote)),
        reader_(ReadLimits{opt_.headerLimit, opt_.fieldLimit, opt_.discardLimit}),
        openedAt_(Clock::now()) {
    next = loop_.conns;
    if (next) next->prev = this;
    loop_.conns = this;
    linked_ = true;
  }

  ~Connection() {
    releaseHead();
    unlink();
    ctx_.load.closed();
  }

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
    enter(State::ReadingHead);
    if (loop_.draining) closeFreshSoon();
    if (state_ != State::Closed) run();
  }

  // The sweep found the deadline passed.
  void expire() { close(); }

  // The server stops gracefully: an idle connection goes now, a fresh one
  // that has sent nothing soon, any other after the answer under way.
  void drain() {
    if (state_ == State::Idle) close();
    else if (state_ == State::ReadingHead && buf_.empty() && headTaken_ == 0) closeFreshSoon();
  }

  // From the sweep: a connection that stayed idle since the last sweep gives
  // back its buffers. Its pending read (into the read buffer) is cancelled;
  // onRead then releases and waits for the socket to turn readable.
  void sweepIdle() {
    const bool stayedIdle = state_ == State::Idle && served_ == servedAtSweep_;
    servedAtSweep_ = served_;
    if (!stayedIdle || releasing_ || released_) return;
    releasing_ = true;
    error_code ec;
    socket_.cancel(ec);
  }

  // The server stops: the connection goes, a handler that runs or waits is told.
  void drop() {
    if (state_ == State::Handling || state_ == State::Parked) token_.cancel();
    close();
  }

  Connection* prev = nullptr;
  Connection* next = nullptr;
  Clock::time_point deadline = kNever;

 private:
  enum class Step { NeedMore, Ready, Failed };

  // ---- state and time limits ------------------------------------------------

  void enter(State s) {
    state_ = s;
    setDeadline(Moment::Entry);
  }

  // The one place a deadline is set, from the current state's row.
  void setDeadline(Moment m) {
    const TimeLimit& row = timeLimitOf(state_);
    if (m != Moment::Entry && (row.restartedBy & bits(m)) == 0) return;
    const auto now = Clock::now();
    switch (row.limit) {
      case Limit::None: deadline = kNever; break;
      case Limit::Header: deadline = now + opt_.headerTimeout; break;
      case Limit::Body: deadline = std::min(now + opt_.headerTimeout, bodyDue()); break;
      case Limit::Idle: deadline = now + opt_.idleTimeout; break;
      case Limit::Linger:
        deadline =
            std::min(now + (lingerOn_ ? opt_.lingerTimeout : std::min(kQuietLinger, opt_.lingerTimeout)), lingerEnd_);
        break;
    }
  }

  // When the body read so far must be complete at the minimum rate.
  Clock::time_point bodyDue() const {
    if (opt_.bodyMinRate == 0) return kNever;
    const double ms = static_cast<double>(bodyBytes_) * 1000.0 / static_cast<double>(opt_.bodyMinRate);
    return bodyStart_ + opt_.bodyTimeout + std::chrono::milliseconds(static_cast<long long>(std::min(ms, 1e12)));
  }

  // A connection that has sent nothing while the server stops: closed once
  // kDrainFresh has passed since its accept (its first bytes may be under way).
  void closeFreshSoon() {
    const auto at = openedAt_ + kDrainFresh;
    if (at <= Clock::now()) {
      close();
      return;
    }
    deadline = std::min(deadline, at);
    freshCapped_ = true;
  }

  void unlink() {
    if (!linked_) return;
    if (prev) prev->next = next;
    else loop_.conns = next;
    if (next) next->prev = prev;
    prev = next = nullptr;
    linked_ = false;
  }

  void close() {
    if (state_ == State::Closed) return;
    enter(State::Closed);
    unlink();
    if (parkedOn_) {
      parkedOn_->removeCallback(parkCallback_);  // after this the callback cannot run
      parkedOn_.reset();
    }
    error_code ec;
    socket_.close(ec);
    // While parked nothing else may own the connection; it is let go on a
    // later turn of the loop, as the caller may still be inside it.
    if (parkedSelf_) asio::post(loop_.ioc, [last = std::move(parkedSelf_)] {});
  }

  // ---- reading ----------------------------------------------------------------

  void beginRequest() {
    releaseHead();
    headTaken_ = 0;
    req_.method.clear();
    clearKeeping(req_.target, kKeepHeaderBytes);
    clearKeeping(req_.path, kKeepHeaderBytes);
    clearKeeping(req_.rawPath, kKeepHeaderBytes);
    clearKeeping(req_.rawQuery, kKeepHeaderBytes);
    req_.version = 11;
    req_.headers.reset(kKeepFields);
    clearKeeping(req_.body, kKeepBuffer);
    req_.bodyTruncated = false;
    req_.tls = false;
    req_.onWorker = false;
    if (req_.remote != remote_) req_.remote = remote_;
    if (req_.cancel.cancelled()) req_.cancel = sync::CancelToken();
    reader_.begin(req_);
    closeAfter_ = false;
    isHead_ = false;
    star_ = false;
    traits_ = {};
    watchedClient_ = false;
  }

  std::size_t readLimit() const {
    return reader_.headerDone() ? std::max(kBodyBuffer, buf_.capacity()) : saturatingAdd(opt_.headerLimit, 4096);
  }

  // A body's reads grow with what it has brought so far, so that one that
  // trickles holds no more than a small buffer.
  std::size_t readWant() const {
    return reader_.headerDone() ? std::clamp(bodyBytes_, kMinRead, kBodyBuffer / 2) : kMinRead;
  }

  void startRead() {
    auto [p, n] = buf_.prepare(readWant(), readLimit());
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
    if (releasing_) {
      releasing_ = false;
      if (ec == asio::error::operation_aborted && state_ == State::Idle) {
        releaseBuffers();
        waitIdle();
        return;
      }
    }
    if (ec || n == 0) {
      close();  // end of stream, reset, or a time-out closed the socket
      return;
    }
    buf_.commit(n);
    if (state_ == State::ReadingBody) bodyBytes_ = saturatingAdd(bodyBytes_, n);
    if (state_ == State::Idle) {
      enter(State::ReadingHead);
    } else if (freshCapped_) {
      // The first bytes of a fresh connection on a stop: its head may come in.
      freshCapped_ = false;
      deadline = openedAt_ + opt_.headerTimeout;
    } else {
      setDeadline(Moment::Read);
    }
    run();
  }

  // Gives back what the connection holds for a request while none is under
  // way: the read buffer (no read may be pending), the request's and the
  // answer's text and fields, the share of a shared body.
  void releaseBuffers() {
    std::size_t bytes =
        buf_.release() + heapBytes(out_) + heapBytes(res_.body) + req_.headers.heldBytes() + res_.headers.heldBytes();
    bytes += (req_.headers.size() + res_.headers.size()) * sizeof(Field);
    std::string().swap(out_);
    for (std::string* s : {&req_.target, &req_.path, &req_.rawPath, &req_.rawQuery, &req_.body}) {
      bytes += heapBytes(*s);
      std::string().swap(*s);
    }
    req_.headers.release();
    resetResponse();
    res_.headers.release();
    std::string().swap(res_.body);
    released_ = true;
    ctx_.load.released(bytes);
  }

  // Idle without buffers: waits for the socket to turn readable, then reads.
  void waitIdle() {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code& ec) {
      if (self->state_ == State::Closed) return;
      if (ec) {
        self->close();
        return;
      }
      self->released_ = false;
      self->startRead();
    });
  }

  // Parses, answers and reads on, for as long as everything completes at
  // once; after kTurnRequests answers the loop gets a turn for the others.
  void run() {
    for (int answered = 0;; ++answered) {
      if (answered == kTurnRequests && !buf_.empty()) {
        // Nothing is pending for the connection meanwhile: only the sweep
        // (a deadline, a stop) may close it, which the turn then finds.
        asio::post(loop_.ioc, [self = shared_from_this()] {
          if (self->state_ != State::Closed) self->run();
        });
        return;
      }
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
      const bool readingHead = !reader_.headerDone();
      auto step = reader_.feed({buf_.data(), buf_.size()});
      buf_.consume(step.used);
      if (readingHead && step.event != RequestReader::Event::Refused) {
        // The head's bytes live in the request's fields and in the buffer.
        headTaken_ += step.used;
        if (!claimHead(headTaken_ + (reader_.headerDone() ? 0 : buf_.size()))) return fail(431);
      }
      switch (step.event) {
        case RequestReader::Event::NeedMore: return Step::NeedMore;
        case RequestReader::Event::Refused: return fail(step.status);
        case RequestReader::Event::Done:
          if (reader_.stoppedEarly()) closeAfter_ = true;
          return Step::Ready;
        case RequestReader::Event::Head:
          // Read whole, the head no longer draws on the budget for heads
          // under way (a body that follows has limits of its own).
          releaseHead();
          if (!onHeader()) return Step::Failed;
          if (reader_.complete()) return Step::Ready;
          break;
      }
    }
  }

  // A head holding more than the allowance claims the rest from the shared
  // budget; what it claimed is given back with the next request or the close.
  bool claimHead(std::size_t held) {
    if (held <= ServerOptions::kHeadAllowance) return true;
    const std::size_t want = held - ServerOptions::kHeadAllowance;
    if (want <= headClaim_) return true;
    if (!ctx_.load.claimHead(want - headClaim_, opt_.headBudget)) return false;
    headClaim_ = want;
    return true;
  }

  void releaseHead() {
    if (headClaim_ == 0) return;
    ctx_.load.releaseHead(headClaim_);
    headClaim_ = 0;
  }

  // The head is complete and accepted: the route's traits, the body's budget.
  bool onHeader() {
    const AcceptedHead& head = reader_.head();
    isHead_ = head.headRequest;
    closeAfter_ = !head.keepAlive;
    star_ = head.optionsStar;
    if (!star_) {
      try {
        traits_ = ctx_.classify(req_);
      } catch (const std::exception& e) {
        log::printf("http: Ausnahme bei der Zuordnung von {} {}: {}", req_.method, text::escapeControl(req_.path),
                    e.what());
        fail(500);
        return false;
      } catch (...) {
        log::printf("http: Ausnahme bei der Zuordnung von {} {}", req_.method, text::escapeControl(req_.path));
        fail(500);
        return false;
      }
    }
    reader_.setBodyLimit(traits_.bodyLimit);
    if (reader_.complete()) return true;
    if (head.expectContinue) {
      ssize_t n =
          ::send(socket_.native_handle(), kContinueAnswer.data(), kContinueAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n != static_cast<ssize_t>(kContinueAnswer.size())) {
        close();
        return false;
      }
    }
    bodyStart_ = Clock::now();
    bodyBytes_ = 0;
    enter(State::ReadingBody);
    return true;
  }

  // An answer of the server's own, then the connection closes.
  Step fail(int status) {
    resetResponse();
    localReply(res_, status);
    closeAfter_ = true;
    isHead_ = false;
    finishResponse();  // never goes on to the next request: the answer closes
    return Step::Failed;
  }

  // ---- handling -----------------------------------------------------------------

  void resetResponse() {
    res_.status = 200;
    res_.headers.reset(kKeepFields);
    if (res_.body.capacity() > kKeepBuffer) std::string().swap(res_.body);
    res_.body.clear();
    res_.sharedBody = {};
    res_.sharedOwner.reset();
    res_.useShared = false;
    res_.bodyFile = -1;
    res_.abandon = false;
    res_.toWorker = false;
    res_.resumeOn.reset();
  }

  void invokeHandler() {
    try {
      ctx_.handle(req_, res_);
    } catch (const std::exception& e) {
      log::printf("http: Ausnahme im Handler für {} {} von {}: {}", req_.method, text::escapeControl(req_.path),
                  remote_, e.what());
      resetResponse();
      localReply(res_, 500, "500 Internal Server Error");
    } catch (...) {
      log::printf("http: Ausnahme im Handler für {} {} von {}", req_.method, text::escapeControl(req_.path), remote_);
      resetResponse();
      localReply(res_, 500, "500 Internal Server Error");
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
    return runHere();
  }

  // Runs the handler on the loop's thread and acts on what it asked for.
  bool runHere() {
    invokeHandler();
    if (res_.resumeOn) {  // whatever else the response says is dropped with it
      park(false);
      return false;
    }
    if (res_.toWorker) {
      resetResponse();
      offload();
      return false;
    }
    stopWatching();
    return finishResponse();
  }

  void offload() {
    req_.onWorker = true;
    // A worker gets a token of its own, not one shared with earlier requests
    // of the connection; a handler resumed there keeps it.
    if (!watchedClient_) req_.cancel = sync::CancelToken();
    watchClient();
    enter(State::Handling);
    auto job = [self = shared_from_this()]() mutable {
      self->invokeHandler();
      IoLoop& loop = self->loop_;
      asio::post(loop.ioc, [self = std::move(self)] { self->offloadDone(); });
    };
    WorkerPool& pool =
        traits_.pool > 0 && traits_.pool <= ctx_.pools.size() ? *ctx_.pools[traits_.pool - 1] : ctx_.workers;
    pool.submit(token_, std::move(job));
  }

  void offloadDone() {
    if (state_ == State::Closed) return;
    if (gone_) {
      close();
      return;
    }
    if (res_.resumeOn) {
      park(true);
      return;
    }
    stopWatching();
    if (finishResponse()) run();
  }

  // The handler waits for a signal: its response is dropped, no thread is
  // held, and the signal's callback only posts to the loop. The callback may
  // run on any thread (at once, here, when the signal has fired already), so
  // it holds the connection weakly and touches nothing of it.
  void park(bool onWorker) {
    if (ended_) {
      // The client's stream ended while the handler ran: as for one that is
      // gone while parked, the request goes without an answer.
      resetResponse();
      close();
      return;
    }
    sync::Signal signal = std::move(*res_.resumeOn);
    resetResponse();
    watchClient();
    enter(State::Parked);
    resumeOnWorker_ = onWorker;
    parkedSelf_ = shared_from_this();
    const std::uint64_t gen = ++parkGen_;
    parkedOn_ = signal;
    asio::io_context& ioc = loop_.ioc;
    parkCallback_ = signal.onFire([weak = weak_from_this(), &ioc, gen] {
      asio::post(ioc, [weak, gen] {
        if (auto self = weak.lock()) self->resume(gen);
      });
    });
  }

  void resume(std::uint64_t gen) {
    if (state_ != State::Parked || gen != parkGen_) return;
    parkedOn_.reset();    // the signal let go of the callback when it fired
    parkedSelf_.reset();  // the caller holds the connection for this call
    if (resumeOnWorker_) {
      offload();
      return;
    }
    if (runHere()) run();
  }

  // From the first time a request's handler leaves the I/O thread or parks
  // until its answer: the socket is watched, so that a client that goes away
  // is seen and the request's token cancelled.
  void watchClient() {
    if (watchedClient_) return;
    watchedClient_ = true;
    token_ = req_.cancel;
    gone_ = false;
    ended_ = false;
    ++watchGen_;
    watch();
  }

  void stopWatching() {
    ++watchGen_;
    if (watching_) {
      error_code ec;
      socket_.cancel(ec);
      watching_ = false;
    }
  }

  // Waits for the socket to turn readable while the handler runs or waits.
  void watch() {
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this(), gen = watchGen_](const error_code& ec) { self->onWatch(ec, gen); });
    watching_ = true;
  }

  void onWatch(const error_code& ec, std::uint64_t gen) {
    if (gen != watchGen_ || (state_ != State::Handling && state_ != State::Parked)) return;
    watching_ = false;
    if (ec) return;
    int fd = socket_.native_handle();
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      clientGone();
      return;
    }
    if (n == 0) {
      // The client sent all it will send. It may be gone, or it may have
      // closed its side only and wait for the answer, which nothing but
      // sending can tell: the request's token is cancelled, as for a client
      // that went away. A running handler's answer is still sent, with the
      // close after it; a waiting one is not run again.
      if (state_ == State::Parked) {
        clientGone();
        return;
      }
      ended_ = true;  // should the handler ask to wait, it is not parked
      closeAfter_ = true;
      token_.cancel();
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

  // A running handler finishes first (its answer is then dropped); a waiting
  // one is not run again.
  void clientGone() {
    gone_ = true;
    token_.cancel();
    if (state_ == State::Parked) close();
  }

  // ---- writing ------------------------------------------------------------------

  // Serialises the answer and writes what it can at once. Returns true when
  // everything is written and the connection goes on with the next request.
  bool finishResponse() {
    if (res_.abandon) {
      close();
      return false;
    }
    const bool keepAlive = !closeAfter_ && !loop_.draining;
    const auto head = writeResponseHead(res_, AnswerContext{isHead_, req_.version, keepAlive}, loop_.date.now(), out_);
    body_ = head.body;
    closeAfter_ = head.close;
    written_ = 0;
    return writeSome();
  }

  bool writeSome() {
    const std::size_t total = out_.size() + body_.size();
    const bool fromFile = res_.bodyFile >= 0 && !body_.empty();
    for (;;) {
      error_code ec;
      std::size_t n = fromFile ? sendWithFile(ec) : sendFromMemory(ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        if (state_ == State::Writing) setDeadline(Moment::WriteWait);
        else enter(State::Writing);
        socket_.async_wait(tcp::socket::wait_write,
                           [self = shared_from_this()](const error_code& e) { self->onWritable(e); });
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

  // Head and body in one gather write.
  std::size_t sendFromMemory(error_code& ec) {
    std::array<asio::const_buffer, 2> bufs;
    if (written_ < out_.size()) {
      bufs[0] = asio::const_buffer(out_.data() + written_, out_.size() - written_);
      bufs[1] = asio::const_buffer(body_.data(), body_.size());
    } else {
      std::size_t off = written_ - out_.size();
      bufs[0] = asio::const_buffer(body_.data() + off, body_.size() - off);
    }
    return socket_.write_some(bufs, ec);
  }

  // The head held back (MSG_MORE) until the body follows it from the memory
  // file by sendfile, so that both leave in the same segments.
  std::size_t sendWithFile(error_code& ec) {
    if (written_ < out_.size())
      return socket_.send(asio::buffer(out_.data() + written_, out_.size() - written_), MSG_MORE, ec);
    const std::size_t done = written_ - out_.size();
    off_t at = static_cast<off_t>(res_.bodyFileOffset + done);
    for (;;) {
      const ssize_t n = ::sendfile(socket_.native_handle(), res_.bodyFile, &at, body_.size() - done);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n < 0 && errno == EINTR) continue;
      // Nothing sent although bytes remain: the file is shorter than it says.
      ec = n == 0 ? error_code(asio::error::eof) : error_code(errno, asio::error::get_system_category());
      return 0;
    }
  }

  void onWritable(const error_code& ec) {
    if (state_ == State::Closed) return;
    if (ec) {
      close();
      return;
    }
    if (writeSome()) run();
  }

  // The answer is out: next request, or the close.
  bool afterWrite() {
    ++served_;
    if (closeAfter_) {
      lingerClose();
      return false;
    }
    beginRequest();
    if (buf_.empty()) {
      buf_.shrink();
      enter(State::Idle);
    } else {
      enter(State::ReadingHead);
    }
    return true;
  }

  void lingerClose() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      close();
      return;
    }
    lingerEnd_ = Clock::now() + opt_.lingerTime;
    // More is likely to come when the request was not read to its end or
    // bytes behind it are unread.
    lingerOn_ = !reader_.complete() || reader_.stoppedEarly() || !buf_.empty();
    enter(State::Lingering);
    releaseBuffers();  // no read is pending: what comes now is dropped unread
    lingerWait();
  }

  void lingerWait() {
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](const error_code& ec) { self->onLingerReadable(ec); });
  }

  // Drops what the client sends, up to kLingerTurn bytes a turn; its end of
  // stream (or a reset) ends the lingering.
  void onLingerReadable(const error_code& ec) {
    if (state_ != State::Lingering) return;
    if (ec) {
      close();
      return;
    }
    const int fd = socket_.native_handle();
    char sink[16 << 10];
    std::size_t dropped = 0;
    while (dropped < kLingerTurn) {
      const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n > 0) {
        dropped += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      close();
      return;
    }
    if (dropped > 0) {
      lingerOn_ = true;
      setDeadline(Moment::Read);
    }
    lingerWait();
  }

  IoLoop& loop_;
  const ConnectionContext& ctx_;
  const ServerOptions& opt_;
  tcp::socket socket_;
  std::string remote_;
  bool linked_ = false;
  State state_ = State::ReadingHead;

  ReadBuffer buf_;
  Request req_;
  Response res_;
  RequestReader reader_;
  RouteTraits traits_;
  std::size_t headTaken_ = 0;  // bytes of the current head the reader took in
  std::size_t headClaim_ = 0;  // held of the server's head budget
  bool closeAfter_ = false;
  bool isHead_ = false;
  bool star_ = false;
  Clock::time_point openedAt_;
  bool freshCapped_ = false;       // a stop shortened the wait for its first bytes
  Clock::time_point bodyStart_{};  // when the body's reading began
  std::size_t bodyBytes_ = 0;      // read from the socket since
  Clock::time_point lingerEnd_{};  // the latest the lingering may end
  bool lingerOn_ = false;          // the client may send on: lingerTimeout, not kQuietLinger

  // While a handler runs elsewhere or waits (the loop's thread only).
  bool watchedClient_ = false;
  sync::CancelToken token_;  // the request's, kept apart from req_ that a worker may be using
  bool gone_ = false;
  bool ended_ = false;  // the client's end of stream came while the handler ran
  bool watching_ = false;
  std::uint64_t watchGen_ = 0;

  // While parked.
  std::optional<sync::Signal> parkedOn_;
  std::uint64_t parkCallback_ = 0;
  std::uint64_t parkGen_ = 0;  // tells a stale resume from the current one
  bool resumeOnWorker_ = false;
  std::shared_ptr<Connection> parkedSelf_;  // no operation holds a parked connection

  std::string out_;
  std::string_view body_;
  std::size_t written_ = 0;

  // Giving back buffers while idle (the loop's thread only).
  std::uint64_t served_ = 0;         // answers written
  std::uint64_t servedAtSweep_ = 0;  // served_ at the last sweep
  bool releasing_ = false;           // the pending read was cancelled to give back the buffers
  bool released_ = false;            // idle without buffers, waiting for the socket to turn readable
};

void ConnectionLoad::opened() {
  const long n = open_.fetch_add(1, std::memory_order_relaxed) + 1;
  long peak = peak_.load(std::memory_order_relaxed);
  while (n > peak && !peak_.compare_exchange_weak(peak, n, std::memory_order_relaxed)) {
  }
}

bool ConnectionLoad::claimHead(std::size_t bytes, std::size_t budget) {
  std::size_t held = headBytes_.load(std::memory_order_relaxed);
  do {
    if (bytes > budget || held > budget - bytes) return false;
  } while (!headBytes_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

bool ConnectionLoad::sweep(Clock::time_point now) {
  if (now - lastTrim_ < kTrimEvery) return false;
  const long open = open_.load(std::memory_order_relaxed);
  const long peak = peak_.load(std::memory_order_relaxed);
  const bool fell = peak - open >= kTrimFall && open * 2 <= peak;
  if (!fell && released_.load(std::memory_order_relaxed) < kTrimBytes) return false;
  lastTrim_ = now;
  peak_.store(open, std::memory_order_relaxed);
  released_.store(0, std::memory_order_relaxed);
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
  return true;
}

void IoLoop::startConnection(tcp::socket socket) {
  // Counted open since its accept (ConnectionLoad::opened); the connection's
  // end, or its failure to begin, counts it closed.
  error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) {  // gone before we got to it
    ctx.load.closed();
    return;
  }
  bool made = false;
  try {
    auto conn = std::make_shared<Connection>(*this, std::move(socket), formatRemote(ep));
    made = true;
    conn->start();
  } catch (const std::exception& e) {
    if (!made) ctx.load.closed();
    log::printf("http: Verbindung nicht begonnen: {}", e.what());
  }
}

void IoLoop::sweep() {
  auto now = Clock::now();
  for (Connection* c = conns; c;) {
    Connection* next = c->next;
    if (c->deadline <= now) c->expire();
    else c->sweepIdle();
    c = next;
  }
  if (trims) ctx.load.sweep(now);
  sweepTimer.expires_after(sweepEvery);
  sweepTimer.async_wait([this](const error_code& ec) {
    if (!ec) sweep();
  });
}

void IoLoop::drainAll() {
  draining = true;
  for (Connection* c = conns; c;) {
    Connection* next = c->next;
    c->drain();
    c = next;
  }
}

void IoLoop::dropAll() {
  while (conns) conns->drop();
  error_code ec;
  sweepTimer.cancel(ec);
}

}  // namespace lib::http
