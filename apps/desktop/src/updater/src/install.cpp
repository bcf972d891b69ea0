#include "corvane/updater/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "corvane/common/file_write.hpp"
#include "corvane/common/text.hpp"

namespace corvane::updater {
namespace {

namespace fs = std::filesystem;
using Kind = UpdaterError::Kind;

bool is_refusal(const std::error_code& error) {
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
         error == std::errc::read_only_file_system;
}

std::string folder_not_writable_text(const fs::path& folder) {
  return fmt::format(
      "Corvane cannot write to the folder {} where it is installed, so the update cannot be put in place. "
      "Move Corvane to a folder you can write to, or install the update by hand.",
      display_path(folder));
}

}  // namespace

std::expected<fs::path, std::string> running_executable_path() {
  std::error_code error;
#if defined(__APPLE__)
  char buffer[4096];
  std::uint32_t size = sizeof(buffer);
  if (_NSGetExecutablePath(buffer, &size) != 0) return std::unexpected(std::string("executable path too long"));
  fs::path executable = fs::canonical(buffer, error);
#else
  // Once an update has been renamed over the file, the kernel names the running one
  // "<path> (deleted)"; the path itself then holds the newer executable, which is the one to replace.
  std::string link = fs::read_symlink("/proc/self/exe", error).native();
  if (error) return std::unexpected("cannot find the running executable: " + error.message());
  constexpr std::string_view kDeleted = " (deleted)";
  if (link.ends_with(kDeleted)) link.resize(link.size() - kDeleted.size());
  fs::path executable = fs::canonical(link, error);
#endif
  if (error) return std::unexpected("cannot find the running executable: " + error.message());
  return executable;
}

UpdaterResult<void> replace_executable(const fs::path& executable, std::string_view bytes) {
  if (bytes.empty()) return updater_error(Kind::Install, "the update package is empty");
  struct stat status {};
  if (::stat(executable.c_str(), &status) != 0) {
    return updater_error(
        Kind::Install, fmt::format("cannot read the installed executable: {}", std::generic_category().message(errno)));
  }
  if (!S_ISREG(status.st_mode)) {
    return updater_error(Kind::Install, "the installed executable is not a regular file");
  }
  const fs::path folder = executable.parent_path();
  // Checked first so that a folder the user cannot write is named as such even where the new file
  // could not be created for another reason as well.
  if (::access(folder.c_str(), W_OK) != 0 && is_refusal(std::error_code(errno, std::generic_category()))) {
    return updater_error(Kind::FolderNotWritable, folder_not_writable_text(folder));
  }
  // Permission bits only: an update never hands set-user-id or set-group-id rights on.
  const mode_t mode = status.st_mode & 0777;
  auto replaced = replace_file_atomically(executable, bytes, {.mode = mode, .sync_data = true, .sync_folder = true});
  if (!replaced) {
    if (is_refusal(replaced.error())) return updater_error(Kind::FolderNotWritable, folder_not_writable_text(folder));
    return updater_error(Kind::Install,
                         fmt::format("cannot replace the installed executable: {}", replaced.error().message()));
  }
  // The new file was created through the process's file-creation mask; give it the old bits exactly.
  if (::chmod(executable.c_str(), mode) != 0) {
    return updater_error(Kind::Install, fmt::format("the update was installed but its permissions could not be set: {}",
                                                    std::generic_category().message(errno)));
  }
  return {};
}

}  // namespace corvane::updater
