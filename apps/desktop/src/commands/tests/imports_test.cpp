/*
 * Runs the list, delete and export-history commands against an encrypted library in the test's app
 * data folder, and checks both the JSON answers and the folders left on disk. The tests ingest a
 * fixture backup and then often open the library directly, to plant states that a plain ingest
 * does not leave, such as a stale source path or a finished export job. Listing is more than a
 * read: it can rewrite an import's backup id and paths in the library, so each planted change has
 * to be followed by a new listing before its effect is checked.
 */
#include "corvane/store/imports.hpp"
#include "commands_test_support.hpp"
#include "corvane/common/hash.hpp"
#include "corvane/store/export_jobs.hpp"
#include "corvane/store/library_file.hpp"

namespace corvane::commands {
namespace {

using namespace testing;

class Imports : public CommandsTest {
 protected:
  // Call this only after an ingest has made the library. The result has two layers, an error or an
  // absent library, and both must hold a value before the connection is moved out.
  store::Connection library() {
    auto opened = store::open_existing_library_encrypted(app_data / "library.sqlite3", key());
    EXPECT_TRUE(opened && *opened);
    return std::move(**opened);
  }

  // Plants source data as it is given, without checking that the path exists:
  // "/gone/pending-backup" also stores "/gone/pending-backup/Manifest.db". The ASSERT leaves only
  // this helper, so a failure is recorded but the calling test goes on.
  void set_source(const std::string& import_id, const std::string& backup_path,
                  std::optional<std::string_view> backup_id) {
    auto connection = library();
    ASSERT_TRUE(store::update_import_source_paths(connection, import_id, backup_path, backup_path + "/Manifest.db",
                                                  std::nullopt, backup_id)
                    .has_value());
  }

  // Lists anew on each call, so any repair that listing does has happened by the time the row is
  // returned. A wrong count is recorded without stopping the test, and an empty list gives a null
  // Json instead of an index into nothing.
  Json only_row() {
    Json rows = value_of("list_ready_imports");
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? Json() : rows[0];
  }
};

TEST_F(Imports, WithoutALibraryThereIsNothingToListOrDelete) {
  EXPECT_EQ(value_of("list_ready_imports"), Json::array());
  EXPECT_EQ(value_of("delete_indexed_import", {{"importId", "import-1"}}), false);
  // Neither command may create an empty library as a side effect of being asked.
  EXPECT_FALSE(fs::exists(app_data / "library.sqlite3"));
}

TEST_F(Imports, RowsCarryTheImportAndAFingerprintOfTheTrimmedBackupId) {
  const fs::path backup = plain_backup("ios16");
  const std::string id = value_of("ingest_backup_to_store", {{"backupPath", backup.string()}})["importId"];
  Json row = only_row();
  std::vector<std::string> keys;
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  // Vectors compare in order, so a key that moved fails here just like one that was dropped or
  // added.
  EXPECT_EQ(keys, (std::vector<std::string>{"importId",
                                            "backupId",
                                            "backupPath",
                                            "sourceDeviceFingerprint",
                                            "deviceName",
                                            "serialNumber",
                                            "deviceGuid",
                                            "imei",
                                            "imei2",
                                            "meid",
                                            "ownerPhoneNumber",
                                            "ownerDisplayName",
                                            "ownerAppleId",
                                            "ownerAvatarDiskPath",
                                            "productName",
                                            "productType",
                                            "iosVersion",
                                            "backupCreatedAtMs",
                                            "importedAtMs",
                                            "encrypted",
                                            "sourceSchemaVariant",
                                            "messageCount",
                                            "chatCount",
                                            "handleCount",
                                            "chatlessMessageCount",
                                            "exportCount",
                                            "deviceSnapshot"}));
  EXPECT_EQ(row["importId"], id);
  EXPECT_EQ(row["chatlessMessageCount"], 1);  // the fixture's message in no chat
  EXPECT_EQ(row["backupId"], "00008110-IOS16");
  EXPECT_EQ(row["sourceDeviceFingerprint"], sha256_hex("00008110-IOS16"));
  EXPECT_EQ(row["deviceName"], "Test iPhone");
  EXPECT_EQ(row["encrypted"], false);
  EXPECT_EQ(row["exportCount"], 0);
  EXPECT_EQ(row["deviceSnapshot"], false);

  // Two spaces before and one after: the hash is taken of the trimmed id, so it equals the one
  // above.
  set_source(id, backup.string(), "  00008110-IOS16 ");
  EXPECT_EQ(only_row()["sourceDeviceFingerprint"], sha256_hex("00008110-IOS16"));
  // A blank id has nothing left after trimming, and the fingerprint is then null, not a hash of
  // nothing.
  set_source(id, backup.string(), " ");
  EXPECT_EQ(only_row()["sourceDeviceFingerprint"], nullptr);
}

TEST_F(Imports, AnImportIsPointedAtItsKeptSnapshotOnce) {
  const fs::path backup = plain_backup("ios16");
  const std::string id = value_of("ingest_backup_to_store", {{"backupPath", backup.string()}})["importId"];
  const fs::path snapshot = app_data / "managed-backups" / id;
  // The copy makes the last folder itself but not its parents, so these have to exist first.
  fs::create_directories(snapshot.parent_path());
  fs::copy(backup, snapshot, fs::copy_options::recursive);

  // A stale id ("pending-...") is replaced by the snapshot's own id, and the paths follow.
  set_source(id, "/gone/pending-backup", "pending-1234");
  Json row = only_row();
  EXPECT_EQ(row["backupId"], "00008110-IOS16");
  EXPECT_EQ(row["backupPath"], snapshot.string());
  EXPECT_EQ(row["sourceDeviceFingerprint"], sha256_hex("00008110-IOS16"));
  {
    // The row does not show the SMS database path, so it is read from the store. This also proves
    // that the listing saved the new paths and did not merely answer with them. The file's folder,
    // "3d", is the first two characters of its name.
    auto connection = library();
    auto source = store::get_import_source_summary(connection, id)->value();
    EXPECT_EQ(source.sms_db_path, (snapshot / "3d" / "3d0d7e5fb2ce288813306e4d4636395e047a3d28").string());
  }

  // A real id stays while the paths are pointed at the snapshot.
  set_source(id, "/somewhere/else", "REAL-ID");
  row = only_row();
  EXPECT_EQ(row["backupId"], "REAL-ID");
  EXPECT_EQ(row["backupPath"], snapshot.string());

  // A snapshot that is no readable backup leaves the import alone, without an error.
  fs::remove(snapshot / "Manifest.db");
  // The id is a pending one again, which the first step saw replaced, so only the removed manifest
  // can explain why it now stays.
  set_source(id, "/somewhere/else", "pending-9");
  row = only_row();
  EXPECT_EQ(row["backupPath"], "/somewhere/else");
  EXPECT_EQ(row["backupId"], "pending-9");
}

TEST_F(Imports, DeletingAnImportRemovesItsFoldersAndNothingElse) {
  const std::string kept =
      value_of("ingest_backup_to_store", {{"backupPath", plain_backup("minimal").string()}})["importId"];
  const std::string gone =
      value_of("ingest_backup_to_store", {{"backupPath", plain_backup("ios16").string()}})["importId"];
  // Both imports get the same three folders, so a deletion that reaches too far shows up in the
  // kept one.
  for (const std::string& id : {kept, gone}) {
    for (const char* folder : {"retained-media", "contact-avatars", "managed-backups"}) {
      write_file(app_data / folder / id / "file", "x");
    }
  }
  // An unknown id is answered with false, not with an error; the same holds below for an import
  // that was already deleted.
  EXPECT_EQ(value_of("delete_indexed_import", {{"importId", "import-0"}}), false);
  // The flag is needed for the managed-backups folder to go; the other two folders go without it.
  EXPECT_EQ(value_of("delete_indexed_import", {{"importId", gone}, {"deleteDeviceSnapshot", true}}), true);
  EXPECT_EQ(value_of("delete_indexed_import", {{"importId", gone}}), false);
  for (const char* folder : {"retained-media", "contact-avatars", "managed-backups"}) {
    EXPECT_FALSE(fs::exists(app_data / folder / gone)) << folder;
    EXPECT_TRUE(fs::exists(app_data / folder / kept)) << folder;
  }
  EXPECT_EQ(only_row()["importId"], kept);
  EXPECT_EQ(value_of("list_review_chats", {{"importId", gone}}), Json::array());
}

// A device import's kept snapshot may be the only copy of that backup: a deletion takes it only
// when asked to, and the import's export history stays either way, marked as having lost it.
TEST_F(Imports, ADeletionKeepsTheExportHistoryAndTheDeviceSnapshotUnlessAsked) {
  // The optional allows the argument to be left out altogether, which must act the same as an
  // explicit false.
  const struct {
    const char* name;
    std::optional<bool> delete_snapshot;
    bool snapshot_stays;
  } cases[] = {{"not said", std::nullopt, true}, {"keep", false, true}, {"delete", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id =
        value_of("ingest_backup_to_store", {{"backupPath", plain_backup("ios16").string()}})["importId"];
    const std::string job = std::string("export-") + c.name;
    // This one file is enough for the row to report a device snapshot, though its content is no
    // real manifest.
    write_file(app_data / "managed-backups" / id / "Manifest.db", "snapshot");
    {
      auto connection = library();
      ASSERT_TRUE(store::create_export_job(connection, {job, id, "completed", "pdf",
                                                        R"({"conversationTitle":"Ania"})", "/out/" + job, 1})
                      .has_value());
    }
    Json row = only_row();
    EXPECT_EQ(row["exportCount"], 1);
    EXPECT_EQ(row["deviceSnapshot"], true);

    Json args = {{"importId", id}};
    if (c.delete_snapshot) args["deleteDeviceSnapshot"] = *c.delete_snapshot;
    EXPECT_EQ(value_of("delete_indexed_import", args), true);
    // Each turn has to end with an empty list, because the next turn's only_row() expects exactly
    // one import.
    EXPECT_EQ(value_of("list_ready_imports"), Json::array());
    EXPECT_FALSE(fs::exists(app_data / "retained-media" / id));
    EXPECT_EQ(fs::exists(app_data / "managed-backups" / id / "Manifest.db"), c.snapshot_stays);

    Json history = value_of("list_export_jobs", {{"importId", id}});
    // The history is still found by the id of an import that no longer exists. The ASSERT guards
    // the index below.
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["exportJobId"], job);
    EXPECT_EQ(history[0]["importDeleted"], true);
    EXPECT_EQ(history[0]["scopeJson"], R"({"conversationTitle":"Ania"})");
  }
  // Every import's history is listed, the deleted ones' included.
  EXPECT_EQ(value_of("list_export_jobs").size(), 3u);
}

}  // namespace
}  // namespace corvane::commands
