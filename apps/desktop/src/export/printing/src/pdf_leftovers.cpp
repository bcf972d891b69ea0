// Browsers and profile folders that renders of a killed process left behind (pdf_renderer.hpp),
// and the folder each render's browser leaves in the temporary folder (pdf_leftovers.hpp).
#include "pdf_leftovers.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "corvane/common/proc_files.hpp"
#include "corvane/export_printing/pdf_renderer.hpp"

namespace corvane::report {

namespace fs = std::filesystem;

namespace {

// How long the browsers of a killed render get to quit by themselves (they were told to when
// their parent's ends of the pipes closed, and a browser that quits removes its own temporary
// folder), and then, killed, to disappear before their profile folder is removed.
constexpr auto kBrowserQuitWait = std::chrono::seconds(5);
constexpr auto kBrowserExitWait = std::chrono::seconds(5);
// How long no browser of a profile must be seen before it counts as gone.
constexpr auto kBrowserQuietWait = std::chrono::milliseconds(250);

// The names the Chromium family gives the folder of its single-instance socket, before the six
// characters that make it unique.
constexpr std::array<std::string_view, 3> kBrowserTemporaryPrefixes = {"org.chromium.Chromium.", "com.google.Chrome.",
                                                                       "com.microsoft.Edge."};

bool is_browser_temporary_name(std::string_view name) {
  for (const std::string_view prefix : kBrowserTemporaryPrefixes) {
    if (!name.starts_with(prefix)) continue;
    const std::string_view unique = name.substr(prefix.size());
    return unique.size() == 6 && std::all_of(unique.begin(), unique.end(), [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
           });
  }
  return false;
}

struct ProfileOwner {
  pid_t pid = 0;
  std::int64_t created_at_ms = 0;
};

// The rendering process and the time named by a profile folder's name, when it is one of ours.
std::optional<ProfileOwner> profile_owner(std::string_view name) {
  if (!name.starts_with(kPdfProfilePrefix)) return std::nullopt;
  name.remove_prefix(kPdfProfilePrefix.size());
  ProfileOwner owner;
  const char* const last = name.data() + name.size();
  const auto [pid_end, pid_error] = std::from_chars(name.data(), last, owner.pid);
  if (pid_error != std::errc() || owner.pid <= 0 || pid_end == last || *pid_end != '-') return std::nullopt;
  const auto [ms_end, ms_error] = std::from_chars(pid_end + 1, last, owner.created_at_ms);
  if (ms_error != std::errc() || (ms_end != last && *ms_end != '-')) return std::nullopt;
  return owner;
}

// When the process started, in Unix milliseconds; nothing when that cannot be told.
std::optional<std::int64_t> process_started_at_ms(pid_t pid) {
  const auto stat = read_proc_stat(pid);
  if (!stat) return std::nullopt;
  const auto started_field = proc_stat_field(*stat, 22);
  if (!started_field) return std::nullopt;
  long long started_ticks = -1;
  std::from_chars(started_field->data(), started_field->data() + started_field->size(), started_ticks);
  std::istringstream system_stat(read_whole_file("/proc/stat").value_or(""));
  long long boot_seconds = -1;
  for (std::string key; system_stat >> key;) {
    if (key == "btime") {
      system_stat >> boot_seconds;
      break;
    }
  }
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (started_ticks < 0 || boot_seconds < 0 || ticks_per_second <= 0) return std::nullopt;
  return boot_seconds * 1000 + started_ticks * 1000 / ticks_per_second;
}

// The folder's process still runs. A process of that id that started after the folder was made
// is another one that got the id again (after a restart, say).
bool owner_is_running(const ProfileOwner& owner) {
  if (::kill(owner.pid, 0) != 0 && errno != EPERM) return false;
  const auto started = process_started_at_ms(owner.pid);
  // The boot time is kept in whole seconds.
  return !started || *started <= owner.created_at_ms + 1000;
}

// The processes whose arguments include `argument` exactly (a zombie has none left).
std::vector<pid_t> processes_with_argument(const std::string& argument) {
  std::vector<pid_t> found;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    const auto [stop, failed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (failed != std::errc() || stop != name.data() + name.size()) continue;
    const std::string arguments = read_whole_file(it->path() / "cmdline").value_or("");
    for (std::size_t at = 0; at < arguments.size();) {
      const std::size_t next = arguments.find('\0', at);
      const std::size_t length = (next == std::string::npos ? arguments.size() : next) - at;
      if (std::string_view(arguments).substr(at, length) == argument) {
        found.push_back(pid);
        break;
      }
      at += length + 1;
    }
  }
  return found;
}

// The process group of a process; nothing once it has gone.
std::optional<pid_t> process_group_of(pid_t pid) {
  const auto stat = read_proc_stat(pid);
  if (!stat) return std::nullopt;
  const auto field = proc_stat_field(*stat, 5);
  pid_t group = 0;
  if (!field || std::from_chars(field->data(), field->data() + field->size(), group).ec != std::errc() || group <= 1) {
    return std::nullopt;
  }
  return group;
}

// A folder of this user's, seen as it is (a link is not a folder). Nothing in a folder that another
// account made or could have replaced is trusted: not its name, not the links it holds.
bool is_own_folder(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

// Ends every process started with this profile: gives them a moment to quit by themselves, then
// kills each with its process group (the browser leads one of its own, its helpers are in it, and
// the group outlives a leader that has gone), until none has been seen for a while. A process
// shows its arguments only once it runs its program: one still being started, or in the middle
// of an exec (the browser's launcher execs the browser), is seen again within that while. False
// when `stop` ended the wait first.
bool end_browsers_of(const fs::path& profile, const std::stop_token& stop) {
  using Clock = std::chrono::steady_clock;
  const std::string argument = "--user-data-dir=" + profile.string();
  const auto started = Clock::now();
  const auto kill_from = started + kBrowserQuitWait;
  const auto give_up = kill_from + kBrowserExitWait;
  auto last_seen = started;
  const pid_t own_group = ::getpgrp();
  for (;;) {
    if (stop.stop_requested()) return false;
    const std::vector<pid_t> browsers = processes_with_argument(argument);
    const auto now = Clock::now();
    if (!browsers.empty()) {
      last_seen = now;
      if (now >= kill_from) {
        for (const pid_t pid : browsers) {
          if (const auto group = process_group_of(pid); group && *group != own_group) ::kill(-*group, SIGKILL);
          ::kill(pid, SIGKILL);
        }
      }
    } else if (now - last_seen >= kBrowserQuietWait) {
      return true;
    }
    if (now >= give_up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

std::optional<fs::path> detail::browser_temporary_folder(const fs::path& profile) {
  std::error_code error;
  const fs::path socket = fs::read_symlink(profile / "SingletonSocket", error);
  if (error || !socket.is_absolute() || socket.filename() != "SingletonSocket") return std::nullopt;
  fs::path folder = socket.parent_path();
  if (!is_browser_temporary_name(folder.filename().native())) return std::nullopt;
  return folder;
}

void detail::remove_browser_temporary_folder(const fs::path& folder) {
  // Only a real folder of ours: never through a link, never someone else's.
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return;
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

std::size_t remove_abandoned_pdf_profiles(const fs::path& profile_parent) {
  return remove_abandoned_pdf_profiles(profile_parent, std::stop_token());
}

std::size_t remove_abandoned_pdf_profiles(const fs::path& profile_parent, std::stop_token stop) {
  std::error_code error;
  const fs::path parent = profile_parent.empty() ? fs::temp_directory_path(error) : profile_parent;
  if (error) return 0;
  std::vector<fs::path> abandoned;
  for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
    const auto owner = profile_owner(it->path().filename().native());
    // In a temporary folder that every account shares, anyone can make a folder of that name; only
    // our own are looked into. A process that still runs may be rendering into it right now
    // (another window of ours).
    if (owner && is_own_folder(it->path()) && !owner_is_running(*owner)) abandoned.push_back(it->path());
  }
  std::size_t removed = 0;
  for (const fs::path& profile : abandoned) {
    // Read first: a browser that is quitting unlinks it before it removes the folder.
    const auto browser_folder = detail::browser_temporary_folder(profile);
    if (!end_browsers_of(profile, stop)) break;
    if (browser_folder) detail::remove_browser_temporary_folder(*browser_folder);
    std::error_code remove_error;
    fs::remove_all(profile, remove_error);
    if (!remove_error) ++removed;
  }
  return removed;
}

}  // namespace corvane::report
