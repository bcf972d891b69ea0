#include "file_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::support_logs::detail {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

bool replace_file_atomically(const std::filesystem::path& path, std::string_view content, bool sync) {
  // One writer at a time holds the support-log lock, so a fixed temporary name is enough; a file
  // left behind by a crash is simply overwritten next time.
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  int fd;
  do {
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  bool ok = write_all(fd, content);
  if (ok && sync) ok = ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

}  // namespace corvane::support_logs::detail
