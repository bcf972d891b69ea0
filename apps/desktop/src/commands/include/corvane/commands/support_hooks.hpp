// What the interface leaves behind for support: structured events in the support log, free-text
// lines in logs/frontend-debug.log, and the support bundle written where the user chose.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "corvane/core/dispatcher.hpp"

namespace corvane::commands {

inline constexpr std::string_view kFrontendDebugLogName = "frontend-debug.log";

// The text with every line break written as an escape: "\n" and "\r" for the ASCII ones, \u0085,
// \u2028 and \u2029 for NEL, LS and PS. Text from the page that goes into a text log passes
// through it, so it can never start a line of its own (one that looks like the application's).
std::string escape_line_breaks(std::string_view text);

// The text of one frontend-debug.log line: "[scope] message" (or the message alone) with both
// trimmed and every line break written as an escape (\n, \r, \u2028, \u2029, \u0085), so text
// from the page always stays on its own line. Empty when the message is blank.
std::string frontend_debug_line(std::string_view scope, std::string_view message);

// Where create_support_bundle may write, from the page's `destinationPath` (trimmed): a path the
// save dialog answered in this session, or an absolute path of a .zip file (any letter case) in an
// existing folder; never a folder or anything else that is not a plain file. Otherwise the text
// that says what is wrong.
std::expected<std::filesystem::path, std::string> support_bundle_destination(const app::AppHandle& app,
                                                                             std::string_view destination_path);

app::CommandResult record_support_event_command(app::AppHandle& app, const app::CommandArgs& args);
app::CommandResult append_frontend_debug_log_command(app::AppHandle& app, const app::CommandArgs& args);
app::CommandResult create_support_bundle_command(app::AppHandle& app, const app::CommandArgs& args);

}  // namespace corvane::commands
