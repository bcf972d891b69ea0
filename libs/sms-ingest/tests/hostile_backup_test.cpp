// Backups that no phone writes: folders holding symbolic links, and keybags that ask for absurd
// iteration counts. An import reads nothing through a link (the linked file counts as missing),
// and refuses such a keybag before it starts deriving. The links of hostile_backups.py all point
// at the backup's own files moved out of the folder, so an import that followed them would succeed
// and show those files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "corvane/sms_ingest/encrypted_backup/unlock.hpp"
#include "corvane/sms_ingest/pipeline.hpp"
#include "corvane/store/library_file.hpp"
#include "encrypted_test_support.hpp"
#include "ingest_test_support.hpp"

namespace corvane::sms_ingest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::scalar;

class HostileBackups : public encrypted_backup::testing::EncryptedBackupTest {
 protected:
  // tests/fixtures/hostile_backups.py OUT links, and its expected.json.
  json generate_links() {
    auto made = corvane::test_support::generate_fixture("hostile_backups.py", links(), {"links"});
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
    std::ifstream in(links() / "expected.json");
    return json::parse(in, nullptr, /*allow_exceptions=*/false);
  }

  // Imports `backup` with media into a data folder of its own; standard error is kept in stderr_.
  IngestResult<IngestSummary> import(const fs::path& backup, const fs::path& data) {
    IngestRequest request{backup.string(),
                          data / "library.sqlite3",
                          data / "retained-media",
                          std::string(testing::kLibraryKey),
                          true,
                          true};
    ::testing::internal::CaptureStderr();
    auto summary =
        ingest_backup_with_password_and_progress_cancellable(std::move(request), kPassword, nullptr, nullptr);
    stderr_ = ::testing::internal::GetCapturedStderr();
    return summary;
  }

  corvane::sqlite::Connection open_library(const fs::path& data) {
    auto db = store::open_encrypted_connection(data / "library.sqlite3", testing::kLibraryKey);
    EXPECT_TRUE(db.has_value()) << db.error().display();
    return std::move(*db);
  }

  fs::path links() const { return root_ / "links"; }

  static constexpr const char* kPassword = " Pässwort 1 ";
  std::string stderr_;
};

TEST_F(HostileBackups, LinkedAttachmentsAndAddressBooksAreMissingFromPlainAndEncryptedBackups) {
  const json expected = generate_links();
  const std::set<std::string> outside = expected["outside_sha256"].get<std::set<std::string>>();
  std::set<std::string> linked;
  for (const auto& rowid : expected["linked_attachments"]) linked.insert(std::to_string(rowid.get<int>()));
  ASSERT_EQ(linked.size(), 2u);

  for (const std::string kind : {"plain", "encrypted"}) {
    SCOPED_TRACE(kind);
    const fs::path data = root_ / (kind + "-data");
    auto summary = import(links() / "media" / kind, data);
    ASSERT_TRUE(summary.has_value()) << summary.error().display();
    EXPECT_NE(stderr_.find("symbolic link"), std::string::npos) << stderr_;
    EXPECT_GE(summary->attachments_not_retained, linked.size());

    auto db = open_library(data);
    // Attachments 1, 2, 3 and 6 are images and a PDF that the rule keeps; the linked ones have no file.
    for (const auto& row : testing::rows(db,
                                         "SELECT source_attachment_id, resolved_disk_path, sha256 FROM attachments "
                                         "WHERE source_attachment_id IN (1, 2, 3, 6) ORDER BY 1")) {
      SCOPED_TRACE("attachment " + row[0].value());
      EXPECT_EQ(row[1].has_value(), !linked.contains(*row[0])) << row[1].value_or("NULL");
      EXPECT_EQ(row[2].has_value(), !linked.contains(*row[0]));
    }
    // None of the files behind the links was copied.
    std::size_t kept = 0;
    for (const auto& entry : fs::recursive_directory_iterator(data / "retained-media")) {
      if (!entry.is_regular_file()) continue;
      ++kept;
      EXPECT_FALSE(outside.contains(encrypted_backup::testing::sha256_of(entry.path()))) << entry.path();
    }
    EXPECT_GT(kept, 0u);
    // The address book is behind links too: no names, no pictures.
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM handles WHERE display_name IS NOT NULL OR avatar_disk_path IS NOT NULL"),
              "0");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM imports WHERE owner_display_name IS NULL"), "1");
    EXPECT_FALSE(fs::exists(data / "contact-avatars" / summary->import_id));
  }
}

TEST_F(HostileBackups, ALinkedMessagesDatabaseIsNotImported) {
  generate_links();
  const fs::path sms = fs::path("3d") / "3d0d7e5fb2ce288813306e4d4636395e047a3d28";
  struct Case {
    std::string kind;
    std::string error;
  };
  const Case cases[] = {
      {"plain", "probe error: sms.db is not a regular file: " + (links() / "sms" / "plain" / sms).string()},
      {"encrypted", "encrypted backup could not be unlocked: filesystem error: sms.db is not a regular file: " +
                        (links() / "sms" / "encrypted" / sms).string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const fs::path data = root_ / (c.kind + "-data");
    auto summary = import(links() / "sms" / c.kind, data);
    ASSERT_FALSE(summary.has_value());
    EXPECT_EQ(summary.error().display(), c.error);
    EXPECT_NE(stderr_.find("is a symbolic link inside the backup folder"), std::string::npos) << stderr_;
    if (fs::exists(data / "library.sqlite3")) {
      auto db = open_library(data);
      EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM messages"), "0");
    }
  }
}

TEST_F(HostileBackups, ALinkedManifestIsNotRead) {
  generate_links();
  ::testing::internal::CaptureStderr();
  auto db_link = encrypted_backup::unlock_backup(links() / "manifest-db" / "encrypted", kPassword, nullptr);
  auto plist_link = encrypted_backup::unlock_backup(links() / "manifest-plist" / "encrypted", kPassword, nullptr);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(db_link.has_value());
  EXPECT_EQ(db_link.error().display(), "filesystem error: Manifest.db is not a regular file: " +
                                           (links() / "manifest-db" / "encrypted" / "Manifest.db").string());
  ASSERT_FALSE(plist_link.has_value());
  const std::string plist = (links() / "manifest-plist" / "encrypted" / "Manifest.plist").string();
  EXPECT_EQ(plist_link.error().display(), "plist error: Manifest.plist is not a regular file: " + plist);

  // A FIFO in Manifest.db's place is named for what it is, and never waited on.
  const fs::path fifo_backup = root_ / "fifo-manifest";
  fs::create_directories(fifo_backup);
  fs::copy_file(links() / "manifest-db" / "encrypted" / "Manifest.plist", fifo_backup / "Manifest.plist");
  ASSERT_EQ(::mkfifo((fifo_backup / "Manifest.db").c_str(), 0600), 0);
  auto fifo = encrypted_backup::unlock_backup(fifo_backup, kPassword, nullptr);
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().display(),
            "filesystem error: Manifest.db is not a regular file: " + (fifo_backup / "Manifest.db").string());

  // Without a Manifest.db of its own the folder is no backup at all.
  auto imported = import(links() / "manifest-db" / "encrypted", root_ / "data");
  ASSERT_FALSE(imported.has_value());
  EXPECT_EQ(imported.error().display(),
            "backup directory is not usable: " + (links() / "manifest-db" / "encrypted").string());
}

TEST_F(HostileBackups, KeybagsAskingForTooManyIterationsAreRefusedAtOnce) {
  const fs::path cases = generate_unlock_cases();
  for (const std::string name :
       {"keybag-dpic-max", "keybag-iter-max", "keybag-dpic-over-limit", "keybag-iter-max-after-slow-dpic"}) {
    SCOPED_TRACE(name);
    records_.clear();
    ::testing::internal::CaptureStderr();
    auto unlocked = encrypted_backup::unlock_backup(cases / name, kPassword, recorder());
    const std::string warning = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(unlocked.has_value());
    EXPECT_EQ(unlocked.error().display(), "manifest.plist contains an invalid backup keybag");
    EXPECT_EQ(stages(), std::vector<std::string>{"unlocking_keybag"});
    EXPECT_NE(warning.find("iterations, more than 100000000"), std::string::npos) << warning;
  }
  auto imported = import(cases / "keybag-dpic-max", root_ / "data");
  ASSERT_FALSE(imported.has_value());
  EXPECT_EQ(imported.error().display(),
            "encrypted backup could not be unlocked: manifest.plist contains an invalid backup keybag");
}

}  // namespace
}  // namespace corvane::sms_ingest
