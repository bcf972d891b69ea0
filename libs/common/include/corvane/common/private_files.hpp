// Our own folders and files belong to the user alone: the attachments kept from a backup, the
// reports and the logs are plaintext, and other accounts on the same machine must not read them.
// Folders are made 0700 and files 0600 where they are created, whatever the process's file-creation
// mask, and files that a library writes with its own mode are given the private one afterwards.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <system_error>

namespace corvane {

inline constexpr mode_t kPrivateFolderMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// Creates `path` with its missing parents, like std::filesystem::create_directories, each folder it
// creates 0700; folders that already exist are left as they are. True when `path` was created.
std::expected<bool, std::error_code> create_private_directories(const std::filesystem::path& path);

// Makes the file at `path` 0600.
std::expected<void, std::error_code> make_file_private(const std::filesystem::path& path);

}  // namespace corvane
