#include "corvane/sms_ingest/encrypted_backup/temp_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "descriptor_database.hpp"
#include "fd_io.hpp"

namespace corvane::sms_ingest::encrypted_backup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNamePrefix = "corvane-decrypted-";

DecryptError filesystem_error(const fs::path& path) { return DecryptError::filesystem(last_error(), path); }

#ifdef O_TMPFILE
// Answers the descriptor, or -1 with errno set. Where the file system has no unnamed files the
// kernel answers EOPNOTSUPP (EISDIR before Linux 3.11).
int open_unnamed(const fs::path& folder) {
  // O_EXCL: the file can never be given a name later either.
  return ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
}
bool unnamed_files_unsupported(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }
#endif

fs::path descriptor_path(int fd) {
#ifdef __linux__
  return fmt::format("/proc/self/fd/{}", fd);
#else
  return fmt::format("/dev/fd/{}", fd);
#endif
}

// "<prefix>XXXXXX" as mkstemp makes it, or that name with a database journal's suffix.
bool is_decrypted_copy_name(std::string_view name) {
  if (!name.starts_with(kNamePrefix)) return false;
  name.remove_prefix(kNamePrefix.size());
  const auto chosen = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  if (name.size() < 6 || !std::ranges::all_of(name.substr(0, 6), chosen)) return false;
  const std::string_view suffix = name.substr(6);
  return suffix.empty() || suffix == "-wal" || suffix == "-shm" || suffix == "-journal";
}

}  // namespace

TempFile::TempFile(int fd) : fd_(fd), path_(descriptor_path(fd)) {}

DecryptResult<TempFile> TempFile::create() {
  std::error_code ec;
  const fs::path folder = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(DecryptError::filesystem(ec, "temporary folder"));
#ifdef O_TMPFILE
  if (const int fd = open_unnamed(folder); fd >= 0) return TempFile(fd);
  if (!unnamed_files_unsupported(errno)) return std::unexpected(filesystem_error(folder));
#endif
  std::string name = (folder / fmt::format("{}XXXXXX", kNamePrefix)).string();
  // mkstemp creates the file exclusively with mode 0600; it loses its name before a single
  // decrypted byte is written, so a crash in between leaves an empty file at most.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(filesystem_error(name));
  if (::unlink(name.c_str()) != 0) {
    DecryptError error = filesystem_error(name);
    ::close(fd);
    return std::unexpected(std::move(error));
  }
  return TempFile(fd);
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

DecryptResult<void> TempFile::write_all(const void* data, std::size_t size) const {
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return std::unexpected(filesystem_error(path_));
  if (auto written = write_fully(fd_, data, size); !written) {
    return std::unexpected(DecryptError::filesystem(written.error(), path_));
  }
  return {};
}

corvane::sqlite::Result<corvane::sqlite::Connection> TempFile::open_database() const {
  return open_descriptor_database(fd_);
}

void TempFile::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
}

void remove_leftover_decrypted_files() noexcept {
  std::error_code ec;
  const fs::path folder = fs::temp_directory_path(ec);
  if (ec) return;
  fs::directory_iterator entries(folder, ec);
  for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
    if (!is_decrypted_copy_name(entries->path().filename().string())) continue;
    struct stat info {};
    if (::lstat(entries->path().c_str(), &info) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    ::unlink(entries->path().c_str());
  }
}

}  // namespace corvane::sms_ingest::encrypted_backup
