// Message-body diagnostics over the fixture whose `message` has every candidate column, its
// variant without attachment tables, single previews, and plain against encrypted backups.
#include "corvane/sms_ingest/message_body_diagnostics.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "corvane/common/clock.hpp"
#include "corvane/common/text.hpp"
#include "corvane/sms_ingest/messages.hpp"
#include "encrypted_test_support.hpp"
#include "ingest_test_support.hpp"

namespace corvane::sms_ingest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An absent value becomes JSON null, which keeps it distinct from a count of 0 or an empty string
// when the records are compared.
template <class T>
json optional_json(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// The diagnostics in the shape of the fixture's expected record.
json as_json(const MessageBodyDiagnostics& d) {
  // Starting from json::array() matters when there are no entries: a default json value would dump
  // as null where the expected record has an empty list.
  json columns = json::array();
  for (const auto& c : d.candidate_columns) {
    // A braced list in which every element is a pair starting with a string is turned into a JSON
    // object, so each push adds one record. A first element that is not a string would silently
    // make it an array.
    columns.push_back({{"column_name", c.column_name},
                       {"declared_type", optional_json(c.declared_type)},
                       {"non_null_count", c.non_null_count},
                       {"non_blank_text_count", optional_json(c.non_blank_text_count)},
                       {"non_zero_blob_count", optional_json(c.non_zero_blob_count)},
                       {"empty_text_non_null_count", c.empty_text_non_null_count},
                       {"empty_text_non_blank_text_count", optional_json(c.empty_text_non_blank_text_count)},
                       {"empty_text_non_zero_blob_count", optional_json(c.empty_text_non_zero_blob_count)}});
  }
  json buckets = json::array();
  for (const auto& b : d.empty_text_buckets) {
    buckets.push_back({{"service_name", optional_json(b.service_name)},
                       {"item_type", optional_json(b.item_type)},
                       {"message_count", b.message_count},
                       {"empty_text_count", b.empty_text_count},
                       {"empty_text_with_attachments_count", b.empty_text_with_attachments_count},
                       {"empty_text_without_attachments_count", b.empty_text_without_attachments_count}});
  }
  json samples = json::array();
  for (const auto& s : d.sample_messages) {
    samples.push_back({{"source_message_id", s.source_message_id},
                       {"guid", optional_json(s.guid)},
                       {"service_name", optional_json(s.service_name)},
                       {"item_type", optional_json(s.item_type)},
                       {"from_me", s.from_me},
                       {"has_attachments", s.has_attachments},
                       {"text", optional_json(s.text)},
                       {"field_previews", s.field_previews}});
  }
  // The backup path, the path of sms.db and the time of analysis are left out on purpose of
  // comparison: they differ between runs and between an encrypted backup and its plain twin. The
  // tests check those they need on their own.
  return {{"source_schema_variant", d.source_schema_variant},
          {"message_column_count", d.message_column_count},
          {"attachment_column_count", d.attachment_column_count},
          {"total_message_count", d.total_message_count},
          {"empty_text_message_count", d.empty_text_message_count},
          {"empty_text_with_attachments_count", d.empty_text_with_attachments_count},
          {"empty_text_without_attachments_count", d.empty_text_without_attachments_count},
          {"partly_read_body_count", d.partly_read_body_count},
          {"candidate_columns", columns},
          {"empty_text_buckets", buckets},
          {"sample_messages", samples}};
}

class BodyDiagnostics : public ::testing::TestWithParam<const char*> {};

// The generator script writes the backup and its own counts side by side, so the report is checked
// against numbers that were not produced by the code under test.
TEST_P(BodyDiagnostics, ReportWhatTheGeneratorCounted) {
  auto dir = testing::make_temp_dir();
  auto made = corvane::test_support::generate_fixture("make_ingest_fixtures.py", dir.path(), {GetParam()});
  ASSERT_TRUE(made.has_value()) << made.error();
  std::ifstream in(dir / GetParam() / "expected.json");
  json expected = json::parse(in)["bodies"];
  const fs::path backup = dir / GetParam() / "backup";

  // The clock is read before the call, which gives a lower bound for the time stamped into the
  // report.
  const std::int64_t before = corvane::current_time_ms();
  auto diagnostics = inspect_backup_message_bodies(backup.string(), "a password a plain backup ignores");
  ASSERT_TRUE(diagnostics.has_value()) << diagnostics.error().display();
  EXPECT_EQ(diagnostics->backup_path, backup.string());
  EXPECT_EQ(diagnostics->source_sms_db_path, expected["source_sms_db_path"].get<std::string>());
  EXPECT_GE(diagnostics->analyzed_at_ms, before);

  // The bodies the generator cut a block out of read as what is left of their words, the same
  // body the import shows.
  auto sms_db = corvane::sqlite::Connection::open_read_only_immutable(diagnostics->source_sms_db_path);
  ASSERT_TRUE(sms_db.has_value());
  // Without this check an empty record would let the loop below pass without looking at a single
  // body.
  ASSERT_FALSE(expected["partly_read_bodies"].empty());
  for (const auto& [rowid, words] : expected["partly_read_bodies"].items()) {
    auto statement = sms_db->prepare("SELECT attributedBody FROM message WHERE ROWID = ?1");
    ASSERT_TRUE(statement.has_value());
    // The row id is a JSON key and therefore a string, so it is converted before binding. A failed
    // step and a missing row both end up as false here.
    ASSERT_TRUE(statement->bind(1, std::int64_t{std::stoll(rowid)}).step().value_or(false)) << rowid;
    const std::vector<std::uint8_t> blob = statement->column_blob(0);
    EXPECT_TRUE(attributed_body_string(blob).value_or(AttributedBodyString{}).partly_read) << rowid;
    // The first two arguments are empty, so the text can only have been recovered from the blob.
    EXPECT_EQ(derive_message_body_fallback(std::nullopt, std::nullopt, blob).text, words.get<std::string>()) << rowid;
  }
  expected.erase("partly_read_bodies");

  json actual = as_json(*diagnostics);
  // The path was compared above, and as_json produces no preview_columns, so both keys have to go
  // before the records can be equal.
  expected.erase("source_sms_db_path");
  expected.erase("preview_columns");
  // The three lists are compared one at a time, indented, so that a failure prints a short
  // difference naming its part. They are then removed from both sides to leave the plain counts.
  for (const char* part : {"candidate_columns", "empty_text_buckets", "sample_messages"}) {
    EXPECT_EQ(actual[part].dump(1), expected[part].dump(1)) << part;
    actual.erase(part);
    expected.erase(part);
  }
  // Whatever is left must match exactly. A count present on one side only fails too, so a new
  // field has to be added to both the generator and as_json.
  EXPECT_EQ(actual.dump(1), expected.dump(1));
}

// GoogleTest allows only letters, digits and underscores in parameter names, so the hyphen in
// "bodies-nojoin" rules out using the fixture's name as it is.
INSTANTIATE_TEST_SUITE_P(Fixtures, BodyDiagnostics, ::testing::Values("bodies", "bodies-nojoin"),
                         [](const auto& info) { return std::string(info.param) == "bodies" ? "All" : "NoJoin"; });

// SQLite evaluates each expression, so the preview sees a value with the storage class SQLite gave
// it. Text that is empty or blank has no preview, like NULL, while an empty blob still reports its
// 0 bytes. Real numbers appear without an exponent or a needless fraction: 3.0 as 3, and 1e20 as
// its 21 digits.
TEST(BodyPreviews, ShowEachKindOfValue) {
  auto dir = testing::make_temp_dir();
  auto db = testing::make_database(dir / "v.db", "CREATE TABLE t (x);");
  struct Case {
    std::string expression;
    std::optional<std::string> preview;
  };
  // One character over the limit: 121 letters are cut to 120 and get "...", while the same text
  // less its first letter has exactly 120 and is shown whole.
  const std::string long_text(121, 'a');
  for (const auto& c : {
           Case{"42", "c: 42"},
           Case{"-7", "c: -7"},
           Case{"3.0", "c: 3"},
           Case{"2.5", "c: 2.5"},
           Case{"1e20", "c: 100000000000000000000"},
           Case{"0.1", "c: 0.1"},
           Case{"'  padded  '", "c: padded"},
           Case{"'   '", std::nullopt},
           Case{"''", std::nullopt},
           Case{"NULL", std::nullopt},
           Case{"x''", "c: <blob 0 bytes>"},
           Case{"x'00ff10'", "c: <blob 3 bytes>"},
           Case{"CAST(x'41ff42' AS TEXT)", "c: A\uFFFDB"},
           Case{"'" + long_text + "'", "c: " + long_text.substr(0, 120) + "..."},
           Case{"'" + long_text.substr(1) + "'", "c: " + long_text.substr(1)},
           Case{"'" + std::string(60, 'x') + "\u00e9\u00e9'", "c: " + std::string(60, 'x') + "\u00e9\u00e9"},
       }) {
    auto statement = db.prepare("SELECT " + c.expression);
    ASSERT_TRUE(statement.has_value()) << c.expression;
    ASSERT_TRUE(statement->step().value_or(false));
    EXPECT_EQ(message_body_field_preview("c", *statement, 0), c.preview) << c.expression;
  }
}

class EncryptedBodyDiagnostics : public encrypted_backup::testing::EncryptedBackupTest {};

TEST_F(EncryptedBodyDiagnostics, AnEncryptedBackupGivesWhatItsPlainTwinGives) {
  generate_twin("twin", {"--only-sms", "--media"});
  const fs::path encrypted = root_ / "twin" / "encrypted";
  // An empty password is treated like a missing one and gives the same request for a password, not
  // the message for a wrong one.
  for (const std::optional<std::string_view> password :
       {std::optional<std::string_view>(), std::optional<std::string_view>("")}) {
    auto refused = inspect_backup_message_bodies(encrypted.string(), password);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "backup password is required to unlock " + encrypted.string());
  }
  // This is the right password without the spaces around it. It must fail, because those spaces
  // are part of the password and trimming them would lock the user out.
  auto wrong = inspect_backup_message_bodies(encrypted.string(), "Pässwort 1");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().display(), "encrypted backup could not be unlocked: incorrect backup password");

  auto from_encrypted = inspect_backup_message_bodies(encrypted.string(), " Pässwort 1 ");
  ASSERT_TRUE(from_encrypted.has_value()) << from_encrypted.error().display();
  auto from_plain = inspect_backup_message_bodies((root_ / "twin" / "plain").string(), std::nullopt);
  ASSERT_TRUE(from_plain.has_value()) << from_plain.error().display();

  // The encrypted one read an unnamed decrypted copy (the fixture checks TMPDIR is empty) and
  // names the backup's own encrypted sms.db.
  EXPECT_EQ(from_encrypted->source_sms_db_path,
            display_path(encrypted / "3d" / "3d0d7e5fb2ce288813306e4d4636395e047a3d28"));
  // The twins hold the same messages, so every field that as_json keeps has to agree, down to the
  // order of the sample messages.
  EXPECT_EQ(as_json(*from_encrypted).dump(1), as_json(*from_plain).dump(1));
  // Two empty reports would also be equal, so this makes sure the comparison covered messages with
  // attachments.
  EXPECT_GT(from_plain->empty_text_with_attachments_count, 0u);
  EXPECT_EQ(from_plain->source_schema_variant, "ios_16_plus");
}

// The path is never created inside the fresh folder, and the message must name it in full.
TEST(BodyDiagnosticsInput, WhatIsNoBackupIsRefused) {
  auto dir = testing::make_temp_dir();
  auto result = inspect_backup_message_bodies((dir / "nothing here").string(), std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "backup directory is not usable: " + (dir / "nothing here").string());
}

}  // namespace
}  // namespace corvane::sms_ingest
