#include "corvane/export_model/file_output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "corvane/common/file_write.hpp"
#include "corvane/common/private_files.hpp"

namespace corvane::exports {
namespace fs = std::filesystem;

namespace {

std::error_code errno_code(int error) { return std::error_code(error, std::generic_category()); }

}  // namespace

BufferedFileWriter::BufferedFileWriter(int fd) : fd_(fd) { buffer_.reserve(kCapacity); }

std::expected<void, std::error_code> BufferedFileWriter::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() <= kCapacity) {
    buffer_.append(bytes);
    return {};
  }
  if (auto flushed = flush(); !flushed) return flushed;
  if (bytes.size() >= kCapacity) return write_all(fd_, bytes);
  buffer_.append(bytes);
  return {};
}

std::expected<void, std::error_code> BufferedFileWriter::flush() {
  if (buffer_.empty()) return {};
  auto written = write_all(fd_, buffer_);
  // What could not be written is dropped either way: a retry would repeat bytes already out.
  buffer_.clear();
  return written;
}

struct PendingFile::State {
  fs::path final_path;
  fs::path temp_path;
  int fd = -1;
  bool renamed = false;

  ~State() { discard(); }

  void close_fd() {
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }

  void discard() {
    close_fd();
    if (!renamed && !temp_path.empty()) ::unlink(temp_path.c_str());
    temp_path.clear();
  }
};

PendingFile::PendingFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
PendingFile::PendingFile(PendingFile&&) noexcept = default;
PendingFile& PendingFile::operator=(PendingFile&&) noexcept = default;
PendingFile::~PendingFile() = default;

ExportResult<PendingFile> PendingFile::create(const fs::path& final_path) {
  static std::atomic<unsigned> counter{0};
  // A name of our own beside the target, created exclusively: never an existing file, never a
  // file that another writer (another export, another thread) is filling.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path temp_path = final_path;
    temp_path += fmt::format(".tmp-{}-{}", ::getpid(), counter.fetch_add(1));
    int fd;
    do {
      fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      auto state = std::make_unique<State>();
      state->final_path = final_path;
      state->temp_path = std::move(temp_path);
      state->fd = fd;
      return PendingFile(std::move(state));
    }
    if (errno != EEXIST) return std::unexpected(ExportError::filesystem(errno_code(errno)));
  }
  return std::unexpected(ExportError::filesystem(errno_code(EEXIST)));
}

int PendingFile::fd() const { return state_->fd; }
const fs::path& PendingFile::temporary_path() const { return state_->temp_path; }
const fs::path& PendingFile::final_path() const { return state_->final_path; }
void PendingFile::close_descriptor() { state_->close_fd(); }
void PendingFile::discard() { state_->discard(); }

ExportResult<void> PendingFile::commit() {
  State& s = *state_;
  auto fail = [&s](int error) -> ExportResult<void> {
    s.discard();
    return std::unexpected(ExportError::filesystem(errno_code(error)));
  };
  if (s.temp_path.empty() || s.renamed) return fail(EBADF);
  if (s.fd < 0) {
    // Written by someone else through its name: open it again to sync what they wrote.
    do {
      s.fd = ::open(s.temp_path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (s.fd < 0 && errno == EINTR);
    if (s.fd < 0) return fail(errno);
  }
  // On disk before it takes the final name, so a crash leaves the old file or the whole new one.
  if (::fsync(s.fd) != 0) return fail(errno);
  if (::close(std::exchange(s.fd, -1)) != 0) return fail(errno);
  if (::rename(s.temp_path.c_str(), s.final_path.c_str()) != 0) return fail(errno);
  s.renamed = true;
  return {};
}

}  // namespace corvane::exports
