// Putting a new executable in place of the one the process was started from. The running file is
// never written into: the new bytes go into a new file beside it, which is then renamed over it,
// so the running process keeps its old file and a crash leaves either the old or the new one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "corvane/updater/error.hpp"

namespace corvane::updater {

// The file the running process was started from, with links resolved.
std::expected<std::filesystem::path, std::string> running_executable_path();

// A new executable being written beside the installed one, under a temporary name and readable by
// the user alone (0600) until it is installed. Removed when dropped, unless installed.
class PackageFile {
 public:
  // A new, empty file in the folder of the regular file `executable`. A folder that refuses new
  // files is kind FolderNotWritable, with a text that names it; other failures are kind Install.
  static UpdaterResult<PackageFile> create_beside(const std::filesystem::path& executable);

  PackageFile() = default;
  PackageFile(PackageFile&& other) noexcept;
  PackageFile& operator=(PackageFile&& other) noexcept;
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;
  ~PackageFile();

  // Appends to the file (kind Install when the disk refuses).
  UpdaterResult<void> append(std::string_view bytes);

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& executable() const { return executable_; }
  std::uint64_t size() const { return size_; }

 private:
  friend UpdaterResult<void> install_package_file(PackageFile package);
  void discard();

  int fd_ = -1;
  std::filesystem::path path_;
  std::filesystem::path executable_;
  std::uint64_t size_ = 0;
};

// Puts the package in place of the executable it was made beside, with that executable's permission
// bits (set-id bits never pass on), synced before and after the rename. An empty package is kind
// Install. On failure the executable is untouched and the package file is gone.
UpdaterResult<void> install_package_file(PackageFile package);

// Replaces the regular file `executable` by `bytes` the same way.
UpdaterResult<void> replace_executable(const std::filesystem::path& executable, std::string_view bytes);

}  // namespace corvane::updater
