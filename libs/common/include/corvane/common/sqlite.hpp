// A thin RAII layer over the SQLite C API (served by SQLCipher).
//
// Connection owns an sqlite3 handle, Statement a prepared statement, Transaction a BEGIN that
// rolls back unless committed. Errors come back as values carrying the engine's own message text,
// which callers wrap in their module's error type.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace corvane::sqlite {

struct Error {
  int code = 0;         // the engine's primary result code (SQLITE_BUSY, ...), 0 when raised here
  std::string message;  // the engine's text, e.g. "no such table: x"
};

template <class T>
using Result = std::expected<T, Error>;

class Statement;

// Opens with the read-write/create/URI/no-mutex flags and a 5000 ms busy timeout unless told otherwise.
class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Read-write, created when absent, URI names accepted, no per-connection mutex, busy timeout 5000 ms.
  static Result<Connection> open_read_write(const std::filesystem::path& path);
  // Read-only and immutable (the file is never written, no -wal/-shm is created beside it),
  // for databases that belong to someone else, such as those inside a phone backup.
  static Result<Connection> open_read_only_immutable(const std::filesystem::path& path);
  // Any flags; `name` is handed to the engine as it stands; `vfs` names a registered file back end
  // (null: the default one).
  static Result<Connection> open_with_flags(const std::string& name, int flags, int busy_timeout_ms,
                                            const char* vfs = nullptr);

  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }
  void close();

  // Runs every statement of `sql` in order; stops at the first failure.
  Result<void> exec(const std::string& sql);
  Result<Statement> prepare(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  bool in_transaction() const;

  // The error text the engine holds for this connection right now.
  Error last_error() const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1 (?1, ?2, ...). Binding failures surface at step().
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::nullopt_t);
  Statement& bind_blob(int index, std::span<const std::uint8_t> bytes);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, std::nullopt);
  }

  // true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to completion, ignoring rows.
  Result<void> run();
  void reset();
  void clear_bindings();

  int column_count() const;
  bool column_is_null(int index) const;
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  std::string column_text(int index) const;  // "" for NULL
  std::optional<std::string> column_optional_text(int index) const;
  std::optional<std::int64_t> column_optional_int64(int index) const;
  std::vector<std::uint8_t> column_blob(int index) const;
  int column_type(int index) const;
  std::string column_name(int index) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  Error bind_error_{};
  bool bind_failed_ = false;
  void note_bind(int rc);
};

// BEGIN on construction through begin(); ROLLBACK on destruction unless commit() succeeded.
class Transaction {
 public:
  enum class Mode { Deferred, Immediate };
  static Result<Transaction> begin(Connection& connection, Mode mode = Mode::Deferred);
  Transaction(Transaction&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  Result<void> commit();
  void rollback();

 private:
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_ = nullptr;
};

// An identifier wrapped in double quotes with inner double quotes doubled.
std::string quote_identifier(std::string_view name);
// A text literal wrapped in single quotes with inner single quotes doubled.
std::string quote_literal(std::string_view text);
// A `file:` URI for a path, with the characters that URIs reserve percent-encoded.
std::string file_uri(const std::filesystem::path& path);

}  // namespace corvane::sqlite
