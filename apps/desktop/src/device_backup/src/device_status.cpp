/*
 * Asks connected iPhones about themselves through the libimobiledevice command line tools and
 * turns the answers into a status, identity fields and storage figures. The listing finds the
 * tools, reads the device ids and inspects the devices in parallel. An inspection looks for a
 * name, validates the pairing and, only when that succeeds, reads the properties and compares the
 * estimated backup size with the free space on this Mac. The tool calls of one inspection share a
 * question object that holds the deadline and a gave-up flag; the flag is looked at last, so a
 * device that stopped answering ends as not responding whatever was set before.
 */
#include "corvane/device_backup/device_status.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <future>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "corvane/common/text.hpp"

namespace corvane::device_backup {

namespace fs = std::filesystem;

namespace {

// Holds views only, so a row must be built from text that outlives it; the rows here are made of
// literals and a constant.
struct StatusRow {
  std::string_view code;
  std::string_view label;
  // A default text: set_status does not read it, so the caller passes either this or a sentence of
  // its own.
  std::string_view detail;
};

// For a phone whose pairing is valid but which reports itself locked. It shares the code "locked"
// with the first pairing group below and differs only in its advice.
constexpr StatusRow kLockedValidated{
    "locked", "iPhone locked",
    "Keep the iPhone unlocked during backup. If it auto-locks, set Auto-Lock to Never temporarily and try again."};
// The detail is empty because inspect_validated builds the sentence from the measured figures.
constexpr StatusRow kInsufficientSpace{"insufficient_local_space", "Not enough disk space", ""};
// The detail is the fallback for a failed validation that printed no significant line.
constexpr StatusRow kNeedsAttention{"needs_attention", "Needs attention",
                                    "libimobiledevice could not validate this iPhone for backup."};
constexpr StatusRow kUnavailable{"unavailable", "Unavailable",
                                 "Connect the iPhone by USB, unlock it, and trust this Mac if prompted."};
constexpr StatusRow kNotResponding{
    std::string_view(kNotRespondingCode), "Not responding",
    "This iPhone stopped answering. Disconnect it, connect it again by USB, unlock it, and try again."};
// The phrase groups of a failed `idevicepair validate`, in the order they are tried. Besides the
// sentences the tools print for each case, the Debian 12 tools (libimobiledevice 1.3.0) print some
// lockdown errors only as their number ("ERROR: Could not connect to lockdownd, error code -17",
// "ERROR: Device <id> returned unhandled error code -36"): -17 passcode protected, -18 user denied
// pairing, -19 pairing dialog response pending, -21 invalid host id, -36 pairing prohibited over
// this connection. Numbers run to -39 and -256, so none of these is the start of another.
struct PairingGroup {
  // Written in lower case, because they are searched for in output that has been lowered first.
  std::vector<std::string_view> phrases;
  StatusRow status;
};

// The first group with a matching phrase wins, so the order matters when output fits two groups.
// For example, "error code -17" anywhere in the output gives "locked". The list is built on the
// first call; C++ makes that initialisation safe between threads, which matters because several
// inspections can get here at once, and afterwards it is only read.
const std::vector<PairingGroup>& pairing_groups() {
  static const std::vector<PairingGroup> groups = {
      {{"passcode is set", "password protected", "please unlock", "device locked", "error code -17"},
       {"locked", "iPhone locked", "Unlock the iPhone, keep it awake during backup, and try again."}},
      {{"not paired with this host", "error code -21"},
       {"trust_required", "Trust required",
        "Trust this Mac on the iPhone, then keep the phone unlocked and connected by USB."}},
      {{"pairing dialog response pending", "accept the trust dialog", "error code -19"},
       {"trust_pending", "Trust pending",
        "Approve the trust prompt on the iPhone, then keep the phone unlocked and connected by USB."}},
      {{"user denied pairing", "denied the trust dialog", "error code -18"},
       {"trust_denied", "Trust denied", "Trust this Mac on the iPhone, then try again."}},
      {{"pairing prohibited", "pairing is not possible over this connection", "error code -36"},
       {"pairing_blocked", "Pairing blocked",
        "This iPhone is refusing pairing over the current connection. Reconnect it by USB and trust this Mac "
        "again."}},
      {{"no device found"}, kUnavailable},
  };
  return groups;
}

// The two flags are derived from the code, so they cannot disagree with it: only "ready" makes a
// device ready for backup, and only "locked" marks it as locked. A new code therefore leaves both
// flags false unless this function is changed.
void set_status(ConnectedBackupDevice& device, const StatusRow& status, std::string detail) {
  device.status_code = status.code;
  device.status_label = status.label;
  device.status_detail = std::move(detail);
  device.ready_for_backup = status.code == "ready";
  device.locked = status.code == "locked";
}

// The questions of one inspection, under one deadline. A device whose lockdown hangs makes every
// tool wait for its whole time limit, so after its first time-out (or once the deadline has passed)
// the device is asked nothing more: each further question answers as a time-out at once, and the
// inspection reports the device as not responding.
class DeviceQuestions {
 public:
  // The tool paths are kept by reference and must outlive this object; the device id is copied.
  DeviceQuestions(const ToolPaths& tools, std::string_view device_id, InspectionDeadline deadline)
      : tools_(tools), device_id_(device_id), deadline_(deadline) {}

  // Runs one tool for at most the time that is left, capped at kInspectionToolTimeout. With 800 ms
  // left before the deadline, a call gets no more than 800 ms, even if the cap is higher.
  BackupResult<ToolOutput> ask(const fs::path& program, const std::vector<std::string>& args) {
    // The cast cuts off fractions, so less than one millisecond counts as none and the tool is not
    // started with a limit of zero.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (gave_up_ || left.count() <= 0) {
      gave_up_ = true;
      return ToolOutput{{}, {}, false, true};
    }
    auto answer = run_tool(program, args, std::min(left, kInspectionToolTimeout));
    // Only a time-out ends the questioning. A tool that could not be run or reported failure
    // leaves the next question open.
    if (answer && answer->timed_out) gave_up_ = true;
    return answer;
  }

  // The optional carries no cause, so gave_up() is the way to tell a time-out from a property the
  // device did not report.
  std::optional<std::string> value(std::optional<std::string_view> domain, std::string_view key) {
    return device_value_of(ask(tools_.ideviceinfo, device_value_args(device_id_, domain, key)));
  }
  std::optional<std::uint64_t> disk_usage(std::string_view key) {
    const auto text = value("com.apple.disk_usage", key);
    return text ? parse_device_u64(*text) : std::nullopt;
  }

  bool gave_up() const { return gave_up_; }
  const ToolPaths& tools() const { return tools_; }
  const std::string& device_id() const { return device_id_; }

 private:
  const ToolPaths& tools_;
  std::string device_id_;
  InspectionDeadline deadline_;
  // Once set it stays set. Each inspection has its own object, so one silent device does not stop
  // the questions to another.
  bool gave_up_ = false;
};

// Tries idevice_id first and ideviceinfo second, and falls back to the default name. The second
// tool is asked only if the first succeeded without giving a usable name.
std::string device_name_of(DeviceQuestions& ask) {
  const std::string& device_id = ask.device_id();
  auto listed = ask.ask(ask.tools().idevice_id, {device_id});
  if (!listed || !listed->success) return std::string(kDefaultDeviceName);
  // A line that merely repeats the id, in whatever letter case, is not taken as a name.
  if (auto line = first_significant_line(listed->stdout_text);
      line && !line->empty() && ascii_lower(*line) != ascii_lower(device_id)) {
    return std::string(*line);
  }
  // The -s option asks over a simple connection that does not start pairing, so the name can be
  // read before the phone trusts this Mac.
  auto named = ask.ask(ask.tools().ideviceinfo, {"-s", "-u", device_id, "-k", "DeviceName"});
  if (named && named->success) {
    if (auto line = first_significant_line(named->stdout_text); line && !line->empty()) return std::string(*line);
  }
  return std::string(kDefaultDeviceName);
}

DeviceStorageFigures storage_of(DeviceQuestions& ask, const std::optional<fs::path>& app_data_dir) {
  const auto disk = ask.disk_usage("TotalDiskCapacity");
  const auto system = ask.disk_usage("TotalSystemCapacity");
  const auto data_capacity = ask.disk_usage("TotalDataCapacity");
  auto free = ask.disk_usage("AmountDataAvailable");
  // The second key is asked only when the first gave no number, which saves a tool call in the
  // usual case.
  if (!free) free = ask.disk_usage("TotalDataAvailable");
  DeviceStorageFigures figures = compute_storage_figures(disk, system, data_capacity, free);
  // Without a data folder the local space stays unset, and inspect_validated then skips its space
  // check.
  if (app_data_dir) figures.available_local_space_bytes = available_space_for(*app_data_dir);
  return figures;
}

// "1", "true" and "yes" are true, "0", "false" and "no" false (trimmed, ASCII case ignored).
std::optional<bool> parse_device_flag(const std::optional<std::string>& value) {
  // A missing or unknown word gives no value, so the caller chooses the default.
  if (!value) return std::nullopt;
  const std::string word = ascii_lower(trim(*value));
  if (word == "1" || word == "true" || word == "yes") return true;
  if (word == "0" || word == "false" || word == "no") return false;
  return std::nullopt;
}

}  // namespace

// Units step by 1024 and show one decimal, except for plain bytes: 1023 gives "1023 B" and 1536
// gives "1.5 KB".
std::string format_byte_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::array<std::string_view, 4> kUnits = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // The second condition stops at the last unit, so larger values keep growing in TB, such as
  // "2048.0 TB".
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string format_ready_for_backup_detail(std::optional<std::uint64_t> used, std::optional<std::uint64_t> total) {
  constexpr std::string_view kAdvice =
      "Keep the iPhone unlocked during backup. If it tends to auto-lock, set Auto-Lock to Never temporarily.";
  // The figures are shown only as a pair; if either is unknown, the advice stands alone.
  if (used && total) {
    return fmt::format("This iPhone reports {} used out of {} total. {}", format_byte_size(*used),
                       format_byte_size(*total), kAdvice);
  }
  return std::string(kAdvice);
}

// Works out used space and backup size from whichever figures the device gave. In GB, with disk
// 128, system 10, data capacity 118 and free 50, used is 118 - 50 = 68 and the estimate is 68 - 2
// * 10 = 48. The values are unsigned, so each subtraction is guarded by a comparison; without it a
// small negative result would wrap to a huge number.
DeviceStorageFigures compute_storage_figures(std::optional<std::uint64_t> disk, std::optional<std::uint64_t> system,
                                             std::optional<std::uint64_t> data_capacity,
                                             std::optional<std::uint64_t> free) {
  DeviceStorageFigures figures;
  std::optional<std::uint64_t> capacity = data_capacity;
  // Stands in for a missing data capacity: disk 128 and system 10 give 118.
  if (!capacity && disk && system && *disk >= *system) capacity = *disk - *system;
  if (capacity && free && *capacity >= *free) {
    figures.device_storage_used_bytes = *capacity - *free;
  } else if (disk && free && *disk >= *free) {
    figures.device_storage_used_bytes = *disk - *free;
  }
  figures.device_storage_total_bytes = disk;
  if (const auto used = figures.device_storage_used_bytes) {
    if (system) {
      // Doubling a value above half the range would wrap, so that case is caught first and the
      // estimate becomes 0. It is also 0 when twice the system size exceeds the used space, as
      // with system 10 and used 15.
      const bool overflows = *system > std::numeric_limits<std::uint64_t>::max() / 2;
      const std::uint64_t twice = overflows ? 0 : *system * 2;
      figures.approximate_backup_bytes = (overflows || twice > *used) ? 0 : *used - twice;
    } else {
      figures.approximate_backup_bytes = *used;
    }
  }
  figures.required_local_space_bytes = figures.approximate_backup_bytes;
  return figures;
}

// Measures the nearest existing ancestor, because the folder itself may not have been created yet.
// If only /a exists, a question about /a/b/c is answered for /a.
std::optional<std::uint64_t> available_space_for(const fs::path& folder) {
  fs::path probe = folder;
  for (;;) {
    std::error_code error;
    // An error while checking counts as not existing, so the search moves on to the parent.
    if (fs::exists(probe, error) && !error) break;
    // Ends the loop at the root, which is its own parent, and at a relative path with nothing left
    // above it.
    if (!probe.has_parent_path() || probe.parent_path() == probe) return std::nullopt;
    probe = probe.parent_path();
  }
  struct statvfs info {};
  if (::statvfs(probe.c_str(), &info) != 0) return std::nullopt;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. The product is
  // formed in 128 bits so that it cannot wrap, then capped to the 64-bit range.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(info.f_frsize) * info.f_bavail;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return bytes > kMax ? kMax : static_cast<std::uint64_t>(bytes);
}

DeviceStorageFigures inspect_connected_device_storage(const fs::path& ideviceinfo, std::string_view device_id,
                                                      const std::optional<fs::path>& app_data_dir) {
  // Only ideviceinfo is filled in, because storage_of asks no other tool. This has to be a named
  // variable, since the question object keeps a reference to it.
  const ToolPaths tools{{}, ideviceinfo, {}, {}};
  DeviceQuestions ask(tools, device_id, inspection_deadline());
  return storage_of(ask, app_data_dir);
}

namespace {

// Fills in the details of a phone whose pairing is valid and picks its status: locked first, then
// too little space, then ready. If the device falls silent partway, the remaining questions return
// at once and the caller replaces the status chosen here.
void inspect_validated(DeviceQuestions& ask, ConnectedBackupDevice& device,
                       const std::optional<fs::path>& app_data_dir) {
  // Replaces the earlier name only when the device answers; otherwise that name stays.
  if (auto name = ask.value(std::nullopt, "DeviceName")) device.device_name = *name;
  device.product_type = ask.value(std::nullopt, "ProductType");
  device.product_version = ask.value(std::nullopt, "ProductVersion");
  device.phone_number = ask.value(std::nullopt, "PhoneNumber");
  // A flag that is missing or unreadable counts as unlocked, so it does not hold up the backup.
  const bool locked = parse_device_flag(ask.value(std::nullopt, "DeviceLocked")).value_or(false);
  const bool encrypts = parse_device_flag(ask.value("com.apple.mobile.backup", "WillEncrypt")).value_or(false);
  device.storage = storage_of(ask, app_data_dir);

  const DeviceStorageFigures& s = device.storage;
  // A phone that encrypts its backups is backed up like any other; its import then needs the
  // backup password, which the user gives with the start request.
  device.encrypts_backups = encrypts;
  if (locked) {
    // An unknown figure on either side does not block the backup; only a known shortage does.
    set_status(device, kLockedValidated, std::string(kLockedValidated.detail));
  } else if (s.required_local_space_bytes && s.available_local_space_bytes &&
             *s.available_local_space_bytes < *s.required_local_space_bytes) {
    const std::string need = fmt::format(
        "Corvane needs approx. {} free on this Mac to create the temporary backup, but only {} is available.",
        format_byte_size(*s.required_local_space_bytes), format_byte_size(*s.available_local_space_bytes));
    if (s.device_storage_used_bytes && s.device_storage_total_bytes) {
      set_status(device, kInsufficientSpace,
                 fmt::format("This iPhone reports {} used out of {} total. {}",
                             format_byte_size(*s.device_storage_used_bytes),
                             format_byte_size(*s.device_storage_total_bytes), need));
    } else {
      set_status(device, kInsufficientSpace, need);
    }
  } else {
    set_status(device, {"ready", "Ready", ""},
               format_ready_for_backup_detail(s.device_storage_used_bytes, s.device_storage_total_bytes));
  }
}

// Sorts the outcome of the validate call: an error in place of output gives unavailable, success
// leads to the full inspection, and a failed run is matched against the phrase groups.
void inspect_pairing(DeviceQuestions& ask, ConnectedBackupDevice& device,
                     const std::optional<fs::path>& app_data_dir) {
  auto validation = ask.ask(ask.tools().idevicepair, {"-u", device.device_id, "validate"});
  if (!validation) {
    set_status(device, kUnavailable, validation.error().display());
    return;
  }
  if (validation->success) {
    inspect_validated(ask, device, app_data_dir);
    return;
  }
  // No status is set here, because inspect_connected_device sets it for a device that gave up.
  if (ask.gave_up()) return;
  const std::string combined = combined_output(*validation);
  // The lowered copy serves the matching only; the line shown at the end comes from the original
  // text.
  const std::string lowered = ascii_lower(combined);
  for (const PairingGroup& group : pairing_groups()) {
    for (std::string_view phrase : group.phrases) {
      if (lowered.find(phrase) != std::string::npos) {
        set_status(device, group.status, std::string(group.status.detail));
        return;
      }
    }
  }
  const auto line = first_significant_line(combined);
  set_status(device, kNeedsAttention, line ? std::string(*line) : std::string(kNeedsAttention.detail));
}

}  // namespace

// An instant rather than a duration, so one value can be handed to many inspections and they all
// end together. The steady clock is not moved by changes to the system time.
InspectionDeadline inspection_deadline() { return std::chrono::steady_clock::now() + kInspectionTimeLimit; }

// Reports failures as a status in the returned device, not as an error. It does not check the id
// itself; both callers here do so first.
ConnectedBackupDevice inspect_connected_device(const ToolPaths& tools, std::string_view device_id,
                                               const std::optional<fs::path>& app_data_dir,
                                               InspectionDeadline deadline) {
  ConnectedBackupDevice device;
  device.device_id = std::string(device_id);
  DeviceQuestions ask(tools, device_id, deadline);
  device.device_name = device_name_of(ask);
  if (!ask.gave_up()) inspect_pairing(ask, device, app_data_dir);
  // Whatever was read before the device stopped answering is kept; it is not ready.
  if (ask.gave_up()) set_status(device, kNotResponding, std::string(kNotResponding.detail));
  return device;
}

BackupResult<ConnectedBackupDevice> inspect_connected_backup_device(const std::optional<fs::path>& resource_dir,
                                                                    const std::optional<fs::path>& app_data_dir,
                                                                    std::string_view device_id,
                                                                    InspectionDeadline deadline) {
  auto tools = discover_tool_paths(resource_dir);
  if (!tools) return std::unexpected(MacosBackupError::device_query(tools.error()));
  // Checked before the id becomes a command line argument of the tools.
  if (!is_valid_device_id(device_id)) {
    return std::unexpected(MacosBackupError::device_query(std::string(kInvalidDeviceIdText)));
  }
  return inspect_connected_device(*tools, device_id, app_data_dir, deadline);
}

BackupResult<std::vector<ConnectedBackupDevice>> list_connected_backup_devices(
    const std::optional<fs::path>& resource_dir, const std::optional<fs::path>& app_data_dir,
    InspectionDeadline deadline) {
  auto tools = discover_tool_paths(resource_dir);
  if (!tools) return std::unexpected(MacosBackupError::device_query(tools.error()));
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // The lower bound covers a deadline that has already passed, where the time left is zero or
  // negative.
  auto listed = run_tool(tools->idevice_id, {"--list"},
                         std::clamp(left, std::chrono::milliseconds(1), kInspectionToolTimeout));
  if (!listed) return std::unexpected(listed.error());
  if (!listed->success) {
    const std::string combined = combined_output(*listed);
    const std::string lowered = ascii_lower(combined);
    // On Linux usbmuxd runs only while an Apple device is plugged in; without it the tool cannot
    // reach the device list at all. That is the ordinary answer when no iPhone is connected.
    if (lowered.find(kNoDeviceListPhrase) != std::string::npos) return std::vector<ConnectedBackupDevice>{};
    if (lowered.find("no device found") != std::string::npos) {
      return std::unexpected(
          MacosBackupError::device_query("Connect your iPhone first, unlock it, and trust this Mac if prompted."));
    }
    const auto line = first_significant_line(combined);
    return std::unexpected(MacosBackupError::device_query(
        line ? std::string(*line) : std::string("libimobiledevice could not list connected iPhones.")));
  }

  std::vector<std::string> ids;
  // A view into the tool output, so `listed` has to stay alive and unchanged during the loop.
  std::string_view rest = listed->stdout_text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view id = trim(rest.substr(0, end));
    // A line that is no UDID is never handed to a tool or used in a path.
    if (!id.empty() && is_valid_device_id(id)) ids.emplace_back(id);
    // The last line may lack a line break; it has been handled by now.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // The devices are asked side by side, so one that hangs holds up the listing by one deadline
  // however many are connected.
  std::vector<std::future<ConnectedBackupDevice>> pending;
  std::vector<ConnectedBackupDevice> devices;
  for (const std::string& id : ids) {
    try {
      // The id is copied because each task needs its own, while the tools and the data folder are
      // captured by reference. That holds because the futures are waited for before this function
      // returns.
      pending.push_back(std::async(std::launch::async, [&tools, id, &app_data_dir, deadline] {
        return inspect_connected_device(*tools, id, app_data_dir, deadline);
      }));
    } catch (const std::system_error&) {
      // No thread to spare: this one is asked here and now.
      std::promise<ConnectedBackupDevice> inline_answer;
      // The value is set before the promise goes away, so its future already holds the answer and
      // the loop below treats both kinds alike.
      inline_answer.set_value(inspect_connected_device(*tools, id, app_data_dir, deadline));
      pending.push_back(inline_answer.get_future());
    }
  }
  // Waits for the devices in listing order; an exception thrown in a task comes out here.
  for (auto& device : pending) devices.push_back(device.get());
  // The id breaks ties between equal names, so the order does not depend on how the tool listed
  // the devices.
  std::ranges::stable_sort(devices, [](const ConnectedBackupDevice& a, const ConnectedBackupDevice& b) {
    if (a.device_name != b.device_name) return a.device_name < b.device_name;
    return a.device_id < b.device_id;
  });
  return devices;
}

}  // namespace corvane::device_backup
