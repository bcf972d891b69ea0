#include "corvane/store/search_index.hpp"

#include <sqlite3.h>

#include <limits>
#include <string>
#include <utility>

namespace corvane::store {
namespace {

// What messages_ai inserts for one row, for a whole import at once. New rows take ids above the
// highest one, so the import's messages are the rows from ?2 on: the scan reads just them, in id
// order, and import_id keeps exactly them (the unary plus stops the planner from reading the rows
// through an index on import_id instead, one lookup each, and sorting them again). In id order
// FTS5 appends to its pending terms instead of flushing them whenever an id goes backwards.
constexpr std::string_view kIndexImport =
    "INSERT INTO message_search(rowid, text) "
    "SELECT id, COALESCE(NULLIF(text, ''), COALESCE(body_fallback_text, '')) FROM messages "
    "WHERE id >= ?2 AND +import_id = ?1 ORDER BY id";

StoreError refused(std::string detail) { return StoreError::sqlite({SQLITE_MISUSE, std::move(detail)}); }

// Sets whether the connection fires the triggers of its schemas; answers whether it did before.
StoreResult<bool> set_triggers_enabled(Connection& connection, bool enabled) {
  int before = 0;
  const int rc = sqlite3_db_config(connection.handle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, -1, &before);
  if (rc != SQLITE_OK) return std::unexpected(StoreError::sqlite(connection.last_error()));
  int now = 0;
  if (sqlite3_db_config(connection.handle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, enabled ? 1 : 0, &now) != SQLITE_OK ||
      (now != 0) != enabled) {
    return std::unexpected(refused("the connection did not take the trigger setting"));
  }
  return before != 0;
}

}  // namespace

StoreResult<DeferredSearchIndex> DeferredSearchIndex::begin(Connection& connection) {
  if (!connection.in_transaction()) {
    return std::unexpected(refused("the search index can be deferred only inside a transaction"));
  }
  auto highest = from_sqlite(connection.prepare("SELECT MAX(id) FROM messages"));
  if (!highest) return std::unexpected(highest.error());
  auto row = from_sqlite(highest->step());
  if (!row) return std::unexpected(row.error());
  // Once the highest id is the largest possible, new rows take random free ids: then only
  // import_id tells the import's rows, and the whole table is read.
  constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kHighest = std::numeric_limits<std::int64_t>::max();
  const std::int64_t first_new_id =
      highest->column_is_null(0) || highest->column_int64(0) == kHighest ? kLowest : highest->column_int64(0) + 1;

  auto was_on = set_triggers_enabled(connection, false);
  if (!was_on) return std::unexpected(was_on.error());
  // Off already: someone else switched them off and would switch them on again under this object.
  if (!*was_on) return std::unexpected(refused("the connection's triggers are already switched off"));
  return DeferredSearchIndex(connection, first_new_id);
}

DeferredSearchIndex::DeferredSearchIndex(DeferredSearchIndex&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), first_new_id_(other.first_new_id_) {}

DeferredSearchIndex::~DeferredSearchIndex() {
  if (connection_ != nullptr && connection_->is_open()) (void)set_triggers_enabled(*connection_, true);
}

StoreResult<void> DeferredSearchIndex::index_import(std::string_view import_id) {
  if (connection_ == nullptr || !connection_->in_transaction()) {
    return std::unexpected(refused("the import's search entries must be written inside its transaction"));
  }
  auto insert = from_sqlite(connection_->prepare(kIndexImport));
  if (!insert) return std::unexpected(insert.error());
  insert->bind(1, import_id).bind(2, first_new_id_);
  return from_sqlite(insert->run());
}

}  // namespace corvane::store
