// Reading the files of a backup folder where they stand.
//
// A backup folder as a phone's backup writes it holds no symbolic links. One found there was put
// in to make an import read something else: a document of the user's, copied into the retained
// media and shown from there, or a database outside the backup imported as messages or contacts.
// So the folder itself may be reached through links (a backup folder moved to another disk and
// linked back is common), but nothing below it is followed: a link below the folder, or a path
// that does not lead below it, reads as a missing file, and a warning on standard error says why.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <string>
#include <optional>
#include <system_error>
#include <utility>

#include "corvane/common/sqlite.hpp"

namespace corvane::backup_probe {

// A file of a backup folder open for reading; closed when dropped.
class BackupFile {
 public:
  BackupFile() = default;
  BackupFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  BackupFile(BackupFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
  BackupFile& operator=(BackupFile&& other) noexcept;
  BackupFile(const BackupFile&) = delete;
  BackupFile& operator=(const BackupFile&) = delete;
  ~BackupFile();

  int get() const { return fd_; }
  // The caller takes the descriptor over and closes it.
  int release() { return std::exchange(fd_, -1); }
  // The file's size when it was opened.
  std::uint64_t size() const { return size_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Opens `path`, a file below `folder` (folder / components, as the backup's own names are built),
// for reading. `folder` is opened as it stands, links followed; from there each component is opened
// without following a link. Errors: no_such_file_or_directory for a missing file, for a symbolic
// link below the folder and for a path that does not lead below it (the last two with a warning);
// invalid_argument for anything but a regular file (a FIFO is never waited on); otherwise the
// system's error.
std::expected<BackupFile, std::error_code> open_backup_file(const std::filesystem::path& folder,
                                                            const std::filesystem::path& path);

// A file named the way build_hashed_backup_path names it, folder / xx / fileID: open_backup_file
// with the path's grandparent as the folder.
std::expected<BackupFile, std::error_code> open_hashed_backup_file(const std::filesystem::path& path);

// True when `path` is a regular file below `folder` by the same rules. Only looks at it, so a file
// that may not be read still counts (reading it then fails with its own error).
bool is_backup_file(const std::filesystem::path& folder, const std::filesystem::path& path);

// "sms.db is not a regular file: <path>" when something other than a regular file (a symbolic link,
// a FIFO, a folder) stands at `path`, not following a link there; nothing when a regular file or
// nothing stands there. `relative_path` is the file's path in the backup; its last part names it.
std::optional<std::string> describe_non_regular_file(std::string_view relative_path, const std::filesystem::path& path);

// A database of the backup folder (Manifest.db, sms.db, an address book), read-only and immutable
// like every database of a backup, after the checks of open_backup_file. The engine opens it at
// the folder's real path and is told to refuse a symbolic link anywhere on the way, so a link put
// in after the check is refused as well.
corvane::sqlite::Result<corvane::sqlite::Connection> open_backup_database(const std::filesystem::path& folder,
                                                                          const std::filesystem::path& path);

}  // namespace corvane::backup_probe
