// Finding iPhone backup folders under scan roots and describing each one from its Info.plist and
// Manifest.plist. Everything here only reads: nothing is written, cached or locked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/backup_probe/error.hpp"
#include "corvane/common/device_identity.hpp"

namespace corvane::backup_probe {

// One backup folder: a folder holding a regular file Manifest.db. The device fields are those of
// its Info.plist as written there (kDeviceIdentityFields names the keys; an empty text stays empty).
struct BackupCandidate : DeviceIdentity {
  // Info.plist "Unique Identifier" (else "Target Identifier"); else the folder's last path
  // component; else the whole path in displayed form.
  std::string id;
  // The folder as found: a root that is itself a backup exactly as passed, else root / entry name.
  std::filesystem::path path;
  std::filesystem::path manifest_db_path;
  std::optional<std::filesystem::path> manifest_plist_path;  // present when a regular file
  std::optional<std::filesystem::path> info_plist_path;      // present when a regular file

  std::optional<std::string> phone_number;  // Info.plist "Phone Number"
  // Unix milliseconds of Info.plist "Last Backup Date", else of Manifest.plist "Date".
  std::optional<std::int64_t> backup_created_at_ms;

  // Manifest.plist "IsEncrypted" / "WasPasscodeSet" when they are booleans; absent otherwise.
  std::optional<bool> is_encrypted;
  std::optional<bool> was_passcode_set;

  // Set only by the discovery walks, for a backup folder whose Info.plist or Manifest.plist could
  // not be read (a ProbeError::Plist). One broken folder must not hide the others, so it is still
  // listed: with this error, the id falling back to the folder name (unless the identifier was
  // read before the failure) and the fields of the unreadable file absent. Callers show it as a
  // backup that needs attention. build_candidate itself answers the error instead.
  std::optional<ProbeError> metadata_error;
};

// The working record filled from the two property lists while a candidate is built.
struct BackupMetadata {
  std::optional<std::string> unique_identifier;
  DeviceIdentity device;
  std::optional<std::string> phone_number;
  std::optional<std::int64_t> backup_created_at_ms;
};

// A scan root whose listing the system refused with access denied.
struct DiscoveryWarning {
  std::filesystem::path path;
  // "access was denied while scanning {}" with the path in displayed form.
  std::string text() const;
};

struct DiscoveryReport {
  std::vector<BackupCandidate> candidates;  // one per path, sorted by id (byte order, stable)
  std::vector<DiscoveryWarning> warnings;   // sorted by text (byte order, stable)
};

// The candidate paths one discovery has accepted. Paths are compared by their components:
// "/a/b", "/a//b", "/a/./b" and "/a/b/" are one path; ".." and symbolic links are not resolved.
class TakenPaths {
 public:
  // True when the path was not taken before (and is now).
  bool insert(const std::filesystem::path& path);
  bool contains(const std::filesystem::path& path) const;

 private:
  std::set<std::string> keys_;
};

// $HOME/Library/Application Support/MobileSync/Backup, or nothing when HOME is unset.
// Does not check that the folder exists.
std::vector<std::filesystem::path> default_backup_roots();

// discover_backups_report_from_paths over default_backup_roots().
ProbeResult<DiscoveryReport> discover_backups_report();

// Walks the roots in order: a root that cannot be examined or is no folder is skipped silently;
// a root that is itself a backup gives that backup (its subfolders are not examined); otherwise
// its direct subfolders are described. A refused listing becomes a warning. A backup folder with
// an unreadable property list is listed with BackupCandidate::metadata_error set.
ProbeResult<DiscoveryReport> discover_backups_report_from_paths(std::vector<std::filesystem::path> roots);

// The same walk over one root, answering only the sorted candidates (warnings are dropped).
ProbeResult<std::vector<BackupCandidate>> discover_backups_in(const std::filesystem::path& root);

// Describes one folder: absent when it is not a folder or holds no regular file Manifest.db. The
// folder may be reached through symbolic links, its files may not: a link in place of Manifest.db,
// Manifest.plist or Info.plist counts as no such file (backup_files.hpp);
// ProbeError::Plist when Info.plist or Manifest.plist cannot be read or parsed.
ProbeResult<std::optional<BackupCandidate>> build_candidate(const std::filesystem::path& path);

// Lists one root and adds the backups among its direct subfolders to the three collections.
ProbeResult<void> collect_backups_from_root(const std::filesystem::path& root, std::vector<BackupCandidate>& candidates,
                                            TakenPaths& taken, std::vector<DiscoveryWarning>& warnings);

// Appends the candidate unless its path was taken already (the first one found wins).
void push_candidate(std::vector<BackupCandidate>& candidates, TakenPaths& taken, BackupCandidate candidate);

}  // namespace corvane::backup_probe
