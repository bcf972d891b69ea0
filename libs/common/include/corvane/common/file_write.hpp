// Writing whole files so that a crash part-way never leaves a half-written one behind.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace corvane {

// Writes all bytes to the descriptor, retrying after EINTR and short writes.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

struct ReplaceFileOptions {
  mode_t mode = 0600;        // before the process's file-creation mask; the user's alone unless asked
  bool sync_data = true;     // fsync the new file before the rename
  bool sync_folder = false;  // fsync the folder after the rename, so the rename itself is durable
};

// Replaces `path` by `bytes`: a new file beside it (unique name, created exclusively) is written
// and renamed over `path`. On failure the new file is removed and `path` is untouched.
std::expected<void, std::error_code> replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                             const ReplaceFileOptions& options = {});

}  // namespace corvane
