#include "corvane/backup_probe/discovery.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "corvane/backup_probe/backup_files.hpp"
#include "corvane/common/text.hpp"
#include "property_list.hpp"

namespace corvane::backup_probe {
namespace fs = std::filesystem;

namespace {

bool is_directory_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// EACCES, and EPERM which is how macOS refuses folders protected by its privacy controls.
bool is_access_denied(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

// The path's components with empty ones (repeated or trailing separators) and inner "." dropped;
// a leading "." stays, so "./a" and "a" remain different paths.
std::vector<std::string> significant_components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& element : path) {
    const std::string& text = element.native();
    if (text.empty()) continue;
    if (text == "." && !parts.empty()) continue;
    parts.push_back(text);
  }
  return parts;
}

// The id used when the property lists name none: the last component of the path, or the whole
// path when it has no last component ("/", or one ending in "..").
std::string fallback_id(const fs::path& path) {
  auto parts = significant_components(path);
  if (!parts.empty()) {
    const std::string& last = parts.back();
    const bool is_root = path.has_root_directory() && parts.size() == 1;
    if (!is_root && last != "." && last != "..") return to_valid_utf8(last);
  }
  return display_path(path);
}

// Fills `candidate` from the folder's property lists, stopping at the first one that cannot be
// read; whatever was read before stays in place so a partial description can still be shown.
std::optional<ProbeError> read_metadata(BackupCandidate& candidate) {
  BackupMetadata metadata;
  std::optional<ProbeError> failure;

  if (candidate.info_plist_path) {
    auto info = PropertyList::read_file(*candidate.info_plist_path);
    if (!info) {
      failure = std::move(info.error());
    } else if (info->is_dictionary()) {
      metadata.unique_identifier = info->get_string("Unique Identifier", "Target Identifier");
      for (const DeviceIdentityField& field : kDeviceIdentityFields) {
        metadata.device.*field.member = info->get_string(field.info_plist_key, field.info_plist_fallback_key);
      }
      metadata.phone_number = info->get_string("Phone Number");
      metadata.backup_created_at_ms = info->get_date_ms("Last Backup Date");
    }
  }

  if (!failure && candidate.manifest_plist_path) {
    auto manifest = PropertyList::read_file(*candidate.manifest_plist_path);
    if (!manifest) {
      failure = std::move(manifest.error());
    } else if (manifest->is_dictionary()) {
      candidate.is_encrypted = manifest->get_bool("IsEncrypted");
      candidate.was_passcode_set = manifest->get_bool("WasPasscodeSet");
      if (!metadata.backup_created_at_ms) metadata.backup_created_at_ms = manifest->get_date_ms("Date");
    }
  }

  candidate.id = metadata.unique_identifier ? std::move(*metadata.unique_identifier) : fallback_id(candidate.path);
  static_cast<DeviceIdentity&>(candidate) = std::move(metadata.device);
  candidate.phone_number = std::move(metadata.phone_number);
  candidate.backup_created_at_ms = metadata.backup_created_at_ms;
  return failure;
}

// The candidate for a backup folder, or absent for anything else. An unreadable property list
// leaves the candidate with metadata_error set; build_candidate turns that into its error.
std::optional<BackupCandidate> describe_folder(const fs::path& path) {
  if (!is_directory_following_links(path)) return std::nullopt;
  BackupCandidate candidate;
  candidate.path = path;
  candidate.manifest_db_path = path / "Manifest.db";
  // The folder may be reached through a link; its own files must not be links (backup_files.hpp).
  if (!is_backup_file(path, candidate.manifest_db_path)) return std::nullopt;
  if (auto manifest_plist = path / "Manifest.plist"; is_backup_file(path, manifest_plist)) {
    candidate.manifest_plist_path = std::move(manifest_plist);
  }
  if (auto info_plist = path / "Info.plist"; is_backup_file(path, info_plist)) {
    candidate.info_plist_path = std::move(info_plist);
  }
  candidate.metadata_error = read_metadata(candidate);
  return candidate;
}

// NUL never occurs in a file name, so joined components cannot run into each other.
std::string key_of(const fs::path& path) {
  std::string key;
  for (const auto& part : significant_components(path)) {
    key += part;
    key.push_back('\0');
  }
  return key;
}

bool id_less(const BackupCandidate& a, const BackupCandidate& b) { return a.id < b.id; }

}  // namespace

std::string DiscoveryWarning::text() const {
  return fmt::format("access was denied while scanning {}", display_path(path));
}

bool TakenPaths::insert(const fs::path& path) { return keys_.insert(key_of(path)).second; }

bool TakenPaths::contains(const fs::path& path) const { return keys_.contains(key_of(path)); }

std::vector<fs::path> default_backup_roots() {
#ifdef __APPLE__
  const char* home = std::getenv("HOME");
  if (home == nullptr) return {};
  return {fs::path(home) / "Library" / "Application Support" / "MobileSync" / "Backup"};
#else
  // Only Apple's own backup tool has a standard folder. Elsewhere a backup lies in whatever folder
  // the backup tool was given, which the user adds as a scan location.
  return {};
#endif
}

ProbeResult<DiscoveryReport> discover_backups_report() {
  return discover_backups_report_from_paths(default_backup_roots());
}

ProbeResult<DiscoveryReport> discover_backups_report_from_paths(std::vector<fs::path> roots) {
  DiscoveryReport report;
  TakenPaths taken;
  for (const auto& root : roots) {
    std::error_code ec;
    const auto status = fs::status(root, ec);
    if (ec || !fs::is_directory(status)) continue;
    if (auto candidate = describe_folder(root)) {
      push_candidate(report.candidates, taken, std::move(*candidate));
      continue;
    }
    if (auto walked = collect_backups_from_root(root, report.candidates, taken, report.warnings); !walked) {
      return std::unexpected(std::move(walked.error()));
    }
  }
  std::stable_sort(report.candidates.begin(), report.candidates.end(), id_less);
  std::stable_sort(report.warnings.begin(), report.warnings.end(),
                   [](const DiscoveryWarning& a, const DiscoveryWarning& b) { return a.text() < b.text(); });
  return report;
}

ProbeResult<std::vector<BackupCandidate>> discover_backups_in(const fs::path& root) {
  auto report = discover_backups_report_from_paths({root});
  if (!report) return std::unexpected(std::move(report.error()));
  return std::move(report->candidates);
}

ProbeResult<std::optional<BackupCandidate>> build_candidate(const fs::path& path) {
  auto candidate = describe_folder(path);
  if (candidate && candidate->metadata_error) return std::unexpected(std::move(*candidate->metadata_error));
  return candidate;
}

ProbeResult<void> collect_backups_from_root(const fs::path& root, std::vector<BackupCandidate>& candidates,
                                            TakenPaths& taken, std::vector<DiscoveryWarning>& warnings) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    if (is_access_denied(ec)) {
      warnings.push_back(DiscoveryWarning{root});
      return {};
    }
    return std::unexpected(ProbeError::filesystem(ec, root));
  }
  for (const fs::directory_iterator end; it != end;) {
    const fs::path entry = root / it->path().filename();
    if (is_directory_following_links(entry)) {
      if (auto candidate = describe_folder(entry)) push_candidate(candidates, taken, std::move(*candidate));
    }
    it.increment(ec);
    if (ec) return std::unexpected(ProbeError::filesystem(ec, root));
  }
  return {};
}

void push_candidate(std::vector<BackupCandidate>& candidates, TakenPaths& taken, BackupCandidate candidate) {
  if (taken.insert(candidate.path)) candidates.push_back(std::move(candidate));
}

}  // namespace corvane::backup_probe
