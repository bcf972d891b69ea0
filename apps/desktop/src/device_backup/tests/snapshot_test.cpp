/*
 * Builds reduced copies of phone backups with build_minimal_snapshot and checks which files
 * arrive, which are left out and how a build fails. The generated source backups are shared by the
 * Snapshot tests, which only read them and write to a folder of their own. Results are judged
 * through the snapshot's own Manifest.db, by resolving a path and finding its file. The
 * SnapshotMediaRules tests call the attachment rules directly, without a backup.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/backup_probe/backup_files.hpp"
#include "corvane/backup_probe/discovery.hpp"
#include "corvane/backup_probe/manifest_lookup.hpp"
#include "corvane/common/sqlite.hpp"
#include "corvane/common/temp_dir.hpp"
#include "corvane/device_backup/snapshot.hpp"
#include "corvane/test_support/files.hpp"
#include "corvane/test_support/fixtures.hpp"

namespace corvane::device_backup {
namespace {

namespace fs = std::filesystem;

// GoogleTest makes a new object for each test, so cancel_ starts false and out_ starts fresh every
// time. Only fixtures_ outlives a test, which is why tests must not change what lies under it.
class Snapshot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures_ = new TempDir(*TempDir::create("snapshot-fixtures-"));
    // Creates media/backup and media/expected.json under the fixture folder; media_backup and
    // media_expected rely on that layout.
    auto plain = test_support::generate_fixture("make_ingest_fixtures.py", fixtures_->path(), {"media"});
    ASSERT_TRUE(plain) << plain.error();
    auto encrypted = test_support::generate_fixture("encrypted_backup.py", fixtures_->path() / "enc",
                                                    {"twin", "--only-sms", "--no-plain"});
    ASSERT_TRUE(encrypted) << encrypted.error();
  }
  static void TearDownTestSuite() {
    // The folder object is destroyed after the last test of the suite, not at program exit, and
    // the pointer is cleared so that it does not dangle.
    delete fixtures_;
    fixtures_ = nullptr;
  }
  static fs::path media_backup() { return fixtures_->path() / "media" / "backup"; }
  static nlohmann::json media_expected() {
    std::ifstream in(fixtures_->path() / "media" / "expected.json");
    return nlohmann::json::parse(in);
  }

  // Whether the snapshot holds the file that its own Manifest.db maps the path to.
  static bool snapshot_holds(const fs::path& snapshot, std::string_view relative) {
    // A row in the manifest is not enough. The manifest is copied whole and so still maps files
    // that were left out, and the result is true only if the mapped file can be resolved in this
    // snapshot.
    auto manifest = backup_probe::open_backup_database(snapshot, snapshot / "Manifest.db");
    EXPECT_TRUE(manifest);
    auto resolved = backup_probe::resolve_backup_file_with_connection(*manifest, snapshot, snapshot / "Manifest.db",
                                                                      relative, std::nullopt);
    return resolved.has_value();
  }

  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  TempDir out_ = *TempDir::create("snapshot-");
  static inline TempDir* fixtures_ = nullptr;
};

TEST_F(Snapshot, APlainBackupKeepsWhatTheImportReadsAndMediaByTheRules) {
  for (bool include_video : {false, true}) {
    const fs::path destination = out_ / (include_video ? "with-video" : "without-video");
    // A file already in the destination must be gone after the build, so a retry does not mix with
    // an earlier attempt.
    test_support::write_file(destination / "left-over", "from an earlier attempt");
    ASSERT_TRUE(build_minimal_snapshot(media_backup(), destination, true, include_video, std::nullopt, cancel_));
    EXPECT_FALSE(fs::exists(destination / "left-over"));
    for (const char* name : {"Manifest.db", "Manifest.plist", "Info.plist", "Status.plist"}) {
      EXPECT_EQ(test_support::read_file(destination / name), test_support::read_file(media_backup() / name)) << name;
    }
    auto candidate = backup_probe::build_candidate(destination);
    // Two checks in one: the call succeeded, and it recognised the folder as a backup.
    ASSERT_TRUE(candidate && *candidate);
    EXPECT_TRUE(backup_probe::resolve_sms_db(destination));
    // Address books: the two the backup holds on disk; the one it maps without a file is skipped.
    EXPECT_TRUE(snapshot_holds(destination, "Library/AddressBook/backup/AddressBook.sqlitedb"));
    EXPECT_TRUE(snapshot_holds(destination, "Library/AddressBook/AddressBookImages.sqlitedb"));
    EXPECT_FALSE(snapshot_holds(destination, "Library/AddressBook/AddressBook.sqlitedb"));

    const nlohmann::json expected = media_expected();
    for (const auto& attachment : expected["media"]["attachments"]) {
      // Attachments without a path in the backup, or whose source file was not found, could not be
      // copied under either setting and say nothing about the rules.
      if (!attachment["backup_relative_path"].is_string() || !attachment["source_found"].get<bool>()) continue;
      const std::string relative = attachment["backup_relative_path"];
      const std::string name = attachment["original_filename"];
      // The import's rule, and plug-in payloads always.
      const bool wanted = name.ends_with(".pluginPayloadAttachment") ||
                          attachment["wanted"][include_video ? "with_video" : "without_video"].get<bool>();
      EXPECT_EQ(snapshot_holds(destination, backup_probe::normalize_backup_relative_path(relative)), wanted)
          << name << (include_video ? " with video" : " without video");
    }
  }
  // Without media retention no attachment is copied.
  const fs::path bare = out_ / "bare";
  // Video is asked for while media retention is off. Retention must win, so even a photo is left
  // out, while the messages database is still copied.
  ASSERT_TRUE(build_minimal_snapshot(media_backup(), bare, false, true, std::nullopt, cancel_));
  EXPECT_TRUE(backup_probe::resolve_sms_db(bare));
  EXPECT_FALSE(snapshot_holds(bare, "Library/SMS/Attachments/01/01/AB000001-2222-4333-8444-000000000001/photo.jpg"));
}

TEST_F(Snapshot, AnEncryptedDeviceBackupEndsWithTheKeychainTextAfterTheTopLevelFiles) {
  const fs::path destination = out_ / "encrypted";
  // The build gets as far as the top-level files and then fails for want of a password. The files
  // copied up to then stay in the destination, as the two checks at the end show.
  auto built = build_minimal_snapshot(fixtures_->path() / "enc" / "encrypted", destination, true, false, std::nullopt,
                                      cancel_);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().display(),
            "The backup completed as an encrypted snapshot, but Corvane could not read a usable backup password from "
            "this Mac's keychain.");
  EXPECT_TRUE(fs::exists(destination / "Manifest.plist"));
  EXPECT_TRUE(fs::exists(destination / "Manifest.db"));
}

TEST_F(Snapshot, AStopRequestEndsTheBuild) {
  // The flag is set before the build begins, so the outcome does not depend on timing. The
  // separate Cancelled kind lets a caller tell a stop from a failure.
  cancel_->store(true);
  auto built = build_minimal_snapshot(media_backup(), out_ / "stopped", true, true, std::nullopt, cancel_);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().kind, MacosBackupError::Kind::Cancelled);
}

TEST_F(Snapshot, HostileFileIdsNeverBecomePaths) {
  // Straight to the copier: only 40 hexadecimal digits name a file.
  const fs::path destination = out_ / "dest";
  const fs::path real = media_backup() / "Manifest.db";
  // Three of the four are exactly 40 characters long, so a length check alone would let them
  // through: two contain path separators and one consists of letters outside the hexadecimal
  // range. The single "a" fails on length.
  for (std::string id : {std::string("../../../../escape-0123456789abcdef01234"), std::string("a"),
                         std::string("ab/../../../0123456789abcdef0123456789ab"), std::string(40, 'g')}) {
    // The source is a file that exists, so the refusal can come only from the id.
    backup_probe::ResolvedBackupFile file{media_backup(), real, "Library/SMS/sms.db", "HomeDomain", id, real};
    auto copied = copy_resolved_backup_file(file, destination, cancel_);
    ASSERT_FALSE(copied) << id;
    EXPECT_EQ(copied.error().display(), "invalid fileID in backup manifest: " + id);
  }
  // The id must be checked before anything is created: not even the destination folder may appear.
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_FALSE(fs::exists(out_.path().parent_path() / "escape-0123456789abcdef01234"));

  // Through a device Manifest.db whose sms.db row carries one.
  const fs::path hostile = out_ / "hostile";
  fs::create_directories(hostile);
  {
    // The inner block closes the connection before the build opens the same database.
    auto db = sqlite::Connection::open_read_write(hostile / "Manifest.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags "
                         "INTEGER, file BLOB);"
                         "INSERT INTO Files VALUES ('../../../outside', 'HomeDomain', 'Library/SMS/sms.db', 1, NULL);"));
  }
  auto built = build_minimal_snapshot(hostile, out_ / "from-hostile", true, true, std::nullopt, cancel_);
  ASSERT_FALSE(built);
  // The kind shows that the bad id is reported as a backup probe error. The check below shows that
  // Manifest.db was copied before that and nothing was written for the sms.db row.
  EXPECT_EQ(built.error().kind, MacosBackupError::Kind::BackupProbe);
  EXPECT_EQ(test_support::folder_entries(out_ / "from-hostile"), std::vector<std::string>{"Manifest.db"});
}

TEST(SnapshotMediaRules, WhichAttachmentsAreKept) {
  struct Case {
    std::optional<std::string> mime, display, transfer;
    std::string_view relative;
    bool without_video, with_video;
  };
  // The MIME type is trimmed and compared without regard to case. Images and PDFs are kept under
  // both settings, audio and video only with video on. Without a type the extension decides, taken
  // from the first name present: display name, transfer name, then path. So "noext" is dropped
  // although the transfer name ends in .jpg.
  const std::vector<Case> cases = {
      {" IMAGE/JPEG ", std::nullopt, std::nullopt, "a/b", true, true},
      {"application/pdf", std::nullopt, std::nullopt, "a/b", true, true},
      {"video/mp4", std::nullopt, std::nullopt, "a/b", false, true},
      {"audio/amr", std::nullopt, std::nullopt, "a/b", false, true},
      {std::nullopt, "CLIP.MOV", std::nullopt, "a/b", false, true},
      {std::nullopt, std::nullopt, "scan.TIFF", "a/b", true, true},
      {std::nullopt, std::nullopt, std::nullopt, "Library/SMS/x/photo.webp", true, true},
      {"text/vcard", "card.vcf", std::nullopt, "a/card.vcf", false, false},
      {std::nullopt, ".png", std::nullopt, "a/b", false, false},  // its only dot leads: no extension
      {std::nullopt, "noext", "photo.jpg", "a/b", false, false},  // the display name is tested, not the transfer name
  };
  for (const Case& c : cases) {
    EXPECT_EQ(should_copy_attachment(c.mime, c.display, c.transfer, c.relative, false), c.without_video)
        << c.relative << " " << c.display.value_or("-");
    EXPECT_EQ(should_copy_attachment(c.mime, c.display, c.transfer, c.relative, true), c.with_video)
        << c.relative << " " << c.display.value_or("-");
  }
  // The suffix is matched without regard to case and must be complete; ".payload" alone does not
  // count.
  EXPECT_TRUE(is_plugin_payload_attachment("X.PluginPayloadAttachment", std::nullopt, "a"));
  EXPECT_FALSE(is_plugin_payload_attachment("x.payload", std::nullopt, "a"));
  // The stored path's last component is the display name; the transfer name is used only when
  // there is no path.
  EXPECT_EQ(attachment_display_name("~/Library/SMS/Attachments/ab/photo.jpg", "other.jpg"), "photo.jpg");
  EXPECT_EQ(attachment_display_name(std::nullopt, "other.jpg"), "other.jpg");
}

// Attachment paths must also be collected from a database with fewer columns, and with no join
// table at all.
TEST(SnapshotMediaRules, OlderMessagesDatabases) {
  TempDir dir = *TempDir::create();
  auto db = sqlite::Connection::open_read_write(dir / "sms.db");
  ASSERT_TRUE(db);
  // No mime_type column: extensions decide. Row 3 is linked to no message; row 4 repeats row 1.
  ASSERT_TRUE(db->exec(
      "CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY, FileName TEXT, transfer_name TEXT);"
      "CREATE TABLE message_attachment_join (message_id INTEGER, attachment_id INTEGER);"
      "INSERT INTO attachment VALUES (1, '~/Library/SMS/Attachments/a/one.jpg', NULL),"
      " (2, '/var/mobile/Library/SMS/Attachments/b/two.mov', NULL), (3, '~/Library/SMS/Attachments/c/three.png', NULL),"
      " (4, '~/Library/SMS/Attachments/a/one.jpg', NULL), (5, NULL, 'x.jpg'), (6, '~/notes.txt', NULL);"
      "INSERT INTO message_attachment_join VALUES (1, 1), (1, 2), (2, 4), (2, 5), (3, 6), (4, 1);"));
  auto without_video = collect_attachment_paths_from_sms_db(*db, false);
  ASSERT_TRUE(without_video) << without_video.error().display();
  // Row 1 is linked twice and row 4 has the same path, yet it appears once. Row 2 is a video, row
  // 5 has no file name to locate, and row 6 is a text file.
  EXPECT_EQ(*without_video, (std::vector<std::string>{"Library/SMS/Attachments/a/one.jpg"}));
  auto with_video = collect_attachment_paths_from_sms_db(*db, true);
  ASSERT_TRUE(with_video);
  // The .mov now joins the result. The prefixes "~/" and "/var/mobile/" are both removed, so paths
  // start at Library as the manifest stores them.
  EXPECT_EQ(*with_video, (std::vector<std::string>{"Library/SMS/Attachments/a/one.jpg",
                                                   "Library/SMS/Attachments/b/two.mov"}));
  // Without the join table no attachment can be tied to a message. The result is an empty list,
  // not an error, even though the attachment rows are still there.
  ASSERT_TRUE(db->exec("DROP TABLE message_attachment_join;"));
  auto no_join = collect_attachment_paths_from_sms_db(*db, true);
  ASSERT_TRUE(no_join);
  EXPECT_TRUE(no_join->empty());
}

}  // namespace
}  // namespace corvane::device_backup
