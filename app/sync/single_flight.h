// One run at a time of work whose outcome its callers share: the first caller
// runs it, callers that arrive while it runs wait for it and get its outcome,
// and once it has ended the next caller runs it anew. A success is not kept
// here: work that is done once and for all checks for that itself.
//
// There are two ways to wait for a run in flight:
//  - run() blocks the calling thread until the run ends, or until the
//    caller's own CancelToken fires;
//  - runOrSignal() does not wait: it gives a Signal that fires when the run
//    ends, for a request handler that hands it to the HTTP layer
//    (Response::resumeOn) and is called again, from the start, once it has
//    fired. The ended run's outcome is kept for as many such callers as it
//    gave its signal to, so that they share it when they come back instead of
//    starting a run of their own. A caller that never comes back (its client
//    went away) leaves its share behind; shares not taken within keep of the
//    end are dropped, so that the next caller then runs anew.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "lib/error.h"
#include "sync/signal.h"

namespace lib::sync {

template <class T = void>
class SingleFlight {
 public:
  using Outcome = std::conditional_t<std::is_void_v<T>, Status, Result<T>>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // How long an ended run's outcome waits for the callers it gave its signal to.
  static constexpr std::chrono::milliseconds kKeep{5000};

  // clock is the steady clock unless a test gives another.
  explicit SingleFlight(std::chrono::milliseconds keep = kKeep, Clock clock = {})
      : keep_(keep), clock_(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now)) {}
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // The error of a waiter that stopped waiting: "Anfrage abgebrochen", of kind cancelled.
  static Error cancelledError() { return Error::make(std::string(kCancelledText), ErrorKind::cancelled); }

  // Runs fn (a callable giving an Outcome) on this thread when no run is in
  // flight. Otherwise waits for the run in flight and gives its outcome; when
  // cancel fires first, stops waiting and gives whenCancelled, while the run
  // goes on for the others.
  template <class F>
  Outcome run(const CancelToken& cancel, F&& fn, Error whenCancelled = cancelledError()) {
    std::shared_ptr<Flight> flight;
    bool mine = false;
    {
      std::lock_guard lock(mu_);
      if (flight_) {
        flight = flight_;
        ++flight->waiting;
      } else {
        flight = start();
        mine = true;
      }
    }
    if (mine) return execute(flight, fn);
    const bool ended = waitForEither(flight->ended, cancel);
    std::lock_guard lock(mu_);
    --flight->waiting;
    if (!ended) return std::unexpected(std::move(whenCancelled));
    return *flight->outcome;
  }

  // Never waits. While a run is in flight: a signal that fires when it ends.
  // Otherwise the outcome owed to a caller that was given the signal of the
  // run that ended last, while such shares are left; otherwise fn is run on
  // this thread and its outcome given.
  template <class F>
  std::variant<Outcome, Signal> runOrSignal(F&& fn) {
    std::shared_ptr<Flight> flight;
    {
      std::lock_guard lock(mu_);
      if (flight_) {
        ++flight_->waiting;
        ++flight_->signalled;
        return flight_->ended;
      }
      if (kept_ && kept_->owed > 0 && clock_() < kept_->until) {
        --kept_->owed;
        Outcome out = kept_->outcome;
        if (kept_->owed == 0) kept_.reset();
        return out;
      }
      kept_.reset();
      flight = start();
    }
    return execute(flight, fn);
  }

  // Runs started so far.
  std::uint64_t runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }
  // A run is in flight.
  bool inFlight() const {
    std::lock_guard lock(mu_);
    return flight_ != nullptr;
  }
  // Callers waiting for the run in flight: blocked in run(), or given its signal.
  std::size_t waiting() const {
    std::lock_guard lock(mu_);
    return flight_ ? flight_->waiting : 0;
  }

 private:
  struct Flight {
    Signal ended;
    std::optional<Outcome> outcome;  // written under mu_ before ended fires
    std::size_t waiting = 0;         // callers blocked in run() or given the signal
    std::size_t signalled = 0;       // of these, the ones given the signal
  };

  struct Kept {
    Outcome outcome;
    std::size_t owed = 0;  // shares not yet taken
    std::chrono::steady_clock::time_point until;
  };

  // A new run, made the one in flight. Called with mu_ held.
  std::shared_ptr<Flight> start() {
    auto flight = std::make_shared<Flight>();
    flight_ = flight;
    ++runs_;
    return flight;
  }

  // Runs fn and ends the flight with its outcome, also when fn throws (the
  // exception then goes on to the caller, and the waiters get an error).
  template <class F>
  Outcome execute(const std::shared_ptr<Flight>& flight, F& fn) {
    struct Ender {
      SingleFlight& self;
      const std::shared_ptr<Flight>& flight;
      std::optional<Outcome> outcome;
      ~Ender() {
        self.finish(flight, outcome ? std::move(*outcome)
                                    : Outcome(std::unexpected(Error::make("Lauf durch eine Ausnahme beendet"))));
      }
    } ender{*this, flight, std::nullopt};
    ender.outcome.emplace(fn());
    return *ender.outcome;
  }

  void finish(const std::shared_ptr<Flight>& flight, Outcome outcome) {
    {
      std::lock_guard lock(mu_);
      if (flight->signalled > 0) kept_ = Kept{outcome, flight->signalled, clock_() + keep_};
      else kept_.reset();
      flight->outcome = std::move(outcome);
      flight_.reset();
    }
    flight->ended.fire();
  }

  mutable std::mutex mu_;
  std::shared_ptr<Flight> flight_;  // the run in flight; null when none is
  std::optional<Kept> kept_;        // the last ended run's outcome, while shares of it are owed
  std::uint64_t runs_ = 0;
  const std::chrono::milliseconds keep_;
  Clock clock_;
};

}  // namespace lib::sync
