#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace helmwise::ipc {

// Runs blocking work, one thread per running job: a job never waits for
// another to finish unless max_threads jobs are running. Idle threads linger
// briefly for the next job, then end.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 64);
  ~BlockingPool();  // waits for running and queued jobs
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void spawn(std::function<void()> job);
  // Blocks until no job is queued or running.
  void wait_until_idle();

 private:
  void worker();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_done_;
  std::deque<std::function<void()>> queue_;
  std::size_t max_threads_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

// The process's pool for command work.
BlockingPool& process_blocking_pool();

}  // namespace helmwise::ipc
