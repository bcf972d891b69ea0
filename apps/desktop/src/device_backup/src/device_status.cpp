#include "corvane/device_backup/device_status.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "corvane/common/text.hpp"

namespace corvane::device_backup {

namespace fs = std::filesystem;

namespace {

struct StatusRow {
  std::string_view code;
  std::string_view label;
  std::string_view detail;
};

constexpr StatusRow kLockedValidated{
    "locked", "iPhone locked",
    "Keep the iPhone unlocked during backup. If it auto-locks, set Auto-Lock to Never temporarily and try again."};
constexpr StatusRow kInsufficientSpace{"insufficient_local_space", "Not enough disk space", ""};
constexpr StatusRow kNeedsAttention{"needs_attention", "Needs attention",
                                    "libimobiledevice could not validate this iPhone for backup."};
constexpr StatusRow kUnavailable{"unavailable", "Unavailable",
                                 "Connect the iPhone by USB, unlock it, and trust this Mac if prompted."};

// The phrase groups of a failed `idevicepair validate`, in the order they are tried.
struct PairingGroup {
  std::vector<std::string_view> phrases;
  StatusRow status;
};

const std::vector<PairingGroup>& pairing_groups() {
  static const std::vector<PairingGroup> groups = {
      {{"passcode is set", "password protected", "please unlock", "device locked"},
       {"locked", "iPhone locked", "Unlock the iPhone, keep it awake during backup, and try again."}},
      {{"not paired with this host"},
       {"trust_required", "Trust required",
        "Trust this Mac on the iPhone, then keep the phone unlocked and connected by USB."}},
      {{"pairing dialog response pending", "accept the trust dialog"},
       {"trust_pending", "Trust pending",
        "Approve the trust prompt on the iPhone, then keep the phone unlocked and connected by USB."}},
      {{"user denied pairing", "denied the trust dialog"},
       {"trust_denied", "Trust denied", "Trust this Mac on the iPhone, then try again."}},
      {{"pairing prohibited"},
       {"pairing_blocked", "Pairing blocked",
        "This iPhone is refusing pairing over the current connection. Reconnect it by USB and trust this Mac "
        "again."}},
      {{"no device found"}, kUnavailable},
  };
  return groups;
}

void set_status(ConnectedBackupDevice& device, const StatusRow& status, std::string detail) {
  device.status_code = status.code;
  device.status_label = status.label;
  device.status_detail = std::move(detail);
  device.ready_for_backup = status.code == "ready";
  device.locked = status.code == "locked";
}

std::string device_name_of(const ToolPaths& tools, std::string_view device_id) {
  auto listed = run_tool(tools.idevice_id, {std::string(device_id)});
  if (!listed || !listed->success) return std::string(kDefaultDeviceName);
  if (auto line = first_significant_line(listed->stdout_text);
      line && !line->empty() && ascii_lower(*line) != ascii_lower(device_id)) {
    return std::string(*line);
  }
  auto named = run_tool(tools.ideviceinfo, {"-s", "-u", std::string(device_id), "-k", "DeviceName"});
  if (named && named->success) {
    if (auto line = first_significant_line(named->stdout_text); line && !line->empty()) return std::string(*line);
  }
  return std::string(kDefaultDeviceName);
}

std::optional<bool> parse_locked(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string word = ascii_lower(trim(*value));
  if (word == "1" || word == "true" || word == "yes") return true;
  if (word == "0" || word == "false" || word == "no") return false;
  return std::nullopt;
}

}  // namespace

std::string format_byte_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::array<std::string_view, 4> kUnits = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string format_ready_for_backup_detail(std::optional<std::uint64_t> used, std::optional<std::uint64_t> total) {
  constexpr std::string_view kAdvice =
      "Keep the iPhone unlocked during backup. If it tends to auto-lock, set Auto-Lock to Never temporarily.";
  if (used && total) {
    return fmt::format("This iPhone reports {} used out of {} total. {}", format_byte_size(*used),
                       format_byte_size(*total), kAdvice);
  }
  return std::string(kAdvice);
}

DeviceStorageFigures compute_storage_figures(std::optional<std::uint64_t> disk, std::optional<std::uint64_t> system,
                                             std::optional<std::uint64_t> data_capacity,
                                             std::optional<std::uint64_t> free) {
  DeviceStorageFigures figures;
  std::optional<std::uint64_t> capacity = data_capacity;
  if (!capacity && disk && system && *disk >= *system) capacity = *disk - *system;
  if (capacity && free && *capacity >= *free) {
    figures.device_storage_used_bytes = *capacity - *free;
  } else if (disk && free && *disk >= *free) {
    figures.device_storage_used_bytes = *disk - *free;
  }
  figures.device_storage_total_bytes = disk;
  if (const auto used = figures.device_storage_used_bytes) {
    if (system) {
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

std::optional<std::uint64_t> available_space_for(const fs::path& folder) {
  fs::path probe = folder;
  for (;;) {
    std::error_code error;
    if (fs::exists(probe, error) && !error) break;
    if (!probe.has_parent_path() || probe.parent_path() == probe) return std::nullopt;
    probe = probe.parent_path();
  }
  struct statvfs info {};
  if (::statvfs(probe.c_str(), &info) != 0) return std::nullopt;
  const unsigned __int128 bytes = static_cast<unsigned __int128>(info.f_frsize) * info.f_bavail;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return bytes > kMax ? kMax : static_cast<std::uint64_t>(bytes);
}

DeviceStorageFigures inspect_connected_device_storage(const fs::path& ideviceinfo, std::string_view device_id,
                                                      const std::optional<fs::path>& app_data_dir) {
  const auto disk = read_device_u64_value(ideviceinfo, device_id, "TotalDiskCapacity");
  const auto system = read_device_u64_value(ideviceinfo, device_id, "TotalSystemCapacity");
  const auto data_capacity = read_device_u64_value(ideviceinfo, device_id, "TotalDataCapacity");
  auto free = read_device_u64_value(ideviceinfo, device_id, "AmountDataAvailable");
  if (!free) free = read_device_u64_value(ideviceinfo, device_id, "TotalDataAvailable");
  DeviceStorageFigures figures = compute_storage_figures(disk, system, data_capacity, free);
  if (app_data_dir) figures.available_local_space_bytes = available_space_for(*app_data_dir);
  return figures;
}

ConnectedBackupDevice inspect_connected_device(const ToolPaths& tools, std::string_view device_id,
                                               const std::optional<fs::path>& app_data_dir) {
  ConnectedBackupDevice device;
  device.device_id = std::string(device_id);
  device.device_name = device_name_of(tools, device_id);

  auto validation = run_tool(tools.idevicepair, {"-u", std::string(device_id), "validate"});
  if (!validation) {
    set_status(device, kUnavailable, validation.error().display());
    return device;
  }
  if (!validation->success) {
    const std::string combined = combined_output(*validation);
    const std::string lowered = ascii_lower(combined);
    for (const PairingGroup& group : pairing_groups()) {
      for (std::string_view phrase : group.phrases) {
        if (lowered.find(phrase) != std::string::npos) {
          set_status(device, group.status, std::string(group.status.detail));
          return device;
        }
      }
    }
    const auto line = first_significant_line(combined);
    set_status(device, kNeedsAttention, line ? std::string(*line) : std::string(kNeedsAttention.detail));
    return device;
  }

  if (auto name = read_device_value(tools.ideviceinfo, device_id, std::nullopt, "DeviceName")) {
    device.device_name = *name;
  }
  device.product_type = read_device_value(tools.ideviceinfo, device_id, std::nullopt, "ProductType");
  device.product_version = read_device_value(tools.ideviceinfo, device_id, std::nullopt, "ProductVersion");
  device.phone_number = read_device_value(tools.ideviceinfo, device_id, std::nullopt, "PhoneNumber");
  const bool locked =
      parse_locked(read_device_value(tools.ideviceinfo, device_id, std::nullopt, "DeviceLocked")).value_or(false);
  device.storage = inspect_connected_device_storage(tools.ideviceinfo, device_id, app_data_dir);

  const DeviceStorageFigures& s = device.storage;
  if (locked) {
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
  return device;
}

BackupResult<ConnectedBackupDevice> inspect_connected_backup_device(const std::optional<fs::path>& resource_dir,
                                                                    const std::optional<fs::path>& app_data_dir,
                                                                    std::string_view device_id) {
  auto tools = discover_tool_paths(resource_dir);
  if (!tools) return std::unexpected(MacosBackupError::device_query(tools.error()));
  if (!is_valid_device_id(device_id)) {
    return std::unexpected(MacosBackupError::device_query(std::string(kInvalidDeviceIdText)));
  }
  return inspect_connected_device(*tools, device_id, app_data_dir);
}

BackupResult<std::vector<ConnectedBackupDevice>> list_connected_backup_devices(
    const std::optional<fs::path>& resource_dir, const std::optional<fs::path>& app_data_dir) {
  auto tools = discover_tool_paths(resource_dir);
  if (!tools) return std::unexpected(MacosBackupError::device_query(tools.error()));
  auto listed = run_tool(tools->idevice_id, {"--list"});
  if (!listed) return std::unexpected(listed.error());
  if (!listed->success) {
    const std::string combined = combined_output(*listed);
    if (ascii_lower(combined).find("no device found") != std::string::npos) {
      return std::unexpected(
          MacosBackupError::device_query("Connect your iPhone first, unlock it, and trust this Mac if prompted."));
    }
    const auto line = first_significant_line(combined);
    return std::unexpected(MacosBackupError::device_query(
        line ? std::string(*line) : std::string("libimobiledevice could not list connected iPhones.")));
  }

  std::vector<ConnectedBackupDevice> devices;
  std::string_view rest = listed->stdout_text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view id = trim(rest.substr(0, end));
    // A line that is no UDID is never handed to a tool or used in a path.
    if (!id.empty() && is_valid_device_id(id)) devices.push_back(inspect_connected_device(*tools, id, app_data_dir));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  std::ranges::stable_sort(devices, [](const ConnectedBackupDevice& a, const ConnectedBackupDevice& b) {
    if (a.device_name != b.device_name) return a.device_name < b.device_name;
    return a.device_id < b.device_id;
  });
  return devices;
}

}  // namespace corvane::device_backup
