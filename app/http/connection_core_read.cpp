// The reading side of the connection's core (connection_core.cpp):
// the bytes it keeps between reads, the request reader that parses them, the
// shared budget for large heads, and what a complete head decides.
#include "http/connection_core.h"

#include <algorithm>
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

// Empties s; storage past keep bytes is given back.
void clearKeeping(std::string& s, std::size_t keep) {
  if (s.capacity() > keep) std::string().swap(s);
  else s.clear();
}

Action act(Act a) { return Action{a, {}}; }

}  // namespace

static_assert(ConnectionCore::kBodyBuffer >= kLongestChunkLine, "a chunk line the reader accepts must fit the buffer");

// ---- reading ----------------------------------------------------------------

std::size_t ConnectionCore::buffered() const { return pending_.size() - pendingAt_ + input_.size(); }

std::string_view ConnectionCore::unparsed() const {
  if (pending_.size() > pendingAt_) return std::string_view(pending_).substr(pendingAt_);
  return input_;
}

void ConnectionCore::consume(std::size_t n) {
  if (pending_.size() > pendingAt_) {
    pendingAt_ += n;
    if (pendingAt_ == pending_.size()) {
      std::string().swap(pending_);  // no storage while nothing waits
      pendingAt_ = 0;
    }
  } else {
    input_.remove_prefix(n);
  }
}

// Keeps what is left of the event's bytes (they live in the driver's
// buffer) behind what waits already, and drops what was parsed of that: the
// storage holds the unparsed tail and never grows with what went through.
void ConnectionCore::stash() {
  if (pendingAt_ > 0) {
    pending_.erase(0, pendingAt_);
    pendingAt_ = 0;
  }
  if (input_.empty()) return;
  pending_.append(input_);
  input_ = {};
  released_ = false;
}

// The event's bytes go behind those that wait, when any do.
void ConnectionCore::take(std::string_view data) {
  if (pending_.size() > pendingAt_) {
    stash();  // drops what was parsed first
    pending_.append(data);
  } else {
    input_ = data;
  }
}

std::size_t ConnectionCore::readRoom() const {
  if (yielded_ || inputEnded_) return 0;
  switch (state_) {
    case State::ReadingHead: {
      const std::size_t limit = saturatingAdd(opt_.headerLimit, 4096);
      const std::size_t b = buffered();
      return b >= limit ? 0 : std::min(readChunk_, limit - b);
    }
    case State::ReadingBody: {
      const std::size_t b = buffered();
      return b >= kBodyBuffer ? 0 : std::min(readChunk_, kBodyBuffer - b);
    }
    case State::Handling:
    case State::Parked: {
      if (gone_) return 0;
      const std::size_t b = buffered();
      return b >= kPipelineLimit ? 0 : std::min(readChunk_, kPipelineLimit - b);
    }
    case State::Idle:
    case State::Lingering: return readChunk_;
    case State::Writing:
    case State::Closed: return 0;
  }
  return 0;
}

void ConnectionCore::beginRequest() {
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
  if (req_.inputEnded.cancelled()) req_.inputEnded = sync::CancelToken();
  if (reader_) reader_->begin(req_);
  closeAfter_ = false;
  isHead_ = false;
  star_ = false;
  bodyUnread_ = false;
  traits_ = {};
  watchedClient_ = false;
}

// Parses what is buffered and acts on it: a request read whole is
// dispatched, a refused one answered; else more is read. Every way a head
// can arrive (in the event's bytes, buffered behind an answer, after a turn)
// comes through here, so this is where "100 Continue" goes out: when the
// body is still to come, never once it is here.
Action ConnectionCore::advance(Time now) {
  Action a = advanceParse(now);
  if (interim_) {
    interim_ = false;
    if (state_ == State::ReadingBody && a.act == Act::Read) a.interim = kContinueAnswer;
  }
  return a;
}

Action ConnectionCore::advanceParse(Time now) {
  switch (parse(now)) {
    case Step::NeedMore:
      if (readRoom() == 0) return close();
      if (state_ == State::ReadingHead && served_ > 0 && buffered() == 0 && reader_->blankOnly()) {
        // Only empty lines came since the last answer (a CRLF behind a
        // body): the connection is idle again, not a head under way.
        beginRequest();
        reader_.reset();
        enter(State::Idle, now);
      }
      return act(Act::Read);
    case Step::Answering: return act(Act::Write);
    case Step::Closing: return close();
    case Step::Ready: return dispatch(now);
  }
  return close();
}

ConnectionCore::Step ConnectionCore::parse(Time now) {
  if (!reader_) {
    // Made when a request begins to come in, dropped once none is under way.
    reader_.emplace(ReadLimits{opt_.headerLimit, opt_.fieldLimit, opt_.discardLimit});
    reader_->begin(req_);
    released_ = false;
  }
  for (;;) {
    const bool readingHead = !reader_->headerDone();
    const auto step = reader_->feed(unparsed());
    consume(step.used);
    if (readingHead && step.event != RequestReader::Event::Refused) {
      // The head's bytes live in the request's fields and in the buffer.
      headTaken_ += step.used;
      if (!claimHead(headTaken_ + (reader_->headerDone() ? 0 : buffered()))) return fail(431);
    }
    switch (step.event) {
      case RequestReader::Event::NeedMore: return Step::NeedMore;
      case RequestReader::Event::Refused: return fail(step.status);
      case RequestReader::Event::Done:
        if (reader_->stoppedEarly()) closeAfter_ = true;
        return Step::Ready;
      case RequestReader::Event::Head:
        // Read whole, the head no longer draws on the budget for heads
        // under way (a body that follows has limits of its own).
        releaseHead();
        if (!onHeader(now)) return Step::Answering;
        if (reader_->complete() || bodyUnread_) return Step::Ready;
        break;
    }
  }
}

// A head holding more than the allowance claims the rest from the shared
// budget; what it claimed is given back with the next request or the close.
bool ConnectionCore::claimHead(std::size_t held) {
  if (held <= ServerOptions::kHeadAllowance) return true;
  const std::size_t want = held - ServerOptions::kHeadAllowance;
  if (want <= headClaim_) return true;
  if (!ctx_.load.claimHead(want - headClaim_, opt_.headBudget)) return false;
  headClaim_ = want;
  return true;
}

void ConnectionCore::releaseHead() {
  if (headClaim_ == 0) return;
  ctx_.load.releaseHead(headClaim_);
  headClaim_ = 0;
}

// The head is complete and accepted: the route's traits, the body's budget.
// False when it is answered at once (the classifier failed).
bool ConnectionCore::onHeader(Time now) {
  const AcceptedHead& head = reader_->head();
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
  reader_->setBodyLimit(traits_.bodyLimit);
  if (reader_->complete()) return true;
  if (head.expectContinue) {
    if (const auto length = reader_->declaredLength(); length && *length > traits_.bodyLimit) {
      // The client waits before it sends a body the route would refuse: the
      // handler answers at once, without it, and the connection closes.
      req_.bodyTruncated = true;
      bodyUnread_ = true;
      closeAfter_ = true;
      return true;
    }
    interim_ = true;
  }
  bodyStart_ = now;
  bodyBytes_ = 0;
  enter(State::ReadingBody, now);
  return true;
}

// An answer of the server's own, then the connection closes.
ConnectionCore::Step ConnectionCore::fail(int status) {
  resetResponse();
  localReply(res_, status);
  closeAfter_ = true;
  isHead_ = false;
  interim_ = false;
  finishResponse();
  return Step::Answering;
}

// ---- ConnectionLoad -------------------------------------------------------------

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

}  // namespace lib::http
