#include "corvane/export_job/owner_backfill.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane/common/hash.hpp"
#include "corvane/common/temp_dir.hpp"
#include "corvane/test_support/fixtures.hpp"
#include "corvane/test_support/files.hpp"

namespace corvane::exports {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;

constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Every file below the folder with the hash of its bytes: a new -wal or -shm file, or any change,
// shows up as a difference.
std::map<std::string, std::string> tree_snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string relative = fs::relative(entry.path(), folder).string();
    files[relative] = entry.is_regular_file() ? sha256_hex(read_file(entry.path())) : "folder";
  }
  return files;
}

// Plain backups written by the fixture generator (tests/fixtures/make_ingest_fixtures.py):
//   ios16    Info.plist "Phone Number" "+1 (555) 010-0199"; the messages vote for another number
//   ios14    no phone in Info.plist; the messages vote for "+1 555 010 0123"
//   minimal  a blank phone in Info.plist and nothing to vote on
class OwnerBackfill : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures_ = new TempDir(TempDir::create().value());
    auto made =
        test_support::generate_fixture("make_ingest_fixtures.py", fixtures_->path(), {"ios16", "ios14", "minimal"});
    ASSERT_TRUE(made) << made.error();
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }

  void SetUp() override {
    dir_ = TempDir::create().value();
    auto opened = store::open_library_encrypted(dir_ / "library.sqlite3", kKey);
    ASSERT_TRUE(opened) << opened.error().display();
    db_ = std::move(*opened);
  }

  static nlohmann::json expected(const std::string& name) {
    return nlohmann::json::parse(read_file(fixtures_->path() / name / "expected.json"));
  }
  static std::string backup(const std::string& name) { return (fixtures_->path() / name / "backup").string(); }
  static std::string sms_db(const std::string& name) { return expected(name)["backup"]["sms_db_path"]; }

  void add_import(const std::string& id, const std::string& backup_path, const std::string& sms_db_path,
                  const std::optional<std::string>& owner_phone) {
    auto insert = db_.prepare(
        "INSERT INTO imports (id, backup_path, sms_db_path, owner_phone_number, source_schema_variant, ingest_status, "
        "imported_at_ms) VALUES (?1, ?2, ?3, ?4, 'ios16', 'ready', 1)");
    ASSERT_TRUE(insert);
    insert->bind(1, id).bind(2, backup_path).bind(3, sms_db_path).bind(4, owner_phone);
    ASSERT_TRUE(insert->run());
  }

  std::optional<std::string> stored_phone(const std::string& id) {
    auto select = db_.prepare("SELECT owner_phone_number FROM imports WHERE id = ?1");
    select->bind(1, id);
    EXPECT_TRUE(select->step().value_or(false));
    return select->column_optional_text(0);
  }

  static TempDir* fixtures_;
  TempDir dir_;
  store::Connection db_;
};

TempDir* OwnerBackfill::fixtures_ = nullptr;

TEST_F(OwnerBackfill, TakesTheStoredNumberThenInfoPlistThenTheVote) {
  const std::string voted = expected("ios14")["owner"]["voted_phone_number"];
  ASSERT_EQ(voted, "+1 555 010 0123");
  ASSERT_EQ(expected("ios16")["owner"]["voted_phone_number"], voted);
  const auto before =
      std::map<std::string, std::map<std::string, std::string>>{{"ios16", tree_snapshot(backup("ios16"))},
                                                                {"ios14", tree_snapshot(backup("ios14"))},
                                                                {"minimal", tree_snapshot(backup("minimal"))}};
  std::ofstream(dir_ / "garbage.db", std::ios::binary) << std::string(4096, '\x5a');

  struct Case {
    const char* name;
    std::string backup_path, sms_db_path;
    std::optional<std::string> stored;
    std::optional<std::string> answer, stored_after;
  };
  const std::string nowhere = (dir_ / "moved-away").string();
  // A backup folder whose sms.db is a link to another backup's: not followed.
  const fs::path linked = dir_ / "linked" / "3d" / fs::path(sms_db("ios14")).filename();
  fs::create_directories(linked.parent_path());
  fs::create_symlink(sms_db("ios14"), linked);
  const Case cases[] = {
      // A number on the record wins and is answered trimmed; the record is left as it was.
      {"stored", backup("ios16"), sms_db("ios16"), " +1 555 0100 ", "+1 555 0100", " +1 555 0100 "},
      // Info.plist wins over the vote, and is stored trimmed.
      {"info-plist", backup("ios16"), sms_db("ios16"), std::nullopt, "+1 (555) 010-0199", "+1 (555) 010-0199"},
      // A blank record and no phone in Info.plist: the vote, stored as it comes.
      {"vote", backup("ios14"), sms_db("ios14"), "   ", voted, voted},
      // The backup folder moved away: its Info.plist is skipped, the recorded sms.db still votes.
      {"moved", nowhere, sms_db("ios14"), std::nullopt, voted, voted},
      // The same over a WAL-mode sms.db with its -wal beside it, which must gain no -shm.
      {"moved-wal", nowhere, sms_db("ios16"), std::nullopt, voted, voted},
      // A blank Info.plist phone and no decisive vote.
      {"blank", backup("minimal"), sms_db("minimal"), std::nullopt, std::nullopt, std::nullopt},
      // Nothing readable: no backup folder (no Manifest.db), sms.db not a database, or gone.
      {"garbage", dir_.path().string(), (dir_ / "garbage.db").string(), std::nullopt, std::nullopt, std::nullopt},
      {"gone", nowhere, nowhere + "/sms.db", std::nullopt, std::nullopt, std::nullopt},
      {"linked", nowhere, linked.string(), std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    add_import(c.name, c.backup_path, c.sms_db_path, c.stored);
    auto answer = backfill_missing_owner_phone_number(db_, c.name);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().display();
    EXPECT_EQ(*answer, c.answer) << c.name;
    EXPECT_EQ(stored_phone(c.name), c.stored_after) << c.name;
  }

  EXPECT_EQ(backfill_missing_owner_phone_number(db_, "no-such-import").value(), std::nullopt);
  // Nothing was written into the backups: same files, same bytes, no -wal or -shm beside sms.db.
  for (const auto& [name, snapshot] : before) EXPECT_EQ(tree_snapshot(backup(name)), snapshot) << name;
}

TEST_F(OwnerBackfill, LibraryFailuresAreStoreErrors) {
  auto plain = sqlite::Connection::open_read_write(dir_ / "not-a-library.sqlite3");
  ASSERT_TRUE(plain);
  auto answer = backfill_missing_owner_phone_number(*plain, "imp");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().display(), "store error: sqlite error: no such table: imports");
}

}  // namespace
}  // namespace corvane::exports
