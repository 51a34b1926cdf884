/*
 * Keeps signals sorted by deadline while one thread sleeps until the earliest is due; arm, disarm
 * and that thread share due_ under mu_.
 */
#include "weather/calls.h"
#include "sync/signal.h"

namespace trellios {

DeadlineTimer::~DeadlineTimer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

std::uint64_t DeadlineTimer::arm(Clock::time_point when, lib::sync::Signal signal) {
  if (!(Clock::now() < when)) {
    signal.fire();
    // Id 0 stands for nothing armed; real ids start at 1, which lets disarm ignore it.
    return 0;
  }
  std::lock_guard lock(mu_);
  const std::uint64_t id = nextId_++;
  const bool first = due_.empty() || when < due_.begin()->first;
  due_.emplace(when, std::pair{id, std::move(signal)});
  if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { run(); });
  // Only a new earliest deadline must cut the thread's wait short; it comes to later ones by
  // itself.
  if (first) cv_.notify_all();
  return id;
}

void DeadlineTimer::disarm(std::uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  for (auto it = due_.begin(); it != due_.end(); ++it) {
    if (it->second.first == id) {
      due_.erase(it);
      return;
    }
  }
}

void DeadlineTimer::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (due_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const auto when = due_.begin()->first;
    if (Clock::now() < when) {
      // After waking, the loop reads due_ afresh, since the earliest entry may have been disarmed
      // or overtaken.
      cv_.wait_until(lock, when);
      continue;
    }
    lib::sync::Signal signal = std::move(due_.begin()->second.second);
    due_.erase(due_.begin());
    // Fired outside the lock: its callbacks may arm or disarm.
    lock.unlock();
    signal.fire();
    lock.lock();
  }
}

}  // namespace trellios
