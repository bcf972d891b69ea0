#include "corvane/store/message_indexes.hpp"

#include <sqlite3.h>

#include <utility>

namespace corvane::store {
namespace {

StoreError refused(std::string detail) { return StoreError::sqlite({SQLITE_MISUSE, std::move(detail)}); }

}  // namespace

StoreResult<DeferredMessageIndexes> DeferredMessageIndexes::drop(Connection& connection) {
  if (!connection.in_transaction()) {
    return std::unexpected(refused("the message indexes can be deferred only inside a transaction"));
  }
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

StoreResult<void> DeferredMessageIndexes::rebuild() {
  if (connection_ == nullptr || !connection_->in_transaction()) {
    return std::unexpected(refused("the message indexes must be rebuilt inside the transaction that dropped them"));
  }
  for (const std::string& sql : definitions_) {
    if (auto created = from_sqlite(connection_->exec(sql)); !created) return created;
  }
  definitions_.clear();
  return {};
}

}  // namespace corvane::store
