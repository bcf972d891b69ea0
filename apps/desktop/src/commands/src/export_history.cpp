/*
 * Lists past export jobs, deletes a job together with its output folder, and resolves the folder
 * exports are written to. The list and delete commands open the existing library and treat a
 * missing one as an ordinary empty result, not a failure. Deleting runs a chain of checks on the
 * stored path before anything on disk is touched, then removes the folder first and the database
 * row second. The workspace path comes from the user's preference, then the home folder, then the
 * app data folder. Failures travel back as error text in the expected value.
 */
#include "corvane/commands/export_history.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "corvane/commands/preferences.hpp"
#include "corvane/common/private_files.hpp"
#include "corvane/common/text.hpp"
#include "corvane/core/library_key.hpp"

namespace corvane::commands {
namespace {

namespace fs = std::filesystem;

// Follows symbolic links, so a link whose target is gone counts as missing. The error code
// overload keeps a failed lookup from throwing.
bool exists_on_disk(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::status(path, error));
}

// The size check leaves a lone slash standing, so the root stays a path: "/a/b//" becomes "/a/b"
// and "//" becomes "/".
std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The last component of a stored folder path, ignoring trailing slashes; nothing for a path that
// ends in "." or "..", or has no component at all.
std::optional<std::string> last_component(std::string_view path) {
  // Without the stripping, "/exports/job-7/" would give an empty filename; with it the result is
  // "job-7".
  const std::string name = fs::path(without_trailing_slashes(path)).filename().native();
  if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
  return name;
}

// Removes a file or folder with everything in it; one that is already gone is no error.
std::expected<void, std::string> remove_tree(const fs::path& path) {
  std::error_code error;
  // A symbolic link is removed itself and its target is left alone.
  fs::remove_all(path, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    return std::unexpected(fmt::format("could not delete {}: {}", display_path(path), error.message()));
  }
  return {};
}

// Queued counts as running too, because such a job has yet to use its folder.
bool still_running(std::string_view status) { return status == "queued" || status == "running"; }

}  // namespace

// HOME wins when it is set and not empty; otherwise the password database entry of the real user
// id is used. Gives nothing when neither names a folder.
std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no size, and the fixed 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, so the found pointer has to be tested as
  // well. The strings of the entry lie in the buffer, and the path copies the text before the
  // buffer goes away.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

// With create false this only works out the path, and the folder may not exist. With create true a
// failure to make it fails the whole call.
std::expected<fs::path, std::string> export_workspace_dir(const app::AppHandle& app, bool create) {
  auto preferences = read_app_preferences(app);
  if (!preferences) return std::unexpected(preferences.error());
  std::optional<std::string> preferred;
  if (preferences->export_output_root) {
    // Trimming makes a preference of nothing but spaces count as unset, so the choice falls
    // through to the home folder.
    std::string root(trim(*preferences->export_output_root));
    if (!root.empty()) preferred = std::move(root);
  }
  auto app_data = app.app_data_dir();
  // An unresolved app data folder fails the call even when a preference or the home folder would
  // have been chosen.
  if (!app_data) return std::unexpected(app_data.error());

  fs::path workspace;
  if (preferred) {
    workspace = *preferred;
    // A preference saved before relative folders were refused is never made relative to wherever
    // the program runs.
    if (!workspace.is_absolute()) return std::unexpected(std::string(kRelativeExportFolderText));
  } else if (auto home = home_dir()) {
    workspace = *home / kExportWorkspaceFolderName;
  } else {
    workspace = *app_data / "exports";
  }
  if (create) {
    if (auto made = create_private_directories(workspace); !made) {
      return std::unexpected(fmt::format("could not create {}: {}", display_path(workspace), made.error().message()));
    }
  }
  return workspace;
}

// Picks what the interface can open for a past export: the main artifact while it is still on
// disk, else the output folder, else nothing. Blank paths are skipped.
std::optional<std::string> existing_history_open_target(const std::optional<std::string>& primary_artifact_path,
                                                        std::string_view output_dir) {
  if (primary_artifact_path) {
    const std::string_view primary = trim(*primary_artifact_path);
    if (!primary.empty() && exists_on_disk(fs::path(primary))) return to_valid_utf8(primary);
  }
  const std::string_view folder = trim(output_dir);
  if (!folder.empty() && exists_on_disk(fs::path(folder))) return to_valid_utf8(folder);
  return std::nullopt;
}

Json export_job_row(const store::ExportJobSummary& job) {
  Json row = Json::object();
  row["exportJobId"] = job.id;
  row["importId"] = job.import_id;
  row["status"] = job.status;
  row["format"] = job.format;
  row["scopeJson"] = job.scope_json;
  row["outputDir"] = job.output_dir;
  row["createdAtMs"] = job.created_at_ms;
  row["startedAtMs"] = optional_json(job.started_at_ms);
  row["finishedAtMs"] = optional_json(job.finished_at_ms);
  row["errorText"] = optional_json(job.error_text);
  row["messageCount"] = optional_json(job.message_count);
  row["artifactCount"] = job.artifact_count;
  row["primaryArtifactPath"] = optional_json(job.primary_artifact_path);
  // The disk is looked at anew for each row, up to two lookups, so a file the user moved or
  // deleted since the export is not offered.
  row["openTargetPath"] = optional_json(existing_history_open_target(job.primary_artifact_path, job.output_dir));
  row["importDeleted"] = job.import_deleted;
  return row;
}

app::CommandResult list_export_jobs_command(app::AppHandle& app, const app::CommandArgs& args) {
  auto library = app::open_existing_local_library(app);
  if (!library) return std::unexpected(library.error());
  if (!*library) return Json::array();
  const std::optional<std::string> import_id = args.optional_string("importId");
  const std::uint64_t limit = args.optional_u64("limit").value_or(kDefaultExportJobLimit);
  // Beyond the signed range the library's "no limit" means the same.
  const std::int64_t store_limit = limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                       ? -1
                                       : static_cast<std::int64_t>(limit);
  auto jobs = store::list_export_jobs(**library, import_id ? std::optional<std::string_view>(*import_id) : std::nullopt,
                                      store_limit);
  if (!jobs) return std::unexpected(jobs.error().display());
  Json rows = Json::array();
  for (const auto& job : *jobs) rows.push_back(export_job_row(job));
  return rows;
}

app::CommandResult delete_export_job_command(app::AppHandle& app, const app::CommandArgs& args) {
  const std::string job_id = args.string("exportJobId");
  auto library = app::open_existing_local_library(app);
  if (!library) return std::unexpected(library.error());
  if (!*library) return Json();
  store::Connection& connection = **library;

  auto stored_dir = store::get_export_job_output_dir(connection, job_id);
  if (!stored_dir) return std::unexpected(stored_dir.error().display());
  // The outer value carries a store failure and the inner one says whether the job has a stored
  // folder. With none there is nothing to delete, so the command succeeds and repeating a finished
  // delete does no harm.
  if (!*stored_dir) return Json();

  // An export still writing into its folder keeps it: deleting now would pull the files out from
  // under it and leave a job that completes without them.
  auto jobs = store::list_export_jobs(connection, std::nullopt, -1);
  if (!jobs) return std::unexpected(jobs.error().display());
  // Points into the jobs list, which has to outlive it. It stays null when the list lacks the id,
  // and the delete then goes on without a status check.
  const store::ExportJobSummary* job = nullptr;
  for (const auto& candidate : *jobs) {
    if (candidate.id == job_id) job = &candidate;
  }
  if (job != nullptr && still_running(job->status)) {
    return std::unexpected(std::string("An export that is still running cannot be deleted."));
  }

  const std::string folder_text(trim(**stored_dir));
  const auto name = folder_text.empty() ? std::nullopt : last_component(folder_text);
  // The name must survive the UTF-8 conversion unchanged, otherwise the comparison and the folder
  // on disk could disagree about which name is meant.
  if (!name || to_valid_utf8(*name) != *name)
    return std::unexpected(std::string("export output folder is unavailable."));
  // The last guard before a recursive delete: the folder must be named after the job. For job
  // "job-7" the path "/exports/job-7/" passes, while "/exports" is refused, which keeps a wrong
  // stored path from wiping the whole workspace.
  if (*name != job_id) return std::unexpected(std::string("refusing to delete an unexpected export folder."));
  // Only the folder goes. The ZIP an export packs beside it (<job id>.zip) stays on disk: it is
  // the copy the user may already have handed on, and its artifact row goes with the job row.
  if (auto removed = remove_tree(fs::path(folder_text)); !removed) return std::unexpected(removed.error());

  // The row goes last so that a failed folder removal leaves the job listed and can be tried
  // again. If this step fails instead, a second try finds the folder gone, which remove_tree
  // accepts, and gets back here.
  auto deleted = store::delete_export_job_by_id(connection, job_id);
  if (!deleted) return std::unexpected(deleted.error().display());
  return Json();
}

app::CommandResult get_export_workspace_path_command(app::AppHandle& app, const app::CommandArgs&) {
  // Asks for creation, so the path handed to the interface names a folder that exists.
  auto workspace = export_workspace_dir(app, true);
  if (!workspace) return std::unexpected(workspace.error());
  return Json(display_path(*workspace));
}

}  // namespace corvane::commands
