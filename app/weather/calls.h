// Outgoing calls to one outside service, made on threads of their own, for
// request handlers that must not hold a thread while they wait:
//  - one call per key at a time: a caller that asks for a key whose call is
//    under way gets that call's signal and shares its outcome (coalescing);
//  - a call ends at the latest budget after the caller that started it asked,
//    the time it waited for a free thread included, so that however many
//    calls are under way, every caller has its answer within the budget;
//  - a call whose callers have all gone away is cancelled.
//
// A handler asks without waiting (ask): it gets the outcome owed to it, or a
// signal to park on (Response::resumeOn); run again from the start once it has
// fired, it asks again and gets its share of the ended call's outcome. The
// outcome is kept for as many callers as were still waiting when the call
// ended, for at most keep; a caller that comes back later, or a share taken by
// a new caller in between, makes the next caller start a call of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "lib/error.h"
#include "sync/signal.h"

namespace trellios {

// Fires signals at their deadlines, on a thread of its own (started with the
// first deadline).
class DeadlineTimer {
 public:
  using Clock = std::chrono::steady_clock;

  DeadlineTimer() = default;
  ~DeadlineTimer();
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  // Fires signal at when (at once when that has passed); the id disarms it.
  std::uint64_t arm(Clock::time_point when, lib::sync::Signal signal);
  // The signal is not fired by this timer any more, unless it was due already
  // (then it may fire just after this returns).
  void disarm(std::uint64_t id);

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::pair<std::uint64_t, lib::sync::Signal>> due_;
  std::uint64_t nextId_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

struct CallOptions {
  std::size_t threads = 8;             // calls that run at the same time
  std::chrono::milliseconds budget{};  // from the first caller's question to the call's end
  std::size_t maxPending = 256;        // calls running or queued; past it a new key is refused at once
  std::chrono::milliseconds keep{5000};
  // A success is kept for the callers that waited; without, only failures are
  // (for calls that store their successes where callers look first, a cache).
  bool keepSuccesses = true;
  std::string busyText;     // the error of a refused key
  std::string stoppedText;  // the error of a call dropped at shutdown
};

// What a call is given: cancel ends it (deadline, every caller gone, shutdown);
// expired has fired when the deadline was the reason.
struct CallContext {
  lib::sync::CancelToken cancel;
  lib::sync::Signal expired;
};

template <class T>
class OutgoingCalls {
 public:
  using Outcome = lib::Result<T>;
  using Call = std::function<Outcome(const CallContext&)>;
  using Clock = std::chrono::steady_clock;

  explicit OutgoingCalls(CallOptions options) : opt_(std::move(options)) {
    if (opt_.threads == 0) opt_.threads = 1;
  }
  OutgoingCalls(const OutgoingCalls&) = delete;
  OutgoingCalls& operator=(const OutgoingCalls&) = delete;
  // Cancels the calls that run, ends the queued ones with stoppedText and joins the threads.
  ~OutgoingCalls() { stop(); }

  // Never waits. The outcome owed to this caller from the call for key that
  // ended last, while shares of it are left; otherwise the signal of the call
  // for key, started now (call runs on a thread of this object) unless one is
  // under way. When caller fires before the call ends, the caller counts as
  // gone and gone runs (on the thread that fired it); once every caller is
  // gone the call is cancelled.
  std::variant<Outcome, lib::sync::Signal> ask(const std::string& key, const lib::sync::CancelToken& caller, Call call,
                                               std::function<void()> gone = {}) {
    auto joined = join(key, caller, std::move(call), std::move(gone));
    if (auto* out = std::get_if<Outcome>(&joined)) return std::move(*out);
    return std::get<std::shared_ptr<Flight>>(joined)->ended;
  }

  // Blocks until the call for key has ended, or until caller fires (then
  // whenCancelled, and the call goes on for the others).
  Outcome await(const std::string& key, const lib::sync::CancelToken& caller, Call call, lib::Error whenCancelled) {
    auto joined = join(key, caller, std::move(call), {});
    if (auto* out = std::get_if<Outcome>(&joined)) return std::move(*out);
    const auto flight = std::get<std::shared_ptr<Flight>>(joined);
    if (!lib::sync::waitForEither(flight->ended, caller)) return std::unexpected(std::move(whenCancelled));
    std::lock_guard lock(mu_);
    // This caller's share is taken here, not left for another.
    if (auto it = kept_.find(key); it != kept_.end() && it->second.flight == flight->id && --it->second.owed == 0)
      kept_.erase(it);
    return *flight->outcome;
  }

  // Calls started so far.
  std::uint64_t started() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  // Calls under way (running or queued).
  std::size_t pending() const {
    std::lock_guard lock(mu_);
    return flights_.size();
  }
  // Callers waiting for the calls under way.
  std::size_t waiting() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [key, f] : flights_) n += f->waiting;
    return n;
  }

  void stop() {
    std::vector<std::shared_ptr<Flight>> queued;
    std::vector<std::shared_ptr<Flight>> running;
    {
      std::lock_guard lock(mu_);
      if (stopping_ && threads_.empty() && queue_.empty()) return;
      stopping_ = true;
      queued.assign(queue_.begin(), queue_.end());
      queue_.clear();
      running = running_;
      cv_.notify_all();
    }
    for (auto& f : running) f->cancel.cancel();
    for (auto& f : queued) finish(f, std::unexpected(lib::Error::make(opt_.stoppedText)));
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  struct Watch {
    lib::sync::CancelToken token;
    std::uint64_t id = 0;
  };
  struct Flight {
    std::uint64_t id = 0;
    std::string key;
    Call call;
    Clock::time_point deadline;
    lib::sync::Signal ended;
    lib::sync::CancelToken cancel;
    lib::sync::Signal expired;
    std::optional<Outcome> outcome;  // written under mu_ before ended fires
    std::size_t waiting = 0;         // callers given the signal that have not gone
    bool done = false;
    std::vector<Watch> watches;  // the callers' departure callbacks, removed at the end
  };
  struct Kept {
    std::uint64_t flight = 0;
    Outcome outcome;
    std::size_t owed = 0;
    Clock::time_point until;
  };

  std::variant<Outcome, std::shared_ptr<Flight>> join(const std::string& key, const lib::sync::CancelToken& caller,
                                                      Call call, std::function<void()> gone) {
    std::shared_ptr<Flight> flight;
    {
      std::lock_guard lock(mu_);
      const auto now = Clock::now();
      if (auto it = kept_.find(key); it != kept_.end()) {
        if (it->second.owed > 0 && now < it->second.until) {
          Outcome out = it->second.outcome;
          if (--it->second.owed == 0) kept_.erase(it);
          return out;
        }
        kept_.erase(it);
      }
      if (auto it = flights_.find(key); it != flights_.end()) {
        flight = it->second;
      } else {
        if (stopping_) return Outcome(std::unexpected(lib::Error::make(opt_.stoppedText)));
        if (flights_.size() >= opt_.maxPending) return Outcome(std::unexpected(lib::Error::make(opt_.busyText)));
        flight = std::make_shared<Flight>();
        flight->id = ++started_;
        flight->key = key;
        flight->call = std::move(call);
        flight->deadline = now + opt_.budget;
        flights_.emplace(key, flight);
        queue_.push_back(flight);
        if (threads_.empty()) {
          for (std::size_t i = 0; i < opt_.threads; ++i) threads_.emplace_back([this] { work(); });
        }
        cv_.notify_one();
      }
      ++flight->waiting;
    }
    watch(flight, caller, std::move(gone));
    return flight;
  }

  // The caller's departure, while the call is under way, counts it out.
  void watch(const std::shared_ptr<Flight>& flight, const lib::sync::CancelToken& caller, std::function<void()> gone) {
    // Runs at once, here, when the caller is gone already.
    const std::uint64_t id = caller.onCancel([this, flight, gone = std::move(gone)] { depart(flight, gone); });
    {
      std::lock_guard lock(mu_);
      if (!flight->done) {
        flight->watches.push_back({caller, id});
        return;
      }
    }
    caller.removeCallback(id);  // the call ended meanwhile: nothing left to watch
  }

  void depart(const std::shared_ptr<Flight>& flight, const std::function<void()>& gone) {
    bool last = false;
    {
      std::lock_guard lock(mu_);
      if (flight->done) return;
      last = --flight->waiting == 0;
      if (last) {
        // Nobody waits for it: a later caller starts a call of its own.
        if (auto it = flights_.find(flight->key); it != flights_.end() && it->second == flight) flights_.erase(it);
      }
    }
    if (last) flight->cancel.cancel();
    if (gone) gone();
  }

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      auto flight = std::move(queue_.front());
      queue_.pop_front();
      running_.push_back(flight);
      lock.unlock();
      // The deadline counts from the first caller's question, not from now.
      const std::uint64_t timer = timer_.arm(flight->deadline, flight->expired);
      const auto onExpiry = flight->expired.onFire([c = flight->cancel] { c.cancel(); });
      std::optional<Outcome> out;
      try {
        out.emplace(flight->call(CallContext{flight->cancel, flight->expired}));
      } catch (const std::exception& e) {
        out.emplace(std::unexpected(lib::Error::make(std::string("Abruf mit Ausnahme beendet: ") + e.what())));
      } catch (...) {
        out.emplace(std::unexpected(lib::Error::make("Abruf mit unbekannter Ausnahme beendet")));
      }
      timer_.disarm(timer);
      flight->expired.removeCallback(onExpiry);
      finish(flight, std::move(*out));
      lock.lock();
      std::erase(running_, flight);
    }
  }

  void finish(const std::shared_ptr<Flight>& flight, Outcome outcome) {
    std::vector<Watch> watches;
    {
      std::lock_guard lock(mu_);
      const auto now = Clock::now();
      flight->done = true;
      flight->call = nullptr;
      if (auto it = flights_.find(flight->key); it != flights_.end() && it->second == flight) flights_.erase(it);
      std::erase_if(kept_, [&](const auto& k) { return !(now < k.second.until); });
      if (flight->waiting > 0 && (!outcome || opt_.keepSuccesses))
        kept_.insert_or_assign(flight->key, Kept{flight->id, outcome, flight->waiting, now + opt_.keep});
      else if (outcome) kept_.erase(flight->key);  // an older failure is no answer any more
      flight->outcome = std::move(outcome);
      watches.swap(flight->watches);
    }
    for (auto& w : watches) w.token.removeCallback(w.id);
    flight->ended.fire();
  }

  CallOptions opt_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;  // under way, by key
  std::unordered_map<std::string, Kept> kept_;                        // ended, with shares owed
  std::deque<std::shared_ptr<Flight>> queue_;
  std::vector<std::shared_ptr<Flight>> running_;
  std::vector<std::thread> threads_;
  std::uint64_t started_ = 0;
  bool stopping_ = false;
  DeadlineTimer timer_;
};

}  // namespace trellios
