/*
 * Lists, finds, updates and deletes stored imports. Listing and the search for an earlier import
 * of a backup consider just those whose ingest_status is 'ready', while reads, updates and
 * deletions by id ignore that status. Each deletion opens its write transaction before it looks at
 * anything, so that its checks and its DELETE see the same state. lock_and_list_import_ids goes
 * further and hands the open transaction to its caller together with the ids.
 */
#include "corvane/store/imports.hpp"

#include <fmt/format.h>

#include "device_identity_row.hpp"
#include "query_parts.hpp"
#include "row_reader.hpp"

namespace corvane::store {

using detail::begin_write;
using detail::RowReader;

namespace {

// The device's columns, from column 3 on; the others follow them.
constexpr int kReadyImportDeviceColumn = 3;
// With six device fields, for example, they would fill columns 3 to 8 and the owner's phone number
// would be column 9. The reader in list_ready_imports counts on from here.
constexpr int kAfterDevice = kReadyImportDeviceColumn + static_cast<int>(kDeviceIdentityFields.size());

// Imports are ordered by the age of the backup, with the import time standing in where that is not
// recorded. A backup made at 500 and imported at 900 thus comes after one without a creation time
// that was imported at 700. Import time and id then settle ties.
const std::string& list_ready_imports_sql() {
  static const std::string sql = fmt::format(R"sql(
SELECT i.id, i.backup_id, i.backup_path, {device},
       i.owner_phone_number, i.owner_display_name, i.owner_apple_id, i.owner_avatar_disk_path,
       i.backup_created_at_ms, i.imported_at_ms, i.encrypted, i.source_schema_variant,
       i.message_count, i.chat_count, i.handle_count, i.chatless_message_count
FROM imports i
WHERE i.ingest_status = 'ready'
ORDER BY COALESCE(i.backup_created_at_ms, i.imported_at_ms) DESC, i.imported_at_ms DESC, i.id DESC
)sql",
                                             fmt::arg("device", detail::device_identity_columns_sql("i")));
  return sql;
}

// The id breaks ties of import time so that the answer never depends on the engine's scan order.
constexpr std::string_view kLatestReadyImport = R"sql(
SELECT id, backup_path, backup_id, backup_created_at_ms, source_schema_variant, sms_db_path, sms_db_size_bytes,
       message_count, chat_count, handle_count, imported_at_ms, chatless_message_count
FROM imports
WHERE ingest_status = 'ready'
  AND ((?3 IS NOT NULL AND backup_created_at_ms = ?3) OR (?3 IS NULL AND backup_created_at_ms IS NULL))
  AND (backup_path = ?1 OR (?2 IS NOT NULL AND backup_id = ?2))
ORDER BY imported_at_ms DESC, id DESC
LIMIT 1
)sql";

StoreError error_of(const corvane::sqlite::Error& error) { return StoreError::sqlite(error); }

// Deletes the import's row (its chats, messages and the rest go with it by cascade) inside the
// caller's transaction; the number of rows deleted.
StoreResult<std::int64_t> delete_import_row(Connection& connection, std::string_view import_id) {
  auto statement = connection.prepare("DELETE FROM imports WHERE id = ?1");
  if (!statement) return std::unexpected(error_of(statement.error()));
  statement->bind(1, import_id);
  if (auto done = statement->run(); !done) return std::unexpected(error_of(done.error()));
  // SQLite counts the rows the DELETE itself removed and leaves out those removed by cascade, so
  // an import with thousands of messages still counts as one.
  return connection.changes();
}

}  // namespace

StoreResult<std::vector<ReadyImportSummary>> list_ready_imports(Connection& connection) {
  auto statement = connection.prepare(list_ready_imports_sql());
  if (!statement) return std::unexpected(error_of(statement.error()));
  return detail::collect_rows<ReadyImportSummary>(*statement, detail::InvalidText::Replace, [](RowReader& r) {
    // Filled member by member: a designated initializer cannot name the device fields of the base.
    ReadyImportSummary summary;
    summary.id = r.text(0);
    summary.backup_id = r.optional_text(1);
    summary.backup_path = r.text(2);
    // Only the device part of the summary is assigned here; the id and backup fields set above
    // stay as they are.
    static_cast<DeviceIdentity&>(summary) = detail::read_device_identity(r, kReadyImportDeviceColumn);
    summary.owner_phone_number = r.optional_text(kAfterDevice);
    summary.owner_display_name = r.optional_text(kAfterDevice + 1);
    summary.owner_apple_id = r.optional_text(kAfterDevice + 2);
    summary.owner_avatar_disk_path = r.optional_text(kAfterDevice + 3);
    summary.backup_created_at_ms = r.optional_int64(kAfterDevice + 4);
    summary.imported_at_ms = r.int64(kAfterDevice + 5);
    summary.encrypted = r.flag(kAfterDevice + 6);
    summary.source_schema_variant = r.text(kAfterDevice + 7);
    summary.message_count = r.count(kAfterDevice + 8);
    summary.chat_count = r.count(kAfterDevice + 9);
    summary.handle_count = r.count(kAfterDevice + 10);
    // Read as an optional, so that a count that was not recorded stays distinct from a recorded 0.
    summary.chatless_message_count = r.optional_unsigned(kAfterDevice + 11);
    return summary;
  });
}

// Finds the newest ready import of the same backup, matched by path or, when an id is given, by
// backup id. The creation time must agree as well: a backup changed since its import has another
// time and finds nothing. An absent time matches only imports that have none, which needs its own
// branch in the SQL because NULL = NULL is not true there.
StoreResult<std::optional<LatestReadyImportSummary>> latest_ready_import_for_backup(
    Connection& connection, std::string_view backup_path, std::optional<std::string_view> backup_id,
    std::optional<std::int64_t> backup_created_at_ms) {
  auto statement = connection.prepare(kLatestReadyImport);
  if (!statement) return std::unexpected(error_of(statement.error()));
  statement->bind(1, backup_path).bind(2, backup_id).bind(3, backup_created_at_ms);
  return detail::first_row<LatestReadyImportSummary>(*statement, detail::InvalidText::Replace, [](RowReader& r) {
    // Column 11 is read before column 10 because designated initializers must follow the order in
    // which the members are declared, not that of the SELECT list.
    return LatestReadyImportSummary{
        .id = r.text(0),
        .backup_path = r.text(1),
        .backup_id = r.optional_text(2),
        .backup_created_at_ms = r.optional_int64(3),
        .source_schema_variant = r.text(4),
        .sms_db_path = r.text(5),
        .sms_db_size_bytes = r.optional_unsigned(6),
        .message_count = r.count(7),
        .chat_count = r.count(8),
        .handle_count = r.count(9),
        .chatless_message_count = r.optional_unsigned(11),
        .imported_at_ms = r.int64(10),
    };
  });
}

// Does not look at ingest_status, so it also answers for an import that is not ready.
StoreResult<std::optional<ImportSourceSummary>> get_import_source_summary(Connection& connection,
                                                                          std::string_view import_id) {
  auto statement = connection.prepare(
      "SELECT id, backup_path, sms_db_path, owner_phone_number, owner_apple_id FROM imports WHERE id = ?1 LIMIT 1");
  if (!statement) return std::unexpected(error_of(statement.error()));
  statement->bind(1, import_id);
  return detail::first_row<ImportSourceSummary>(*statement, detail::InvalidText::Replace, [](RowReader& r) {
    return ImportSourceSummary{
        .id = r.text(0),
        .backup_path = r.text(1),
        .sms_db_path = r.text(2),
        .owner_phone_number = r.optional_text(3),
        .owner_apple_id = r.optional_text(4),
    };
  });
}

// Both paths of the backup and its manifest are overwritten. The message database path and the
// backup id change only when given: an absent value binds NULL, and COALESCE then falls back to
// the column's present value. Neither can therefore be cleared through this call. An unknown
// import id changes no row and is not an error.
StoreResult<void> update_import_source_paths(Connection& connection, std::string_view import_id,
                                             std::string_view backup_path, std::string_view manifest_db_path,
                                             std::optional<std::string_view> sms_db_path,
                                             std::optional<std::string_view> backup_id) {
  auto statement = connection.prepare(
      "UPDATE imports SET backup_path = ?1, manifest_db_path = ?2, sms_db_path = COALESCE(?3, sms_db_path), "
      "backup_id = COALESCE(?4, backup_id) WHERE id = ?5");
  if (!statement) return std::unexpected(error_of(statement.error()));
  statement->bind(1, backup_path).bind(2, manifest_db_path).bind(3, sms_db_path).bind(4, backup_id).bind(5, import_id);
  return from_sqlite(statement->run());
}

// Besides being shown with the import, this number is what the reaction queries of an export
// credit the owner's own reactions to when these have no handle.
StoreResult<void> update_import_owner_phone_number(Connection& connection, std::string_view import_id,
                                                   std::string_view phone_number) {
  auto statement = connection.prepare("UPDATE imports SET owner_phone_number = ?1 WHERE id = ?2");
  if (!statement) return std::unexpected(error_of(statement.error()));
  statement->bind(1, phone_number).bind(2, import_id);
  return from_sqlite(statement->run());
}

// Deletes without asking whether an export is queued or running; delete_import_unless_exporting
// makes that check. The result is false when there was no such import.
StoreResult<bool> delete_import_by_id(Connection& connection, std::string_view import_id) {
  auto transaction = begin_write(connection);
  if (!transaction) return std::unexpected(transaction.error());
  const auto deleted = delete_import_row(connection, import_id);
  if (!deleted) return std::unexpected(deleted.error());
  if (auto committed = transaction->commit(); !committed) return std::unexpected(error_of(committed.error()));
  return *deleted > 0;
}

StoreResult<ImportDeletion> delete_import_unless_exporting(Connection& connection, std::string_view import_id) {
  // The write transaction begins before the check, so no other connection can queue an export
  // between the check and the DELETE. create_export_job tests in its INSERT that the import
  // exists, so a job that comes later finds it gone.
  auto transaction = begin_write(connection);
  if (!transaction) return std::unexpected(transaction.error());
  {
    auto exporting = connection.prepare(
        "SELECT EXISTS (SELECT 1 FROM export_jobs WHERE import_id = ?1 AND status IN ('queued', 'running'))");
    if (!exporting) return std::unexpected(error_of(exporting.error()));
    exporting->bind(1, import_id);
    auto row = exporting->step();
    if (!row) return std::unexpected(error_of(row.error()));
    // EXISTS yields one row holding 0 or 1. Returning here skips the commit, and nothing has been
    // written yet.
    if (*row && exporting->column_int64(0) != 0) return ImportDeletion::ExportUnfinished;
  }
  // The block above has ended, and with it the life of the query on export_jobs, before the import
  // is deleted.
  const auto deleted = delete_import_row(connection, import_id);
  if (!deleted) return std::unexpected(deleted.error());
  if (auto committed = transaction->commit(); !committed) return std::unexpected(error_of(committed.error()));
  return *deleted > 0 ? ImportDeletion::Deleted : ImportDeletion::NotFound;
}

// Returns the ids of the imports it deleted, newest import first. If a backup has imports A, B and
// C, A is to be kept and C has a running export, then B alone is deleted and returned, and C
// stays.
StoreResult<std::vector<std::string>> delete_other_imports_for_backup_id(Connection& connection,
                                                                         std::string_view backup_id,
                                                                         std::string_view keep_import_id) {
  auto transaction = begin_write(connection);
  if (!transaction) return std::unexpected(transaction.error());
  std::vector<std::string> ids;
  {
    // The ids are collected first because the rows cannot be asked for them after the DELETE.
    auto select = connection.prepare(
        "SELECT id FROM imports WHERE backup_id = ?1 AND id <> ?2 AND NOT EXISTS (SELECT 1 FROM export_jobs j "
        "WHERE j.import_id = imports.id AND j.status IN ('queued', 'running')) "
        "ORDER BY imported_at_ms DESC, id DESC");
    if (!select) return std::unexpected(error_of(select.error()));
    select->bind(1, backup_id).bind(2, keep_import_id);
    auto collected = detail::collect_rows<std::string>(*select, [](RowReader& r) { return r.text(0); });
    if (!collected) return std::unexpected(collected.error());
    ids = std::move(*collected);
  }
  if (!ids.empty()) {
    // The WHERE clause must stay the same as in the SELECT above. Within one write transaction
    // both then pick the same rows, and the returned list is exactly what was removed.
    auto remove = connection.prepare(
        "DELETE FROM imports WHERE backup_id = ?1 AND id <> ?2 AND NOT EXISTS (SELECT 1 FROM export_jobs j "
        "WHERE j.import_id = imports.id AND j.status IN ('queued', 'running'))");
    if (!remove) return std::unexpected(error_of(remove.error()));
    remove->bind(1, backup_id).bind(2, keep_import_id);
    if (auto done = remove->run(); !done) return std::unexpected(error_of(done.error()));
  }
  if (auto committed = transaction->commit(); !committed) return std::unexpected(error_of(committed.error()));
  return ids;
}

// Lists imports of every status, ready or not. Any error return gives up the transaction without a
// commit.
StoreResult<LockedImportIds> lock_and_list_import_ids(Connection& connection) {
  auto transaction = begin_write(connection);
  if (!transaction) return std::unexpected(transaction.error());
  auto statement = connection.prepare("SELECT id FROM imports ORDER BY id");
  if (!statement) return std::unexpected(error_of(statement.error()));
  auto ids = detail::collect_rows<std::string>(*statement, [](RowReader& r) { return r.text(0); });
  if (!ids) return std::unexpected(ids.error());
  // The transaction moves into the result and stays open with it. While the caller holds it no
  // other connection can add or delete an import, so the ids remain the full set.
  return LockedImportIds{std::move(*transaction), std::move(*ids)};
}

}  // namespace corvane::store
