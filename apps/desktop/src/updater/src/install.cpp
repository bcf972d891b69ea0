/*
 * Replaces an executable in three steps that must run in order: create_beside opens a temporary
 * file, append fills it, and install_package_file renames it over the target. PackageFile owns the
 * descriptor and the temporary name throughout, so an early return on the way removes the file
 * through the destructor. The temporary file shares the target's folder, which lets a single
 * rename swap the two. Errors that mean missing write rights become FolderNotWritable, other
 * failures Install.
 */
#include "corvane/updater/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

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

// Decides between the two error kinds: a read-only file system counts as a refusal, a full disk
// does not.
bool is_refusal(const std::error_code& error) {
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
         error == std::errc::read_only_file_system;
}

std::error_code errno_code(int error) { return std::error_code(error, std::generic_category()); }

std::string folder_not_writable_text(const fs::path& folder) {
  return fmt::format(
      "Corvane cannot write to the folder {} where it is installed, so the update cannot be put in place. "
      "Move Corvane to a folder you can write to, or install the update by hand.",
      display_path(folder));
}

// Used when the file is created and again before the rename, since the executable can change in
// between and its current mode is needed then.
UpdaterResult<struct stat> installed_status(const fs::path& executable) {
  struct stat status {};
  if (::stat(executable.c_str(), &status) != 0) {
    return updater_error(
        Kind::Install, fmt::format("cannot read the installed executable: {}", std::generic_category().message(errno)));
  }
  if (!S_ISREG(status.st_mode)) {
    return updater_error(Kind::Install, "the installed executable is not a regular file");
  }
  return status;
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
  // "/opt/corvane (deleted)" becomes "/opt/corvane"; canonical then fails if nothing exists at
  // that path.
  if (link.ends_with(kDeleted)) link.resize(link.size() - kDeleted.size());
  fs::path executable = fs::canonical(link, error);
#endif
  if (error) return std::unexpected("cannot find the running executable: " + error.message());
  return executable;
}

UpdaterResult<PackageFile> PackageFile::create_beside(const fs::path& executable) {
  auto status = installed_status(executable);
  if (!status) return std::unexpected(std::move(status.error()));
  const fs::path folder = executable.parent_path();
  // Checked first so that a folder the user cannot write is named as such even where the new file
  // could not be created for another reason as well.
  if (::access(folder.c_str(), W_OK) != 0 && is_refusal(errno_code(errno))) {
    return updater_error(Kind::FolderNotWritable, folder_not_writable_text(folder));
  }
  // The process id keeps names of running processes apart and the counter those of calls within
  // one, as in "corvane.tmp-4242-0" and "corvane.tmp-4242-1".
  static std::atomic<unsigned> counter{0};
  PackageFile file;
  file.executable_ = executable;
  file.path_ = executable;
  file.path_ += fmt::format(".tmp-{}-{}", ::getpid(), counter.fetch_add(1));
  do {
    // O_EXCL refuses a name that already exists, even as a link, so no other file is opened or
    // overwritten. O_RDWR lets the content be read back through the same descriptor.
    file.fd_ = ::open(file.path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (file.fd_ < 0 && errno == EINTR);
  if (file.fd_ < 0) {
    const std::error_code error = errno_code(errno);
    // The file was not created here, so its name is forgotten; otherwise the destructor would
    // unlink a file that belongs to someone else.
    file.path_.clear();
    if (is_refusal(error)) return updater_error(Kind::FolderNotWritable, folder_not_writable_text(folder));
    return updater_error(Kind::Install, fmt::format("cannot write the update beside the executable: {}", error.message()));
  }
  return file;
}

// The source is left with -1 and an empty path, so its destructor neither closes the descriptor
// nor removes the file.
PackageFile::PackageFile(PackageFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::exchange(other.path_, {})),
      executable_(std::exchange(other.executable_, {})),
      size_(std::exchange(other.size_, 0)) {}

PackageFile& PackageFile::operator=(PackageFile&& other) noexcept {
  if (this != &other) {
    // The file held so far is removed first, or its descriptor and temporary name would be lost;
    // the self-assignment test keeps this from destroying the file being moved.
    discard();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::exchange(other.path_, {});
    executable_ = std::exchange(other.executable_, {});
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

PackageFile::~PackageFile() { discard(); }

// An empty path means there is nothing to unlink. Both members are reset, so a second call does
// nothing.
void PackageFile::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

UpdaterResult<void> PackageFile::append(std::string_view bytes) {
  if (auto written = write_all(fd_, bytes); !written) {
    return updater_error(Kind::Install,
                         fmt::format("cannot write the update beside the executable: {}", written.error().message()));
  }
  // Counted only after the whole piece is written; a failed write may leave part of it in the
  // file, so the package should then be dropped.
  size_ += bytes.size();
  return {};
}

// Takes the package by value, so a failed return destroys it and with it the temporary file.
UpdaterResult<void> install_package_file(PackageFile package) {
  if (package.size_ == 0) return updater_error(Kind::Install, "the update package is empty");
  auto status = installed_status(package.executable_);
  if (!status) return std::unexpected(std::move(status.error()));
  // Permission bits only: an update never hands set-user-id or set-group-id rights on.
  const mode_t mode = status->st_mode & 0777;
  // Each step runs only if those before it succeeded, and the first error is kept. The mode is set
  // before fsync, and the content is synced before the rename, so that after a crash the final
  // name does not point to unfinished data. The exchange marks the descriptor as closed even if
  // close fails, so discard cannot close it a second time.
  std::error_code failure;
  if (::fchmod(package.fd_, mode) != 0) failure = errno_code(errno);
  if (!failure && ::fsync(package.fd_) != 0) failure = errno_code(errno);
  if (!failure && ::close(std::exchange(package.fd_, -1)) != 0) failure = errno_code(errno);
  if (!failure && ::rename(package.path_.c_str(), package.executable_.c_str()) != 0) failure = errno_code(errno);
  if (failure) {
    const fs::path folder = package.executable_.parent_path();
    if (is_refusal(failure)) return updater_error(Kind::FolderNotWritable, folder_not_writable_text(folder));
    return updater_error(Kind::Install, fmt::format("cannot replace the installed executable: {}", failure.message()));
  }
  package.path_.clear();  // it is the executable now
  // The rename itself must survive a crash, or the old executable comes back.
  const int dir = ::open(package.executable_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new executable is already in place here, so a folder that cannot be opened or synced does
  // not turn the result into a failure.
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

UpdaterResult<void> replace_executable(const fs::path& executable, std::string_view bytes) {
  // Checked before create_beside, so empty input never creates a temporary file.
  if (bytes.empty()) return updater_error(Kind::Install, "the update package is empty");
  auto package = PackageFile::create_beside(executable);
  if (!package) return std::unexpected(std::move(package.error()));
  if (auto written = package->append(bytes); !written) return written;
  return install_package_file(std::move(*package));
}

}  // namespace corvane::updater
