// The interface's settings: one JSON file, ui-preferences.json, in the application-data folder.
//
// The file holds one AppPreferencesRow, pretty-printed with its nine members in a fixed order.
// Reading is strict (a key twice, a value of the wrong type or anything after the object makes the
// file unreadable) and never rewrites the file; saving cleans the record first and replaces the
// file through a temporary file and a rename, so a reader never meets a half-written file. A file
// that cannot be read is moved aside before a save, never written over.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/core/dispatcher.hpp"

namespace corvane::commands {

inline constexpr std::string_view kPreferencesFileName = "ui-preferences.json";

// The answer to an export folder that is not a full path: a relative folder would be made inside
// whatever folder the program happens to run in.
inline constexpr std::string_view kRelativeExportFolderText =
    "The export folder must be a full path that starts with / or ~/. Type the whole path or choose the folder with "
    "Browse.";

struct AppPreferencesRow {
  std::string default_export_format = "pdf";
  std::string default_export_image_size = "medium";
  bool default_export_include_media = true;
  std::string default_export_time_zone;
  bool default_export_time_zone_follows_system = true;
  std::string app_language = "en";
  bool retain_media_on_import = true;
  std::optional<std::string> export_output_root;
  std::vector<std::string> custom_scan_roots;

  bool operator==(const AppPreferencesRow&) const = default;

  // Allowed values only: unknown format "pdf", unknown image size "medium", language one of the
  // six or empty (else "en"), texts trimmed, a blank output root absent, scan roots trimmed with
  // blanks and case-insensitive repeats dropped.
  AppPreferencesRow sanitize() &&;
};

// A folder typed as "~" or starting with "~/" in the home folder `home` (the text unchanged without
// one); any other text unchanged.
std::string expand_home_folder(std::string_view folder, const std::optional<std::filesystem::path>& home);

// The nine members in file order, `exportOutputRoot` null when absent.
Json to_json(const AppPreferencesRow& row);

// Decodes a record: keys outside the nine are ignored, absent ones take their defaults, a value of
// the wrong type fails with "invalid type: {}, expected {} at `{key}`".
std::expected<AppPreferencesRow, std::string> preferences_from_json(const Json& value);

// Decodes the text of the file: the JSON reader's fault (with its position), a key given twice
// ("duplicate field `{}`") or a value of the wrong type.
std::expected<AppPreferencesRow, std::string> parse_preferences_text(std::string_view text);

// The exact bytes a save writes: two-space indentation, no line break after the closing brace.
std::string preferences_file_text(const AppPreferencesRow& row);

// <app data>/ui-preferences.json, or the resolver's error text.
std::expected<std::filesystem::path, std::string> app_preferences_path(const app::AppHandle& app);

// The file's record as decoded (not sanitized); nothing when there is no file (or none that can be
// looked at). Errors: "could not read {path}: {cause}", "could not parse {path}: {cause}".
std::expected<std::optional<AppPreferencesRow>, std::string> read_preferences_file(const std::filesystem::path& path);

// Moves a file at `path` that read_preferences_file cannot read to `<path>.unreadable-<unix ms>`,
// so that writing the preferences never destroys settings that are only damaged or unreadable to
// this version. Does nothing when there is no file or it reads.
std::expected<void, std::string> keep_unreadable_file(const std::filesystem::path& path);

// The stored preferences, sanitized, with a leading "~/" of the output root in the home folder; the
// defaults (with an empty language) when there is no file.
// Errors: "could not read {path}: {cause}", "could not parse {path}: {cause}".
std::expected<AppPreferencesRow, std::string> read_app_preferences(const app::AppHandle& app);

// Cleans the record, puts a leading "~/" of the output root in the home folder, keeps a file that
// cannot be read beside the new one (keep_unreadable_file), writes the record and answers it as
// written. An output root that is still not a full path is refused with kRelativeExportFolderText
// before anything is written. Error when the unreadable file cannot be moved aside: "could not
// keep {path} as {kept path}: {cause}"; the file is then not written.
std::expected<AppPreferencesRow, std::string> save_app_preferences(const app::AppHandle& app, AppPreferencesRow row);

// The bridge's reader of the `preferences` argument (an AppPreferencesRow).
std::expected<Json, std::string> read_app_preferences_record(const Json& value);

app::CommandResult get_app_preferences_command(app::AppHandle& app, const app::CommandArgs& args);
app::CommandResult save_app_preferences_command(app::AppHandle& app, const app::CommandArgs& args);

}  // namespace corvane::commands
