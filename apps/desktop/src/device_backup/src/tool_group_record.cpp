/*
 * Keeps a small text record of a running tool's process group, so that the group can be killed
 * later if the process that started it is gone. The writer stores the group leader and the owner
 * each as a pid with its start time, plus the boot id, because a pid alone can be given to another
 * process. The reader turns the file back into a record, and the stop function checks boot, owner
 * and leader in that order before it signals anything.
 */
#include "corvane/device_backup/tool_group_record.hpp"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "corvane/common/file_write.hpp"
#include "corvane/common/proc_files.hpp"
#include "corvane/common/text.hpp"

namespace corvane::device_backup {

namespace fs = std::filesystem;

namespace {

template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// A pid together with its start time names one process within a boot. A process that is gone or a
// zombie gives nullopt, which equals no recorded number, so stop_leftover_tool_group treats it as
// not running.
std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
  const auto stat = read_proc_stat(pid);
  if (!stat) return std::nullopt;
  if (proc_stat_field(*stat, 3) == "Z") return std::nullopt;  // ended, waiting to be reaped
  const auto started = proc_stat_field(*stat, 22);
  if (!started) return std::nullopt;
  return parse_number<std::uint64_t>(*started);
}

std::string current_boot_id() {
  const auto text = read_whole_file("/proc/sys/kernel/random/boot_id", 4096);
  return text ? std::string(trim(*text)) : std::string();
}

bool write_tool_group_record(const fs::path& file, pid_t group, const fs::path& job_log) {
  const auto started = process_start_ticks(group);
  const auto owner_started = process_start_ticks(::getpid());
  // Without both start times the record could not be checked later, so none is written. The group
  // leader must therefore still be running when this is called.
  if (!started || !owner_started) return false;
  const std::string text = fmt::format("group={}\nstarted={}\nboot={}\nowner={}\nowner_started={}\nlog={}\n", group,
                                       *started, current_boot_id(), ::getpid(), *owner_started, job_log.string());
  // Skipping the data sync costs little: after a reboot the boot id differs and the record would
  // be ignored anyway.
  return replace_file_atomically(file, text, {.sync_data = false}).has_value();
}

std::optional<ToolGroupRecord> read_tool_group_record(const fs::path& file) {
  const auto text = read_whole_file(file, 64 * 1024);
  if (!text || text->empty()) return std::nullopt;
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
      // Groups 0 and 1 are refused because the number is later negated for kill: 0 would signal
      // the caller's own group, and -1 every process it may signal.
      has_group = group && *group > 1;
      if (has_group) record.group = *group;
    } else if (key == "started") {
      const auto started = parse_number<std::uint64_t>(value);
      has_started = started.has_value();
      if (has_started) record.started = *started;
    } else if (key == "boot") {
      record.boot_id = std::string(value);
    } else if (key == "owner") {
      // An unreadable owner becomes 0, which makes stop_leftover_tool_group skip its owner check.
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
