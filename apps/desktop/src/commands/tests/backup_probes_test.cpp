/*
 * Runs the backup listing, the import and the scan-location check against generated backup
 * folders, and compares answers and log lines with exact expectations. Commands go through the
 * dispatcher of the shared base class, which waits for the one answer; the tests then pick rows
 * out of the returned JSON, by backup id or by position. Folders, library and log live in a
 * temporary folder made for each test, so an import in one test cannot show up in another. The
 * last test calls the scan-location function directly and hands it a home folder.
 */
#include "commands_test_support.hpp"
#include "corvane/common/hash.hpp"

namespace corvane::commands {
namespace {

using namespace testing;

class BackupProbes : public CommandsTest {
 protected:
  // Built after the base class, whose dir and app_data both initialisers use. The generator
  // therefore runs once for every test of this class, even one that never looks into the folder.
  fs::path scan = fixture("scan_roots.py", "scan");
  fs::path intake = app_data / "logs" / "intake.log";

  // Returns a copy of the first row with this id. A missing id marks the test as failed but does
  // not stop it, and the caller goes on with a null value.
  Json row_with_id(const Json& rows, std::string_view id) {
    for (const Json& row : rows) {
      if (row["backupId"] == id) return row;
    }
    ADD_FAILURE() << "no row " << id;
    return Json();
  }
};

TEST_F(BackupProbes, EveryBackupGetsARowWithItsStatusInDateOrder) {
  // "root" is passed twice on purpose: its backups must still come back once each. The other two
  // roots may add neither a warning nor a blocked root.
  Json answer = value_of("list_backup_probes", {{"scanRoots",
                                                 {(scan / "root").string(), (scan / "missing").string(),
                                                  (scan / "file-root").string(), (scan / "root").string()}}});
  std::vector<std::string> order;
  // Collected in answer order, so one comparison covers the sort order, the number of rows and the
  // absence of duplicates.
  for (const Json& row : answer["rows"]) order.push_back(row["backupId"]);
  // Newest backup first, undated last, equal dates by id.
  EXPECT_EQ(order, (std::vector<std::string>{"enc", "newer", "gone", "no-sms", "no-chat", "not-db", "alpha", "broken",
                                             "zeta"}));
  EXPECT_EQ(answer["warnings"], Json::array());
  EXPECT_EQ(answer["blockedRoots"], Json::array());

  const Json ready = row_with_id(answer["rows"], "newer");
  std::vector<std::string> keys;
  // The key order is part of the check, and it is not alphabetical: Json has to keep the order in
  // which keys were inserted.
  for (auto it = ready.begin(); it != ready.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"backupId",
                                            "backupPath",
                                            "sourceDeviceFingerprint",
                                            "manifestDbPath",
                                            "manifestPlistPath",
                                            "infoPlistPath",
                                            "deviceName",
                                            "serialNumber",
                                            "deviceGuid",
                                            "imei",
                                            "imei2",
                                            "meid",
                                            "ownerPhoneNumber",
                                            "productName",
                                            "productType",
                                            "iosVersion",
                                            "backupCreatedAtMs",
                                            "encrypted",
                                            "passcodeSet",
                                            "smsDbPath",
                                            "smsDbSizeBytes",
                                            "latestImport",
                                            "status",
                                            "error"}));
  EXPECT_EQ(ready["status"], "ready");
  EXPECT_EQ(ready["backupPath"], (scan / "root" / "newer").string());
  // The fingerprint is the SHA-256 of the backup's id, here the text "newer".
  EXPECT_EQ(ready["sourceDeviceFingerprint"], sha256_hex("newer"));
  // Fatal on failure, because file_size on the next line throws for a file that is not there.
  ASSERT_TRUE(fs::exists(ready["smsDbPath"].get<std::string>()));
  EXPECT_EQ(ready["smsDbSizeBytes"], fs::file_size(ready["smsDbPath"].get<std::string>()));
  EXPECT_EQ(ready["encrypted"], false);
  EXPECT_EQ(ready["error"], nullptr);
  EXPECT_EQ(ready["latestImport"], nullptr);

  const Json encrypted = row_with_id(answer["rows"], "enc");
  // Encryption is a status of its own and no error: the row has null for the database path and
  // size, and null for the error too.
  EXPECT_EQ(encrypted["status"], "encrypted");
  EXPECT_EQ(encrypted["smsDbPath"], nullptr);
  EXPECT_EQ(encrypted["smsDbSizeBytes"], nullptr);
  EXPECT_EQ(encrypted["error"], nullptr);

  const Json no_sms = row_with_id(answer["rows"], "no-sms");
  EXPECT_EQ(no_sms["status"], "needs_attention");
  // The message names the full path of the manifest that was searched, so this text changes with
  // the temporary folder.
  EXPECT_EQ(no_sms["error"], "backup file mapping for Library/SMS/sms.db was not found in Manifest.db at " +
                                 (scan / "root" / "no-sms" / "Manifest.db").string());
  EXPECT_EQ(row_with_id(answer["rows"], "gone")["status"], "needs_attention");

  // A Messages database is read for its table list: one without the tables conversations are made
  // of cannot be imported, and one that is no database at all needs attention.
  const Json no_chat = row_with_id(answer["rows"], "no-chat");
  EXPECT_EQ(no_chat["status"], "not_supported");
  EXPECT_EQ(no_chat["error"], "This backup's Messages database has no conversation table, so Corvane cannot read it");
  // The database was found and only its content is unsuitable, so the row still gives its path.
  EXPECT_TRUE(fs::exists(no_chat["smsDbPath"].get<std::string>()));
  const Json not_db = row_with_id(answer["rows"], "not-db");
  EXPECT_EQ(not_db["status"], "needs_attention");
  EXPECT_EQ(not_db["error"], "sqlite error: file is not a database");

  // A backup whose property list cannot be read still gets its row, and the scan goes on.
  const Json broken = row_with_id(answer["rows"], "broken");
  EXPECT_EQ(broken["status"], "needs_attention");
  // Only the prefix is compared; the parser's own words after it may vary.
  EXPECT_THAT(broken["error"].get<std::string>(), ::testing::StartsWith("plist error: "));
  // Without a readable date the backup sorts among the undated ones, which is why "broken" stands
  // near the end of the order above, ahead of "zeta" by id.
  EXPECT_EQ(broken["backupCreatedAtMs"], nullptr);

  // The first count is the roots as passed, repeat included (4), and the second is the rows after
  // duplicates are dropped (9). Comparing the whole list also rules out further lines, such as one
  // for each broken backup.
  EXPECT_EQ(unstamped_lines(intake),
            (std::vector<std::string>{"Starting backup detection for 4 scan root(s)",
                                      "Finished backup detection: 9 backup(s), 0 warning(s), 0 blocked root(s)"}));
}

// The backup the list calls not supported is refused by the import with the same words, and the
// scan afterwards finds it as it was.
TEST_F(BackupProbes, ABackupThatIsNotSupportedIsNotImported) {
  const fs::path backup = scan / "root" / "no-chat";
  EXPECT_EQ(error_of("ingest_backup_to_store", {{"backupPath", backup.string()}}),
            "This backup's Messages database has no conversation table, so Corvane cannot read it");
  // The refusal must come without a half-made import left behind in the list.
  EXPECT_TRUE(value_of("list_ready_imports").empty());
  // Here the backup folder itself is the root, so one row is expected; the size check is fatal
  // because the lines after it index row 0.
  const Json answer = value_of("list_backup_probes", {{"scanRoots", {backup.string()}}});
  ASSERT_EQ(answer["rows"].size(), 1u);
  EXPECT_EQ(answer["rows"][0]["status"], "not_supported");
  EXPECT_EQ(answer["rows"][0]["latestImport"], nullptr);
}

TEST_F(BackupProbes, WithoutRootsTheDefaultLocationIsScanned) {
  fs::create_directories(home / "Library" / "Application Support" / "MobileSync");
  // A link is enough to put the generated backups at the default place under the test's private
  // HOME. Its parent folder has to exist first.
  fs::create_directory_symlink(scan / "root", home / "Library" / "Application Support" / "MobileSync" / "Backup");
#ifdef __APPLE__
  const std::size_t found = 9;
#else
  const std::size_t found = 0;  // no default location outside macOS
#endif
  // A missing key, an empty list and null must all mean the same: no roots given.
  for (const Json& args : {Json::object(), Json{{"scanRoots", Json::array()}}, Json{{"scanRoots", nullptr}}}) {
    EXPECT_EQ(value_of("list_backup_probes", args)["rows"].size(), found) << args.dump();
  }
  // The log counts the roots passed in, so it says 0 even where the default location is scanned.
  // Only the first of the three runs is looked at.
  EXPECT_EQ(unstamped_lines(intake).front(), "Starting backup detection for 0 scan root(s)");
}

TEST_F(BackupProbes, ARootThatIsABackupGivesItsRowAndTheNewestImportIsShown) {
  const fs::path backup = plain_backup("ios16");
  Json answer = value_of("list_backup_probes", {{"scanRoots", {backup.string()}}});
  ASSERT_EQ(answer["rows"].size(), 1u);
  EXPECT_EQ(answer["rows"][0]["latestImport"], nullptr);
  // Has to stay ahead of the imports below, since it is about listing alone.
  EXPECT_FALSE(fs::exists(app_data / "library.sqlite3")) << "listing creates no library";

  // The same backup is imported twice and both must succeed. Only the second answer is kept,
  // because the listing has to show that one.
  value_of("ingest_backup_to_store", {{"backupPath", backup.string()}});
  Json later = value_of("ingest_backup_to_store", {{"backupPath", backup.string()}});
  answer = value_of("list_backup_probes", {{"scanRoots", {backup.string()}}});
  const Json latest = answer["rows"][0]["latestImport"];
  std::vector<std::string> keys;
  for (auto it = latest.begin(); it != latest.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"importId", "backupPath", "backupCreatedAtMs", "sourceSmsDbPath",
                                            "sourceSmsDbSizeBytes", "sourceSchemaVariant", "messageCount", "chatCount",
                                            "handleCount", "chatlessMessageCount", "importedAtMs"}));
  EXPECT_EQ(latest["importId"], later["importId"]);
  EXPECT_EQ(latest["chatlessMessageCount"], 1);  // the fixture's message in no chat
  EXPECT_EQ(latest["backupPath"], backup.string());
  EXPECT_EQ(latest["messageCount"], later["messageCount"]);
  // An import does not change the status: the backup stays ready and can be imported again.
  EXPECT_EQ(answer["rows"][0]["status"], "ready");
}

// A scan location is kept only when a scan can look into it; "~/" starts at the home folder.
TEST_F(BackupProbes, AScanLocationIsWrittenOutInFullOrRefused) {
  const fs::path home_folder = dir.path() / "home";
  fs::create_directories(home_folder / "iphone backups");
  write_file(home_folder / "notes.txt", "not a folder");
  struct Case {
    std::string typed;
    // Holds either the full path or the refusal text, so a single comparison covers both outcomes.
    std::expected<std::string, std::string> answer;
  };
  // Blanks are cut at the ends only: "  ~/iphone backups " becomes the home folder plus "iphone
  // backups", inner blank kept. "~other/x" counts as relative, since just "~" and "~/" stand for
  // home. Refusals name the written-out path, so "~/x" is reported with the home folder in front.
  const std::vector<Case> cases = {
      {(scan / "root").string(), (scan / "root").string()},
      {"  ~/iphone backups ", (home_folder / "iphone backups").string()},
      {"~", home_folder.string()},
      {"relative/path", std::unexpected(std::string(kRelativeScanLocationText))},
      {"~other/x", std::unexpected(std::string(kRelativeScanLocationText))},
      {"/no/such/folder", std::unexpected(std::string("The folder /no/such/folder does not exist."))},
      {"~/x", std::unexpected(fmt::format("The folder {} does not exist.", (home_folder / "x").string()))},
      {(home_folder / "notes.txt").string(),
       std::unexpected(fmt::format("The scan location {} is not a folder.", (home_folder / "notes.txt").string()))},
  };
  for (const Case& c : cases) EXPECT_EQ(checked_scan_location(c.typed, home_folder), c.answer) << c.typed;
  // Without a home folder "~/" cannot be written out, and is not a full path.
  EXPECT_EQ(checked_scan_location("~/iphone backups", std::nullopt),
            std::unexpected(std::string(kRelativeScanLocationText)));
}

}  // namespace
}  // namespace corvane::commands
