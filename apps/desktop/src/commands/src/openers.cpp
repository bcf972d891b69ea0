#include "corvane/commands/openers.hpp"

#include <string.h>  // sigabbrev_np

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "corvane/commands/export_history.hpp"
#include "corvane/commands/url.hpp"
#include "corvane/common/text.hpp"
#include "corvane/core/library_key.hpp"
#include "corvane/store/export_jobs.hpp"

namespace corvane::commands {
namespace {

namespace fs = std::filesystem;

std::expected<ProcessOutcome, std::string> run_opener(std::string_view target) {
  // The opener reads an argument that starts with "-" as an option of its own; a relative path
  // that does is handed over as ./-... instead, which names the same file.
  std::string argument(target);
  if (argument.starts_with('-')) argument = "./" + argument;
  ProcessOptions options;
  options.timeout = kOpenerTimeout;
  options.max_output_bytes = 64 * 1024;
  auto outcome = run_process({std::string(kOpenerProgram), argument}, options);
  if (!outcome) return std::unexpected(outcome.error().message());
  return std::move(*outcome);
}

// The folders of the application-data folder whose whole content the page may open: the
// attachments kept from backups and the contact pictures.
constexpr std::string_view kKeptFolders[] = {"retained-media", "contact-avatars"};

// The absolute path with every link, "." and ".." resolved as far as it exists, and no trailing
// slash; nothing when that cannot be worked out.
std::optional<fs::path> resolved_form(const fs::path& path) {
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  if (error) return std::nullopt;
  fs::path resolved = fs::weakly_canonical(absolute, error);
  if (error) return std::nullopt;
  resolved = resolved.lexically_normal();
  if (!resolved.has_filename() && resolved != resolved.root_path()) resolved = resolved.parent_path();
  return resolved;
}

// True when `inner` lies below `root`, comparing whole components.
bool is_below(const fs::path& inner, const fs::path& root) {
  auto [root_end, inner_rest] = std::mismatch(root.begin(), root.end(), inner.begin(), inner.end());
  return root_end == root.end() && inner_rest != inner.end();
}

// Whether the library records `resolved` as an export's output folder or file. Only recorded paths
// with the same last component are resolved: an export records every file it wrote, media included.
std::expected<bool, std::string> is_recorded_export_path(const app::AppHandle& app, const fs::path& resolved) {
  auto library = app::open_existing_local_library(app);
  if (!library) return std::unexpected(library.error());
  if (!*library) return false;
  auto candidates = store::find_export_paths_named(**library, resolved.filename().native());
  if (!candidates) return std::unexpected(candidates.error().display());
  return std::ranges::any_of(*candidates, [&](const std::string& recorded) {
    return resolved_form(fs::path(recorded)) == resolved;
  });
}

std::expected<bool, std::string> is_known_path(const app::AppHandle& app, const fs::path& resolved) {
  if (auto app_data = app.app_data_dir()) {
    for (std::string_view folder : kKeptFolders) {
      auto root = resolved_form(*app_data / folder);
      if (root && is_below(resolved, *root)) return true;
    }
  }
  // Unreadable preferences leave the workspace unknown; the other rules still apply.
  if (auto workspace = export_workspace_dir(app, false)) {
    if (resolved_form(*workspace) == resolved) return true;
  }
  return is_recorded_export_path(app, resolved);
}

}  // namespace

std::string termination_status_text(const ProcessOutcome& outcome) {
  switch (outcome.end) {
    case ProcessOutcome::End::Exited:
      return fmt::format("exit status: {}", outcome.exit_code);
    case ProcessOutcome::End::Signaled: {
      const char* name = ::sigabbrev_np(outcome.signal);
      if (name == nullptr) return fmt::format("signal: {}", outcome.signal);
      return fmt::format("signal: {} (SIG{})", outcome.signal, name);
    }
    case ProcessOutcome::End::TimedOut:
      break;
  }
  return fmt::format("timed out after {} s", kOpenerTimeout.count());
}

std::expected<void, std::string> run_open_command(std::string_view target) {
  auto outcome = run_opener(target);
  if (!outcome) return std::unexpected(outcome.error());
  if (!outcome->succeeded()) {
    return std::unexpected(
        fmt::format("command exited with status {} while opening {}", termination_status_text(*outcome), target));
  }
  return {};
}

std::string unknown_path_text(std::string_view path) {
  return fmt::format("path is not an attachment, contact picture or export of Corvane: {}", path);
}

std::expected<fs::path, std::string> known_existing_path(const app::AppHandle& app, std::string_view path) {
  const std::string trimmed(trim(path));
  if (trimmed.empty()) return std::unexpected(std::string("path is required"));
  // Decided on the resolved path: a link kept in a known folder may point anywhere.
  const std::optional<fs::path> resolved = resolved_form(fs::path(trimmed));
  if (!resolved) return std::unexpected(unknown_path_text(trimmed));
  auto known = is_known_path(app, *resolved);
  if (!known) return std::unexpected(known.error());
  if (!*known) return std::unexpected(unknown_path_text(trimmed));
  // The texts name the path as the page gave it.
  std::error_code error;
  const fs::file_status status = fs::status(*resolved, error);
  if (error || !fs::exists(status)) {
    if (!error) error = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::unexpected(fmt::format("could not access {}: {}", trimmed, error.message()));
  }
  if (!fs::is_regular_file(status) && !fs::is_directory(status)) {
    return std::unexpected(fmt::format("path is not a file or folder: {}", trimmed));
  }
  return *resolved;
}

std::expected<void, std::string> open_external_url(std::string_view url) {
  auto parsed = parse_absolute_url(trim(url));
  if (!parsed) return std::unexpected(fmt::format("invalid URL: {}", parsed.error()));
  if (parsed->scheme != "http" && parsed->scheme != "https" && parsed->scheme != "mailto") {
    return std::unexpected(std::string("Only http://, https://, and mailto: URLs are supported."));
  }
  return run_open_command(parsed->serialized);
}

app::CommandResult open_attachment_path_command(app::AppHandle& app, const app::CommandArgs& args) {
  auto path = known_existing_path(app, args.string("path"));
  if (!path) return std::unexpected(path.error());
  if (auto opened = run_open_command(path->native()); !opened) return std::unexpected(opened.error());
  return Json();
}

app::CommandResult reveal_attachment_path_command(app::AppHandle& app, const app::CommandArgs& args) {
  auto path = known_existing_path(app, args.string("path"));
  if (!path) return std::unexpected(path.error());
  // There is no "select this file" across Linux file managers; the folder holding it is opened.
  const fs::path folder = path->parent_path();
  auto outcome = run_opener(folder.native());
  if (!outcome) return std::unexpected(outcome.error());
  if (!outcome->succeeded()) {
    return std::unexpected(fmt::format("could not show {} in the file manager (exit status: {})", path->native(),
                                       termination_status_text(*outcome)));
  }
  return Json();
}

app::CommandResult open_external_url_command(app::AppHandle&, const app::CommandArgs& args) {
  if (auto opened = open_external_url(args.string("url")); !opened) return std::unexpected(opened.error());
  return Json();
}

app::CommandResult open_full_disk_access_settings_command(app::AppHandle&, const app::CommandArgs&) {
  return std::unexpected(std::string(kFullDiskAccessUnavailableText));
}

app::CommandResult open_export_workspace_command(app::AppHandle& app, const app::CommandArgs&) {
  auto workspace = export_workspace_dir(app, true);
  if (!workspace) return std::unexpected(workspace.error());
  if (auto opened = run_open_command(workspace->native()); !opened) return std::unexpected(opened.error());
  return Json();
}

}  // namespace corvane::commands
