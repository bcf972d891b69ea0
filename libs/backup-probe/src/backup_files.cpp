#include "corvane/backup_probe/backup_files.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvane/common/text.hpp"

namespace corvane::backup_probe {
namespace fs = std::filesystem;

namespace {

std::error_code system_error(int error) { return {error, std::generic_category()}; }
std::error_code missing() { return std::make_error_code(std::errc::no_such_file_or_directory); }

// A descriptor owned for the length of one walk.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// An empty folder, as the parent of a bare file name, is the current one.
fs::path folder_or_here(const fs::path& folder) { return folder.empty() ? fs::path(".") : folder; }

// The components of `path` below `folder`, compared lexically (both are built by joining names,
// never by resolving); nothing when `path` is not strictly below `folder`.
std::optional<std::vector<std::string>> components_below(const fs::path& folder, const fs::path& path) {
  const fs::path relative = path.lexically_normal().lexically_relative(folder_or_here(folder).lexically_normal());
  if (relative.empty() || relative.is_absolute()) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    const std::string& name = part.native();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    parts.push_back(name);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

void warn_outside(const fs::path& folder, const fs::path& path) {
  fmt::print(stderr, "warning: {} is not inside the backup folder {}; it is treated as missing\n", display_path(path),
             display_path(folder));
}

// The error of a refused openat of `name` in `dir`: a symbolic link (O_NOFOLLOW answers ELOOP on
// Linux and macOS, EMLINK on some other systems) reads as a missing file, after a warning.
std::error_code refusal(int dir, const std::string& name, int error, const fs::path& folder, const fs::path& path) {
  if (error == ELOOP || error == EMLINK || error == ENOTDIR) {
    struct stat info {};
    if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
      if (path.filename() == name) {
        fmt::print(stderr, "warning: {} is a symbolic link inside the backup folder {}; it is treated as missing\n",
                   display_path(path), display_path(folder));
      } else {
        fmt::print(stderr,
                   "warning: {} lies behind the symbolic link {} inside the backup folder {}; it is treated as "
                   "missing\n",
                   display_path(path), to_valid_utf8(name), display_path(folder));
      }
      return missing();
    }
  }
  return system_error(error);
}

struct ParentOfFile {
  Descriptor dir;    // the folder that holds the file
  std::string name;  // the file's name in it
};

// Opens `folder` and then, without following links, each folder below it on the way to `path`.
std::expected<ParentOfFile, std::error_code> walk_to_parent(const fs::path& folder, const fs::path& path) {
  auto parts = components_below(folder, path);
  if (!parts) {
    warn_outside(folder, path);
    return std::unexpected(missing());
  }
  Descriptor dir(::open(folder_or_here(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return std::unexpected(system_error(errno));
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    const std::string& name = (*parts)[i];
    Descriptor next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return std::unexpected(refusal(dir.get(), name, errno, folder, path));
    dir = std::move(next);
  }
  return ParentOfFile{std::move(dir), std::move(parts->back())};
}

}  // namespace

BackupFile& BackupFile::operator=(BackupFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

BackupFile::~BackupFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<BackupFile, std::error_code> open_backup_file(const fs::path& folder, const fs::path& path) {
  auto parent = walk_to_parent(folder, path);
  if (!parent) return std::unexpected(parent.error());
  // Without blocking: opening a FIFO for reading would otherwise wait for a writer forever.
  Descriptor file(::openat(parent->dir.get(), parent->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(refusal(parent->dir.get(), parent->name, errno, folder, path));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(system_error(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(system_error(errno));
  }
  return BackupFile(file.release(), static_cast<std::uint64_t>(info.st_size));
}

std::expected<BackupFile, std::error_code> open_hashed_backup_file(const fs::path& path) {
  return open_backup_file(path.parent_path().parent_path(), path);
}

bool is_backup_file(const fs::path& folder, const fs::path& path) {
  auto parent = walk_to_parent(folder, path);
  if (!parent) return false;
  struct stat info {};
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(info.st_mode)) {
    (void)refusal(parent->dir.get(), parent->name, ELOOP, folder, path);  // the warning
    return false;
  }
  return S_ISREG(info.st_mode);
}

std::optional<std::string> describe_non_regular_file(std::string_view relative_path, const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return std::nullopt;
  const std::size_t slash = relative_path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
  return fmt::format("{} is not a regular file: {}", to_valid_utf8(name), display_path(path));
}

corvane::sqlite::Result<corvane::sqlite::Connection> open_backup_database(const fs::path& folder,
                                                                          const fs::path& path) {
  const auto cannot_open = [&](const std::error_code& error) {
    return corvane::sqlite::Error{
        SQLITE_CANTOPEN, fmt::format("unable to open database file {}: {}", display_path(path), error.message())};
  };
  if (auto checked = open_backup_file(folder, path); !checked) return std::unexpected(cannot_open(checked.error()));
  // The same components below the folder's real path: a path without any link, which the engine,
  // told not to follow links, then opens only if that is still so.
  std::error_code error;
  fs::path real = fs::canonical(folder_or_here(folder), error);
  if (error) return std::unexpected(cannot_open(error));
  const auto parts = components_below(folder, path);  // present: the check above passed
  for (const auto& part : *parts) real /= part;
  return corvane::sqlite::Connection::open_with_flags(
      corvane::sqlite::file_uri(real) + "?mode=ro&immutable=1",
      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, 5000);
}

}  // namespace corvane::backup_probe
