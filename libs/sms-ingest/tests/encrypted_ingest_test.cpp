// An encrypted backup imports exactly like its plain twin, and an import that fails or is cancelled
// after decrypting leaves nothing decrypted behind.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "corvane/common/sqlite.hpp"
#include "corvane/common/text.hpp"
#include "corvane/sms_ingest/pipeline.hpp"
#include "encrypted_test_support.hpp"

namespace corvane::sms_ingest::encrypted_backup {
namespace {

namespace fs = std::filesystem;
using corvane::sqlite::Connection;
using testing::EncryptedBackupTest;

// Used exactly as it stands; without the outer blanks it serves as the wrong password in the tests
// below.
constexpr const char* kPassword = " Pässwort 1 ";

// run() imports a backup into a library of the test's choosing, and the static helpers read that
// library back as lists of strings, so that two imports can be compared with a plain equality.
class EncryptedImport : public EncryptedBackupTest {
 protected:
  // The default flag is created anew on each call, so no cancellation carries over from one import
  // to the next.
  IngestResult<IngestSummary> run(const fs::path& backup, const fs::path& library,
                                  std::optional<std::string_view> password,
                                  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false)) {
    IngestRequest request;
    request.backup_path = backup.string();
    request.library_db_path = library;
    // Placed beside the library, which keeps the media of two imports apart as long as their
    // libraries lie in different folders.
    request.retained_media_root = library.parent_path() / "retained-media";
    return ingest_backup_with_password_and_progress_cancellable(std::move(request), password, std::move(cancel),
                                                                recorder());
  }

  static Connection open(const fs::path& library) {
    auto db = Connection::open_read_write(library);
    // EXPECT and not ASSERT, because gtest's fatal assertions can be used only in functions
    // returning void.
    EXPECT_TRUE(db.has_value());
    return std::move(*db);
  }

  // Returns the first column of each row as text. Queries that need several columns join them into
  // one expression.
  static std::vector<std::string> column_values(Connection& db, const std::string& sql) {
    std::vector<std::string> out;
    auto statement = db.prepare(sql);
    EXPECT_TRUE(statement.has_value()) << sql << ": " << statement.error().message;
    while (statement && statement->step().value_or(false)) out.push_back(statement->column_text(0));
    return out;
  }

  // Every row of a table, each value quoted, leaving out what differs between two imports of the
  // same data: the import id and the import's time.
  static std::vector<std::string> table_rows(Connection& db, const std::string& table,
                                             const std::vector<std::string>& skip = {}) {
    // The columns are read from the table itself, so one added to the schema later is compared
    // without a change here.
    std::vector<std::string> quoted;
    for (const auto& column :
         column_values(db, "SELECT name FROM pragma_table_info(" + sqlite::quote_literal(table) + ")")) {
      if (column == "import_id" || column == "created_at_ms" || column == "imported_at_ms") continue;
      if (std::ranges::find(skip, column) != skip.end()) continue;
      // quote() writes NULL as text and keeps the number 1 apart from the string '1'. Without it,
      // a single NULL would turn the whole joined row into NULL and hide its other columns.
      quoted.push_back("quote(" + sqlite::quote_identifier(column) + ")");
    }
    std::string expression;
    // Two columns a and b become quote("a") || '|' || quote("b").
    for (const auto& q : quoted) expression += (expression.empty() ? "" : " || '|' || ") + q;
    // Ordering by rowid makes the order of insertion part of the comparison.
    return column_values(db, "SELECT " + expression + " FROM " + sqlite::quote_identifier(table) + " ORDER BY rowid");
  }
};

// Imports both twins into separate libraries and compares them: first the summaries, then the
// tables row by row, and last the progress and the untouched backup folder of the encrypted one.
TEST_F(EncryptedImport, ImportsTheSameRowsAsThePlainTwin) {
  for (const auto& [variant, args] :
       {std::pair<std::string, std::vector<std::string>>{"aligned", {}}, {"padded-manifest", {"--manifest-padding"}}}) {
    SCOPED_TRACE(variant);
    const auto expected = generate_twin(variant, args);
    const fs::path plain = root_ / variant / "plain";
    const fs::path encrypted = root_ / variant / "encrypted";
    const fs::path plain_library = root_ / variant / "plain-data" / "library.sqlite3";
    const fs::path encrypted_library = root_ / variant / "encrypted-data" / "library.sqlite3";
    const auto encrypted_before = testing::tree_snapshot(encrypted);

    // A password given for a plain backup must not make the import fail.
    auto plain_summary = run(plain, plain_library, "ignored for a plain backup");
    ASSERT_TRUE(plain_summary.has_value()) << plain_summary.error().display();
    // Both imports report into the same list, and the checks on stages and fractions below are
    // meant for the encrypted one alone.
    records_.clear();
    auto summary = run(encrypted, encrypted_library, kPassword);
    ASSERT_TRUE(summary.has_value()) << summary.error().display();

    EXPECT_EQ(summary->message_count, expected["message_count"].get<std::uint64_t>());
    // Two empty imports would agree in every comparison here, so at least one message is required.
    EXPECT_GT(summary->message_count, 0u);
    EXPECT_EQ(summary->message_count, plain_summary->message_count);
    EXPECT_EQ(summary->chat_count, plain_summary->chat_count);
    EXPECT_EQ(summary->handle_count, plain_summary->handle_count);
    EXPECT_EQ(summary->source_schema_variant, plain_summary->source_schema_variant);

    // The import names the backup's own encrypted files, never the temporary copies.
    const fs::path sms_db = encrypted / "3d" / "3d0d7e5fb2ce288813306e4d4636395e047a3d28";
    EXPECT_EQ(summary->source_sms_db_path, display_path(sms_db));
    // The size is that of the encrypted file as stored, not of the decrypted copy that was read.
    EXPECT_EQ(summary->source_sms_db_size_bytes, fs::file_size(sms_db));

    Connection plain_db = open(plain_library);
    Connection encrypted_db = open(encrypted_library);
    for (const char* table :
         {"handles", "chats", "chat_handles", "messages", "reactions", "attachments", "message_attachments"}) {
      const auto rows = table_rows(encrypted_db, table);
      EXPECT_EQ(rows, table_rows(plain_db, table)) << table;
    }
    // All other columns of the import row have to agree. Of those left out, the paths and the
    // encrypted flag are checked with exact values in the next query, and the size was checked on
    // the summary.
    const std::vector<std::string> differ = {"id",          "backup_path",      "encrypted", "manifest_db_path",
                                             "sms_db_path", "sms_db_size_bytes"};
    EXPECT_EQ(table_rows(encrypted_db, "imports", differ), table_rows(plain_db, "imports", differ));
    EXPECT_EQ(column_values(encrypted_db,
                            "SELECT backup_path || '|' || encrypted || '|' || manifest_db_path || '|' || sms_db_path "
                            "FROM imports"),
              std::vector<std::string>{display_path(encrypted) + "|1|" + display_path(encrypted / "Manifest.db") + "|" +
                                       display_path(sms_db)});

    // The encrypted stages come between "starting" and "opening_source", in order.
    std::vector<std::string> head;
    // Repeats in a row are folded into one, since a stage reports again with each decrypted chunk.
    // The walk stops at "opening_source", as the later stages are not at issue here.
    for (const auto& stage : stages()) {
      if (head.empty() || head.back() != stage) head.push_back(stage);
      if (stage == "opening_source") break;
    }
    EXPECT_EQ(head, (std::vector<std::string>{"starting", "unlocking_keybag", "decrypting_manifest",
                                              "decrypting_sms_db", "opening_source"}));
    // Over the whole import the fraction may stand still but must not go back, including where the
    // decrypting stages hand over to the import.
    for (std::size_t i = 1; i < records_.size(); ++i) EXPECT_GE(records_[i].fraction, records_[i - 1].fraction) << i;

    EXPECT_EQ(testing::tree_snapshot(encrypted), encrypted_before);
  }
}

TEST_F(EncryptedImport, RefusedPasswordsImportNothing) {
  generate_twin("twin", {"--only-sms", "--no-plain"});
  const fs::path backup = root_ / "twin" / "encrypted";
  const fs::path library = root_ / "data" / "library.sqlite3";
  struct Case {
    std::optional<std::string_view> password;
    std::string error;
    std::vector<std::string> stages;
  };
  // A missing and an empty password give the same message and stop at "starting", so no key
  // derivation is spent on them. A wrong one is found out only in the keybag stage.
  const Case cases[] = {
      // Refused before anything is unlocked.
      {std::nullopt, "backup password is required to unlock " + display_path(backup), {"starting"}},
      {"", "backup password is required to unlock " + display_path(backup), {"starting"}},
      {"Pässwort 1",
       "encrypted backup could not be unlocked: incorrect backup password",
       {"starting", "unlocking_keybag"}},
  };
  for (const auto& c : cases) {
    // Shows a missing password as "(none)", to tell it from the empty one.
    SCOPED_TRACE(std::string(c.password.value_or("(none)")));
    records_.clear();
    auto result = run(backup, library, c.password);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), c.error);
    EXPECT_EQ(stages(), c.stages);
  }
  // A refused password must not even create the library file.
  EXPECT_FALSE(fs::exists(library));
}

// The tables of an encrypted backup's Messages database can be seen only once it is unlocked and
// decrypted; one without the tables conversations are made of is refused then, and what was
// decrypted for it is gone.
TEST_F(EncryptedImport, ADatabaseWithoutConversationTablesIsRefusedOnceUnlocked) {
  generate_twin("twin", {"--only-sms", "--no-plain", "--drop-table", "chat_message_join"});
  const fs::path backup = root_ / "twin" / "encrypted";
  const fs::path library = root_ / "data" / "library.sqlite3";
  const auto before = testing::tree_snapshot(backup);

  // With a wrong password the missing table must not show: the password error comes first, because
  // the database cannot be looked into yet.
  auto wrong = run(backup, library, "Pässwort 1");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().display(), "encrypted backup could not be unlocked: incorrect backup password");

  // The refused attempt above has recorded stages too.
  records_.clear();
  auto result = run(backup, library, kPassword);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(),
            "This backup's Messages database has no conversation table, so Corvane cannot read it");
  const std::vector<std::string> seen = stages();
  EXPECT_EQ(seen.back(), "opening_source");
  // Together with the last stage seen, this shows that the refusal came from the decrypted content
  // and not from an earlier check.
  EXPECT_NE(std::ranges::find(seen, std::string("decrypting_sms_db")), seen.end());
  EXPECT_FALSE(fs::exists(library));
  EXPECT_EQ(testing::tree_snapshot(backup), before);
}

// Cancels from inside the progress callback once messages are being imported. Both databases are
// decrypted and in use at that point, and no timing between threads is involved.
TEST_F(EncryptedImport, CancelledAfterDecryptingLeavesNothingDecrypted) {
  generate_twin("twin", {"--only-sms", "--no-plain"});
  const fs::path library = root_ / "data" / "library.sqlite3";
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto record = recorder();
  // Zero is also the expected result, but the stage cannot be missed unnoticed: the flag is set in
  // the same branch, so without it the import would succeed and the test fail.
  std::size_t temporary_files_while_importing = 0;
  // Called directly because run() passes the plain recorder and has no place for a callback that
  // cancels.
  auto result = ingest_backup_with_password_and_progress_cancellable(
      IngestRequest{(root_ / "twin" / "encrypted").string(), library, root_ / "data" / "retained-media", std::nullopt,
                    false, false},
      kPassword, cancel, [&](const IngestProgress& p) {
        record(p);
        if (p.stage == "importing_messages") {
          temporary_files_while_importing = std::distance(fs::directory_iterator(tmp_), fs::directory_iterator());
          cancel->store(true);
        }
      });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "backup import was cancelled");
  // The decrypted Manifest.db and sms.db are open until the import ends, but never under a name.
  EXPECT_EQ(temporary_files_while_importing, 0u);
  Connection db = open(library);
  // The library was already being written when the import stopped, so it has to be opened to see
  // that no row of the unfinished import remained.
  EXPECT_EQ(column_values(db, "SELECT count(*) FROM imports"), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace corvane::sms_ingest::encrypted_backup
