// The imports kept in the library: listing the complete ones, finding the newest import of a
// backup, reading and correcting an import's source, and deleting imports with all they own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/device_identity.hpp"
#include "corvane/store/error.hpp"
#include "corvane/store/library_file.hpp"

namespace corvane::store {

// One complete import (status `ready`), with its source device as every read of an import gives
// it (EmptyDeviceText: an empty name and iOS version stay empty, the other fields read empty as
// absent).
struct ReadyImportSummary : DeviceIdentity {
  std::string id;
  std::optional<std::string> backup_id;
  std::string backup_path;
  std::optional<std::string> owner_phone_number;
  std::optional<std::string> owner_display_name;
  std::optional<std::string> owner_apple_id;
  std::optional<std::string> owner_avatar_disk_path;
  std::optional<std::int64_t> backup_created_at_ms;
  std::int64_t imported_at_ms = 0;
  bool encrypted = false;
  std::string source_schema_variant;
  std::uint64_t message_count = 0;  // NULL or negative reads as 0, as do the other counts
  std::uint64_t chat_count = 0;
  std::uint64_t handle_count = 0;
  // Messages of the backup that no conversation holds (counted in message_count, shown in no
  // chat); absent for a library written before imports counted them.
  std::optional<std::uint64_t> chatless_message_count{};

  bool operator==(const ReadyImportSummary&) const = default;
};

// The newest complete import of one backup.
struct LatestReadyImportSummary {
  std::string id;
  std::string backup_path;
  std::optional<std::string> backup_id;
  std::optional<std::int64_t> backup_created_at_ms;
  std::string source_schema_variant;
  std::string sms_db_path;
  std::optional<std::uint64_t> sms_db_size_bytes;  // a negative stored size reads as absent
  std::uint64_t message_count = 0;
  std::uint64_t chat_count = 0;
  std::uint64_t handle_count = 0;
  std::optional<std::uint64_t> chatless_message_count{};  // as in ReadyImportSummary
  std::int64_t imported_at_ms = 0;

  bool operator==(const LatestReadyImportSummary&) const = default;
};

// Where one import came from and whose it is.
struct ImportSourceSummary {
  std::string id;
  std::string backup_path;
  std::string sms_db_path;
  std::optional<std::string> owner_phone_number;
  std::optional<std::string> owner_apple_id;

  bool operator==(const ImportSourceSummary&) const = default;
};

// Every complete import, newest backup first (its creation time, or the import time when that is
// not recorded), then newest import, then id, all descending. Imports still being written are left out.
StoreResult<std::vector<ReadyImportSummary>> list_ready_imports(Connection& connection);

// The most recently imported complete import whose backup creation time equals `backup_created_at_ms`
// (absent matches only absent) and whose backup path equals `backup_path` or, when given, whose
// backup id equals `backup_id`. Ties of import time go to the greater id.
StoreResult<std::optional<LatestReadyImportSummary>> latest_ready_import_for_backup(
    Connection& connection, std::string_view backup_path, std::optional<std::string_view> backup_id,
    std::optional<std::int64_t> backup_created_at_ms);

// Any import, whatever its status; nothing when no import has that id.
StoreResult<std::optional<ImportSourceSummary>> get_import_source_summary(Connection& connection,
                                                                          std::string_view import_id);

// Replaces the backup and Manifest.db paths; the sms.db path and backup id only when given.
// An unknown import id changes nothing.
StoreResult<void> update_import_source_paths(Connection& connection, std::string_view import_id,
                                             std::string_view backup_path, std::string_view manifest_db_path,
                                             std::optional<std::string_view> sms_db_path,
                                             std::optional<std::string_view> backup_id);

StoreResult<void> update_import_owner_phone_number(Connection& connection, std::string_view import_id,
                                                   std::string_view phone_number);

// Deletes the import and everything that belongs to it in one transaction; true when it existed.
// Its export jobs are not its own: they stay as the record of what was exported.
StoreResult<bool> delete_import_by_id(Connection& connection, std::string_view import_id);

// What asking to delete one import came to.
enum class ImportDeletion { Deleted, NotFound, ExportUnfinished };

// Deletes the import like delete_import_by_id unless one of its export jobs is still queued or
// running (ExportUnfinished; nothing is deleted): that export is still reading the import's rows
// and kept files to write its own. The check and the deletion are one write transaction, so a job
// created meanwhile is seen. The import's export jobs stay either way (export_jobs.hpp).
StoreResult<ImportDeletion> delete_import_unless_exporting(Connection& connection, std::string_view import_id);

// Deletes, in one transaction, every import with this backup id except `keep_import_id` (of any
// status) and answers their ids, newest import first (ties by id, descending). An import with an
// export job still queued or running is kept, as delete_import_unless_exporting keeps it. Imports
// without a backup id are never touched. On failure nothing is deleted.
StoreResult<std::vector<std::string>> delete_other_imports_for_backup_id(Connection& connection,
                                                                         std::string_view backup_id,
                                                                         std::string_view keep_import_id);

// The id of every import, whatever its status, read with the library's write lock taken; the
// lock is held until the answer is dropped (and nothing is written). An import writes its row
// before any file of its own, in a transaction that keeps the write lock until it commits or
// rolls back: while the lock is held, no import of any process is half-written, so an id that is
// not listed owns nothing on disk. Fails ("database is locked") when another connection keeps the
// lock past the busy timeout.
struct LockedImportIds {
  corvane::sqlite::Transaction lock;
  std::vector<std::string> ids;  // in id order
};
StoreResult<LockedImportIds> lock_and_list_import_ids(Connection& connection);

}  // namespace corvane::store
