// Putting a new executable in place of the one the process was started from. The running file is
// never written into: the new bytes go into a new file beside it, which is then renamed over it,
// so the running process keeps its old file and a crash leaves either the old or the new one.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "corvane/updater/error.hpp"

namespace corvane::updater {

// The file the running process was started from, with links resolved.
std::expected<std::filesystem::path, std::string> running_executable_path();

// Replaces the regular file `executable` by `bytes`, keeping its permission bits. A folder that
// refuses new files is kind FolderNotWritable, with a text that names it; other failures are kind
// Install. On failure `executable` is untouched and no new file is left behind.
UpdaterResult<void> replace_executable(const std::filesystem::path& executable, std::string_view bytes);

}  // namespace corvane::updater
