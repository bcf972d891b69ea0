// A self-deleting temporary file for decrypted backup data.
#pragma once

#include <filesystem>
#include <utility>

#include "corvane/sms_ingest/encrypted_backup/error.hpp"

namespace corvane::sms_ingest::encrypted_backup {

// A uniquely named file in the system's temporary folder (TMPDIR), created exclusively with mode
// 0600. Dropping it removes the file together with the -wal, -shm and -journal files that a
// database engine may have made beside it, so no decrypted byte outlives its owner.
class TempFile {
 public:
  // Filesystem when the file cannot be created.
  static DecryptResult<TempFile> create();

  TempFile() = default;
  TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { remove(); }

  const std::filesystem::path& path() const { return path_; }

  // Writes `size` bytes at `data` into the file, replacing its contents. Filesystem on failure.
  DecryptResult<void> write_all(const void* data, std::size_t size) const;

 private:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  void remove() noexcept;
  std::filesystem::path path_;
};

}  // namespace corvane::sms_ingest::encrypted_backup
