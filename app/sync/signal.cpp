/*
 * A one-shot event that runs registered callbacks on the firing thread, in order of registration,
 * and runs later ones at once on the registering thread. The mutex in State decides which of the
 * two happens, and is released while a callback runs. Both blocking waits are built on onFire and
 * removeCallback: they register a callback that refers to their own locals, sleep, then remove it
 * before those locals go away.
 */
#include "sync/signal.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace lib::sync {

struct Signal::State {
  std::mutex mu;
  std::condition_variable done;
  std::atomic<bool> fired{false};
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t running = 0;  // id of the callback being run, 0 when none
  std::thread::id runner;
};

Signal::Signal() : state_(std::make_shared<State>()) {}

bool Signal::fired() const { return state_->fired.load(std::memory_order_acquire); }

std::uint64_t Signal::onFire(std::function<void()> fn) const {
  std::unique_lock lock(state_->mu);
  // Tested under the mutex that fire() holds when setting the flag, so a callback is either in the
  // map before draining starts or run here. The 0 returned then never names a map entry, as ids
  // start at 1.
  if (state_->fired.load()) {
    lock.unlock();
    fn();
    return 0;
  }
  auto id = state_->nextId++;
  state_->callbacks.emplace(id, std::move(fn));
  return id;
}

void Signal::removeCallback(std::uint64_t id) const {
  if (id == 0) return;
  std::unique_lock lock(state_->mu);
  // A callback not yet started is erased and will not run.
  state_->callbacks.erase(id);
  // Wait for a callback that is running right now, unless it is this thread's own.
  state_->done.wait(lock, [&] { return state_->running != id || state_->runner == std::this_thread::get_id(); });
}

void Signal::fire() const {
  std::unique_lock lock(state_->mu);
  // Only the first call gets past this; a second returns at once, perhaps while callbacks are
  // still running.
  if (state_->fired.exchange(true)) return;
  while (!state_->callbacks.empty()) {
    auto it = state_->callbacks.begin();
    auto id = it->first;
    auto fn = std::move(it->second);
    // Taken out before the lock is let go, so the callback may use this signal itself. The loop
    // then looks up begin() afresh, since entries may have been removed meanwhile.
    state_->callbacks.erase(it);
    state_->running = id;
    state_->runner = std::this_thread::get_id();
    lock.unlock();
    fn();
    lock.lock();
    state_->running = 0;
    state_->done.notify_all();
  }
}

bool Signal::waitFor(std::chrono::milliseconds timeout) const {
  std::mutex m;
  std::condition_variable cv;
  bool fired = false;
  auto id = onFire([&] {
    std::lock_guard lock(m);
    fired = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(m);
    cv.wait_for(lock, timeout, [&] { return fired; });
  }
  // A callback that starts just after the timeout is waited for here, so the result is then true.
  removeCallback(id);
  return fired;
}

bool waitForEither(const Signal& ended, const CancelToken& cancel) {
  std::mutex m;
  std::condition_variable cv;
  bool woken = false;
  auto wake = [&] {
    std::lock_guard lock(m);
    woken = true;
    cv.notify_all();
  };
  const auto onEnd = ended.onFire(wake);
  const auto onCancel = cancel.onCancel(wake);
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return woken; });
  }
  // After these, neither callback runs any more: the locals may go.
  ended.removeCallback(onEnd);
  cancel.removeCallback(onCancel);
  // Asks the signal, not which callback woke the wait: if both have fired, the answer is true.
  return ended.fired();
}

}  // namespace lib::sync
