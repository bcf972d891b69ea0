// The pool that runs the application's long commands. A task may block for a long time (an import,
// a device backup), so a new thread starts whenever every thread is busy, up to a limit; beyond it
// tasks wait their turn.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane::shell {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 64) : max_threads_(max_threads) {}
  ~BlockingPool() { join(); }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // False once the pool is joined.
  bool spawn(std::function<void()> task);

  // Lets the queued and running tasks finish, then ends every thread. Idempotent.
  void join();

 private:
  void work();

  std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool closing_ = false;
};

}  // namespace corvane::shell
