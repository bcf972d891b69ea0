// The support-log lock: one process-wide mutex, then an advisory lock (flock) on the support-logs
// folder so that two processes writing the same logs cannot both take the same chain head.
#pragma once

#include <filesystem>

namespace corvane::support_logs::detail {

class LogLock {
 public:
  // `log_dir` is the support-logs folder; when it cannot be opened only the process lock is held.
  explicit LogLock(const std::filesystem::path& log_dir);
  ~LogLock();
  LogLock(const LogLock&) = delete;
  LogLock& operator=(const LogLock&) = delete;

  // True on the thread that holds the lock now. A crash on that thread must not wait for it.
  static bool held_by_this_thread();

 private:
  int dir_fd_ = -1;
};

}  // namespace corvane::support_logs::detail
