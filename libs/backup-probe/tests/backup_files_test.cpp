// Files of a backup folder are read where they stand: never through a symbolic link below the
// folder, never from outside it. The links of the "links" scenario all point at files that exist,
// so a reader that followed them would find something.
#include "corvane/backup_probe/backup_files.hpp"

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/backup_probe/discovery.hpp"
#include "corvane/backup_probe/manifest_lookup.hpp"
#include "probe_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::backup_probe::build_candidate;
using corvane::backup_probe::discover_backups_in;
using corvane::backup_probe::is_backup_file;
using corvane::backup_probe::open_backup_database;
using corvane::backup_probe::open_backup_file;
using corvane::backup_probe::open_hashed_backup_file;
using corvane::backup_probe::ProbeError;
using corvane::backup_probe::resolve_backup_file_with_connection;
using corvane::backup_probe::resolve_sms_db;
using Kind = ProbeError::Kind;

class LinkedBackupFiles : public probe_test::ScenarioTest {
 protected:
  void SetUp() override { generate("links"); }
};

TEST_F(LinkedBackupFiles, LookupsFindOnlyTheFilesThatStandInTheFolder) {
  for (const std::string folder : {"backup", "via-link"}) {
    SCOPED_TRACE(folder);
    const fs::path backup = at(folder);
    const fs::path manifest = backup / "Manifest.db";
    auto db = open_backup_database(backup, manifest);
    ASSERT_TRUE(db) << db.error().message;

    auto plain = resolve_backup_file_with_connection(*db, backup, manifest, "Library/plain.txt", "HomeDomain");
    ASSERT_TRUE(plain) << plain.error().display();
    auto opened = open_hashed_backup_file(plain->resolved_path);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->size(), 5u);

    // A link in the file's place is named as no regular file; a file behind a linked folder is
    // missing. Both count as absent.
    const std::pair<std::string, Kind> linked_cases[] = {
        {"Library/linked.txt", Kind::ResolvedBackupFileNotRegular},
        {"Library/inner-link.txt", Kind::ResolvedBackupFileNotRegular},
        {"Library/folder-link.txt", Kind::ResolvedBackupFileMissing},
    };
    for (const auto& [linked, kind] : linked_cases) {
      auto got = resolve_backup_file_with_connection(*db, backup, manifest, linked, "HomeDomain");
      ASSERT_FALSE(got) << linked << " resolved to " << got->resolved_path;
      EXPECT_EQ(got.error().kind, kind) << got.error().display();
      EXPECT_TRUE(got.error().is_file_absent());
    }
    auto sms = resolve_sms_db(backup);
    ASSERT_FALSE(sms);
    EXPECT_EQ(sms.error().kind, Kind::ResolvedBackupFileNotRegular) << sms.error().display();
    EXPECT_TRUE(sms.error().display().starts_with("sms.db is not a regular file: ")) << sms.error().display();
  }
}

TEST_F(LinkedBackupFiles, ALinkedManifestDbIsNoBackupAndALinkedInfoPlistIsNone) {
  auto manifest_link = resolve_sms_db(at("manifest-link"));
  ASSERT_FALSE(manifest_link);
  EXPECT_EQ(manifest_link.error().kind, Kind::ManifestDbMissing);
  auto described = build_candidate(at("manifest-link"));
  ASSERT_TRUE(described);
  EXPECT_FALSE(*described);

  // The linked Info.plist names another device: nothing of it is read.
  auto found = discover_backups_in(at(""));
  ASSERT_TRUE(found) << found.error().display();
  std::vector<std::string> ids;
  for (const auto& c : *found) {
    ids.push_back(c.id);
    EXPECT_FALSE(c.info_plist_path) << c.id;
    EXPECT_FALSE(c.device_name) << c.id;
    EXPECT_TRUE(c.manifest_plist_path) << c.id;
    EXPECT_FALSE(c.metadata_error) << c.id;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"backup", "via-link"}));
}

TEST_F(LinkedBackupFiles, ALinkedDatabaseIsNotOpened) {
  const fs::path backup = at("backup");
  auto db = open_backup_database(backup, backup / "3d" / "3d0d7e5fb2ce288813306e4d4636395e047a3d28");
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().message.find("No such file or directory"), std::string::npos) << db.error().message;
  EXPECT_FALSE(open_backup_database(at("manifest-link"), at("manifest-link") / "Manifest.db"));
}

TEST_F(LinkedBackupFiles, PathsOutsideTheFolderAndFilesThatAreNoRegularFiles) {
  const fs::path backup = at("backup");
  ASSERT_TRUE(fs::exists(at("outside") / "secret.txt"));
  struct Case {
    fs::path path;
    std::errc error;
  };
  ASSERT_EQ(::mkfifo((backup / "fifo").c_str(), 0600), 0);
  const Case cases[] = {
      {backup / ".." / "outside" / "secret.txt", std::errc::no_such_file_or_directory},
      {at("outside") / "secret.txt", std::errc::no_such_file_or_directory},
      {backup, std::errc::no_such_file_or_directory},
      {backup / "Info.plist", std::errc::no_such_file_or_directory},
      {backup / "absent", std::errc::no_such_file_or_directory},
      {backup / "4c", std::errc::invalid_argument},
      {backup / "fifo", std::errc::invalid_argument},  // answered at once, not waited on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto opened = open_backup_file(backup, c.path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), std::make_error_code(c.error)) << opened.error().message();
    EXPECT_FALSE(is_backup_file(backup, c.path));
  }
  EXPECT_TRUE(is_backup_file(backup, backup / "Manifest.plist"));
  EXPECT_TRUE(is_backup_file(at("via-link"), at("via-link") / "Manifest.plist"));
}

}  // namespace
