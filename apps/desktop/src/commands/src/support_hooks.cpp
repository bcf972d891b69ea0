/*
 * Backs the commands through which the page records support events, appends debug lines and saves
 * a support bundle. The code here checks and shapes the arguments, then leaves the writing to
 * support_logs; a refused argument or missing folder comes back as error text. Both logging
 * commands resolve the app data folder first and give the same empty answer whether they wrote
 * something or had nothing to write. The bundle command sends its path through
 * support_bundle_destination before anything is built.
 */
#include "corvane/commands/support_hooks.hpp"

#include <cctype>
#include <filesystem>

#include <fmt/format.h>

#include "corvane/core/config.hpp"
#include "corvane/support_logs/text_log.hpp"
#include "corvane/common/text.hpp"
#include "corvane/support_logs/bundle.hpp"
#include "corvane/support_logs/chain.hpp"

namespace corvane::commands {

using support_logs::append_log_line;
namespace {

namespace fs = std::filesystem;

// Only the last extension counts, in either letter case: a.ZIP passes, a.zip.txt does not. A file
// named just .zip has no extension by the rules of std::filesystem.
bool has_zip_extension(const fs::path& path) {
  std::string extension = path.extension().native();
  // tolower is undefined for negative values, which a plain char can hold for a non-ASCII byte,
  // hence the cast.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == ".zip";
}

}  // namespace

// The order of the checks matters: those up to the save dialog test hold for every path, the later
// ones only for a path that did not come from the dialog.
std::expected<fs::path, std::string> support_bundle_destination(const app::AppHandle& app, std::string_view given) {
  const std::string text(trim(given));
  if (text.empty()) return std::unexpected(std::string("Choose where to save the support bundle."));
  const fs::path destination(text);
  // Whatever chose it, the bundle never replaces a folder or anything but a plain file.
  std::error_code error;
  // This overload reports through the error code instead of throwing. A path that does not exist
  // yet gets the status not_found, which passes both tests below. Links are followed, so a link to
  // a folder counts as a folder.
  const fs::file_status status = fs::status(destination, error);
  if (fs::is_directory(status)) {
    return std::unexpected(
        fmt::format("The support bundle is saved as a file, but {} is a folder.", display_path(destination)));
  }
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    return std::unexpected(
        fmt::format("The support bundle cannot replace {}: it is not a regular file.", display_path(destination)));
  }
  // A file the user picked in the save dialog is written as named.
  if (app.chosen_in_save_dialog(text)) return destination;
  // Any other path must name a new or existing .zip file in a folder that exists already: the
  // page cannot have the bundle written over some other file or into a folder it makes up.
  // A relative path names no place the user could find again.
  if (!destination.is_absolute()) return std::unexpected(std::string("Choose where to save the support bundle."));
  if (!destination.has_filename() || !has_zip_extension(destination)) {
    return std::unexpected(std::string("The support bundle is a ZIP archive: choose a file name ending in .zip."));
  }
  // Only the direct parent is tested: /a/new/b.zip is refused while /a/new is missing, even if /a
  // is there.
  if (!fs::is_directory(destination.parent_path(), error)) {
    return std::unexpected(fmt::format("The folder {} does not exist.", display_path(destination.parent_path())));
  }
  return destination;
}

// Keeps a message on one line by writing its line breaks as visible text. Besides \n and \r this
// covers the UTF-8 forms of U+0085, U+2028 and U+2029.
std::string escape_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (text.substr(i).starts_with("\xC2\x85")) {
      out += "\\u0085";
      // The loop adds one step itself, so i moves by one less than the sequence length: 1 for two
      // bytes, 2 for three.
      i += 1;
    } else if (text.substr(i).starts_with("\xE2\x80\xA8")) {
      out += "\\u2028";
      i += 2;
    } else if (text.substr(i).starts_with("\xE2\x80\xA9")) {
      out += "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// An empty result means the message had nothing left after trimming, even if a scope was given;
// the caller then writes no line.
std::string frontend_debug_line(std::string_view scope, std::string_view message) {
  const std::string_view trimmed_scope = trim(scope);
  const std::string_view trimmed_message = trim(message);
  if (trimmed_message.empty()) return {};
  std::string line =
      trimmed_scope.empty() ? std::string(trimmed_message) : fmt::format("[{}] {}", trimmed_scope, trimmed_message);
  // Escaping comes after the scope is joined on, so a line break inside the scope is written out
  // too.
  return escape_line_breaks(line);
}

app::CommandResult record_support_event_command(app::AppHandle& app, const app::CommandArgs& args) {
  auto folder = app.app_data_dir();
  if (!folder) return std::unexpected(folder.error());
  const std::string category(trim(args.string("category")));
  const std::string event(trim(args.string("event")));
  // An event without a category or name is dropped, not reported as an error.
  if (category.empty() || event.empty()) return Json();
  const std::string level = args.optional_string("level").value_or("info");
  // The log writes the members of every object sorted by key, whatever order the page sent.
  const Json& given = args.value("data");
  support_logs::record_event(*folder, category, event, level, given.is_null() ? Json::object() : given);
  return Json();
}

app::CommandResult append_frontend_debug_log_command(app::AppHandle& app, const app::CommandArgs& args) {
  auto folder = app.app_data_dir();
  if (!folder) return std::unexpected(folder.error());
  const std::string line = frontend_debug_line(args.string("scope"), args.string("message"));
  if (line.empty()) return Json();
  append_log_line(*folder / "logs" / kFrontendDebugLogName, line);
  return Json();
}

app::CommandResult create_support_bundle_command(app::AppHandle& app, const app::CommandArgs& args) {
  auto destination = support_bundle_destination(app, args.string("destinationPath"));
  if (!destination) return std::unexpected(destination.error());
  // The resolver holds app by reference, so the context must not outlive this call.
  support_logs::AppContext context{
      .resolve_app_data_dir = [&app] { return app.app_data_dir(); },
      .package_name = std::string(app::kProductName),
      .package_version = std::string(app::kVersion),
  };
  auto result = support_logs::create_support_bundle(context, *destination);
  if (!result) return std::unexpected(result.error());
  Json row = Json::object();
  row["path"] = result->path;
  row["fileCount"] = result->file_count;
  row["totalBytes"] = result->total_bytes;
  return row;
}

}  // namespace corvane::commands
