// Where the application keeps its files.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::platform {

// The per-user application-data folder named by the bundle identifier:
//   Linux: ${XDG_DATA_HOME:-$HOME/.local/share}/<identifier> (a relative XDG_DATA_HOME is ignored,
//          as the XDG rules say);
//   macOS: $HOME/Library/Application Support/<identifier>.
// An error text when neither variable gives an absolute folder. Nothing is created.
std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view bundle_identifier);

// The same rule over given variable values (null for an unset variable).
std::expected<std::filesystem::path, std::string> app_data_dir_from(std::string_view bundle_identifier,
                                                                    const char* xdg_data_home, const char* home);

// The folder that holds the running executable, or an error text.
std::expected<std::filesystem::path, std::string> executable_dir();

}  // namespace corvane::platform
