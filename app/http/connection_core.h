// The HTTP connection as a state machine without sockets: it takes what
// happened (bytes read, a write done, the client's end of stream or reset,
// the time reached, a handler done, a signal fired, a stop) and answers with
// what to do next (read, write these bytes, linger, close, run the handler
// here or on a worker, park, give the loop a turn) and when its time runs
// out. It reads no clock and makes no system call: every event carries the
// time, and the driver (connection.cpp) carries the actions out. The
// states and their time limits are described in connection_core.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"
#include "http/options.h"
#include "http/request_head.h"
#include "sync/signal.h"

namespace lib::http {

// The connections open across all loops, the shared budget for large heads,
// and the return of freed memory to the system once their number has fallen
// (after a burst of connections, the heap would otherwise keep the pages
// their buffers had).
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
  std::size_t headBytes() const { return headBytes_.load(std::memory_order_relaxed); }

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

enum class ConnState { ReadingHead, ReadingBody, Handling, Parked, Writing, Idle, Lingering, Closed };

std::string_view stateName(ConnState s);

// What the driver does next. Handle it does at once and reports; after the
// others it waits for what they name (the socket, a worker, a signal, a turn
// of its loop) or for the next tick.
enum class Act {
  Read,     // when the socket is readable, read at most readRoom() bytes: bytes(), ended() or gone()
  Write,    // write output() as far as the socket takes it: written(), writeBlocked() or gone()
  Linger,   // shut the sending side (gone() when that fails), then read as for Read
  Close,    // close the socket; the connection is done
  Handle,   // run the handler here (runHandler), then handled()
  Offload,  // run the handler (runHandler) on pool(), then handled() on the loop; read meanwhile
  Park,     // when takeParkSignal() fires, resumed() on the loop; read meanwhile
  Yield,    // give the loop a turn, then turn()
  Wait,     // nothing to do until another event (a worker, a signal, the time)
};

struct Action {
  Act act = Act::Wait;
  // Bytes to send at once before the action (an interim answer); when they
  // cannot all be sent at once, the connection is gone().
  std::string_view interim{};
};

// The answer still to write: the head, then the body from memory or from a
// file range (sendfile) when file is not -1.
struct Output {
  std::string_view head;
  std::string_view body;
  int file = -1;
  std::uint64_t fileOffset = 0;
  std::size_t fileBytes = 0;
};

// What every connection of a server shares.
struct CoreContext {
  const ServerOptions& options;
  const Classifier& classify;
  ConnectionLoad& load;
};

class ConnectionCore {
 public:
  using Clock = std::chrono::steady_clock;
  using Time = Clock::time_point;
  static constexpr Time kNever = Time::max();

  // The moment of an event: the steady time for the limits, and the Date
  // text of the current second for an answer written now.
  struct Now {
    Time at;
    std::string_view date;
  };

  static constexpr int kTurnRequests = 16;                       // answers in a row before the loop is given back
  static constexpr std::size_t kLingerTurn = 64 << 10;           // bytes dropped while lingering, per turn
  static constexpr std::size_t kPipelineLimit = 64 << 10;        // bytes taken in while a handler runs or waits
  static constexpr std::chrono::milliseconds kDrainFresh{1000};  // how long a silent new connection may wait on a stop
  static constexpr std::chrono::milliseconds kQuietLinger{500};  // first linger wait after a request read whole
  static constexpr std::size_t kBodyBuffer = 64 << 10;           // buffered bytes while a body streams in
  static constexpr std::size_t kKeepBuffer = 64 << 10;           // larger bodies are given back after a request
  static constexpr std::size_t kKeepFields = 64;                 // so is room for more header fields
  static constexpr std::size_t kKeepHeaderBytes = 16 << 10;      // and a target (or its parts) longer than this

  ConnectionCore(const CoreContext& ctx, std::string remote, std::size_t readChunk);
  ~ConnectionCore();
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  // ---- events ---------------------------------------------------------------
  // The connection was accepted (while the server stops gracefully: draining).
  Action start(Now now, bool draining);
  Action bytes(Now now, std::string_view data);
  Action ended(Now now);  // the client closed its sending side (a read found the end of stream)
  Action gone(Now now);   // the connection broke (a reset, a failed write or shutdown)
  Action written(Now now, std::size_t n);
  void writeBlocked(Now now);  // the socket takes no more: waits for it to turn writable
  Action handled(Now now);     // the handler of Handle or Offload returned
  Action resumed(Now now);     // the signal of Park fired
  Action turn(Now now);        // the loop's turn after Yield
  // The sweep: a deadline that passed closes; a connection idle since the
  // last sweep gives back what it holds for a request. Close or Wait.
  Action tick(Now now);
  // The server stops gracefully: Close, or Wait (closing after the answer under way).
  Action drain(Now now);
  // The server stops: a handler that runs or waits has its token cancelled. Close.
  Action drop();

  // ---- what the driver asks -------------------------------------------------
  ConnState state() const { return state_; }
  Time deadline() const { return deadline_; }
  // The most bytes the next read may bring; 0: no read is wanted now.
  std::size_t readRoom() const;
  Output output() const;
  // For Offload.
  unsigned pool() const { return traits_.pool; }
  const sync::CancelToken& token() const { return token_; }
  // For Park: the signal to wait for (taken once per Park).
  sync::Signal takeParkSignal();
  // Runs the handler on the request and response (on the loop's thread for
  // Handle, on a worker for Offload); an exception becomes a 500 answer.
  void runHandler(const Handler& handle);

  // What the connection holds on the heap for its request beyond the object
  // itself (buffered bytes, the reader, fields, the answer's text).
  std::size_t heldBytes() const;
  const Request& request() const { return req_; }

 private:
  enum class Moment : unsigned { Entry = 0, Read = 1, WriteWait = 2 };
  enum class Step { NeedMore, Ready, Answering, Closing };

  void enter(ConnState s, Time now);
  void setDeadline(Moment m, Time now);
  Time bodyDue() const;
  void closeFreshSoon(Time now);
  Action close();

  void beginRequest();
  Action advance(Time now);
  Action advanceParse(Time now);
  Step parse(Time now);
  bool claimHead(std::size_t held);
  void releaseHead();
  bool onHeader(Time now);
  Step fail(int status);
  Action dispatch(Time now);
  Action offload(Time now);
  Action park(bool onWorker, Time now);
  void watchClient();
  void resetResponse();
  Action respond();
  void finishResponse();
  Action afterWrite(Time now);
  Action lingerClose(Time now);
  std::size_t countHeld() const;
  void releaseBuffers();
  void consume(std::size_t n);
  void stash();
  void take(std::string_view data);
  std::string_view unparsed() const;
  std::size_t buffered() const;

  const CoreContext& ctx_;
  const ServerOptions& opt_;
  const std::size_t readChunk_;  // the most one read brings
  ConnState state_ = ConnState::ReadingHead;
  Time deadline_ = kNever;
  std::string_view date_;

  std::string pending_;  // bytes received and not yet parsed, from pendingAt_ (storage only while any are)
  std::size_t pendingAt_ = 0;
  std::string_view input_;  // the bytes of the current event, not yet parsed or kept
  std::string remote_;
  Request req_;
  Response res_;
  std::optional<RequestReader> reader_;  // only while a request is read
  RouteTraits traits_;
  std::size_t headTaken_ = 0;  // bytes of the current head the reader took in
  std::size_t headClaim_ = 0;  // held of the server's head budget
  bool closeAfter_ = false;
  bool isHead_ = false;
  bool star_ = false;
  bool draining_ = false;
  bool interim_ = false;     // "100 Continue" is to be sent before what comes next
  bool bodyUnread_ = false;  // the request is handled without its body (Expect, and too long)
  bool inputEnded_ = false;  // the client's end of stream was read: no more requests come
  Time openedAt_{};
  bool freshCapped_ = false;   // a stop shortened the wait for its first bytes
  Time bodyStart_{};           // when the body's reading began
  std::size_t bodyBytes_ = 0;  // read from the socket since
  Time lingerEnd_{};           // the latest the lingering may end
  bool lingerOn_ = false;      // the client may send on: lingerTimeout, not kQuietLinger
  std::size_t lingerTurn_ = 0;
  int turnAnswers_ = 0;
  bool yielded_ = false;  // the loop has a turn: nothing is read or parsed until turn()

  // While a handler runs elsewhere or waits.
  bool watchedClient_ = false;
  sync::CancelToken token_;     // the request's, kept apart from req_ that a worker may be using
  sync::CancelToken endToken_;  // the request's inputEnded, likewise
  bool gone_ = false;
  bool onWorker_ = false;
  bool resumeOnWorker_ = false;
  std::optional<sync::Signal> parkOn_;

  std::string out_;
  std::string_view body_;
  std::size_t written_ = 0;

  // Giving back buffers while idle.
  std::uint64_t served_ = 0;
  std::uint64_t servedAtSweep_ = 0;
  bool released_ = true;  // holds nothing for a request
};

}  // namespace lib::http
