// Writing an export's files: byte sinks, an 8 KiB buffered file writer, and files that appear
// under their final name only once they are complete.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "corvane/export_model/error.hpp"

namespace corvane::exports {

// Where the bytes of a document go.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual std::expected<void, std::error_code> write(std::string_view bytes) = 0;
};

// Collects everything in memory (tests, and text embedded in pages).
class StringSink final : public ByteSink {
 public:
  std::expected<void, std::error_code> write(std::string_view bytes) override {
    text.append(bytes);
    return {};
  }
  std::string text;
};

// An open file descriptor behind a buffer of 8,192 bytes. Does not own the descriptor; flush()
// before closing it.
class BufferedFileWriter final : public ByteSink {
 public:
  static constexpr std::size_t kCapacity = 8192;
  explicit BufferedFileWriter(int fd);
  std::expected<void, std::error_code> write(std::string_view bytes) override;
  std::expected<void, std::error_code> flush();

 private:
  int fd_;
  std::string buffer_;
};

// A file written under a temporary name beside its final one (created exclusively, read and
// write for all less the file-creation mask) and renamed over it by commit(), after a sync, so
// that the final name only ever holds a complete file: an earlier file of that name stays until
// the new one replaces it whole. Dropped without a successful commit, it removes its temporary.
class PendingFile {
 public:
  // ExportError::Filesystem when the temporary cannot be created (a missing folder is not made).
  static ExportResult<PendingFile> create(const std::filesystem::path& final_path);

  PendingFile(PendingFile&&) noexcept;
  PendingFile& operator=(PendingFile&&) noexcept;
  ~PendingFile();

  // Open for writing until commit() or close_descriptor().
  int fd() const;
  const std::filesystem::path& temporary_path() const;
  const std::filesystem::path& final_path() const;

  // For a writer that opens the temporary by its name itself: our descriptor is closed first.
  void close_descriptor();

  // Gives the file up: the temporary is closed and removed, the final name left as it was.
  void discard();

  // Syncs and closes the temporary and renames it to the final name; ExportError::Filesystem
  // on failure, and then the temporary is gone.
  ExportResult<void> commit();

 private:
  struct State;
  explicit PendingFile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace corvane::exports
