// Opening files, folders and links with the system's default applications, and revealing files.
//
// Everything goes through the desktop's opener (`xdg-open` on Linux, found through PATH), run with
// argv only, standard input from /dev/null, in a process group of its own and with a time limit.
// Revealing a file opens the folder that holds it.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "corvane/app_core/dispatcher.hpp"
#include "corvane/common/process.hpp"

namespace corvane::commands {

// The program that opens files, folders and links.
inline constexpr std::string_view kOpenerProgram = "xdg-open";
// How long the opener may take to hand its request to the desktop.
inline constexpr std::chrono::seconds kOpenerTimeout{30};

// The status of a program that ended unsuccessfully: "exit status: 1", "signal: 9 (SIGKILL)", or
// "timed out after 30 s" when it was stopped at its time limit.
std::string termination_status_text(const ProcessOutcome& outcome);

// Runs the opener with `target` as its only argument and waits for it. The error is the system's
// text when it cannot be started, else "command exited with status {} while opening {}".
std::expected<void, std::string> run_open_command(std::string_view target);

// The path trimmed, when it names an existing file or folder (links followed); else "path is
// required", "could not access {}: {}" or "path is not a file or folder: {}".
std::expected<std::string, std::string> validated_existing_path(std::string_view path);

// The commands. Each answers null or the error text.
app::CommandResult open_attachment_path_command(app::AppHandle& app, const app::CommandArgs& args);
app::CommandResult reveal_attachment_path_command(app::AppHandle& app, const app::CommandArgs& args);
app::CommandResult open_external_url_command(app::AppHandle& app, const app::CommandArgs& args);
app::CommandResult open_full_disk_access_settings_command(app::AppHandle& app, const app::CommandArgs& args);
app::CommandResult open_export_workspace_command(app::AppHandle& app, const app::CommandArgs& args);

// open_external_url for a link the window was asked to follow.
std::expected<void, std::string> open_external_url(std::string_view url);

// What open_full_disk_access_settings answers where there is no such pane.
inline constexpr std::string_view kFullDiskAccessUnavailableText =
    "Full Disk Access settings are only available on macOS.";

}  // namespace corvane::commands
