#include "corvane/store/imports.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "corvane/store/export_jobs.hpp"
#include "seeded_library.hpp"

using namespace corvane::store;
using namespace corvane::store::testing;
using Rows = std::vector<std::vector<std::string>>;

namespace {

class ImportRecords : public SeededLibrary {};

std::vector<std::string> ids_of(const std::vector<ReadyImportSummary>& imports) {
  std::vector<std::string> ids;
  for (const auto& i : imports) ids.push_back(i.id);
  return ids;
}

}  // namespace

TEST_F(ImportRecords, ListsCompleteImportsNewestBackupFirst) {
  auto imports = list_ready_imports(db_);
  ASSERT_TRUE(imports.has_value()) << imports.error().display();
  // imp-old was imported last but holds the oldest backup; the undated backup sorts by its
  // import time; equal times fall back to the id, descending; the import being written is left out.
  EXPECT_EQ(ids_of(*imports),
            (std::vector<std::string>{"imp-nodate", "imp-main", "imp-tie-b", "imp-tie-a", "imp-old"}));

  ReadyImportSummary expected;
  static_cast<corvane::DeviceIdentity&>(expected) = {
      .device_name = "",              // kept as stored
      .serial_number = std::nullopt,  // stored empty
      .device_guid = "GUID-1",
      .imei = "IMEI-1",
      .imei_2 = std::nullopt,  // stored empty
      .meid = "MEID-1",
      .product_name = "iPhone",
      .product_type = "iPhone15,2",
      .ios_version = "",  // kept as stored
  };
  expected.id = "imp-main";
  expected.backup_id = "BK-1";
  expected.backup_path = "/b/one";
  expected.owner_phone_number = "+1 555 0100";
  expected.owner_display_name = "Owner Name";
  expected.owner_apple_id = "owner@example.com";
  expected.owner_avatar_disk_path = "/av/owner.jpg";
  expected.backup_created_at_ms = 3000;
  expected.imported_at_ms = 5000;
  expected.encrypted = true;
  expected.source_schema_variant = "ios16";
  expected.message_count = 0;  // stored as -5
  expected.chat_count = 5;
  expected.handle_count = 4;
  EXPECT_EQ((*imports)[1], expected);
  EXPECT_EQ((*imports)[0].backup_created_at_ms, std::nullopt);
  EXPECT_EQ((*imports)[0].backup_id, std::nullopt);

  // Messages in no chat, as the import counted them; absent for an import made before it did.
  exec("UPDATE imports SET chatless_message_count = 3 WHERE id = 'imp-main'");
  const auto counted = list_ready_imports(db_).value();
  EXPECT_EQ(counted[1].chatless_message_count, 3u);
  EXPECT_EQ(counted[0].chatless_message_count, std::nullopt);
  EXPECT_EQ(latest_ready_import_for_backup(db_, "/b/one", "BK-1", 3000).value()->chatless_message_count, 3u);
}

TEST_F(ImportRecords, LatestReadyImportMatchesTimeAndThenPathOrId) {
  struct Case {
    const char* name;
    const char* path;
    std::optional<std::string_view> backup_id;
    std::optional<std::int64_t> created;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"path and time", "/b/one", std::nullopt, 3000, "imp-main"},
      {"moved folder found by id", "/b/moved", "BK-1", 3000, "imp-main"},
      {"the id picks the import of the given time", "/b/moved", "BK-1", 1000, "imp-old"},
      {"path alone is enough", "/b/one-before-move", "OTHER", 1000, "imp-old"},
      {"no time matches only imports without one", "/b/two", std::nullopt, std::nullopt, "imp-nodate"},
      {"a time never matches an undated import", "/b/two", std::nullopt, 4000, std::nullopt},
      {"no time finds no dated import", "/b/one", "BK-1", std::nullopt, std::nullopt},
      {"moved folder without an id", "/b/moved", std::nullopt, 3000, std::nullopt},
      {"id of another time", "/b/moved", "BK-1", 2000, std::nullopt},
      {"equal import times: greater id", "/b/tie", std::nullopt, 2000, "imp-tie-b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = latest_ready_import_for_backup(db_, c.path, c.backup_id, c.created);
    ASSERT_TRUE(found.has_value()) << found.error().display();
    EXPECT_EQ(found->has_value() ? std::optional<std::string>((*found)->id) : std::nullopt, c.expected);
  }

  auto old = latest_ready_import_for_backup(db_, "/b/one-before-move", std::nullopt, 1000);
  ASSERT_TRUE(old.has_value() && old->has_value());
  const LatestReadyImportSummary expected{
      .id = "imp-old",
      .backup_path = "/b/one-before-move",
      .backup_id = "BK-1",
      .backup_created_at_ms = 1000,
      .source_schema_variant = "ios15",
      .sms_db_path = "/b/one-before-move/sms.db",
      .sms_db_size_bytes = std::nullopt,  // stored as -1
      .message_count = 1,
      .chat_count = 1,
      .handle_count = 0,
      .imported_at_ms = 9000,
  };
  EXPECT_EQ(**old, expected);
}

TEST_F(ImportRecords, SourceSummaryAndItsCorrections) {
  auto pending = get_import_source_summary(db_, "imp-pending");
  ASSERT_TRUE(pending.has_value());
  ASSERT_TRUE(pending->has_value()) << "the status is not looked at";
  EXPECT_EQ(**pending, (ImportSourceSummary{"imp-pending", "/b/one", "/b/one/sms.db", std::nullopt, std::nullopt}));
  auto unknown = get_import_source_summary(db_, "nope");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->has_value());

  ASSERT_TRUE(update_import_owner_phone_number(db_, "imp-pending", "+48 600 000 000").has_value());
  EXPECT_EQ(get_import_source_summary(db_, "imp-pending").value()->owner_phone_number, "+48 600 000 000");
  EXPECT_TRUE(update_import_owner_phone_number(db_, "nope", "1").has_value());

  const std::string columns = "SELECT backup_path, manifest_db_path, sms_db_path, backup_id FROM imports WHERE id = ";
  ASSERT_TRUE(
      update_import_source_paths(db_, "imp-old", "/m/x", "/m/x/Manifest.db", std::nullopt, std::nullopt).has_value());
  EXPECT_EQ(rows(db_, columns + "'imp-old'"),
            (Rows{{"/m/x", "/m/x/Manifest.db", "/b/one-before-move/sms.db", "BK-1"}}));
  ASSERT_TRUE(
      update_import_source_paths(db_, "imp-old", "/m/y", "/m/y/Manifest.db", "/m/y/ab/abcd", "BK-NEW").has_value());
  EXPECT_EQ(rows(db_, columns + "'imp-old'"), (Rows{{"/m/y", "/m/y/Manifest.db", "/m/y/ab/abcd", "BK-NEW"}}));
  const Rows before = rows(db_, "SELECT * FROM imports ORDER BY id");
  EXPECT_TRUE(update_import_source_paths(db_, "nope", "/z", "/z/M", "/z/s", "Z").has_value());
  EXPECT_EQ(rows(db_, "SELECT * FROM imports ORDER BY id"), before);
}

TEST_F(ImportRecords, DeletingAnImportLeavesNoRowOfItAnywhere) {
  // An export job with artifacts: the record of what was exported, which the deletion keeps.
  ASSERT_TRUE(create_export_job(db_, {"export-1", "imp-main", "queued", "json", "{}", "/out/export-1", 1}).has_value());
  const ExportArtifactInsert artifact{"json_document", "/out/export-1/report.json", 10, std::nullopt};
  ASSERT_TRUE(replace_export_artifacts(db_, "export-1", std::span(&artifact, 1)).has_value());

  const std::string everything =
      "SELECT (SELECT count(*) FROM imports), (SELECT count(*) FROM chats), (SELECT count(*) FROM handles), "
      "(SELECT count(*) FROM chat_handles), (SELECT count(*) FROM messages), (SELECT count(*) FROM attachments), "
      "(SELECT count(*) FROM message_attachments), (SELECT count(*) FROM reactions), "
      "(SELECT count(*) FROM export_jobs), (SELECT count(*) FROM export_artifacts)";
  // A message of the import shown in a further chat of it.
  exec("INSERT INTO chat_message_links (chat_id, message_id, timestamp_utc_ms) VALUES (11, 104, 400)");
  const Rows before = rows(db_, everything);
  auto unknown = delete_import_by_id(db_, "nope");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(*unknown);
  EXPECT_EQ(rows(db_, everything), before);

  auto deleted = delete_import_by_id(db_, "imp-main");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().display();
  EXPECT_TRUE(*deleted);
  EXPECT_FALSE(db_.in_transaction());
  // What is left is exactly what the other imports own.
  EXPECT_EQ(rows(db_, everything), (Rows{{"5", "2", "1", "1", "1", "1", "1", "0", "1", "1"}}));
  auto history = list_export_jobs(db_, std::nullopt, -1);
  ASSERT_TRUE(history.has_value()) << history.error().display();
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ(history->front().import_id, "imp-main");
  EXPECT_TRUE(history->front().import_deleted);
  EXPECT_EQ(history->front().primary_artifact_path, "/out/export-1/report.json");
  // No new export is made for an import that is gone.
  EXPECT_FALSE(create_export_job(db_, {"export-2", "imp-main", "queued", "json", "{}", "/out/export-2", 2}).has_value());
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM chat_message_links"), "0");
  EXPECT_EQ(scalar(db_,
                   "SELECT group_concat(import_id) FROM (SELECT import_id FROM chats UNION "
                   "SELECT import_id FROM handles UNION SELECT import_id FROM messages UNION "
                   "SELECT import_id FROM attachments ORDER BY 1)"),
            "imp-old,imp-pending");
  // The full-text index follows: only the other import's message is still found, and the
  // index agrees with its content table.
  EXPECT_EQ(rows(db_, "SELECT rowid FROM message_search WHERE message_search MATCH 'hello'"), (Rows{{"200"}}));
  EXPECT_TRUE(db_.exec("INSERT INTO message_search(message_search) VALUES('integrity-check')").has_value());
  EXPECT_FALSE(delete_import_by_id(db_, "imp-main").value());
}

TEST_F(ImportRecords, DeletingOtherImportsOfABackupKeepsTheNamedOne) {
  auto none = delete_other_imports_for_backup_id(db_, "BK-UNKNOWN", "imp-main");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  auto deleted = delete_other_imports_for_backup_id(db_, "BK-1", "imp-main");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().display();
  // Newest import first; the one still being written goes too.
  EXPECT_EQ(*deleted, (std::vector<std::string>{"imp-pending", "imp-old"}));
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_EQ(rows(db_, "SELECT id FROM imports ORDER BY id"),
            (Rows{{"imp-main"}, {"imp-nodate"}, {"imp-tie-a"}, {"imp-tie-b"}}));
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM messages WHERE import_id <> 'imp-main'"), "0");

  // Keeping an id that is not there deletes every import of the backup; imports without a backup
  // id are never touched.
  EXPECT_EQ(delete_other_imports_for_backup_id(db_, "BK-T", "nope").value(),
            (std::vector<std::string>{"imp-tie-b", "imp-tie-a"}));
  EXPECT_EQ(rows(db_, "SELECT id FROM imports ORDER BY id"), (Rows{{"imp-main"}, {"imp-nodate"}}));
}

// An export still queued or running is still reading its import: the import stays until it has
// finished, whichever way the deletion is asked for.
TEST_F(ImportRecords, AnImportWithAnUnfinishedExportIsNotDeleted) {
  const struct {
    const char* import_id;
    const char* status;
    bool kept;
  } cases[] = {{"imp-old", "queued", true},
               {"imp-pending", "running", true},
               {"imp-tie-a", "completed", false},
               {"imp-tie-b", "failed", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string job = std::string("export-") + c.status;
    ASSERT_TRUE(create_export_job(db_, {job, c.import_id, c.status, "json", "{}", "/out/" + job, 1}).has_value());
    auto deleted = delete_import_unless_exporting(db_, c.import_id);
    ASSERT_TRUE(deleted.has_value()) << deleted.error().display();
    EXPECT_EQ(*deleted, c.kept ? ImportDeletion::ExportUnfinished : ImportDeletion::Deleted);
    EXPECT_FALSE(db_.in_transaction());
    const std::string id = c.import_id;
    EXPECT_EQ(scalar(db_, "SELECT count(*) FROM imports WHERE id = '" + id + "'"), c.kept ? "1" : "0");
    // The job's row stays either way: the history outlives the import.
    EXPECT_EQ(scalar(db_, "SELECT count(*) FROM export_jobs WHERE id = '" + job + "'"), "1");
  }
  EXPECT_EQ(delete_import_unless_exporting(db_, "nope").value(), ImportDeletion::NotFound);

  // Replacing the other imports of a backup keeps those whose exports have not finished.
  EXPECT_EQ(delete_other_imports_for_backup_id(db_, "BK-1", "imp-main").value(), std::vector<std::string>{});
  exec("UPDATE export_jobs SET status = 'completed' WHERE id = 'export-running'");
  EXPECT_EQ(delete_other_imports_for_backup_id(db_, "BK-1", "imp-main").value(),
            std::vector<std::string>{"imp-pending"});
  EXPECT_EQ(rows(db_, "SELECT id FROM imports WHERE backup_id = 'BK-1' ORDER BY id"), (Rows{{"imp-main"}, {"imp-old"}}));
}

TEST_F(ImportRecords, AFailedDeletionOfOtherImportsDeletesNone) {
  exec(
      "CREATE TEMP TRIGGER refuse BEFORE DELETE ON imports WHEN old.id = 'imp-old' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  auto deleted = delete_other_imports_for_backup_id(db_, "BK-1", "imp-main");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().display(), "sqlite error: refused by test");
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM imports WHERE backup_id = 'BK-1'"), "3");
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM messages"), "10");
}

// Another connection holds the write lock and commits a new import of the same backup while the
// deletion waits. The deletion must wait for it and then see it, not fail because its first read
// went stale.
TEST_F(ImportRecords, DeletingOtherImportsWaitsForAConcurrentWriter) {
  auto writer = open_existing_library_encrypted(path(), kKey).value().value();
  ASSERT_TRUE(writer
                  .exec("BEGIN IMMEDIATE;"
                        "INSERT INTO imports (id, backup_path, backup_id, sms_db_path, source_schema_variant, "
                        "ingest_status, imported_at_ms) VALUES ('imp-new', '/b/one', 'BK-1', '/s', 'ios17', "
                        "'ingesting', 9900);")
                  .has_value());
  auto deletion =
      std::async(std::launch::async, [&] { return delete_other_imports_for_backup_id(db_, "BK-1", "imp-main"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(writer.exec("COMMIT").has_value());
  auto deleted = deletion.get();
  ASSERT_TRUE(deleted.has_value()) << deleted.error().display();
  EXPECT_EQ(*deleted, (std::vector<std::string>{"imp-new", "imp-pending", "imp-old"}));
}

// What start-up relies on to tell leftover folders from those of an import still being written.
TEST_F(ImportRecords, ImportIdsAreListedUnderTheWriteLock) {
  auto other = open_existing_library_encrypted(path(), kKey).value().value();
  ASSERT_TRUE(other.exec("PRAGMA busy_timeout = 0").has_value());
  {
    auto locked = lock_and_list_import_ids(db_);
    ASSERT_TRUE(locked.has_value()) << locked.error().display();
    // Every status, the import being written among them.
    EXPECT_EQ(locked->ids, (std::vector<std::string>{"imp-main", "imp-nodate", "imp-old", "imp-pending", "imp-tie-a",
                                                     "imp-tie-b"}));
    auto write = other.exec("BEGIN IMMEDIATE");
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error().message, "database is locked");
  }
  EXPECT_FALSE(db_.in_transaction());

  // Another connection in the middle of writing makes the listing fail instead of answer.
  ASSERT_TRUE(other.exec("BEGIN IMMEDIATE").has_value());
  exec("PRAGMA busy_timeout = 0");
  auto refused = lock_and_list_import_ids(db_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "sqlite error: database is locked");
  ASSERT_TRUE(other.exec("ROLLBACK").has_value());
}

TEST_F(ImportRecords, StoredValuesOfTheWrongKindFailTheRead) {
  struct Case {
    const char* update;
    const char* error;
  };
  const Case cases[] = {
      {"UPDATE imports SET backup_path = X'2f62' WHERE id = 'imp-old'",
       "sqlite error: column backup_path (index 2) holds a blob where text was expected"},
      {"UPDATE imports SET imported_at_ms = 'soon' WHERE id = 'imp-old'",
       "sqlite error: column imported_at_ms (index 17) holds text where an integer was expected"},
      {"UPDATE imports SET encrypted = 1.5 WHERE id = 'imp-old'",
       "sqlite error: column encrypted (index 18) holds a real number where an integer was expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update);
    exec("SAVEPOINT s");
    exec(c.update);
    auto listed = list_ready_imports(db_);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().display(), c.error);
    exec("ROLLBACK TO s; RELEASE s");
  }
  EXPECT_TRUE(list_ready_imports(db_).has_value());

  // Text that is not valid UTF-8 (as libraries of earlier versions may hold) is read with U+FFFD.
  exec("UPDATE imports SET device_name = CAST(X'ff41' AS TEXT) WHERE id = 'imp-old'");
  auto listed = list_ready_imports(db_);
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  const auto old = std::ranges::find(*listed, std::string("imp-old"), &ReadyImportSummary::id);
  ASSERT_NE(old, listed->end());
  EXPECT_EQ(old->device_name, "\xEF\xBF\xBD" "A");
}
