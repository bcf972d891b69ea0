/*
 * Reads whole files into memory and picks single fields out of the stat line that Linux keeps for
 * a process under /proc. Failures and absent fields come back as nullopt, without a reason.
 */
#include "corvane/common/proc_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace corvane {

// The limit is checked before each read, so the result can exceed it by up to one buffer; a result
// longer than limit means the file did not fit.
std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::size_t limit) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::string text;
  bool failed = false;
  char buffer[4096];
  while (text.size() <= limit) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      failed = got < 0;
      break;
    }
  }
  ::close(fd);
  if (failed) return std::nullopt;
  return text;
}

std::optional<std::string_view> proc_stat_field(std::string_view stat, int number) {
  if (number < 3) return std::nullopt;
  // The name in field 2 may itself hold spaces and parentheses, so counting starts after the last
  // one: in "7 (a) b) S 1" field 3 is "S" and field 4 is "1".
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(name_end + 1);
  for (int field = 3;; ++field) {
    const std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    const std::size_t end = rest.find_first_of(" \n");
    if (field == number) return rest.substr(0, end);
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
}

std::optional<std::string> read_proc_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = read_whole_file("/proc/" + std::to_string(pid) + "/stat", 64 * 1024);
  if (!stat || stat->empty()) return std::nullopt;
  return stat;
}

}  // namespace corvane
