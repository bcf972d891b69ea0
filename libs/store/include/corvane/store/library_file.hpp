// Opening the library file: folders, the raw SQLCipher key, connection pragmas and the one-time
// conversion of a library that an earlier version wrote in plaintext.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/common/sqlite.hpp"
#include "corvane/store/error.hpp"

namespace corvane::store {

using Connection = corvane::sqlite::Connection;

// A plaintext library (no key): parent folder, pragmas, schema.
StoreResult<Connection> open_library(const std::filesystem::path& path);

// Opens or creates the encrypted library, converting a plaintext one first; ends with the schema step.
StoreResult<Connection> open_library_encrypted(const std::filesystem::path& path, std::string_view key);

// Like open_library_encrypted, but answers nothing (and creates nothing) when there is no library file.
StoreResult<std::optional<Connection>> open_existing_library_encrypted(const std::filesystem::path& path,
                                                                       std::string_view key);

// A connection with the key checked and the pragmas set, without the schema step.
StoreResult<Connection> open_encrypted_connection(const std::filesystem::path& path, std::string_view key);

// "PRAGMA foreign_keys = ON;" then "PRAGMA journal_mode = WAL;".
StoreResult<void> apply_connection_pragmas(Connection& connection);

// True only when the first 16 bytes are the plaintext SQLite header.
StoreResult<bool> is_plaintext_sqlite_file(const std::filesystem::path& path);

// Converts a plaintext library at `path` into an encrypted one in place.
StoreResult<void> migrate_plaintext_library_to_encrypted(const std::filesystem::path& path, std::string_view key);

StoreResult<void> ensure_parent_dir(const std::filesystem::path& path);
StoreResult<void> remove_if_exists(const std::filesystem::path& path);

// "{path}-{suffix}", e.g. library.sqlite3-wal.
std::filesystem::path sqlite_sidecar_path(const std::filesystem::path& path, std::string_view suffix);

// The conversion's temporary files: library.sqlcipher-encrypted.sqlite3 and
// library.plaintext-backup.sqlite3 beside library.sqlite3.
std::filesystem::path encrypted_copy_path(const std::filesystem::path& library_path);
std::filesystem::path plaintext_backup_path(const std::filesystem::path& library_path);

// The key as SQLCipher will take it: trimmed, and required to be 64 hexadecimal digits (a raw
// 256-bit key). Blank gives "SQLCipher key is empty"; anything else that is not 64 hex digits is
// refused before it can reach a statement.
StoreResult<std::string> checked_raw_key(std::string_view key);

}  // namespace corvane::store
