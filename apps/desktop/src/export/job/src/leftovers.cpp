// What exports cut off by a crash leave under names of ours (runner.hpp).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "corvane/export_job/runner.hpp"
#include "corvane/store/export_jobs.hpp"
#include "corvane/store/library_file.hpp"
#include "job_slot.hpp"

namespace corvane::exports {
namespace fs = std::filesystem;

namespace {

bool is_decimal(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `<name>.tmp-<pid>-<n>`: a file written under a temporary name before it takes its own.
bool is_pending_file_name(std::string_view name) {
  const std::size_t marker = name.rfind(".tmp-");
  if (marker == std::string_view::npos || marker == 0) return false;
  const std::string_view numbers = name.substr(marker + 5);
  const std::size_t dash = numbers.find('-');
  return dash != std::string_view::npos && is_decimal(numbers.substr(0, dash)) && is_decimal(numbers.substr(dash + 1));
}

// `<archive>.XXXXXX`: the ZIP writer's temporary of the archive, six letters or digits.
bool is_zip_writer_temporary(std::string_view name, std::string_view archive) {
  if (name.size() != archive.size() + 7 || !name.starts_with(archive) || name[archive.size()] != '.') return false;
  const std::string_view unique = name.substr(archive.size() + 1);
  return std::all_of(unique.begin(), unique.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// Removes the regular files of `folder` (not of its subfolders) that `ours` names; links and
// folders are left, whatever their names.
std::uint64_t remove_files_named(const fs::path& folder, const auto& ours) {
  std::uint64_t removed = 0;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!ours(std::string_view(name))) continue;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

// Folders of `root` that `ours` names (never links), removed with what they hold.
std::uint64_t remove_folders_named(const fs::path& root, const auto& ours) {
  std::uint64_t removed = 0;
  std::error_code error;
  for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!ours(std::string_view(name))) continue;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    std::error_code ignored;
    if (fs::remove_all(it->path(), ignored) != static_cast<std::uintmax_t>(-1)) ++removed;
  }
  return removed;
}

// `export-<ms>`: the name a job's folder is claimed under.
bool is_job_folder_name(std::string_view name) {
  return name.starts_with("export-") && is_decimal(name.substr(7));
}

}  // namespace

ExportResult<std::uint64_t> remove_failed_export_leftovers(const fs::path& library_path,
                                                           const std::string& library_key) {
  auto opened = store::open_existing_library_encrypted(library_path, library_key);
  if (!opened) return std::unexpected(ExportError::store(opened.error()));
  if (!*opened) return 0;
  auto jobs = store::list_export_jobs(**opened, std::nullopt, -1);
  if (!jobs) return std::unexpected(ExportError::store(jobs.error()));

  std::uint64_t removed = 0;
  // Each export folder is looked through once, however many failed jobs it holds.
  std::map<fs::path, std::set<std::string>> archives_by_root;
  std::set<fs::path> roots;
  std::set<std::string> job_ids;
  for (const store::ExportJobSummary& job : *jobs) {
    job_ids.insert(job.id);
    const fs::path folder(job.output_dir);
    // The job's folder is <export root>/<job id>, and its archive <export root>/<job id>.zip.
    if (job.output_dir.empty() || !folder.is_absolute() || folder.filename() != job.id) continue;
    roots.insert(folder.parent_path());
    if (job.status != "failed") continue;
    const auto pending = [](std::string_view name) {
      return name == detail::kPrintablePageName || is_pending_file_name(name);
    };
    removed += remove_files_named(folder, pending);
    removed += remove_files_named(folder / "media", is_pending_file_name);
    // Then the folder itself when nothing else is left in it (rmdir removes only an empty folder).
    (void)::rmdir((folder / "media").c_str());
    if (::rmdir(folder.c_str()) == 0) ++removed;
    archives_by_root[folder.parent_path()].insert(job.id + ".zip");
  }
  // A job's folder is claimed before its row is written: an export cut off between the two leaves
  // an empty folder that no row lists. Only an empty one goes (rmdir), so a folder another process
  // is filling, or anything not ours, stays.
  for (const fs::path& root : roots) {
    std::error_code error;
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (!is_job_folder_name(name) || job_ids.contains(name)) continue;
      struct stat info {};
      if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
      if (::rmdir(it->path().c_str()) == 0) ++removed;
    }
  }
  // The private folder a failed job's archive was being written in (.<job>.zip.XXXXXX).
  for (const auto& [root, archives] : archives_by_root) {
    removed += remove_folders_named(root, [&archives](std::string_view name) {
      if (!name.starts_with('.')) return false;
      const std::string_view inner = name.substr(1);
      const std::size_t extension = inner.find(".zip.");
      if (extension == std::string_view::npos) return false;
      const std::string archive(inner.substr(0, extension + 4));
      return archives.contains(archive) && is_zip_writer_temporary(inner, archive);
    });
  }
  for (const auto& [root, archives] : archives_by_root) {
    removed += remove_files_named(root, [&archives](std::string_view name) {
      const std::size_t extension = name.find(".zip.");
      if (extension == std::string_view::npos) return false;
      const std::string archive(name.substr(0, extension + 4));
      if (!archives.contains(archive)) return false;
      const std::string_view rest = name.substr(archive.size());
      return is_zip_writer_temporary(name, archive) || (rest.starts_with(".tmp-") && is_pending_file_name(name));
    });
  }
  return removed;
}

}  // namespace corvane::exports
