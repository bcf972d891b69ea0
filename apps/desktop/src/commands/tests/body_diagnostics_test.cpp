/*
 * Checks the message-body analysis of a backup: the shape and sums of its answer, how it treats a
 * password, and the lines it leaves in the intake log. Each run writes a starting line and then
 * either a finished or a failed line, and the tests read these back without their time stamps. The
 * log grows over the calls within one test, so line positions there depend on the order of the
 * calls.
 */
#include "commands_test_support.hpp"

namespace corvane::commands {
namespace {

using namespace testing;

class BodyDiagnostics : public CommandsTest {
 protected:
  fs::path intake = app_data / "logs" / "intake.log";
};

TEST_F(BodyDiagnostics, AnalysesAPlainBackupAndLogsTheRun) {
  const fs::path backup = plain_backup("ios16");
  Json row = value_of("inspect_backup_message_bodies", {{"backupPath", backup.string()}});
  std::vector<std::string> keys;
  // Compared in order as well as by name, as the keys come out in the order they were inserted.
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{
                "backupPath", "sourceSmsDbPath", "sourceSchemaVariant", "analyzedAtMs", "messageColumnCount",
                "attachmentColumnCount", "totalMessageCount", "emptyTextMessageCount", "emptyTextWithAttachmentsCount",
                "emptyTextWithoutAttachmentsCount", "partlyReadBodyCount", "candidateColumns", "emptyTextBuckets",
                "sampleMessages"}));
  EXPECT_EQ(row["backupPath"], backup.string());
  EXPECT_EQ(row["sourceSchemaVariant"], "ios_16_plus");
  // Rules out an empty analysis, for which the sum below would hold trivially as 0 = 0 + 0.
  EXPECT_GT(row["totalMessageCount"].get<std::uint64_t>(), 0u);
  // Messages without text are split in two by whether they have attachments, so the parts must add
  // up with no message missed or counted twice.
  EXPECT_EQ(row["emptyTextMessageCount"].get<std::uint64_t>(),
            row["emptyTextWithAttachmentsCount"].get<std::uint64_t>() +
                row["emptyTextWithoutAttachmentsCount"].get<std::uint64_t>());
  // Fatal on failure, because the loop below reads element 0.
  ASSERT_FALSE(row["candidateColumns"].empty());
  keys.clear();
  for (auto it = row["candidateColumns"][0].begin(); it != row["candidateColumns"][0].end(); ++it) {
    keys.push_back(it.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"columnName", "declaredType", "nonNullCount", "nonBlankTextCount",
                                            "nonZeroBlobCount", "emptyTextNonNullCount", "emptyTextNonBlankTextCount",
                                            "emptyTextNonZeroBlobCount"}));
  EXPECT_FALSE(fs::exists(app_data / "library.sqlite3")) << "the analysis imports nothing";
  // The counts are taken from the answer itself, so the log has to agree with what the caller was
  // told.
  EXPECT_EQ(unstamped_lines(intake),
            (std::vector<std::string>{
                "Starting source message-body diagnostics for " + backup.string(),
                fmt::format("Finished source message-body diagnostics for {}: total_messages={}, empty_text={}",
                            backup.string(), row["totalMessageCount"].get<std::uint64_t>(),
                            row["emptyTextMessageCount"].get<std::uint64_t>())}));
}

TEST_F(BodyDiagnostics, APasswordGoesOverAsTypedAndABlankOneCountsAsNone) {
  // The fixture's password has blanks at both ends: it unlocks only when they are kept.
  const fs::path backup =
      fixture("encrypted_backup.py", "encrypted", {"twin", "--only-sms", "--no-plain"}) / "encrypted";
  const std::string required = "backup password is required to unlock " + backup.string();
  EXPECT_EQ(error_of("inspect_backup_message_bodies", {{"backupPath", backup.string()}}), required);
  // Two blanks give the same error as no password at all, not the one for a wrong password.
  EXPECT_EQ(error_of("inspect_backup_message_bodies", {{"backupPath", backup.string()}, {"password", "  "}}), required);
  // The right password without its outer blanks. It must be refused, which shows that the fixture
  // can tell whether blanks were trimmed on the way.
  EXPECT_EQ(error_of("inspect_backup_message_bodies", {{"backupPath", backup.string()}, {"password", "Pässwort 1"}}),
            "encrypted backup could not be unlocked: incorrect backup password");
  Json row = value_of("inspect_backup_message_bodies", {{"backupPath", backup.string()}, {"password", " Pässwort 1 "}});
  EXPECT_EQ(row["totalMessageCount"], 31);

  auto lines = unstamped_lines(intake);
  // Four calls with two lines each make 8. The check is fatal because the lines below index up to
  // 7.
  ASSERT_EQ(lines.size(), 8u);
  // Index 1 closes the first call, the one without a password; index 7 closes the fourth, the only
  // one that succeeds.
  EXPECT_EQ(lines[1], "Source message-body diagnostics failed for " + backup.string() + ": " + required);
  EXPECT_THAT(lines[7], ::testing::StartsWith("Finished source message-body diagnostics for "));
  // Searches the raw file for the part that both typed passwords share, so neither the wrong nor
  // the right one may have been logged.
  EXPECT_EQ(read_file(intake).find("Pässwort"), std::string::npos);
}

TEST_F(BodyDiagnostics, AMissingFolderFailsWithoutAClosingLine) {
  const std::string missing = (dir.path() / "missing").string();
  // The caller gets the bare error text; the log line below carries the same text after its own
  // prefix and the path.
  EXPECT_EQ(error_of("inspect_backup_message_bodies", {{"backupPath", missing}}),
            "backup directory is not usable: " + missing);
  // Exactly two lines: the failure line takes the place of the finished line.
  EXPECT_EQ(unstamped_lines(intake),
            (std::vector<std::string>{"Starting source message-body diagnostics for " + missing,
                                      "Source message-body diagnostics failed for " + missing +
                                          ": backup directory is not usable: " + missing}));
}

}  // namespace
}  // namespace corvane::commands
