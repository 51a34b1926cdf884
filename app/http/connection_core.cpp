// A connection of the HTTP server as a state machine: it parses requests from
// the bytes it is given, decides where their handlers run, serialises the
// answers, keeps the connection alive or lingers and closes, and keeps the
// time limits. It reads no clock and makes no system call.
//
// States, and what moves a connection on:
//   ReadingHead  The request line and header fields come in. Entered on
//                accept, on the first byte after Idle, or after an answer
//                when the next request's bytes are buffered already. A
//                complete head moves on to ReadingBody when a body follows,
//                else the request is dispatched. A head the server refuses
//                is answered (Writing or Lingering).
//   ReadingBody  Body bytes come in, kept up to the route's limit, the rest
//                skipped. The end of the body dispatches the request.
//   Dispatch     (not a state: it happens at once) "OPTIONS *" is answered
//                here; a handler on the I/O thread runs here (Act::Handle)
//                and its answer is written; an offloaded route, or a handler
//                that asks for a worker, moves on to Handling; a handler that
//                asks to wait for a signal moves on to Parked.
//   Handling     The handler runs on a worker (its route's pool or the
//                general one, as the route says). The socket is read: bytes
//                of a next request are kept (up to kPipelineLimit). A client
//                that closes its sending side sends no more but may wait for
//                its answer: nothing more is read, the request's inputEnded
//                token fires (its cancel token does not), and this answer and
//                those of the whole requests buffered behind it are sent, in
//                order, then the connection closes. A reset cancels the
//                request and drops its answer. When the handler returns, its
//                answer is written, or the connection parks.
//   Parked       The handler waits for a signal and no thread is held. The
//                socket is read as in Handling; an end of stream is taken as
//                there, a reset cancels the request and closes the connection
//                without an answer. When the signal fires, the handler runs again from
//                the start where the run that asked ran (I/O thread or
//                worker), with a fresh response.
//   Writing      The answer waits for the socket to take more. Once it is
//                written: Lingering when the connection closes, else Idle or
//                ReadingHead for the next request.
//   Idle         Kept alive between requests; nothing of the next one yet.
//                No bytes are buffered and no reader exists; a connection
//                still idle at the next sweep also gives back the storage of
//                its request's and answer's fields and text.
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
// moments its row names. The driver's sweep, a few times a second, gives the
// connection the time (tick): a deadline that passed closes the connection
// without an answer (so a limit fires up to one sweep late).
//
// Turns: a connection gives its loop back (Act::Yield) after kTurnRequests
// answers in a row or kLingerTurn lingering bytes, so that one client whose
// bytes never stop cannot hold the loop from the others.
//
// Draining (the server stops gracefully): idle connections close, fresh ones
// that sent nothing close once kDrainFresh has passed since their accept, and
// every other one closes after the answer to the request under way.
#include "http/connection_core.h"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>

#include "http/reply.h"
#include "http/response_writer.h"
#include "lib/log.h"
#include "lib/text.h"
#include "sync/signal.h"

namespace lib::http {

namespace {

using Time = ConnectionCore::Time;
using State = ConnState;

// Which time limit applies in a state.
enum class Limit {
  None,
  Header,  // ServerOptions::headerTimeout
  Body,    // headerTimeout from the last read, and the body's minimum rate
  Idle,    // ServerOptions::idleTimeout
  Linger,  // lingerTimeout from the last read, at most lingerTime from the shutdown
};

struct TimeLimit {
  State state;
  Limit limit;
  unsigned restartedBy;  // Moment bits
};

constexpr unsigned kRead = 1;       // Moment::Read
constexpr unsigned kWriteWait = 2;  // Moment::WriteWait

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
    {State::ReadingBody, Limit::Body, kRead},
    {State::Handling, Limit::None, 0},
    {State::Parked, Limit::None, 0},
    {State::Writing, Limit::Idle, kWriteWait},
    {State::Idle, Limit::Idle, 0},
    {State::Lingering, Limit::Linger, kRead},
    {State::Closed, Limit::None, 0},
}};

constexpr bool tableInStateOrder() {
  for (std::size_t i = 0; i < kTimeLimits.size(); ++i)
    if (static_cast<std::size_t>(kTimeLimits[i].state) != i) return false;
  return true;
}
static_assert(tableInStateOrder(), "kTimeLimits has one row per state, in the order of ConnState");

const TimeLimit& timeLimitOf(State s) { return kTimeLimits[static_cast<std::size_t>(s)]; }

// What a string holds on the heap (nothing while it fits its own storage).
std::size_t heapBytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() : 0; }

Action act(Act a) { return Action{a, {}}; }

}  // namespace

std::string_view stateName(ConnState s) {
  static constexpr std::array<std::string_view, 8> names = {"ReadingHead", "ReadingBody", "Handling",  "Parked",
                                                            "Writing",     "Idle",        "Lingering", "Closed"};
  return names[static_cast<std::size_t>(s)];
}

ConnectionCore::ConnectionCore(const CoreContext& ctx, std::string remote, std::size_t readChunk)
    : ctx_(ctx), opt_(ctx.options), readChunk_(readChunk), remote_(std::move(remote)) {}

ConnectionCore::~ConnectionCore() { releaseHead(); }

// ---- state and time limits ------------------------------------------------

void ConnectionCore::enter(State s, Time now) {
  state_ = s;
  setDeadline(Moment::Entry, now);
}

// The one place a deadline is set, from the current state's row.
void ConnectionCore::setDeadline(Moment m, Time now) {
  const TimeLimit& row = timeLimitOf(state_);
  if (m != Moment::Entry && (row.restartedBy & static_cast<unsigned>(m)) == 0) return;
  switch (row.limit) {
    case Limit::None: deadline_ = kNever; break;
    case Limit::Header: deadline_ = now + opt_.headerTimeout; break;
    case Limit::Body: deadline_ = std::min(now + opt_.headerTimeout, bodyDue()); break;
    case Limit::Idle: deadline_ = now + opt_.idleTimeout; break;
    case Limit::Linger:
      deadline_ = std::min(now + (lingerOn_ ? opt_.lingerTimeout
                                            : std::min<std::chrono::milliseconds>(kQuietLinger, opt_.lingerTimeout)),
                           lingerEnd_);
      break;
  }
}

// When the body read so far must be complete at the minimum rate.
Time ConnectionCore::bodyDue() const {
  if (opt_.bodyMinRate == 0) return kNever;
  const double ms = static_cast<double>(bodyBytes_) * 1000.0 / static_cast<double>(opt_.bodyMinRate);
  return bodyStart_ + opt_.bodyTimeout + std::chrono::milliseconds(static_cast<long long>(std::min(ms, 1e12)));
}

// A connection that has sent nothing while the server stops: closed once
// kDrainFresh has passed since its accept (its first bytes may be under way).
void ConnectionCore::closeFreshSoon(Time now) {
  const Time at = openedAt_ + kDrainFresh;
  if (at <= now) {
    close();
    return;
  }
  deadline_ = std::min(deadline_, at);
  freshCapped_ = true;
}

// Leaves the request and answer alone: a worker may still be using them.
Action ConnectionCore::close() {
  if (state_ != State::Closed) {
    state_ = State::Closed;
    deadline_ = kNever;
    releaseHead();
    parkOn_.reset();
  }
  return act(Act::Close);
}

// ---- events -----------------------------------------------------------------

Action ConnectionCore::start(Now now, bool draining) {
  date_ = now.date;
  openedAt_ = now.at;
  beginRequest();
  enter(State::ReadingHead, now.at);
  if (draining) {
    draining_ = true;
    closeFreshSoon(now.at);
    if (state_ == State::Closed) return act(Act::Close);
  }
  return act(Act::Read);
}

Action ConnectionCore::bytes(Now now, std::string_view data) {
  date_ = now.date;
  turnAnswers_ = 0;
  switch (state_) {
    case State::Closed: return act(Act::Close);
    case State::Lingering:
      // Dropped unread; the client may send on.
      lingerOn_ = true;
      setDeadline(Moment::Read, now.at);
      lingerTurn_ += data.size();
      if (lingerTurn_ >= kLingerTurn) {
        lingerTurn_ = 0;
        yielded_ = true;
        return act(Act::Yield);
      }
      return act(Act::Read);
    case State::Handling:
    case State::Parked:
    case State::Writing:
      // The next request is coming already: kept, so that an end of the
      // stream behind it is still seen.
      input_ = data;
      stash();
      return act(readRoom() > 0 ? Act::Read : Act::Wait);
    case State::Idle: enter(State::ReadingHead, now.at); break;
    case State::ReadingHead:
      if (freshCapped_) {
        // The first bytes of a fresh connection on a stop: its head may come in.
        freshCapped_ = false;
        deadline_ = openedAt_ + opt_.headerTimeout;
      }
      break;
    case State::ReadingBody:
      bodyBytes_ += std::min(data.size(), std::numeric_limits<std::size_t>::max() - bodyBytes_);
      setDeadline(Moment::Read, now.at);
      break;
  }
  take(data);
  Action a = advance(now.at);
  stash();
  return a;
}

Action ConnectionCore::ended(Now now) {
  date_ = now.date;
  // The client sends no more; it may still read. The request under way and
  // every whole one received before the end are answered, in order, then the
  // connection closes. Only a reset or a failed write cancels a request.
  inputEnded_ = true;
  if (state_ == State::Handling || state_ == State::Parked) {
    endToken_.cancel();
    return act(Act::Wait);
  }
  return close();  // nothing whole is left to answer
}

Action ConnectionCore::gone(Now now) {
  date_ = now.date;
  if (state_ == State::Handling) {
    // The running handler finishes first; its answer is then dropped.
    gone_ = true;
    token_.cancel();
    endToken_.cancel();
    return act(Act::Wait);
  }
  if (state_ == State::Parked) {
    token_.cancel();
    endToken_.cancel();
  }
  return close();
}

Action ConnectionCore::written(Now now, std::size_t n) {
  date_ = now.date;
  if (state_ == State::Closed) return act(Act::Close);
  written_ += n;
  if (written_ < out_.size() + body_.size()) return act(Act::Write);
  return afterWrite(now.at);
}

void ConnectionCore::writeBlocked(Now now) {
  turnAnswers_ = 0;
  if (state_ == State::Writing) setDeadline(Moment::WriteWait, now.at);
  else enter(State::Writing, now.at);
}

Action ConnectionCore::handled(Now now) {
  date_ = now.date;
  if (state_ == State::Closed) return act(Act::Close);
  if (onWorker_) {
    onWorker_ = false;
    turnAnswers_ = 0;
    if (gone_) return close();
    if (res_.resumeOn) return park(true, now.at);
    return respond();
  }
  if (res_.resumeOn) return park(false, now.at);  // whatever else the response says is dropped with it
  if (res_.toWorker) {
    resetResponse();
    return offload(now.at);
  }
  return respond();
}

Action ConnectionCore::resumed(Now now) {
  date_ = now.date;
  if (state_ != State::Parked) return act(Act::Wait);
  turnAnswers_ = 0;
  if (resumeOnWorker_) return offload(now.at);
  return act(Act::Handle);
}

Action ConnectionCore::turn(Now now) {
  date_ = now.date;
  turnAnswers_ = 0;
  yielded_ = false;
  switch (state_) {
    case State::ReadingHead:
    case State::ReadingBody: return advance(now.at);
    case State::Idle:
    case State::Lingering: return act(Act::Read);
    case State::Closed: return act(Act::Close);
    default: return act(Act::Wait);
  }
}

Action ConnectionCore::tick(Now now) {
  if (state_ == State::Closed) return act(Act::Wait);
  if (deadline_ <= now.at) return close();
  const bool stayedIdle = state_ == State::Idle && served_ == servedAtSweep_;
  servedAtSweep_ = served_;
  if (stayedIdle && !released_) releaseBuffers();
  return act(Act::Wait);
}

Action ConnectionCore::drain(Now now) {
  draining_ = true;
  if (state_ == State::Idle) return close();
  if (state_ == State::ReadingHead && buffered() == 0 && headTaken_ == 0) {
    closeFreshSoon(now.at);
    if (state_ == State::Closed) return act(Act::Close);
  }
  return act(Act::Wait);
}

Action ConnectionCore::drop() {
  if (state_ == State::Handling || state_ == State::Parked) {
    token_.cancel();
    endToken_.cancel();
  }
  return close();
}

// ---- handling -----------------------------------------------------------------

Action ConnectionCore::dispatch(Time now) {
  resetResponse();
  if (star_) {
    res_.headers.add("Content-Length", "0");
    return respond();
  }
  if (traits_.offload) return offload(now);
  return act(Act::Handle);
}

Action ConnectionCore::offload(Time now) {
  req_.onWorker = true;
  // A worker gets a token of its own, not one shared with earlier requests
  // of the connection; a handler resumed there keeps it.
  if (!watchedClient_) {
    req_.cancel = sync::CancelToken();
    req_.inputEnded = sync::CancelToken();
  }
  watchClient();
  enter(State::Handling, now);
  onWorker_ = true;
  return act(Act::Offload);
}

// The handler waits for a signal: its response is dropped and no thread is
// held while the driver waits for the signal.
Action ConnectionCore::park(bool onWorker, Time now) {
  parkOn_ = std::move(*res_.resumeOn);
  resetResponse();
  watchClient();
  enter(State::Parked, now);
  resumeOnWorker_ = onWorker;
  return act(Act::Park);
}

sync::Signal ConnectionCore::takeParkSignal() {
  sync::Signal s = std::move(*parkOn_);
  parkOn_.reset();
  return s;
}

// From the first time a request's handler leaves the I/O thread or parks
// until its answer, the socket is read, so that a client that goes away is
// seen and the request's token cancelled.
void ConnectionCore::watchClient() {
  if (watchedClient_) return;
  watchedClient_ = true;
  token_ = req_.cancel;
  endToken_ = req_.inputEnded;
  if (inputEnded_) endToken_.cancel();  // a request read before the end, handled after it
  gone_ = false;
}

void ConnectionCore::resetResponse() {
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

void ConnectionCore::runHandler(const Handler& handle) {
  try {
    handle(req_, res_);
  } catch (const std::exception& e) {
    log::printf("http: Ausnahme im Handler für {} {} von {}: {}", req_.method, text::escapeControl(req_.path), remote_,
                e.what());
    resetResponse();
    localReply(res_, 500, "500 Internal Server Error");
  } catch (...) {
    log::printf("http: Ausnahme im Handler für {} {} von {}", req_.method, text::escapeControl(req_.path), remote_);
    resetResponse();
    localReply(res_, 500, "500 Internal Server Error");
  }
}

// ---- writing ------------------------------------------------------------------

Action ConnectionCore::respond() {
  if (res_.abandon) return close();
  finishResponse();
  return act(Act::Write);
}

void ConnectionCore::finishResponse() {
  // After the client's end of stream, the answer to its last request closes.
  const bool keepAlive = !closeAfter_ && !draining_ && !(inputEnded_ && buffered() == 0);
  const auto head = writeResponseHead(res_, AnswerContext{isHead_, req_.version, keepAlive}, date_, out_);
  body_ = head.body;
  closeAfter_ = head.close;
  written_ = 0;
  released_ = false;
}

Output ConnectionCore::output() const {
  Output o;
  if (written_ < out_.size()) {
    o.head = std::string_view(out_).substr(written_);
    o.body = body_;
  } else {
    o.body = body_.substr(std::min(body_.size(), written_ - out_.size()));
  }
  if (res_.bodyFile >= 0 && !body_.empty()) {
    o.file = res_.bodyFile;
    o.fileOffset = res_.bodyFileOffset + (body_.size() - o.body.size());
    o.fileBytes = o.body.size();
    o.body = {};
  }
  return o;
}

// The answer is out: next request, or the close.
Action ConnectionCore::afterWrite(Time now) {
  ++served_;
  if (closeAfter_) return lingerClose(now);
  beginRequest();
  if (buffered() == 0) {
    if (inputEnded_) return close();
    reader_.reset();
    enter(State::Idle, now);
    return act(Act::Read);
  }
  enter(State::ReadingHead, now);
  if (++turnAnswers_ >= kTurnRequests) {
    yielded_ = true;  // nothing more is read until the turn
    return act(Act::Yield);
  }
  return advance(now);
}

Action ConnectionCore::lingerClose(Time now) {
  // The client's end of stream was read: nothing of it is left unread that
  // could turn the close into a reset.
  if (inputEnded_) return close();
  lingerEnd_ = now + opt_.lingerTime;
  // More is likely to come when the request was not read to its end or
  // bytes behind it are unread.
  lingerOn_ = (reader_ && (!reader_->complete() || reader_->stoppedEarly())) || buffered() > 0;
  lingerTurn_ = 0;
  enter(State::Lingering, now);
  releaseBuffers();  // what comes now is dropped unread
  return act(Act::Linger);
}

std::size_t ConnectionCore::countHeld() const {
  std::size_t bytes = heapBytes(pending_) + heapBytes(out_) + heapBytes(res_.body) + req_.headers.heldBytes() +
                      res_.headers.heldBytes() + (req_.headers.size() + res_.headers.size()) * sizeof(Field);
  for (const std::string* s : {&req_.target, &req_.path, &req_.rawPath, &req_.rawQuery, &req_.body})
    bytes += heapBytes(*s);
  if (reader_) bytes += sizeof(RequestReader);
  return bytes;
}

std::size_t ConnectionCore::heldBytes() const { return countHeld(); }

// Gives back what the connection holds for a request while none is under
// way: buffered bytes, the reader, the request's and the answer's text and
// fields, the share of a shared body.
void ConnectionCore::releaseBuffers() {
  const std::size_t bytes = countHeld();
  std::string().swap(pending_);
  pendingAt_ = 0;
  reader_.reset();
  std::string().swap(out_);
  body_ = {};
  for (std::string* s : {&req_.target, &req_.path, &req_.rawPath, &req_.rawQuery, &req_.body}) std::string().swap(*s);
  req_.headers.release();
  resetResponse();
  res_.headers.release();
  std::string().swap(res_.body);
  released_ = true;
  ctx_.load.released(bytes);
}

}  // namespace lib::http
