#include "ipc/blocking_pool.h"

#include <chrono>

namespace helmwise::ipc {

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads ? max_threads : 1) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  all_done_.wait(lock, [&] { return threads_ == 0; });
}

void BlockingPool::spawn(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(job));
  // An idle thread counts as idle until it has woken and taken a job, so
  // each queued job needs an idle thread of its own; otherwise a job spawned
  // right after another would wait behind it.
  if (queue_.size() <= idle_) {
    wake_.notify_one();
  } else if (threads_ < max_threads_) {
    ++threads_;
    std::thread(&BlockingPool::worker, this).detach();
  }
}

void BlockingPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      auto job = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      lock.unlock();
      job();
      job = nullptr;  // captured state dies outside the lock
      lock.lock();
      --running_;
      if (running_ == 0 && queue_.empty()) all_done_.notify_all();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = wake_.wait_for(lock, std::chrono::seconds(10),
                               [&] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woke) break;
  }
  --threads_;
  if (threads_ == 0) all_done_.notify_all();
}

void BlockingPool::wait_until_idle() {
  std::unique_lock lock(mutex_);
  all_done_.wait(lock, [&] { return running_ == 0 && queue_.empty(); });
}

BlockingPool& process_blocking_pool() {
  // Never destroyed: work may still run while the process ends.
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

}  // namespace helmwise::ipc
