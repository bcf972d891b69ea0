#include "corvane/device_backup/tool_group_record.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "corvane/common/text.hpp"

namespace corvane::device_backup {

namespace fs = std::filesystem;

namespace {

// A small file read with plain system calls: /proc files of a process that ends meanwhile fail
// their reads, and that is an answer here, not an error.
std::optional<std::string> read_small_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
      if (text.size() > 64 * 1024) break;
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      if (got < 0) text.clear();
      break;
    }
  }
  ::close(fd);
  if (text.empty()) return std::nullopt;
  return text;
}

template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const auto stat = read_small_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  // The name in parentheses may hold blanks and parentheses itself: the fields follow the last ')'.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // After the name: state, ppid, pgrp, ... starttime is the 20th of them.
  for (int field = 0;; ++field) {
    rest = trim(rest);
    const std::size_t end = rest.find(' ');
    const std::string_view token = rest.substr(0, end);
    if (token.empty()) return std::nullopt;
    if (field == 0 && token == "Z") return std::nullopt;  // ended, waiting to be reaped
    if (field == 19) return parse_number<std::uint64_t>(token);
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
}

std::string current_boot_id() {
  const auto text = read_small_file("/proc/sys/kernel/random/boot_id");
  return text ? std::string(trim(*text)) : std::string();
}

bool write_tool_group_record(const fs::path& file, pid_t group, const fs::path& job_log) {
  const auto started = process_start_ticks(group);
  const auto owner_started = process_start_ticks(::getpid());
  if (!started || !owner_started) return false;
  const std::string text = fmt::format("group={}\nstarted={}\nboot={}\nowner={}\nowner_started={}\nlog={}\n", group,
                                       *started, current_boot_id(), ::getpid(), *owner_started, job_log.string());
  const fs::path temporary = fs::path(file).concat(fmt::format(".tmp-{}", ::getpid()));
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string_view rest = text;
  bool written = true;
  while (!rest.empty()) {
    const ssize_t put = ::write(fd, rest.data(), rest.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      written = false;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(put));
  }
  written = ::close(fd) == 0 && written;
  std::error_code error;
  if (written) fs::rename(temporary, file, error);
  if (!written || error) {
    fs::remove(temporary, error);
    return false;
  }
  return true;
}

std::optional<ToolGroupRecord> read_tool_group_record(const fs::path& file) {
  const auto text = read_small_file(file);
  if (!text) return std::nullopt;
  ToolGroupRecord record;
  bool has_group = false;
  bool has_started = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = line.substr(equals + 1);
    if (key == "group") {
      const auto group = parse_number<pid_t>(value);
      has_group = group && *group > 1;
      if (has_group) record.group = *group;
    } else if (key == "started") {
      const auto started = parse_number<std::uint64_t>(value);
      has_started = started.has_value();
      if (has_started) record.started = *started;
    } else if (key == "boot") {
      record.boot_id = std::string(value);
    } else if (key == "owner") {
      record.owner = parse_number<pid_t>(value).value_or(0);
    } else if (key == "owner_started") {
      record.owner_started = parse_number<std::uint64_t>(value).value_or(0);
    } else if (key == "log") {
      record.job_log = fs::path(std::string(value));
    }
  }
  if (!has_group || !has_started) return std::nullopt;
  return record;
}

LeftoverTool stop_leftover_tool_group(const ToolGroupRecord& record) {
  // Process ids and start times count from a boot: a record of an earlier boot names nothing now.
  if (record.boot_id.empty() || record.boot_id != current_boot_id()) return LeftoverTool::None;
  if (record.owner > 0 && process_start_ticks(record.owner) == record.owner_started) return LeftoverTool::OwnerRuns;
  // The leader with the recorded start time is that tool; a number given to another program since
  // has another start time. Until the leader is reaped its group's number cannot be reused, so the
  // group signalled is the tool's.
  if (process_start_ticks(record.group) != record.started) return LeftoverTool::None;
  if (::kill(-record.group, SIGKILL) != 0) return LeftoverTool::None;
  return LeftoverTool::Stopped;
}

}  // namespace corvane::device_backup
