/*
 * Takes an exclusive flock on a file in the data folder and hands the open descriptor to an
 * InstanceLock, which owns it alone. Moving passes the descriptor on, and closing it gives the
 * lock up, so the lock lasts as long as the object. A lock held elsewhere is reported apart from
 * other failures, so that the caller can tell a second start from a real error.
 */
#include "corvane/main/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "corvane/common/private_files.hpp"
#include "corvane/common/text.hpp"

namespace corvane::app {

// The constructor from a descriptor is private; this friend lets the free function below use it
// without opening it to other callers.
struct InstanceLockAccess {
  static InstanceLock make(int fd) { return InstanceLock(fd); }
};

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  // Without this check a move onto itself would close the descriptor and lose the lock.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<InstanceLock, InstanceLockError> take_instance_lock(const std::filesystem::path& data_dir) {
  const auto failure = [&](const std::filesystem::path& path, int error) {
    return std::unexpected(InstanceLockError{
        false, fmt::format("could not lock {}: {}", display_path(path), std::generic_category().message(error))});
  };
  if (auto made = create_private_directories(data_dir); !made) return failure(data_dir, made.error().value());
  const std::filesystem::path file = data_dir / kInstanceLockFileName;
  // Never through a link: the lock must be a file of the data folder itself.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failure(file, errno);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Kept before close, which may change errno.
    const int error = errno;
    // A signal interrupted the call, which says nothing about the lock, so it is tried again.
    if (error == EINTR) continue;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::unexpected(InstanceLockError{true, kAlreadyRunningText});
    return failure(file, error);
  }
  return InstanceLockAccess::make(fd);
}

}  // namespace corvane::app
