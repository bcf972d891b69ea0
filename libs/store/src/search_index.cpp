#include "corvane/store/search_index.hpp"

#include <sqlite3.h>

#include <limits>
#include <optional>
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
// The same for the import's rows with ids from ?2 up to ?3, excluded.
constexpr std::string_view kIndexImportPart =
    "INSERT INTO message_search(rowid, text) "
    "SELECT id, COALESCE(NULLIF(text, ''), COALESCE(body_fallback_text, '')) FROM messages "
    "WHERE id >= ?2 AND id < ?3 AND +import_id = ?1 ORDER BY id";

constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kHighest = std::numeric_limits<std::int64_t>::max();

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
  // In an empty table every row is new: the entries start at the lowest id the table holds when
  // they are written. Once the highest id is the largest possible, new rows take random free ids: then only
  // import_id tells the import's rows, and the whole table is read.
  const bool empty = highest->column_is_null(0);
  const bool random_ids = !empty && highest->column_int64(0) == kHighest;
  const std::int64_t first_new_id = empty || random_ids ? kLowest : highest->column_int64(0) + 1;

  auto was_on = set_triggers_enabled(connection, false);
  if (!was_on) return std::unexpected(was_on.error());
  // Off already: someone else switched them off and would switch them on again under this object.
  if (!*was_on) return std::unexpected(refused("the connection's triggers are already switched off"));
  return DeferredSearchIndex(connection, first_new_id, random_ids);
}

DeferredSearchIndex::DeferredSearchIndex(DeferredSearchIndex&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)),
      next_id_(other.next_id_),
      random_ids_(other.random_ids_),
      done_(other.done_) {}

DeferredSearchIndex::~DeferredSearchIndex() {
  if (connection_ != nullptr && connection_->is_open()) (void)set_triggers_enabled(*connection_, true);
}

StoreResult<bool> DeferredSearchIndex::index_next(std::string_view import_id, std::int64_t ids) {
  if (connection_ == nullptr || !connection_->in_transaction()) {
    return std::unexpected(refused("the import's search entries must be written inside its transaction"));
  }
  if (done_) return false;
  if (ids <= 0) return std::unexpected(refused("a part of the search entries must cover at least one id"));
  // Random ids (see begin) have no order to go by: everything at once.
  const bool whole = random_ids_;
  // The lowest id still to index and the highest id of the table, each found by one seek.
  std::optional<std::int64_t> lowest;
  std::optional<std::int64_t> highest;
  for (auto [bound, sql] : {std::pair{&lowest, "SELECT id FROM messages WHERE id >= ?1 ORDER BY id LIMIT 1"},
                            std::pair{&highest, "SELECT id FROM messages ORDER BY id DESC LIMIT 1"}}) {
    auto query = from_sqlite(connection_->prepare(sql));
    if (!query) return std::unexpected(query.error());
    if (bound == &lowest) query->bind(1, next_id_);
    auto row = from_sqlite(query->step());
    if (!row) return std::unexpected(row.error());
    if (*row) *bound = query->column_int64(0);
  }
  if (!lowest || !highest) {
    done_ = true;
    return false;
  }
  if (!whole) next_id_ = *lowest;
  const std::int64_t last_id = *highest;
  // The part that reaches the highest id has no upper bound.
  std::int64_t left = 0;  // ids after next_id_ up to the highest
  const bool to_the_end = whole || __builtin_sub_overflow(last_id, next_id_, &left) || ids > left;
  auto insert = from_sqlite(connection_->prepare(to_the_end ? kIndexImport : kIndexImportPart));
  if (!insert) return std::unexpected(insert.error());
  insert->bind(1, import_id).bind(2, next_id_);
  if (!to_the_end) insert->bind(3, next_id_ + ids);
  if (auto written = from_sqlite(insert->run()); !written) return std::unexpected(written.error());
  if (to_the_end) {
    done_ = true;
    return false;
  }
  next_id_ += ids;
  return true;
}

}  // namespace corvane::store
