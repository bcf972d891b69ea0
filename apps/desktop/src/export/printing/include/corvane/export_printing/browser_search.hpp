// Finding a Chromium-family browser to print with: the browser named by OSTREL_PDF_BROWSER, the
// three macOS application bundles, then the usual program names in each PATH folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::report {

struct BrowserSearchInputs {
  // The value of OSTREL_PDF_BROWSER, if set.
  std::optional<std::string> override_path;
  // The value of PATH, if set.
  std::optional<std::string> path_variable;
  // Tried after the override and before PATH, in this order.
  std::vector<std::filesystem::path> application_paths = default_application_paths();

  static std::vector<std::filesystem::path> default_application_paths();
  // The inputs as this process's environment gives them.
  static BrowserSearchInputs from_environment();
};

// The program names looked for in each PATH folder, in the order tried.
const std::vector<std::string>& browser_program_names();

// The first candidate that is a regular file (symbolic links followed). Whether it can run is
// found out by starting it. PATH folders that are empty or relative are skipped: a browser is
// never taken from whatever the working folder happens to be.
std::optional<std::filesystem::path> find_pdf_browser(const BrowserSearchInputs& inputs);

}  // namespace corvane::report
