/*
 * Runs emit_progress against a real log file in a temporary folder and a fake app that records
 * events, then compares both outputs with exact text. Each call should leave one log line and one
 * event, and a failure on one side must not stop the other. The remaining tests use no fixture:
 * they pin the conversion of clock times to milliseconds, the JSON text of an export's summary
 * row, and the display text of export errors, including one raised by a real failing SQLite query.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

#include "corvane/common/sqlite.hpp"
#include "corvane/common/temp_dir.hpp"
#include "corvane/export_job/progress.hpp"
#include "corvane/export_model/error.hpp"
#include "corvane/test_support/fake_app.hpp"
#include "corvane/test_support/files.hpp"

namespace corvane::exports {
namespace {

using test_support::read_file;

using app::testing::FakeApp;

// GoogleTest builds a new fixture for each test, so the log and the recorded events start empty.
// Members initialise in declaration order, and both log_path and app read temp, so temp has to
// stay first.
class EmitProgressTest : public ::testing::Test {
 protected:
  TempDir temp = TempDir::create("export-progress-").value();
  std::filesystem::path log_path = temp / "logs" / "export-1700000000000.log";
  FakeApp app{temp.path()};
};

TEST_F(EmitProgressTest, WritesTheLogLineAndSendsTheRow) {
  struct Case {
    std::string stage;
    std::string label;
    double progress;
    // Absent and empty are different inputs: both leave nothing after "detail=" in the log, but
    // the event carries null for the first and "" for the second.
    std::optional<std::string> detail;
    std::string logged;   // the line after its "[<ms>] " prefix
    std::string payload;  // the event's JSON text
  };
  // Progress has three fixed decimals in the log and the JSON number form in the event: 0.05
  // becomes 0.050 in one and stays 0.05 in the other.
  const Case cases[] = {
      {"planning", "Planning export", 0.05, std::nullopt,
       "job=export-1700000000000 stage=planning progress=0.050 label=Planning export detail=",
       R"({"exportJobId":"export-1700000000000","stage":"planning","label":"Planning export","progress":0.05,"detail":null})"},
      {"writing_manifest", "Writing manifest", 0.95, "manifest.json",
       "job=export-1700000000000 stage=writing_manifest progress=0.950 label=Writing manifest detail=manifest.json",
       R"({"exportJobId":"export-1700000000000","stage":"writing_manifest","label":"Writing manifest","progress":0.95,"detail":"manifest.json"})"},
      {"copying_media", "Kopiowanie multimediów", 0.7, "3 / 10",
       "job=export-1700000000000 stage=copying_media progress=0.700 label=Kopiowanie multimediów detail=3 / 10",
       R"({"exportJobId":"export-1700000000000","stage":"copying_media","label":"Kopiowanie multimediów","progress":0.7,"detail":"3 / 10"})"},
      {"completed", "Completed", 1.0, "",
       "job=export-1700000000000 stage=completed progress=1.000 label=Completed detail=",
       R"({"exportJobId":"export-1700000000000","stage":"completed","label":"Completed","progress":1.0,"detail":""})"},
  };
  // All calls are made before the log is read, so a writer that replaced the file instead of
  // appending would leave only the last line and fail.
  for (const Case& c : cases) {
    emit_progress(log_path, app, "export-1700000000000", c.stage, c.label, c.progress, c.detail);
  }

  const std::string log = read_file(log_path);
  std::istringstream lines(log);
  std::string line;
  // The time differs on every run, so only its shape is checked. For "[1700000000123] job=..." the
  // match is 16 characters long, and the comparison starts at "job=".
  const std::regex prefix(R"(^\[[0-9]+\] )");
  for (const Case& c : cases) {
    ASSERT_TRUE(std::getline(lines, line)) << log;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(line, match, prefix)) << line;
    EXPECT_EQ(line.substr(match.length()), c.logged);
  }
  // One more read must fail, which proves that no call wrote an extra line.
  EXPECT_FALSE(std::getline(lines, line)) << log;

  // Stops the test on a wrong count, as the loop below indexes emitted by case number.
  ASSERT_EQ(app.emitted.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(app.emitted[i].first, "export-progress");
    EXPECT_EQ(app.emitted[i].second.dump(), cases[i].payload);
  }
}

TEST_F(EmitProgressTest, SendsTheEventWhenTheLogCannotBeWritten) {
  // The log's folder is a file: the line is lost, the job goes on and the window still hears.
  std::ofstream(temp / "blocker") << "x";
  emit_progress(temp / "blocker" / "export-1.log", app, "export-1", "planning", "Planning", 0.05, std::nullopt);
  // A path below a regular file counts as not found, so exists answers false here instead of
  // throwing.
  EXPECT_FALSE(std::filesystem::exists(temp / "blocker" / "export-1.log"));
  ASSERT_EQ(app.emitted.size(), 1u);
  EXPECT_EQ(app.emitted[0].second["stage"], "planning");
}

// A window side that fails in every way it can.
class BrokenApp : public FakeApp {
 public:
  // Throws instead of returning false, and never calls the base class, so nothing is recorded in
  // emitted.
  bool emit(std::string_view, const Json&) override { throw std::runtime_error("shell gone"); }
};

TEST_F(EmitProgressTest, NeverFailsWhenTheEventCannotBeDelivered) {
  BrokenApp broken;
  EXPECT_NO_THROW(emit_progress(log_path, broken, "export-1", "planning", "Planning", 0.05, "detail"));
  // The log line must be complete even though the event threw.
  EXPECT_NE(read_file(log_path).find("job=export-1 stage=planning progress=0.050 label=Planning detail=detail"),
            std::string::npos);
}

TEST(CurrentTime, CountsWholeMillisecondsSinceTheEpoch) {
  using std::chrono::system_clock;
  EXPECT_EQ(unix_time_ms(system_clock::time_point{}), 0);
  // The part below a millisecond is cut off, not rounded: 123.999999 ms past the second gives 123,
  // where rounding would give 124.
  EXPECT_EQ(unix_time_ms(system_clock::time_point{std::chrono::nanoseconds{1'709'294'709'123'999'999}}),
            1'709'294'709'123);

  // Converting -1 ns with duration_cast truncates towards zero and gives 0 ms, so a sign check
  // made only after the conversion would take this time for the epoch itself.
  const auto before_epoch = unix_time_ms(system_clock::time_point{std::chrono::nanoseconds{-1}});
  ASSERT_FALSE(before_epoch);
  EXPECT_EQ(before_epoch.error().kind, ExportError::Kind::Clock);
  EXPECT_TRUE(before_epoch.error().display().starts_with("clock error: ")) << before_epoch.error().display();

  const std::int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  system_clock::now().time_since_epoch()).count();
  const auto now = current_time_ms();
  ASSERT_TRUE(now);
  EXPECT_GE(*now, before);
  // The one-minute margin tolerates a slow machine but still catches a wrong unit: microseconds
  // would land far above it, and seconds would already fail the lower bound.
  EXPECT_LT(*now, before + 60'000);
}

TEST(ExportSummaryRowJson, KeepsKeyOrderAndWritesAbsentValuesAsNull) {
  // The six counts all differ, so two swapped fields would show up. Fields not set here test the
  // defaults, such as a null zipPath and a false zipPasswordProtected.
  ExportSummaryRow row;
  row.export_job_id = "export-1700000000000";
  row.format = "json";
  row.output_dir = "/exports/export-1700000000000";
  row.report_path = "/exports/export-1700000000000/report.json";
  row.report_kind = "json";
  row.manifest_path = "/exports/export-1700000000000/manifest.json";
  row.message_count = 12;
  row.attachment_count = 3;
  row.copied_attachment_count = 2;
  row.missing_attachment_count = 1;
  row.not_kept_attachment_count = 4;
  row.retained_copy_unavailable_count = 5;
  row.created_at_ms = 1'700'000'000'000;
  row.finished_at_ms = 1'700'000'000'250;
  // Comparing the dumped text also pins the key order, which is not alphabetical; a JSON type that
  // sorts its keys would fail.
  EXPECT_EQ(to_json(row).dump(),
            R"({"exportJobId":"export-1700000000000","format":"json","outputDir":"/exports/export-1700000000000",)"
            R"("reportPath":"/exports/export-1700000000000/report.json","reportKind":"json",)"
            R"("manifestPath":"/exports/export-1700000000000/manifest.json","zipPath":null,)"
            R"("zipPasswordProtected":false,"manualSaveRequired":false,"manualSaveInstructions":null,)"
            R"("zipSkippedReason":null,"messageCount":12,"attachmentCount":3,"copiedAttachmentCount":2,)"
            R"("missingAttachmentCount":1,"notKeptAttachmentCount":4,"retainedCopyUnavailableCount":5,)"
            R"("createdAtMs":1700000000000,"finishedAtMs":1700000000250})");

  // After the print-dialog fallback.
  row.format = "pdf";
  // The report kind can differ from the requested format: here a pdf export leaves an html report.
  row.report_kind = "html";
  row.report_path = "/exports/export-1700000000000/report.print.html";
  row.manual_save_required = true;
  row.manual_save_instructions = "Save as PDF";
  row.zip_skipped_reason = "Skipped";
  const Json json = to_json(row);
  EXPECT_EQ(json["reportKind"], "html");
  EXPECT_EQ(json["manualSaveRequired"], true);
  EXPECT_EQ(json["manualSaveInstructions"], "Save as PDF");
  EXPECT_EQ(json["zipSkippedReason"], "Skipped");
  EXPECT_TRUE(json["zipPath"].is_null());

  // The row is converted again below because the earlier json object was built before these two
  // fields were set.
  row.zip_path = "/exports/export-1700000000000.zip";
  row.zip_password_protected = true;
  EXPECT_EQ(to_json(row)["zipPath"], "/exports/export-1700000000000.zip");
  EXPECT_EQ(to_json(row)["zipPasswordProtected"], true);
}

TEST(ExportErrorDisplay, PrefixesEveryKindButThePlainMessages) {
  struct Case {
    ExportError error;
    std::string expected;
  };
  // Selection and renderer errors show their message unchanged. A store error puts its prefix
  // before the inner error's own, so "gone" becomes "store error: filesystem error: gone".
  const Case cases[] = {
      {ExportError::library_unavailable("/data/library.db"), "library database is not available: /data/library.db"},
      {ExportError::selection("No messages matched the selected conversation and date range."),
       "No messages matched the selected conversation and date range."},
      {ExportError::renderer("The browser stopped."), "The browser stopped."},
      {ExportError::xlsx("bad sheet"), "xlsx generation error: bad sheet"},
      {ExportError::filesystem("No space left on device"), "filesystem error: No space left on device"},
      {ExportError::store(store::StoreError::filesystem("gone")), "store error: filesystem error: gone"},
      {ExportError::serialization("invalid UTF-8"), "serialization error: invalid UTF-8"},
      {ExportError::clock("before 1970"), "clock error: before 1970"},
      {ExportError::zip("cannot close"), "zip packaging error: cannot close"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.expected);
}

TEST(ExportErrorDisplay, WrapsAFailingLibraryQuery) {
  TempDir temp = TempDir::create("export-error-").value();
  auto connection = sqlite::Connection::open_read_write(temp / "library.db");
  ASSERT_TRUE(connection);
  // The SQLite failure is wrapped twice, first as a store error and then as an export error, and
  // the expected text shows both prefixes with the outermost first.
  const ExportResult<void> result = from_store(store::from_sqlite(connection->exec("SELECT * FROM missing_table")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ExportError::Kind::Store);
  EXPECT_EQ(result.error().display(), "store error: sqlite error: no such table: missing_table");
}

}  // namespace
}  // namespace corvane::exports
