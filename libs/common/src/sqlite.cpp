/*
 * Wraps SQLite's C interface in owning connections, statements and transactions that return errors
 * as values. A Connection prepares Statements, which take bindings, are stepped row by row and are
 * then read by column; a Transaction runs its BEGIN, COMMIT and ROLLBACK through the connection's
 * exec. A failed bind is remembered and surfaces at the next step, so binds can be chained
 * unchecked. The quoting and URI helpers make names and text fit for SQL or for opening a file.
 */
#include "corvane/common/sqlite.hpp"

#include <sqlite3.h>

namespace corvane::sqlite {
namespace {

// The connection's message describes its latest call, so this must run before anything else uses
// the handle. The mask keeps the primary code: 2067, a unique constraint failure, becomes 19.
Error error_of(sqlite3* db, int rc) {
  const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error{rc & 0xff, text != nullptr ? text : sqlite3_errstr(rc)};
}

}  // namespace

Connection::~Connection() { close(); }

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    // The source is left null, so the handle is closed only once.
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

void Connection::close() {
  if (db_ != nullptr) {
    // v2 defers the close until the last statement is finalized instead of failing.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Result<Connection> Connection::open_with_flags(const std::string& name, int flags, int busy_timeout_ms,
                                               const char* vfs) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, vfs);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle: it holds the error text, so it is read first,
    // and it must be closed all the same.
    Error error = error_of(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 0);
  if (busy_timeout_ms > 0) sqlite3_busy_timeout(db, busy_timeout_ms);
  return Connection(db);
}

// NOMUTEX drops SQLite's per-connection lock, so two threads must not use one connection at the
// same time. A missing file is created, and a busy database is retried for up to 5000 ms.
Result<Connection> Connection::open_read_write(const std::filesystem::path& path) {
  return open_with_flags(path.string(),
                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                         5000);
}

// With immutable=1 SQLite takes no locks and does not look for changes, so the file must not be
// modified while it is open.
Result<Connection> Connection::open_read_only_immutable(const std::filesystem::path& path) {
  return open_with_flags(file_uri(path) + "?mode=ro&immutable=1",
                         SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, 5000);
}

// Runs each statement in the text in turn and stops at the first failure; result rows are dropped.
Result<void> Connection::exec(const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error error{rc & 0xff, message != nullptr ? message : sqlite3_errstr(rc)};
    sqlite3_free(message);
    return std::unexpected(std::move(error));
  }
  return {};
}

// Compiles only the first statement in the text; anything after it is ignored. The length is
// passed along, so the view need not end in a null byte.
Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_of(db_, rc));
  }
  return Statement(stmt, db_);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
// SQLite turns autocommit off between BEGIN and the end of the transaction.
bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }
Error Connection::last_error() const { return error_of(db_, sqlite3_errcode(db_)); }

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    bind_error_ = std::move(other.bind_error_);
    bind_failed_ = std::exchange(other.bind_failed_, false);
  }
  return *this;
}

// Keeps the first failure only, since later binds in a chain would otherwise hide the cause.
void Statement::note_bind(int rc) {
  if (rc != SQLITE_OK && !bind_failed_) {
    bind_failed_ = true;
    bind_error_ = error_of(db_, rc);
  }
}

// Parameter indexes start at 1, while the column indexes further down start at 0.
Statement& Statement::bind(int index, std::int64_t value) {
  note_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, double value) {
  note_bind(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away before step.
  note_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
  note_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind_blob(int index, std::span<const std::uint8_t> bytes) {
  // A zero-length blob must still be a blob, not NULL: give the engine a non-null pointer.
  static const std::uint8_t empty = 0;
  note_bind(sqlite3_bind_blob64(stmt_, index, bytes.empty() ? &empty : bytes.data(), bytes.size(),
                                SQLITE_TRANSIENT));
  return *this;
}

// True means a row is ready for the column methods; false means the statement has finished. After
// a failed bind the statement is not executed at all.
Result<bool> Statement::step() {
  if (bind_failed_) return std::unexpected(bind_error_);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(db_, rc));
}

Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

// Bindings survive a reset, and so does a remembered bind failure; clear_bindings drops both. The
// result is ignored because it only repeats the error of the last step.
void Statement::reset() { sqlite3_reset(stmt_); }

void Statement::clear_bindings() {
  sqlite3_clear_bindings(stmt_);
  bind_failed_ = false;
  bind_error_ = {};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }
std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }
double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }
int Statement::column_type(int index) const { return sqlite3_column_type(stmt_, index); }

std::string Statement::column_text(int index) const {
  const auto* text = sqlite3_column_text(stmt_, index);
  if (text == nullptr) return {};
  // The byte count is asked for after the text, so it counts the UTF-8 form, and embedded null
  // bytes are kept.
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt_, index)));
}

std::optional<std::string> Statement::column_optional_text(int index) const {
  if (column_is_null(index)) return std::nullopt;
  return column_text(index);
}

// A plain integer read turns NULL into 0; this keeps the two apart.
std::optional<std::int64_t> Statement::column_optional_int64(int index) const {
  if (column_is_null(index)) return std::nullopt;
  return column_int64(index);
}

// NULL and a zero-length blob both come back as an empty vector; column_is_null tells them apart.
std::vector<std::uint8_t> Statement::column_blob(int index) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  if (data == nullptr || size <= 0) return {};
  return std::vector<std::uint8_t>(data, data + size);
}

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? name : "";
}

// Immediate takes the write lock now, while Deferred waits until a statement needs a lock. The
// transaction keeps the connection's address, so the connection must outlive it and stay in place.
Result<Transaction> Transaction::begin(Connection& connection, Mode mode) {
  auto started = connection.exec(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!started) return std::unexpected(started.error());
  return Transaction(&connection);
}

Transaction::~Transaction() { rollback(); }

Result<void> Transaction::commit() {
  if (connection_ == nullptr) return std::unexpected(Error{0, "transaction is no longer active"});
  auto done = connection_->exec("COMMIT");
  if (!done) return done;  // still active: the destructor rolls back
  connection_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (connection_ != nullptr) {
    // SQLite may already have rolled back by itself after some errors, such as a full disk, and a
    // second ROLLBACK would fail.
    if (connection_->in_transaction()) (void)connection_->exec("ROLLBACK");
    connection_ = nullptr;
  }
}

// Doubles embedded quotes, so a"b becomes "a""b".
std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// The same with single quotes: it's becomes 'it''s'.
std::string quote_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string file_uri(const std::filesystem::path& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "file://";  // the absolute path supplies the third slash
  const std::string text = std::filesystem::absolute(path).string();
  // Unsigned, so that bytes from 0x80 up are not negative and taken for control bytes.
  for (unsigned char c : text) {
    // Everything but '?', '#' and '%' may stand as it is in the path part of an SQLite URI;
    // control bytes are encoded too so the name reads back exactly.
    if (c == '?' || c == '#' || c == '%' || c < 0x20 || c == 0x7f) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace corvane::sqlite
