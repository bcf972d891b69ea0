// Opening files, folders and links with the system's default applications, and revealing files.
//
// Everything goes through the desktop's opener (`xdg-open` on Linux, found through PATH), run with
// argv only, standard input from /dev/null, in a process group of its own and with a time limit.
// Revealing a file opens the folder that holds it.
//
// The page may ask to open or reveal only what Corvane itself keeps or made: handing the opener
// any path would let whoever controls the page start any program or document on the machine.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "corvane/common/process.hpp"
#include "corvane/core/dispatcher.hpp"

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

// The refusal of a path Corvane does not know, with the path as given (trimmed).
std::string unknown_path_text(std::string_view path);

// `path` trimmed and fully resolved (every link, ".", ".." and trailing slash), when that names
// something Corvane keeps or made: a file or folder below retained-media/ or contact-avatars/ of
// the application-data folder, the export workspace, or an export's output folder or file that
// the library records. Then it must exist as a file or folder, else "could not access {}: {}" or
// "path is not a file or folder: {}". Anything else is refused with unknown_path_text whether it
// exists or not, so the answer says nothing about files elsewhere. An empty path gives "path is
// required"; a library that cannot be read, its error.
std::expected<std::filesystem::path, std::string> known_existing_path(const app::AppHandle& app,
                                                                       std::string_view path);

// The commands. Each answers null or the error text. open_attachment_path and
// reveal_attachment_path take only paths known_existing_path accepts, and hand the opener the
// resolved path, the one that was checked.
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
