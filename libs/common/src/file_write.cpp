/*
 * Writes bytes through POSIX calls and returns failures as errno codes. A replacement goes through
 * write_all into a sibling temporary file, which is closed before being renamed over the target.
 */
#include "corvane/common/file_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

namespace corvane {
namespace {

std::error_code errno_code(int error) { return std::error_code(error, std::generic_category()); }

}  // namespace

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    // A zero-byte write sets no errno, so it is reported as EIO instead of looping.
    if (wrote <= 0) return std::unexpected(errno_code(wrote < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

std::expected<void, std::error_code> replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                             const ReplaceFileOptions& options) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temporary = path;
  // For example "a.json" becomes "a.json.tmp-812-0"; the same folder keeps the rename within one
  // file system.
  temporary += fmt::format(".tmp-{}-{}", ::getpid(), counter.fetch_add(1));
  int fd;
  do {
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.mode);
  } while (fd < 0 && errno == EINTR);
  // Nothing is unlinked here: under O_EXCL, a file already there is not ours.
  if (fd < 0) return std::unexpected(errno_code(errno));

  std::error_code failure;
  if (auto written = write_all(fd, bytes); !written) failure = written.error();
  if (!failure && options.sync_data && ::fsync(fd) != 0) failure = errno_code(errno);
  // Closes even after a failure, but keeps the first error.
  if (::close(fd) != 0 && !failure) failure = errno_code(errno);
  if (!failure && ::rename(temporary.c_str(), path.c_str()) != 0) failure = errno_code(errno);
  if (failure) {
    ::unlink(temporary.c_str());
    return std::unexpected(failure);
  }
  // The replacement already stands, so folder sync failures are not reported.
  if (options.sync_folder) {
    const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      (void)::fsync(dir);
      ::close(dir);
    }
  }
  return {};
}

}  // namespace corvane
