#include "corvane/support_logs/text_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "corvane/common/clock.hpp"
#include "corvane/common/private_files.hpp"
#include "corvane/support_logs/text_log_mirror.hpp"

namespace corvane::support_logs {

void append_log_line(const std::filesystem::path& log_path, std::string_view line) {
  try {
    if (const auto folder = log_path.parent_path(); !folder.empty()) (void)create_private_directories(folder);
    int fd;
    do {
      fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kPrivateFileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;

    std::string text = fmt::format("[{}] ", corvane::current_time_ms());
    text += line;
    text += '\n';
    // One write at the end of the file (O_APPEND): the line lands whole. A failure loses the line
    // here but not its mirror.
    std::string_view rest = text;
    while (!rest.empty()) {
      const ssize_t wrote = ::write(fd, rest.data(), rest.size());
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(wrote));
    }
    ::close(fd);
  } catch (...) {
    return;
  }
  record_legacy_log_line(log_path, line);
}

}  // namespace corvane::support_logs
