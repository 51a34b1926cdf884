/*
 * Runs submitted jobs on a fixed set of threads that share one queue guarded by mu_. A thread
 * takes the oldest entry, records its token in running_ and runs the job with the lock released.
 * Stopping cancels the recorded tokens, discards waiting entries and joins the threads.
 */
#include "http/worker_pool.h"

#include <algorithm>

#include "lib/log.h"
#include "sync/signal.h"

namespace lib::http {

void WorkerPool::start(int threads) {
  std::lock_guard lock(mu_);
  if (!threads_.empty() || stopping_) return;
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

void WorkerPool::submit(sync::CancelToken token, Job job) {
  std::lock_guard lock(mu_);
  queue_.push_back(Entry{std::move(token), std::move(job)});
  cv_.notify_one();
}

void WorkerPool::stop() {
  std::vector<sync::CancelToken> cancel;
  std::deque<Entry> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& [id, token] : running_) cancel.push_back(token);
    dropped.swap(queue_);
    cv_.notify_all();
  }
  // The tokens were copied under the lock so that cancelling happens without it; whatever a cancel
  // sets off may then use the pool's mutex.
  for (auto& t : cancel) t.cancel();
  dropped.clear();  // outside the lock: a job's captures may be the last owners of a connection
  for (auto& t : threads_) t.join();
  threads_.clear();
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // Checked before the queue is touched, so entries still waiting at a stop are not started.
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
      log::line("http: Ausnahme in einem Auftrag der Arbeitsthreads");
    }
    // Destroys the captures while the lock is free, for the same reason as in stop().
    e.job = nullptr;
    lock.lock();
    // Found again by id, since other threads may have shifted the positions meanwhile.
    running_.erase(std::find_if(running_.begin(), running_.end(), [&](const auto& r) { return r.first == id; }));
  }
}

}  // namespace lib::http
