#include "corvane/common/private_files.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace corvane {
namespace {

namespace fs = std::filesystem;

std::error_code errno_code(int error) { return std::error_code(error, std::generic_category()); }

}  // namespace

std::expected<bool, std::error_code> create_private_directories(const fs::path& path) {
  if (path.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (fs::is_directory(status)) return false;
  if (fs::exists(status)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  // The parents first.
  const fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto made = create_private_directories(parent); !made) return made;
  }
  if (::mkdir(path.c_str(), kPrivateFolderMode) != 0) {
    const int reason = errno;
    // Made meanwhile by another thread or process: it is there, and not ours to change.
    if (reason == EEXIST && fs::is_directory(path, error)) return false;
    return std::unexpected(errno_code(reason));
  }
  // The file-creation mask may have taken bits away; a folder of ours has exactly these.
  if (::chmod(path.c_str(), kPrivateFolderMode) != 0) return std::unexpected(errno_code(errno));
  return true;
}

std::expected<void, std::error_code> make_file_private(const fs::path& path) {
  if (::chmod(path.c_str(), kPrivateFileMode) != 0) return std::unexpected(errno_code(errno));
  return {};
}

}  // namespace corvane
