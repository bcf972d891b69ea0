// Small POSIX file helpers of the support logs.
#pragma once

#include <filesystem>
#include <string_view>

namespace corvane::support_logs::detail {

// Writes all bytes to the descriptor, retrying after EINTR and short writes. False on failure.
bool write_all(int fd, std::string_view bytes);

// Replaces `path` by `content` through a temporary file beside it and a rename, so that a crash
// part-way leaves the old file whole. Mode 0666 before the process's file-creation mask.
bool replace_file_atomically(const std::filesystem::path& path, std::string_view content, bool sync);

}  // namespace corvane::support_logs::detail
