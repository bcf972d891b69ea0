#include "corvane/commands/openers.hpp"

#include <string.h>  // sigabbrev_np

#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "corvane/commands/export_history.hpp"
#include "corvane/commands/url.hpp"
#include "corvane/common/text.hpp"

namespace corvane::commands {
namespace {

namespace fs = std::filesystem;
using app::Json;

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

std::expected<std::string, std::string> validated_existing_path(std::string_view path) {
  const std::string trimmed(trim(path));
  if (trimmed.empty()) return std::unexpected(std::string("path is required"));
  std::error_code error;
  const fs::file_status status = fs::status(trimmed, error);
  if (error || !fs::exists(status)) {
    if (!error) error = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::unexpected(fmt::format("could not access {}: {}", trimmed, error.message()));
  }
  if (!fs::is_regular_file(status) && !fs::is_directory(status)) {
    return std::unexpected(fmt::format("path is not a file or folder: {}", trimmed));
  }
  return trimmed;
}

std::expected<void, std::string> open_external_url(std::string_view url) {
  auto parsed = parse_absolute_url(trim(url));
  if (!parsed) return std::unexpected(fmt::format("invalid URL: {}", parsed.error()));
  if (parsed->scheme != "http" && parsed->scheme != "https" && parsed->scheme != "mailto") {
    return std::unexpected(std::string("Only http://, https://, and mailto: URLs are supported."));
  }
  return run_open_command(parsed->serialized);
}

app::CommandResult open_attachment_path_command(app::AppHandle&, const app::CommandArgs& args) {
  auto path = validated_existing_path(args.string("path"));
  if (!path) return std::unexpected(path.error());
  if (auto opened = run_open_command(*path); !opened) return std::unexpected(opened.error());
  return Json();
}

app::CommandResult reveal_attachment_path_command(app::AppHandle&, const app::CommandArgs& args) {
  auto path = validated_existing_path(args.string("path"));
  if (!path) return std::unexpected(path.error());
  // There is no "select this file" across Linux file managers; the folder holding it is opened.
  fs::path folder = fs::path(*path).parent_path();
  if (folder.empty()) folder = ".";
  auto outcome = run_opener(folder.native());
  if (!outcome) return std::unexpected(outcome.error());
  if (!outcome->succeeded()) {
    return std::unexpected(
        fmt::format("could not reveal {} in Finder (exit status: {})", *path, termination_status_text(*outcome)));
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
