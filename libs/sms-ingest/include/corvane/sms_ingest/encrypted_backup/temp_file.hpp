// A self-deleting temporary file for decrypted backup data.
#pragma once

#include <filesystem>
#include <utility>

#include "corvane/common/sqlite.hpp"
#include "corvane/sms_ingest/encrypted_backup/error.hpp"

namespace corvane::sms_ingest::encrypted_backup {

// A file in the system's temporary folder (TMPDIR), mode 0600, that has no name in any folder:
// it is made unnamed (or, where the file system cannot, unlinked before a byte is written) and
// lives only as this record's open descriptor. Whenever the process ends, even killed, the system
// frees it with the descriptor, so no decrypted byte ever outlives its owner on disk.
class TempFile {
 public:
  // Filesystem when the file cannot be created.
  static DecryptResult<TempFile> create();

  TempFile() = default;
  TempFile(TempFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, {})) {}
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { close(); }

  // A name that reaches the file through this process's descriptor (/proc/self/fd/N on Linux) for
  // as long as the record lives, for code that opens files by name. Empty once moved from.
  const std::filesystem::path& path() const { return path_; }

  // Writes `size` bytes at `data` into the file, replacing its contents. Filesystem on failure.
  DecryptResult<void> write_all(const void* data, std::size_t size) const;

  // The contents as a database, read-only and immutable. The engine cannot open the file by its
  // name (a symbolic link), so this is the way to open it.
  corvane::sqlite::Result<corvane::sqlite::Connection> open_database() const;

 private:
  explicit TempFile(int fd);
  void close() noexcept;
  int fd_ = -1;
  std::filesystem::path path_;
};

// Removes what a version that named its decrypted copies ("corvane-decrypted-XXXXXX" in TMPDIR,
// with the journals a database engine made beside them) left when it was killed. Only regular
// files of this user with that name go. Errors are ignored.
void remove_leftover_decrypted_files() noexcept;

}  // namespace corvane::sms_ingest::encrypted_backup
