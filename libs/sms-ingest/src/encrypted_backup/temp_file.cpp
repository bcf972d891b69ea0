#include "corvane/sms_ingest/encrypted_backup/temp_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "corvane/common/text.hpp"
#include "fd_io.hpp"

namespace corvane::sms_ingest::encrypted_backup {

namespace fs = std::filesystem;

DecryptResult<TempFile> TempFile::create() {
  std::error_code ec;
  const fs::path folder = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(DecryptError::filesystem(ec, "temporary folder"));
  std::string name = (folder / "corvane-decrypted-XXXXXX").string();
  // mkstemp creates the file exclusively with mode 0600.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(DecryptError::filesystem(std::error_code(errno, std::generic_category()), name));
  ::close(fd);
  return TempFile(fs::path(name));
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

DecryptResult<void> TempFile::write_all(const void* data, std::size_t size) const {
  FileDescriptor out(::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!out) return std::unexpected(DecryptError::filesystem(last_error(), path_));
  if (auto written = write_fully(out.get(), data, size); !written) {
    return std::unexpected(DecryptError::filesystem(written.error(), path_));
  }
  if (auto closed = out.close(); !closed) return std::unexpected(DecryptError::filesystem(closed.error(), path_));
  return {};
}

void TempFile::remove() noexcept {
  if (path_.empty()) return;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::error_code ignored;
    fs::remove(fs::path(path_.native() + suffix), ignored);
  }
  path_.clear();
}

}  // namespace corvane::sms_ingest::encrypted_backup
