/*
 * Runs tasks on threads that are started on demand up to a limit; spawn and the workers share one
 * queue under one mutex, and join refuses new tasks but lets the queued ones finish.
 */
#include "corvane/shell/blocking_pool.hpp"

#include "corvane/support_logs/panic_hook.hpp"

namespace corvane::shell {

bool BlockingPool::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (closing_) return false;
  tasks_.push_back(std::move(task));
  // A new thread needs no wake-up: it finds the task in the queue once this lock is released.
  if (idle_ == 0 && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { work(); });
  } else {
    wake_.notify_one();
  }
  return true;
}

void BlockingPool::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  // Joined without the mutex, since each worker needs it to drain the queue and leave.
  for (auto& thread : threads) thread.join();
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
    --idle_;
    if (tasks_.empty()) return;  // closing, nothing left
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // One task's failure is that task's; the pool and the other tasks go on.
      support_logs::report_panic(std::current_exception());
    }
    lock.lock();
  }
}

}  // namespace corvane::shell
