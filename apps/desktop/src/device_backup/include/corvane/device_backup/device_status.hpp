// Listing the iPhones connected by USB and condensing what stands in the way of a backup (a locked
// screen, a missing trust decision, too little free space on this computer) into one status.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/device_backup/error.hpp"
#include "corvane/device_backup/tools.hpp"

namespace corvane::device_backup {

struct DeviceStorageFigures {
  std::optional<std::uint64_t> device_storage_used_bytes;
  std::optional<std::uint64_t> device_storage_total_bytes;
  std::optional<std::uint64_t> approximate_backup_bytes;
  std::optional<std::uint64_t> required_local_space_bytes;  // equal to the estimate
  std::optional<std::uint64_t> available_local_space_bytes;
};

struct ConnectedBackupDevice {
  DeviceStorageFigures storage;  // only for a device whose pairing validated
  std::string device_id;
  std::string device_name;  // never empty
  std::string connection_kind = "usb";
  std::string status_code;
  std::string status_label;
  std::optional<std::string> product_type;
  std::optional<std::string> product_version;
  std::optional<std::string> phone_number;
  std::string status_detail;
  bool ready_for_backup = false;
  bool locked = false;
  // WillEncrypt: the backup comes out encrypted and its import needs the backup password.
  bool encrypts_backups = false;
};

inline constexpr std::string_view kDefaultDeviceName = "Connected iPhone";
// The status of a device that stopped answering while it was inspected.
inline constexpr std::string_view kNotRespondingCode = "not_responding";
// What `idevice_id --list` says when usbmuxd is not running: on Linux, while no device is plugged in.
inline constexpr std::string_view kNoDeviceListPhrase = "unable to retrieve device list";
// One deadline covers a whole inspection (and a whole listing, whose devices are asked side by
// side): a device whose lockdown hangs is asked nothing more after its first time-out.
inline constexpr std::chrono::milliseconds kInspectionTimeLimit{std::chrono::seconds(15)};
using InspectionDeadline = std::chrono::steady_clock::time_point;
// Now plus kInspectionTimeLimit.
InspectionDeadline inspection_deadline();
inline constexpr std::string_view kInvalidDeviceIdText =
    "The connected iPhone reported an identifier that Corvane cannot use.";

// Every device id `idevice_id --list` prints, inspected, sorted by name then id (byte order). Ids
// that are no UDID (is_valid_device_id) are left out. No usbmuxd (kNoDeviceListPhrase) is an empty
// list. Fails only when the tools are missing or the listing itself fails.
BackupResult<std::vector<ConnectedBackupDevice>> list_connected_backup_devices(
    const std::optional<std::filesystem::path>& resource_dir, const std::optional<std::filesystem::path>& app_data_dir,
    InspectionDeadline deadline = inspection_deadline());

// One device id as given. DeviceQuery for missing tools and for an id that is no UDID.
BackupResult<ConnectedBackupDevice> inspect_connected_backup_device(
    const std::optional<std::filesystem::path>& resource_dir, const std::optional<std::filesystem::path>& app_data_dir,
    std::string_view device_id, InspectionDeadline deadline = inspection_deadline());

// Never fails: every problem becomes a status; a device that stops answering is kNotRespondingCode.
// The id must already be a valid UDID.
ConnectedBackupDevice inspect_connected_device(const ToolPaths& tools, std::string_view device_id,
                                               const std::optional<std::filesystem::path>& app_data_dir,
                                               InspectionDeadline deadline = inspection_deadline());

DeviceStorageFigures inspect_connected_device_storage(const std::filesystem::path& ideviceinfo,
                                                      std::string_view device_id,
                                                      const std::optional<std::filesystem::path>& app_data_dir);

// The figures from the raw disk-usage values (all in bytes); the local free space is not set.
DeviceStorageFigures compute_storage_figures(std::optional<std::uint64_t> disk, std::optional<std::uint64_t> system,
                                             std::optional<std::uint64_t> data_capacity,
                                             std::optional<std::uint64_t> free);

// Free bytes for unprivileged users on the volume of the folder's nearest existing ancestor.
std::optional<std::uint64_t> available_space_for(const std::filesystem::path& folder);

std::string format_ready_for_backup_detail(std::optional<std::uint64_t> used, std::optional<std::uint64_t> total);

// "1023 B", "1.0 KB", ..., "1024.0 TB".
std::string format_byte_size(std::uint64_t bytes);

}  // namespace corvane::device_backup
