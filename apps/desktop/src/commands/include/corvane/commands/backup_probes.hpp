// The backups list of the Backups view: every backup folder under the scan roots described in a
// BackupProbeRow, with its status ("ready", "encrypted", "not_supported" or "needs_attention") and
// the newest import already made from it, plus the roots whose reading was refused.
//
// One backup that cannot be described (an unreadable property list, a Messages database whose size
// or table list cannot be read) becomes a "needs_attention" row of its own; the others are still
// listed. A plain backup whose Messages database lacks the tables conversations are made of is
// "not_supported", its error the reason (backup_probe/messages_database.hpp).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvane/backup_probe/discovery.hpp"
#include "corvane/core/dispatcher.hpp"
#include "corvane/store/imports.hpp"

namespace corvane::commands {

inline constexpr std::string_view kIntakeLogName = "intake.log";

// "Access to {} was denied. Grant Full Disk Access to Corvane to enable automatic detection, or
// choose a backup folder manually." on macOS; elsewhere the folder's permissions are named instead.
std::string blocked_root_warning(std::string_view path);

Json latest_import_row(const store::LatestReadyImportSummary& import);

// The scan over `scan_roots` (the default roots when absent or empty): a BackupProbeScanRow, or
// the error text.
app::CommandResult list_backup_probes(app::AppHandle& app, const std::optional<std::vector<std::string>>& scan_roots);

app::CommandResult list_backup_probes_command(app::AppHandle& app, const app::CommandArgs& args);

// The answer to a scan location that is not a full path: it would be looked for wherever the
// program happens to run.
inline constexpr std::string_view kRelativeScanLocationText =
    "The scan location must be a full path that starts with / or ~/. Type the whole path or choose the folder with "
    "Browse.";

// A scan location as the user typed it, checked before it is kept: "~/..." written out from
// `home`, then refused unless it is a full path to an existing folder ("The folder {} does not
// exist.", "The scan location {} is not a folder.").
std::expected<std::string, std::string> checked_scan_location(std::string_view typed,
                                                              const std::optional<std::filesystem::path>& home);

// check_scan_location {path}: the folder to keep as a scan location, or why it cannot be one.
app::CommandResult check_scan_location_command(app::AppHandle& app, const app::CommandArgs& args);

}  // namespace corvane::commands
