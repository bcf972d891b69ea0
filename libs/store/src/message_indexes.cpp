#include "corvane/store/message_indexes.hpp"

#include <sqlite3.h>

#include <limits>
#include <utility>

namespace corvane::store {
namespace {

StoreError refused(std::string detail) { return StoreError::sqlite({SQLITE_MISUSE, std::move(detail)}); }

// The rows of messages, counted up to `limit`: beyond it the exact number does not change the
// choice, and counting a large library whole would read all of one of its indexes.
StoreResult<std::int64_t> count_messages_up_to(Connection& connection, std::int64_t limit) {
  auto counted = from_sqlite(connection.prepare("SELECT COUNT(*) FROM (SELECT 1 FROM messages LIMIT ?1)"));
  if (!counted) return std::unexpected(counted.error());
  counted->bind(1, limit);
  auto row = from_sqlite(counted->step());
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(refused("counting the messages returned no row"));
  return counted->column_int64(0);
}

}  // namespace

StoreResult<DeferredMessageIndexes> DeferredMessageIndexes::defer(Connection& connection, std::int64_t incoming) {
  if (!connection.in_transaction()) {
    return std::unexpected(refused("the message indexes can be deferred only inside a transaction"));
  }
  // One row more than the import brings tells that the rebuild does not pay.
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  const std::int64_t limit = incoming < 0 ? 0 : incoming + (incoming < kMost ? 1 : 0);
  auto existing = count_messages_up_to(connection, limit);
  if (!existing) return std::unexpected(existing.error());
  if (!rebuild_pays(*existing, incoming)) return DeferredMessageIndexes(connection, {});

  // Indexes of constraints have no statement of their own (sql is NULL) and stay.
  auto listed = from_sqlite(connection.prepare(
      "SELECT name, sql FROM main.sqlite_schema WHERE type = 'index' AND tbl_name = 'messages' AND sql IS NOT NULL "
      "ORDER BY rowid"));
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string> names;
  std::vector<std::string> definitions;
  for (;;) {
    auto row = from_sqlite(listed->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    names.push_back(listed->column_text(0));
    definitions.push_back(listed->column_text(1));
  }
  listed = {};
  for (const std::string& name : names) {
    if (auto dropped = from_sqlite(connection.exec("DROP INDEX main." + corvane::sqlite::quote_identifier(name)));
        !dropped) {
      return std::unexpected(dropped.error());
    }
  }
  return DeferredMessageIndexes(connection, std::move(definitions));
}

StoreResult<void> DeferredMessageIndexes::rebuild_next() {
  if (pending() == 0) return std::unexpected(refused("no message index is left to build"));
  if (connection_ == nullptr || !connection_->in_transaction()) {
    return std::unexpected(refused("the message indexes must be rebuilt inside the transaction that dropped them"));
  }
  if (auto created = from_sqlite(connection_->exec(definitions_[built_])); !created) return created;
  ++built_;
  return {};
}

}  // namespace corvane::store
