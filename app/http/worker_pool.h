// Threads for handlers that may wait, so that they never hold up an I/O loop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "http/message.h"
#include "sync/signal.h"

namespace lib::http {

class WorkerPool {
 public:
  using Job = std::move_only_function<void()>;

  WorkerPool() = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() { stop(); }

  // Starts the threads once; after stop() it starts none.
  void start(int threads);
  // Queues a job; token is the request's, cancelled should the pool stop while the job runs.
  void submit(sync::CancelToken token, Job job);
  // Cancels what runs, drops what waits, and joins the threads.
  void stop();

 private:
  struct Entry {
    sync::CancelToken token;
    Job job;
  };

  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> queue_;
  std::vector<std::pair<std::uint64_t, sync::CancelToken>> running_;
  std::vector<std::thread> threads_;
  std::uint64_t nextId_ = 0;
  bool stopping_ = false;
};

}  // namespace lib::http
