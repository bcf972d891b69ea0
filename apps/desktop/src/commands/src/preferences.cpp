/*
 * Keeps the application's preferences in one JSON file in the application-data folder and answers
 * the page's get and save commands. Reading goes from raw bytes through a UTF-8 check and a parse
 * that refuses duplicate keys to a typed row, which is then sanitized and has a leading "~" in its
 * export folder expanded. Saving sanitizes and expands first, then creates the folder, moves an
 * unreadable file aside and replaces the file, in that order. A value of the wrong JSON type is an
 * error, while an unknown format, image size or language is replaced with a default.
 */
#include "corvane/commands/preferences.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <cstdint>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "corvane/commands/export_history.hpp"
#include "corvane/common/clock.hpp"
#include "corvane/common/file_write.hpp"
#include "corvane/common/private_files.hpp"
#include "corvane/common/text.hpp"

namespace corvane::commands {
namespace {

// Compared exactly by sanitize(), so "PDF" does not match and falls back to "pdf".
constexpr std::string_view kFormats[] = {"pdf", "html", "json", "xlsx"};
constexpr std::string_view kImageSizes[] = {"small", "medium", "large"};
// The empty string is missing on purpose: sanitize() lets an empty language through before it
// looks here.
constexpr std::string_view kLanguages[] = {"en", "pl", "fr", "es", "de", "nl"};

template <std::size_t N>
bool one_of(std::string_view value, const std::string_view (&allowed)[N]) {
  for (std::string_view candidate : allowed) {
    if (value == candidate) return true;
  }
  return false;
}

// The full Unicode lower-case form, which decides whether two scan roots are the same location.
std::string unicode_lower(std::string_view text) {
  icu::UnicodeString folded = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  // The root locale keeps the result the same for every user; under Turkish rules "I" would become
  // a dotless letter and two spellings of one root would no longer match.
  folded.toLower(icu::Locale::getRoot());
  std::string out;
  folded.toUTF8String(out);
  return out;
}

std::string type_error(const Json& value, std::string_view expected, std::string_view key) {
  return fmt::format("invalid type: {}, expected {} at `{}`", describe_json_value(value), expected, key);
}

// Thrown from the parser callback to stop at a key given twice.
struct DuplicateKey {
  // The struct does not derive from std::exception, so the handler for the reader's own errors
  // cannot catch it by mistake.
  std::string key;
};

// The JSON reader's message without its exception-class prefix ("[json.exception.parse_error.101] ").
std::string reader_message(const std::exception& error) {
  std::string_view text = error.what();
  if (text.starts_with("[json.exception.")) {
    // The 2 skips the bracket and the space after it. Text without "] " is kept whole.
    if (const std::size_t end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// Returns the bytes unchecked, or errno as an error code. Calls interrupted by a signal are
// repeated, so a signal is not reported as a failed read.
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor from leaking into programs started while the file is open.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string text;
  char buffer[16 * 1024];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // errno is copied before close(), which may overwrite it.
      const std::error_code error(errno, std::generic_category());
      ::close(fd);
      return std::unexpected(error);
    }
    // A read of zero bytes marks the end of the file; a short read does not, so the loop goes on
    // after one.
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

}  // namespace

// Expands "~" and "~/..." only: with the home /home/u, "~/Exports" becomes "/home/u/Exports",
// while "~anna/x" is returned as it is. Without a known home the text also stays unchanged, and
// save_app_preferences then refuses it as relative.
std::string expand_home_folder(std::string_view folder, const std::optional<std::filesystem::path>& home) {
  if (!home || !(folder == "~" || folder.starts_with("~/"))) return std::string(folder);
  std::filesystem::path expanded = *home;
  const std::string_view rest = folder.substr(1);
  // relative_path() drops the leading slash, since appending an absolute path would replace the
  // home folder instead of extending it. For "~" or "~/" nothing is appended, which avoids a
  // trailing slash.
  if (rest.find_first_not_of('/') != std::string_view::npos) expanded /= std::filesystem::path(rest).relative_path();
  return display_path(expanded);
}

// Consumes the row, so callers write std::move(row).sanitize() and go on with the result. It
// cannot report a failure: unusable values are replaced or dropped.
AppPreferencesRow AppPreferencesRow::sanitize() && {
  AppPreferencesRow row = std::move(*this);
  if (!one_of(row.default_export_format, kFormats)) row.default_export_format = "pdf";
  if (!one_of(row.default_export_image_size, kImageSizes)) row.default_export_image_size = "medium";
  // The time zone is trimmed but not checked against any list.
  row.default_export_time_zone = std::string(trim(row.default_export_time_zone));
  row.app_language = std::string(trim(row.app_language));
  // Empty means that no language was chosen and is kept, as read_app_preferences returns it when
  // there is no file. Trimming comes first, so " de " stays "de", while "it" becomes "en".
  if (!row.app_language.empty() && !one_of(row.app_language, kLanguages)) row.app_language = "en";
  if (row.export_output_root) {
    std::string root(trim(*row.export_output_root));
    // A blank folder counts as not set, so later code needs to test only the optional.
    row.export_output_root = root.empty() ? std::nullopt : std::optional(std::move(root));
  }
  std::vector<std::string> roots;
  std::set<std::string> seen;
  for (const std::string& entry : row.custom_scan_roots) {
    std::string root(trim(entry));
    if (root.empty()) continue;
    // The first spelling wins and the order is kept: "/Data", " /data", "/Other" become "/Data",
    // "/Other". The lower-case form serves for the comparison and is not stored.
    if (seen.insert(unicode_lower(root)).second) roots.push_back(std::move(root));
  }
  row.custom_scan_roots = std::move(roots);
  return row;
}

// Used for the file as well as for the answers to the page. The keys must match those in
// preferences_from_json; a key renamed here alone would be ignored on the next read and its field
// would fall back to the default.
Json to_json(const AppPreferencesRow& row) {
  Json out = Json::object();
  out["defaultExportFormat"] = row.default_export_format;
  out["defaultExportImageSize"] = row.default_export_image_size;
  out["defaultExportIncludeMedia"] = row.default_export_include_media;
  out["defaultExportTimeZone"] = row.default_export_time_zone;
  out["defaultExportTimeZoneFollowsSystem"] = row.default_export_time_zone_follows_system;
  out["appLanguage"] = row.app_language;
  out["retainMediaOnImport"] = row.retain_media_on_import;
  out["exportOutputRoot"] = optional_json(row.export_output_root);
  out["customScanRoots"] = row.custom_scan_roots;
  return out;
}

// Checks types, not values: an unknown format passes here and is left to sanitize(). Missing keys
// keep the row's defaults and unknown keys are ignored.
std::expected<AppPreferencesRow, std::string> preferences_from_json(const Json& value) {
  if (!value.is_object()) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct AppPreferencesRow", describe_json_value(value)));
  }
  AppPreferencesRow row;
  // Shared by all the steps below. Once it is set the later ones do nothing, so the first problem
  // in the order of the calls is the one reported.
  std::string error;
  // A missing key leaves the field alone, but an explicit null is a type error.
  const auto text = [&](std::string_view key, std::string& field) {
    auto found = value.find(key);
    if (found == value.end() || !error.empty()) return;
    if (!found->is_string()) {
      error = type_error(*found, "a string", key);
      return;
    }
    field = found->get<std::string>();
  };
  const auto flag = [&](std::string_view key, bool& field) {
    auto found = value.find(key);
    if (found == value.end() || !error.empty()) return;
    if (!found->is_boolean()) {
      error = type_error(*found, "a boolean", key);
      return;
    }
    field = found->get<bool>();
  };
  text("defaultExportFormat", row.default_export_format);
  text("defaultExportImageSize", row.default_export_image_size);
  flag("defaultExportIncludeMedia", row.default_export_include_media);
  text("defaultExportTimeZone", row.default_export_time_zone);
  flag("defaultExportTimeZoneFollowsSystem", row.default_export_time_zone_follows_system);
  text("appLanguage", row.app_language);
  flag("retainMediaOnImport", row.retain_media_on_import);
  // Here null is accepted and means not set, unlike in the other fields.
  if (auto found = value.find("exportOutputRoot"); found != value.end() && !found->is_null() && error.empty()) {
    if (found->is_string()) {
      row.export_output_root = found->get<std::string>();
    } else {
      error = type_error(*found, "a string", "exportOutputRoot");
    }
  }
  if (auto found = value.find("customScanRoots"); found != value.end() && error.empty()) {
    if (!found->is_array()) {
      error = type_error(*found, "a sequence", "customScanRoots");
    } else {
      for (const Json& entry : *found) {
        if (!entry.is_string()) {
          // The message names the list, not the position of the bad entry.
          error = type_error(entry, "a string", "customScanRoots");
          break;
        }
        row.custom_scan_roots.push_back(entry.get<std::string>());
      }
    }
  }
  if (!error.empty()) return std::unexpected(error);
  return row;
}

std::expected<AppPreferencesRow, std::string> parse_preferences_text(std::string_view text) {
  // The stock reader keeps the last of two equal keys; the file must not be read that way.
  std::vector<std::set<std::string>> open_objects;
  // One set of keys is kept for each object still open, so {"a":1,"a":2} is refused while the same
  // key in a nested object is fine. Arrays need no entry of their own.
  const Json::parser_callback_t refuse_duplicates = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == Json::parse_event_t::object_end) {
      if (!open_objects.empty()) open_objects.pop_back();
    } else if (event == Json::parse_event_t::key && !open_objects.empty()) {
      std::string key = parsed.get<std::string>();
      // insert() takes a copy, so the key is still whole when it is moved into the exception,
      // which leaves Json::parse and is caught below.
      if (!open_objects.back().insert(key).second) throw DuplicateKey{std::move(key)};
    }
    // Returning false would make the parser drop the value.
    return true;
  };
  Json value;
  try {
    value = Json::parse(text, refuse_duplicates);
  } catch (const DuplicateKey& duplicate) {
    return std::unexpected(fmt::format("duplicate field `{}`", duplicate.key));
  } catch (const std::exception& error) {
    return std::unexpected(reader_message(error));
  }
  return preferences_from_json(value);
}

std::string preferences_file_text(const AppPreferencesRow& row) {
  // Two-space indent with non-ASCII characters written as they are. The replace handler puts a
  // substitute for invalid UTF-8, where the default would throw; read_preferences_file would
  // refuse a file with such bytes.
  return to_json(row).dump(2, ' ', false, Json::error_handler_t::replace);
}

std::expected<std::filesystem::path, std::string> app_preferences_path(const app::AppHandle& app) {
  auto folder = app.app_data_dir();
  if (!folder) return std::unexpected(folder.error());
  return *folder / kPreferencesFileName;
}

// Has three results: an error when the file cannot be read or parsed, an empty optional when there
// is no file, and otherwise the row as stored, not yet sanitized.
std::expected<std::optional<AppPreferencesRow>, std::string> read_preferences_file(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  // A path whose status cannot be determined is treated like a missing file, not as an error.
  if (error || !std::filesystem::exists(status)) return std::nullopt;
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(fmt::format("could not read {}: {}", display_path(path), text.error().message()));
  // Any byte that the conversion would change makes the two differ, so a damaged file is refused
  // instead of being quietly altered.
  if (to_valid_utf8(*text) != *text) {
    return std::unexpected(fmt::format("could not read {}: the file is not valid UTF-8", display_path(path)));
  }
  auto row = parse_preferences_text(*text);
  if (!row) return std::unexpected(fmt::format("could not parse {}: {}", display_path(path), row.error()));
  return std::optional(std::move(*row));
}

// Renames a file that read_preferences_file refuses, so that the save that follows does not
// destroy its content. On failure the caller must not write.
std::expected<void, std::string> keep_unreadable_file(const std::filesystem::path& path) {
  // This tests the outer result only: a missing file is a success holding an empty optional, so it
  // returns here too.
  if (read_preferences_file(path)) return {};
  const std::int64_t now = current_time_ms();
  // Saves run one at a time; a name already taken (two unreadable files within one millisecond)
  // moves on to the next millisecond instead of replacing the file kept before.
  for (std::int64_t ms = now; ms < now + 1000; ++ms) {
    std::filesystem::path kept = path;
    kept += fmt::format(".unreadable-{}", ms);
    std::error_code error;
    // symlink_status looks at the link itself, so a dangling link also counts as a taken name;
    // rename() would replace it without a word.
    if (std::filesystem::exists(std::filesystem::symlink_status(kept, error))) continue;
    std::filesystem::rename(path, kept, error);
    if (error) {
      return std::unexpected(
          fmt::format("could not keep {} as {}: {}", display_path(path), display_path(kept), error.message()));
    }
    return {};
  }
  return std::unexpected(fmt::format("could not keep {}: too many unreadable copies", display_path(path)));
}

// An unreadable file is returned as an error and not hidden behind defaults, so the caller can
// tell the two apart.
std::expected<AppPreferencesRow, std::string> read_app_preferences(const app::AppHandle& app) {
  auto path = app_preferences_path(app);
  if (!path) return std::unexpected(path.error());
  auto stored = read_preferences_file(*path);
  if (!stored) return std::unexpected(stored.error());
  // No file (or none that can be looked at): the defaults, the language left to the interface.
  if (!*stored) {
    AppPreferencesRow defaults;
    defaults.app_language.clear();
    return defaults;
  }
  // The file may have been edited by hand, so its values are cleaned on reading as well as on
  // saving.
  AppPreferencesRow row = std::move(**stored).sanitize();
  if (row.export_output_root) row.export_output_root = expand_home_folder(*row.export_output_root, home_dir());
  return row;
}

// Returns the row as it was written, which can differ from the one passed in.
std::expected<AppPreferencesRow, std::string> save_app_preferences(const app::AppHandle& app, AppPreferencesRow row) {
  AppPreferencesRow clean = std::move(row).sanitize();
  if (clean.export_output_root) {
    clean.export_output_root = expand_home_folder(*clean.export_output_root, home_dir());
    // Checked after the expansion, or "~/Exports" would be refused. A relative folder would depend
    // on the working directory of the process.
    if (!std::filesystem::path(*clean.export_output_root).is_absolute()) {
      return std::unexpected(std::string(kRelativeExportFolderText));
    }
  }
  auto path = app_preferences_path(app);
  if (!path) return std::unexpected(path.error());
  if (auto made = create_private_directories(path->parent_path()); !made) {
    return std::unexpected(
        fmt::format("could not create {}: {}", display_path(path->parent_path()), made.error().message()));
  }
  // Must come before the replacement below, which would otherwise overwrite the unreadable
  // content.
  if (auto kept = keep_unreadable_file(*path); !kept) return std::unexpected(kept.error());
  const std::string bytes = preferences_file_text(clean);
  if (auto written = replace_file_atomically(*path, bytes); !written) {
    return std::unexpected(fmt::format("could not write {}: {}", display_path(*path), written.error().message()));
  }
  return clean;
}

// Fills missing fields with defaults and drops unknown keys without touching the disk. Values are
// not sanitized.
std::expected<Json, std::string> read_app_preferences_record(const Json& value) {
  auto row = preferences_from_json(value);
  if (!row) return std::unexpected(row.error());
  return to_json(*row);
}

app::CommandResult get_app_preferences_command(app::AppHandle& app, const app::CommandArgs&) {
  auto row = read_app_preferences(app);
  if (!row) return std::unexpected(row.error());
  return to_json(*row);
}

app::CommandResult save_app_preferences_command(app::AppHandle& app, const app::CommandArgs& args) {
  auto row = preferences_from_json(args.value("preferences"));
  if (!row) return std::unexpected(row.error());
  auto saved = save_app_preferences(app, std::move(*row));
  if (!saved) return std::unexpected(saved.error());
  // The page gets the cleaned row back, so it can show what was stored instead of what it sent.
  return to_json(*saved);
}

}  // namespace corvane::commands
