/*
 * Runs one full iPhone backup with idevicebackup2 inside a temporary home and answers with the
 * folder of the backup it left. The run checks its input, spawns the tool in its own process
 * group, lets two reader threads empty its pipes, and polls until the tool ends or the shared
 * cancel flag is set. Each poll measures the backup folder, because progress is derived from what
 * has reached the disk. Meanwhile a ToolProcessCell holds the group id under a mutex so that other
 * threads can signal the tool. Safety rests on one order: the id is withdrawn from the cell before
 * the tool is reaped, since afterwards the number may name another process. The captured output
 * then serves to word a failure.
 */
#include "corvane/device_backup/backup_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "corvane/backup_probe/discovery.hpp"
#include "corvane/common/text.hpp"
#include "corvane/device_backup/device_status.hpp"
#include "corvane/device_backup/tool_group_record.hpp"

// posix_spawn() takes the environment as an argument; handing it this one gives the tool the same
// variables as Corvane.
extern char** environ;

namespace corvane::device_backup {

namespace fs = std::filesystem;

// Has to come before publish(), which writes the record to the path held at that moment. With an
// empty path no record is written or removed.
void ToolProcessCell::set_record_file(fs::path record_file, fs::path job_log) {
  std::lock_guard lock(mutex_);
  record_file_ = std::move(record_file);
  job_log_ = std::move(job_log);
}

// From here on signal_group() can reach the tool, so the id must be that of a group leader that
// has not been reaped.
void ToolProcessCell::publish(pid_t pid) {
  std::lock_guard lock(mutex_);
  pid_ = pid;
  // Without the record a crash leaves the tool running unseen; the backup itself still works.
  if (!record_file_.empty()) (void)write_tool_group_record(record_file_, pid, job_log_);
}

// Call this before reaping the tool. As it takes the same mutex as signal_group(), a signal in
// progress finishes first and a later one finds 0. The record goes along with the id; a repeated
// call finds pid_ at 0 and leaves the file system alone.
void ToolProcessCell::clear() {
  std::lock_guard lock(mutex_);
  if (pid_ != 0 && !record_file_.empty()) {
    std::error_code error;
    fs::remove(record_file_, error);
  }
  pid_ = 0;
}

pid_t ToolProcessCell::current() const {
  std::lock_guard lock(mutex_);
  return pid_;
}

// The kill happens under the lock so that clear(), and the reaping that follows it, cannot slip in
// between the test and the signal. True means that a group was published, not that the signal
// arrived.
bool ToolProcessCell::signal_group(int signal) {
  std::lock_guard lock(mutex_);
  // With 0 the call below would become kill(0), which signals Corvane's own process group.
  if (pid_ <= 0) return false;
  ::kill(-pid_, signal);
  return true;
}

namespace {

// Whoever receives this must reap the pid and close both read ends; the run passes the descriptors
// on to the pipe readers.
struct SpawnedTool {
  pid_t pid = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Starts the tool in a process group of its own with standard input on /dev/null, its two output
// streams on pipes, and no other descriptor. The pipes close on exec, so no other program started
// meanwhile keeps them open.
std::expected<SpawnedTool, std::error_code> spawn_backup_tool(const std::vector<std::string>& argv) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    // The close() calls may overwrite errno, so the reason for the failure is kept first.
    const int saved = errno;
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(std::error_code(saved, std::generic_category()));
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The duplicates on descriptors 1 and 2 do not inherit close-on-exec, so they survive into the
  // tool while the original pipe ends do not.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // Nothing else of ours reaches the tool, whether or not it was opened close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // A blocked signal stays blocked and an ignored one stays ignored across exec. An empty mask and
  // default handling keep Corvane's own signal setup from changing how the tool reacts to a closed
  // pipe or a termination request.
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&default_signals, signal);
  // Group 0 makes the child the leader of a new group whose id equals its pid, which is why
  // kill(-pid) reaches the tool and its helpers but not Corvane.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  // Attributes set above take effect only when their flag is named here.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // These pointers borrow from argv, which must stay unchanged until the spawn returns. The
  // closing null marks the end of the list.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  // After the spawn the parent also closes its copies of the write ends; while one stayed open,
  // the readers would never see the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn() returns the error number itself, so errno is not consulted.
  if (spawned != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return std::unexpected(std::error_code(spawned, std::generic_category()));
  }
  return SpawnedTool{pid, out[0], err[0]};
}

// Whether the tool has ended, without reaping it: until it is reaped its id (and its group's)
// cannot name another program.
std::expected<bool, std::error_code> has_ended(pid_t pid) {
  // Zeroed because WNOHANG makes waitid() succeed even when nothing has ended; si_pid still being
  // 0 is what tells that case apart.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return info.si_pid != 0;
}

// Gives the raw wait status, to be read with WIFEXITED and WEXITSTATUS. From this point the system
// may reuse the pid.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A null flag means that the run cannot be cancelled this way.
bool cancel_requested(const std::shared_ptr<std::atomic<bool>>& cancel) { return cancel && cancel->load(); }

// The views point into the caller's text, which must outlive them. Empty lines are kept:
// "a\r\nb\n" gives "a", "b" and "".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(trim(line));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Unsigned addition wraps, and a wrapped sum is smaller than either operand: the maximum plus 1
// gives 0, which is below a, so the maximum is returned.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace

// This one path is the tool's target argument, the folder measured for progress and the place
// searched for the result.
fs::path backup_root_for(const fs::path& temporary_home) {
  return temporary_home / "Library" / "Application Support" / "MobileSync" / "Backup";
}

// Walks the tree with an explicit stack instead of recursion. The tool is writing meanwhile, so an
// entry that vanishes or cannot be read is skipped rather than failing the scan; the figures are a
// momentary estimate, and a missing folder gives zeros.
DirectoryStats scan_directory_stats(const fs::path& folder) {
  DirectoryStats stats;
  std::vector<fs::path> pending{folder};
  while (!pending.empty()) {
    const fs::path current = std::move(pending.back());
    pending.pop_back();
    std::error_code error;
    fs::directory_iterator entries(current, error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
      std::error_code type_error;
      // Looks at the link itself, so symbolic links are neither followed nor counted and cannot
      // lead the walk out of the folder or into a loop.
      const fs::file_status status = entries->symlink_status(type_error);
      if (type_error) continue;
      if (fs::is_directory(status)) {
        pending.push_back(entries->path());
      } else if (fs::is_regular_file(status)) {
        std::error_code size_error;
        const std::uintmax_t size = entries->file_size(size_error);
        if (size_error) continue;
        stats.total_bytes = saturating_add(stats.total_bytes, size);
        stats.file_count = saturating_add(stats.file_count, 1);
      }
    }
  }
  return stats;
}

BackupRunProgress backup_progress_record(std::uint64_t bytes, std::uint64_t files, std::uint64_t seconds) {
  constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
  // The total size is unknown here, so the fraction is a guess that stays within 0.08 to 0.60. The
  // byte part reaches its cap at about 15.7 GiB, the time part at 18 seconds. For 10 GiB after 9
  // seconds: 0.08 + 0.28 + 0.04 = 0.40.
  const double fraction = 0.08 + std::min(static_cast<double>(bytes) / kGiB * 0.028, 0.44) +
                          std::min(static_cast<double>(seconds) / 225.0, 0.08);
  // The choice depends on bytes alone: files that are still empty keep the waiting text.
  std::string detail =
      bytes > 0 ? fmt::format("Copied {} into the temporary backup so far across {} files. Keep the iPhone unlocked "
                              "and connected by USB.",
                              format_byte_size(bytes), files)
                : std::string("Waiting for the iPhone backup to begin writing files. Keep the iPhone unlocked and "
                              "connected by USB.");
  return BackupRunProgress{"backing_up", "Backing up iPhone", fraction, std::move(detail), bytes, files};
}

namespace {

// Searches from the end, first for a line with a failure mark and then, unless marked_only, for
// the last non-empty line. A marked line therefore wins over later chatter: "ERROR: Could not
// connect" followed by "Done" gives "Could not connect". The marks are case-sensitive.
std::optional<std::string> tool_message(const ToolOutput& output, bool marked_only) {
  const std::string combined = combined_output(output);
  const std::vector<std::string_view> lines = lines_of(combined);
  std::optional<std::string_view> chosen;
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (line->starts_with("ERROR:") || line->find("Backup Failed") != std::string_view::npos ||
        line->find("Backup Aborted") != std::string_view::npos || line->find("Could not ") != std::string_view::npos) {
      chosen = *line;
      break;
    }
  }
  if (!chosen && !marked_only) {
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
      if (!line->empty()) {
        chosen = *line;
        break;
      }
    }
  }
  if (!chosen) return std::nullopt;
  std::string_view message = *chosen;
  message = trim(message);
  while (message.starts_with("ERROR:")) message = trim(message.substr(6));
  // A line holding nothing but "ERROR:" is empty by now and counts as no message.
  if (message.empty()) return std::nullopt;
  return std::string(message);
}

}  // namespace

std::optional<std::string> extract_backup_tool_message(const ToolOutput& output) {
  return tool_message(output, false);
}

std::optional<std::string> extract_marked_backup_tool_message(const ToolOutput& output) {
  return tool_message(output, true);
}

// The first group in the table with a matching phrase decides, wherever the phrase stands in the
// output. The general "backup failed" must stay last: output with both "Backup Failed" and "device
// locked" then gives the advice to unlock the phone.
std::string format_backup_failure(const ToolOutput& output) {
  struct Group {
    std::vector<std::string_view> phrases;
    std::string_view text;
  };
  static const std::vector<Group> groups = {
      {{"no device found"}, "Connect your iPhone by USB, unlock it, and trust this Mac if prompted, then try again."},
      // The error numbers are those of the pairing texts (device_status.cpp): libimobiledevice 1.3.0
      // prints some lockdown errors only so.
      {{"passcode is set", "password protected", "please unlock", "device locked", "error code -17"},
       "Unlock the iPhone, keep it awake during backup, and try again."},
      {{"not paired with this host", "accept the trust dialog", "denied the trust dialog",
        "pairing dialog response pending", "error code -18", "error code -19", "error code -21"},
       "Trust this Mac on the iPhone, keep the phone unlocked, and try again."},
      {{"can't get password input in non-interactive mode", "backup password is required",
        "a backup password is required"},
       "This iPhone is configured for encrypted backups and Corvane could not read a usable backup password "
       "automatically."},
      {{"device refused to start the backup process"},
       "The iPhone refused to start the backup process. Keep it unlocked and connected, then try again."},
      {{"timeout while locking for sync"},
       "Another sync or backup session is already using the iPhone. Close Finder's device window and any other Apple "
       "device tools, then try again."},
      {{"could not lock file"},
       "Corvane could not acquire the iPhone sync lock. Close Finder's device window and any other Apple device "
       "tools, then try again."},
      {{"backup failed"}, "libimobiledevice reported that the iPhone backup failed."},
  };
  // Phrases in the table must be written in lower case, as they are compared with lowered output.
  const std::string lowered = ascii_lower(combined_output(output));
  for (const Group& group : groups) {
    for (std::string_view phrase : group.phrases) {
      if (lowered.find(phrase) != std::string::npos) return std::string(group.text);
    }
  }
  // With no known phrase the tool's own words are passed on; the fixed sentence covers output
  // without a usable line.
  if (auto message = extract_backup_tool_message(output)) return *message;
  return "libimobiledevice could not create a backup from this iPhone.";
}

// Tries the folder named after the device first, then compares the discovered candidates by folder
// name or id, ignoring ASCII case. A probe error ends the search at once and is not turned into
// NoSnapshot.
BackupResult<fs::path> locate_generated_backup(const fs::path& backup_root, std::string_view device_id) {
  // The id becomes part of a path here, so one that is not a UDID skips this shortcut and is
  // merely compared as text below.
  if (is_valid_device_id(device_id)) {
    auto direct = backup_probe::build_candidate(backup_root / device_id);
    if (!direct) return std::unexpected(MacosBackupError::backup_probe(direct.error()));
    if (*direct) return (*direct)->path;
  }
  auto candidates = backup_probe::discover_backups_in(backup_root);
  if (!candidates) return std::unexpected(MacosBackupError::backup_probe(candidates.error()));
  const std::string wanted = ascii_lower(device_id);
  for (const auto& candidate : *candidates) {
    const std::string folder = candidate.path.filename().string();
    if ((is_valid_utf8(folder) && ascii_lower(folder) == wanted) || ascii_lower(candidate.id) == wanted) {
      return candidate.path;
    }
  }
  // A single backup is accepted even under another name. With several and no match the choice
  // would be a guess, so that ends as NoSnapshot, just like an empty folder.
  if (candidates->size() == 1) return candidates->front().path;
  return std::unexpected(MacosBackupError::no_snapshot());
}

// Blocks until the tool has ended or been stopped, calling the reporter on this same thread.
// tool_process must not be null, while cancel and report may be empty. Every return after the
// spawn has cleared the cell, reaped the tool and joined both readers.
BackupResult<BackupCaptureResult> run_backup_to_temporary_home(const fs::path& temporary_home,
                                                               std::string_view device_id,
                                                               const std::optional<fs::path>& resource_dir,
                                                               const std::shared_ptr<std::atomic<bool>>& cancel,
                                                               const std::shared_ptr<ToolProcessCell>& tool_process,
                                                               const BackupProgressReporter& report) {
  if (cancel_requested(cancel)) return std::unexpected(MacosBackupError::cancelled());
  auto tools = discover_tool_paths(resource_dir);
  if (!tools) return std::unexpected(MacosBackupError::backup_failed(tools.error()));
  if (!is_valid_device_id(device_id)) {
    return std::unexpected(MacosBackupError::backup_failed(std::string(kInvalidDeviceIdText)));
  }
  const fs::path root = backup_root_for(temporary_home);
  std::error_code created;
  fs::create_directories(root, created);
  if (created) return std::unexpected(MacosBackupError::filesystem(created.message()));

  auto tool = spawn_backup_tool({tools->idevicebackup2.string(), "-u", std::string(device_id), "backup", "--full",
                                 root.string()});
  if (!tool) return std::unexpected(MacosBackupError::filesystem(tool.error().message()));
  // The readers start before any waiting: a pipe that nobody empties fills up, and the tool would
  // then block on its next line of output.
  std::optional<PipeReader> out_reader = spawn_pipe_reader(tool->stdout_fd);
  std::optional<PipeReader> err_reader = spawn_pipe_reader(tool->stderr_fd);
  const pid_t pid = tool->pid;
  tool_process->publish(pid);

  // Ends the tool's whole group while the tool is still unreaped, then withdraws the id, reaps the
  // tool and drains the pipes.
  auto stop = [&] {
    ::kill(-pid, SIGKILL);
    siginfo_t info{};
    // WNOWAIT waits for the death but leaves the tool unreaped, so its id stays reserved until
    // clear() has withdrawn it.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    tool_process->clear();
    reap(pid);
    // Joined after the kill because a reader finishes only once the write end of its pipe is
    // closed everywhere.
    join_pipe_reader(out_reader);
    join_pipe_reader(err_reader);
  };

  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  std::uint64_t last_bytes = 0;
  std::uint64_t last_files = 0;
  std::uint64_t last_second = 0;
  constexpr auto kPollPeriod = std::chrono::milliseconds(500);
  constexpr auto kSlice = std::chrono::milliseconds(25);

  // A stop request made before publish() found no group to signal, so the flag is read again now
  // that the tool can be ended.
  if (cancel_requested(cancel)) {
    stop();
    return std::unexpected(MacosBackupError::cancelled());
  }
  for (;;) {
    auto ended = has_ended(pid);
    if (!ended) {
      // The tool cannot be watched any more: end it rather than leave it running unwatched.
      const std::string text = ended.error().message();
      stop();
      return std::unexpected(MacosBackupError::filesystem(text));
    }
    if (*ended) break;
    const DirectoryStats stats = scan_directory_stats(root);
    const auto seconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count());
    // Growth is reported at once, silence every three seconds or so: after a report at second 4,
    // an unchanged folder is reported again at second 7. This keeps the elapsed time moving while
    // the phone prepares.
    if (stats.total_bytes > last_bytes || stats.file_count > last_files || seconds >= last_second + 3) {
      if (report) report(backup_progress_record(stats.total_bytes, stats.file_count, seconds));
      last_bytes = stats.total_bytes;
      last_files = stats.file_count;
      last_second = seconds;
    }
    // The half-second pause is cut short by the tool's end or a stop request.
    const auto wake = Clock::now() + kPollPeriod;
    while (Clock::now() < wake && !cancel_requested(cancel)) {
      auto done = has_ended(pid);
      // An error also leaves the pause; the check at the top of the loop then meets it again and
      // stops the tool.
      if (!done || *done) break;
      std::this_thread::sleep_for(kSlice);
    }
    if (cancel_requested(cancel)) {
      stop();
      return std::unexpected(MacosBackupError::cancelled());
    }
  }

  // Whatever the tool left running in its group goes with it.
  ::kill(-pid, SIGKILL);
  tool_process->clear();
  // The tool had already ended when its group was killed, so this status is its own and not the
  // effect of that SIGKILL.
  const int status = reap(pid);
  ToolOutput output;
  output.stdout_text = join_pipe_reader(out_reader);
  output.stderr_text = join_pipe_reader(err_reader);
  // A tool ended by a signal has no exit code and counts as failed.
  output.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  tool_process->clear();

  // Comes before the result is judged, because a stop through signal_group() also ends the tool
  // and would otherwise be reported as a backup failure.
  if (cancel_requested(cancel)) return std::unexpected(MacosBackupError::cancelled());
  if (!output.success) return std::unexpected(MacosBackupError::backup_failed(format_backup_failure(output)));
  auto located = locate_generated_backup(root, device_id);
  if (located) return BackupCaptureResult{*located, std::nullopt};
  // A tool that ended well but wrote nothing may still have said why, on a marked line. Its other
  // lines are no failure message: the last one is typically its own "Backup Successful.".
  if (located.error().kind == MacosBackupError::Kind::NoSnapshot) {
    if (auto message = extract_marked_backup_tool_message(output)) {
      return std::unexpected(MacosBackupError::backup_failed(*message));
    }
  }
  return std::unexpected(located.error());
}

}  // namespace corvane::device_backup
