// One Corvane per data folder. The first start holds a lock on a file in the data folder for as
// long as it runs; a second start on the same folder finds it held and stops before it sweeps
// anything or opens the library, so it cannot take the first one's temporaries or jobs for
// leftovers of a crash. The lock is the kernel's (flock): it goes with the process, however the
// process ends, and its descriptor closes on exec, so no program we start keeps it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace corvane::app {

inline constexpr const char* kInstanceLockFileName = "corvane.lock";
inline constexpr const char* kAlreadyRunningText = "Corvane is already running";

class InstanceLock {
 public:
  InstanceLock() = default;
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  // The descriptor that holds the lock; -1 for none.
  int descriptor() const { return fd_; }

 private:
  friend struct InstanceLockAccess;
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct InstanceLockError {
  bool already_running = false;  // another process holds the lock
  std::string message;           // what went wrong, for anything else
};

// Creates the data folder (0700) when it is missing and takes its lock without waiting.
std::expected<InstanceLock, InstanceLockError> take_instance_lock(const std::filesystem::path& data_dir);

}  // namespace corvane::app
