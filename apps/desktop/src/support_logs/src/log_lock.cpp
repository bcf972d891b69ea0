#include "log_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace corvane::support_logs::detail {
namespace {

std::mutex& process_lock() {
  static std::mutex lock;
  return lock;
}

// Read by the crash hook, also from a signal handler: a plain thread-local flag.
thread_local bool this_thread_holds_lock = false;

}  // namespace

LogLock::LogLock(const std::filesystem::path& log_dir) {
  process_lock().lock();
  this_thread_holds_lock = true;
  do {
    dir_fd_ = ::open(log_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (dir_fd_ < 0 && errno == EINTR);
  if (dir_fd_ >= 0) {
    while (::flock(dir_fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

LogLock::~LogLock() {
  if (dir_fd_ >= 0) ::close(dir_fd_);  // closing the descriptor releases the flock
  this_thread_holds_lock = false;
  process_lock().unlock();
}

bool LogLock::held_by_this_thread() { return this_thread_holds_lock; }

}  // namespace corvane::support_logs::detail
