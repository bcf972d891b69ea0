// Plain POSIX file descriptors for the decryption streams: whole-chunk reads and writes without a
// second buffer in between.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <system_error>
#include <utility>

namespace corvane::sms_ingest::encrypted_backup {

inline std::error_code last_error() { return {errno, std::generic_category()}; }

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&&) = delete;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }

  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }

  // Closing can report a failed write-back; callers that wrote check it.
  std::expected<void, std::error_code> close() {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return std::unexpected(last_error());
    return {};
  }

 private:
  int fd_;
};

// Reads until `size` bytes are in or the file ends: a read that returns less than asked is not
// the end of the data. Answers the number of bytes read.
inline std::expected<std::size_t, std::error_code> read_fully(int fd, void* data, std::size_t size) {
  auto* at = static_cast<std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, at + done, size - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

inline std::expected<void, std::error_code> write_fully(int fd, const void* data, std::size_t size) {
  const auto* at = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t put = ::write(fd, at + done, size - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    done += static_cast<std::size_t>(put);
  }
  return {};
}

}  // namespace corvane::sms_ingest::encrypted_backup
