/*
 * Finds the browser program by asking three sources in a fixed order: the override path, the known
 * application paths, then the folders of the PATH variable. The search reads only the inputs it is
 * given, so a caller can replace the process environment. The first regular file wins, and an
 * override that names no file is passed over without an error.
 */
#include "corvane/export_printing/browser_search.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace corvane::report {
namespace {

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable stays distinct from an empty one, which becomes an empty string.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool is_file(const std::filesystem::path& path) {
  std::error_code ignored;
  // With the error code, a path that cannot be examined counts as no file instead of throwing.
  return std::filesystem::is_regular_file(path, ignored);  // follows symbolic links
}

}  // namespace

std::vector<std::filesystem::path> BrowserSearchInputs::default_application_paths() {
  return {
      "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
      "/Applications/Chromium.app/Contents/MacOS/Chromium",
      "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
  };
}

BrowserSearchInputs BrowserSearchInputs::from_environment() {
  BrowserSearchInputs inputs;
  inputs.override_path = environment_value("OSTREL_PDF_BROWSER");
  inputs.path_variable = environment_value("PATH");
  return inputs;
}

const std::vector<std::string>& browser_program_names() {
  static const std::vector<std::string> names = {
      "google-chrome", "google-chrome-stable", "chromium", "chromium-browser", "msedge", "microsoft-edge"};
  return names;
}

std::optional<std::filesystem::path> find_pdf_browser(const BrowserSearchInputs& inputs) {
  if (inputs.override_path && !inputs.override_path->empty() && is_file(*inputs.override_path)) {
    return std::filesystem::path(*inputs.override_path);
  }
  for (const auto& application : inputs.application_paths) {
    if (is_file(application)) return application;
  }
  if (!inputs.path_variable) return std::nullopt;
  std::string_view folders = *inputs.path_variable;
  while (true) {
    const std::size_t colon = folders.find(':');
    const std::filesystem::path folder(folders.substr(0, colon));
    // Empty and relative entries are skipped, so the current directory is not searched through
    // them. Folder order outranks name order: with "/a:/b", /a/chromium wins over
    // /b/google-chrome.
    if (folder.is_absolute()) {
      for (const auto& name : browser_program_names()) {
        if (auto candidate = folder / name; is_file(candidate)) return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace corvane::report
