/*
 * Answers questions about a message database before it is read, through two primitives: whether a
 * table exists and whether a table has a column. The column helpers and the variant detection are
 * built on these. Errors travel up as unexpected values, so a failed probe is never mistaken for a
 * plain "no".
 */
#include "corvane/sms_ingest/schema_probe.hpp"

#include <fmt/format.h>

#include "column_read.hpp"

namespace corvane::sms_ingest {

IngestResult<bool> table_exists(corvane::sqlite::Connection& db, std::string_view table) {
  auto stmt = from_sqlite(db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1 LIMIT 1"));
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, table);
  // Stepping gives true when a row came back, so that row's presence is itself the answer.
  return from_sqlite(stmt->step());
}

IngestResult<bool> table_has_column(corvane::sqlite::Connection& db, std::string_view table, std::string_view column) {
  // The table name is one of the program's own fixed names, never outside text.
  auto stmt = from_sqlite(db.prepare(fmt::format("PRAGMA table_info({})", table)));
  if (!stmt) return std::unexpected(stmt.error());
  for (;;) {
    auto row = from_sqlite(stmt->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) return false;
    // Column 1 of a table_info row is the column's name. A table that doesn't exist yields no
    // rows, so the answer is then false, not an error.
    auto name = detail::read_optional_text(*stmt, 1);
    if (!name) return std::unexpected(name.error());
    if (*name && **name == column) return true;
  }
}

IngestResult<std::string> column_or_null(corvane::sqlite::Connection& db, std::string_view table,
                                         std::string_view column) {
  auto has = table_has_column(db, table, column);
  if (!has) return std::unexpected(has.error());
  // The result is SQL text: the column's name, or a bare NULL that stands as a valid expression in
  // its place.
  return *has ? std::string(column) : std::string("NULL");
}

IngestResult<std::string> column_prefixed_or_null(corvane::sqlite::Connection& db, std::string_view table,
                                                  std::string_view column, std::string_view alias) {
  auto has = table_has_column(db, table, column);
  if (!has) return std::unexpected(has.error());
  return *has ? fmt::format("{}.{}", alias, column) : std::string("NULL");
}

IngestResult<std::string> detect_schema_variant(corvane::sqlite::Connection& db) {
  // Either table is enough. This check comes first because the column tested below can't tell the
  // newest variant apart.
  for (std::string_view ios16_table : {"chat_recoverable_message_join", "recently_deleted"}) {
    auto exists = table_exists(db, ios16_table);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) return std::string(kSchemaIos16Plus);
  }
  auto threads = table_has_column(db, "message", "thread_originator_guid");
  if (!threads) return std::unexpected(threads.error());
  return std::string(*threads ? kSchemaIos14To15 : kSchemaIos13OrOlder);
}

IngestResult<std::int64_t> total_message_rows(corvane::sqlite::Connection& db) {
  auto stmt = from_sqlite(db.prepare("SELECT COUNT(*) FROM message"));
  if (!stmt) return std::unexpected(stmt.error());
  auto row = from_sqlite(stmt->step());
  if (!row) return std::unexpected(row.error());
  // COUNT(*) gives one row even for an empty table, so no row at all is an error, not a zero.
  if (!*row) return std::unexpected(IngestError::sqlite("query returned no rows"));
  return detail::read_int64(*stmt, 0);
}

}  // namespace corvane::sms_ingest
