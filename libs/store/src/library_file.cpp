#include "corvane/store/library_file.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "corvane/common/private_files.hpp"
#include "corvane/common/sealed_temp_files.hpp"
#include "corvane/common/text.hpp"
#include "corvane/store/schema.hpp"

namespace corvane::store {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};

StoreError errno_error(int error_number) { return StoreError::filesystem(std::error_code(error_number, std::generic_category())); }

// The file name with the text after its last dot replaced (or ".ext" appended when it has none).
fs::path with_extension(const fs::path& path, std::string_view extension) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  std::string replaced = (dot == std::string::npos || dot == 0) ? name + "." : name.substr(0, dot + 1);
  replaced += extension;
  return path.parent_path() / replaced;
}

bool names_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);  // follows symbolic links
}

StoreResult<void> rename_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return std::unexpected(StoreError::filesystem(ec));
  return {};
}

// A conversion whose swap failed half-way can leave no library but its plaintext backup.
// Put the backup back so the open that follows converts it again instead of starting empty.
StoreResult<void> restore_interrupted_conversion(const fs::path& path) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) return {};
  const fs::path backup = plaintext_backup_path(path);
  if (!names_regular_file(backup)) return {};
  return rename_file(backup, path);
}

// Runs steps 2 to 5 of opening an encrypted library: conversion, keyed connection, schema.
StoreResult<Connection> open_encrypted_library_file(const fs::path& path, std::string_view key) {
  if (names_regular_file(path)) {
    auto plaintext = is_plaintext_sqlite_file(path);
    if (!plaintext) return std::unexpected(plaintext.error());
    if (*plaintext) {
      auto migrated = migrate_plaintext_library_to_encrypted(path, key);
      if (!migrated) return std::unexpected(migrated.error());
    }
  }
  auto connection = open_encrypted_connection(path, key);
  if (!connection) return connection;
  auto schema = initialize_schema(*connection);
  if (!schema) return std::unexpected(schema.error());
  return connection;
}

}  // namespace

fs::path sqlite_sidecar_path(const fs::path& path, std::string_view suffix) {
  return fs::path(fmt::format("{}-{}", path.string(), suffix));
}

fs::path encrypted_copy_path(const fs::path& library_path) {
  return with_extension(library_path, "sqlcipher-encrypted.sqlite3");
}

fs::path plaintext_backup_path(const fs::path& library_path) {
  return with_extension(library_path, "plaintext-backup.sqlite3");
}

StoreResult<std::string> checked_raw_key(std::string_view key) {
  const std::string_view trimmed = corvane::trim(key);
  if (trimmed.empty()) return std::unexpected(StoreError::filesystem("SQLCipher key is empty"));
  bool hex = trimmed.size() == 64;
  for (char c : trimmed) {
    hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  }
  if (!hex) return std::unexpected(StoreError::filesystem("SQLCipher key must be 64 hexadecimal digits"));
  return std::string(trimmed);
}

StoreResult<void> ensure_parent_dir(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  if (auto made = create_private_directories(parent); !made) return std::unexpected(StoreError::filesystem(made.error()));
  return {};
}

StoreResult<void> remove_if_exists(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno_error(errno));
  return {};
}

// The engine creates a missing database with its own mode (0644 before the mask), and its -wal and
// -shm files take the database's: the library is made first, the user's alone, so that all of them
// are. Whatever keeps it from being made here also keeps the engine from it, which says so.
namespace {
void create_private_file_if_absent(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
  if (fd >= 0) ::close(fd);
}
}  // namespace

// Library connections open under the back end that encrypts temporary files (see
// sealed_temp_files.hpp). They keep temporary tables and sorts in memory nonetheless: with
// temporary files, every page a statement inside a transaction changes is also encrypted into its
// statement journal, which made writing rows one statement each five times slower. A connection
// that sorts more than memory should hold (the import, building the indexes of every message of the
// library) turns temporary files on for itself; its sorts then spill sealed, in bounded pieces, on
// helper threads.
StoreResult<Connection> open_library_connection(const fs::path& path) {
  const char* vfs = corvane::sqlite::sealed_temp_files_vfs();
  if (vfs == nullptr) return std::unexpected(StoreError::sqlite({SQLITE_ERROR, "no SQLite file back end"}));
  return from_sqlite(Connection::open_with_flags(
      path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, 5000, vfs));
}

StoreResult<void> apply_connection_pragmas(Connection& connection) {
  return from_sqlite(connection.exec("PRAGMA foreign_keys = ON;PRAGMA journal_mode = WAL;PRAGMA temp_store = MEMORY;"));
}

StoreResult<bool> is_plaintext_sqlite_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error(errno));
  std::array<char, 16> header{};
  ssize_t got;
  do {
    got = ::read(fd, header.data(), header.size());
  } while (got < 0 && errno == EINTR);
  const int read_errno = errno;
  ::close(fd);
  if (got < 0) return std::unexpected(errno_error(read_errno));
  return got == static_cast<ssize_t>(header.size()) && std::string_view(header.data(), header.size()) == kSqliteHeader;
}

StoreResult<Connection> open_encrypted_connection(const fs::path& path, std::string_view key) {
  auto connection = open_library_connection(path);
  if (!connection) return connection;
  auto raw_key = checked_raw_key(key);
  if (!raw_key) return std::unexpected(raw_key.error());  // the connection closes on return

  auto keyed = connection->exec(fmt::format("PRAGMA key = \"x'{}'\";", *raw_key));
  if (!keyed) return std::unexpected(StoreError::sqlite(keyed.error()));

  // The first read of the file: a wrong key, or a file that is no database, fails here.
  auto check = connection->prepare("SELECT count(*) FROM sqlite_master");
  if (!check) return std::unexpected(StoreError::sqlite(check.error()));
  auto row = check->step();
  if (!row) return std::unexpected(StoreError::sqlite(row.error()));
  if (!*row) return std::unexpected(StoreError::sqlite({0, "query returned no rows"}));
  check = {};

  auto pragmas = apply_connection_pragmas(*connection);
  if (!pragmas) return std::unexpected(pragmas.error());
  return connection;
}

StoreResult<void> migrate_plaintext_library_to_encrypted(const fs::path& path, std::string_view key) {
  // The key is spliced into the ATTACH statement below, so it must be checked before anything else.
  auto raw_key = checked_raw_key(key);
  if (!raw_key) return std::unexpected(raw_key.error());

  const fs::path encrypted = encrypted_copy_path(path);
  for (const fs::path& leftover :
       {encrypted, sqlite_sidecar_path(encrypted, "wal"), sqlite_sidecar_path(encrypted, "shm")}) {
    auto removed = remove_if_exists(leftover);
    if (!removed) return removed;
  }

  create_private_file_if_absent(encrypted);
  {
    auto plaintext = from_sqlite(Connection::open_read_write(path));
    if (!plaintext) return std::unexpected(plaintext.error());
    auto step = from_sqlite(plaintext->exec("PRAGMA wal_checkpoint(FULL);"));
    if (!step) return step;
    step = from_sqlite(plaintext->exec(fmt::format("ATTACH DATABASE {} AS encrypted KEY \"x'{}'\";",
                                                   corvane::sqlite::quote_literal(encrypted.string()), *raw_key)));
    if (!step) return step;
    step = from_sqlite(plaintext->exec("SELECT sqlcipher_export('encrypted');DETACH DATABASE encrypted;"));
    if (!step) return step;
  }  // the plaintext connection closes here

  {
    auto verified = open_encrypted_connection(encrypted, *raw_key);
    if (!verified) return std::unexpected(verified.error());
  }

  const fs::path backup = plaintext_backup_path(path);
  if (auto removed = remove_if_exists(backup); !removed) return removed;
  if (auto moved = rename_file(path, backup); !moved) return moved;
  if (auto swapped = rename_file(encrypted, path); !swapped) {
    (void)rename_file(backup, path);  // best effort; a later open also restores the backup
    return swapped;
  }

  for (const fs::path& leftover : {sqlite_sidecar_path(path, "wal"), sqlite_sidecar_path(path, "shm"),
                                   sqlite_sidecar_path(backup, "wal"), sqlite_sidecar_path(backup, "shm"), backup}) {
    auto removed = remove_if_exists(leftover);
    if (!removed) return removed;
  }
  return {};
}

StoreResult<Connection> open_library(const fs::path& path) {
  if (auto parent = ensure_parent_dir(path); !parent) return std::unexpected(parent.error());
  create_private_file_if_absent(path);
  auto connection = open_library_connection(path);
  if (!connection) return connection;
  if (auto pragmas = apply_connection_pragmas(*connection); !pragmas) return std::unexpected(pragmas.error());
  if (auto schema = initialize_schema(*connection); !schema) return std::unexpected(schema.error());
  return connection;
}

StoreResult<Connection> open_library_encrypted(const fs::path& path, std::string_view key) {
  if (auto parent = ensure_parent_dir(path); !parent) return std::unexpected(parent.error());
  if (auto restored = restore_interrupted_conversion(path); !restored) return std::unexpected(restored.error());
  create_private_file_if_absent(path);
  return open_encrypted_library_file(path, key);
}

StoreResult<std::optional<Connection>> open_existing_library_encrypted(const fs::path& path, std::string_view key) {
  if (auto restored = restore_interrupted_conversion(path); !restored) return std::unexpected(restored.error());
  if (!names_regular_file(path)) return std::optional<Connection>{};
  auto connection = open_encrypted_library_file(path, key);
  if (!connection) return std::unexpected(connection.error());
  return std::optional<Connection>(std::move(*connection));
}

}  // namespace corvane::store
