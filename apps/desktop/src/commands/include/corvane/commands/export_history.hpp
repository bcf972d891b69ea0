// The export history (the job rows the exports leave in the library, with a target for the Open
// action), the deletion of a job with its files, and the export workspace: the folder exports go
// to by default.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/core/dispatcher.hpp"
#include "corvane/store/export_jobs.hpp"

namespace corvane::commands {

inline constexpr std::string_view kExportWorkspaceFolderName = "Corvane Exports";
inline constexpr std::uint64_t kDefaultExportJobLimit = 12;

// The home folder: $HOME, else the user database's entry; nothing when neither gives one.
std::optional<std::filesystem::path> home_dir();

// The preference exportOutputRoot (trimmed) when set, else ~/Corvane Exports, else
// <app data>/exports; created with its parents when `create` is set.
std::expected<std::filesystem::path, std::string> export_workspace_dir(const app::AppHandle& app, bool create);

// What the history's Open action opens: the primary artifact when it exists on disk, else the
// export folder when it exists, else nothing. Both are trimmed.
std::optional<std::string> existing_history_open_target(const std::optional<std::string>& primary_artifact_path,
                                                        std::string_view output_dir);

// One ExportJobRow.
Json export_job_row(const store::ExportJobSummary& job);

app::CommandResult list_export_jobs_command(app::AppHandle& app, const app::CommandArgs& args);
app::CommandResult delete_export_job_command(app::AppHandle& app, const app::CommandArgs& args);
app::CommandResult get_export_workspace_path_command(app::AppHandle& app, const app::CommandArgs& args);

}  // namespace corvane::commands
