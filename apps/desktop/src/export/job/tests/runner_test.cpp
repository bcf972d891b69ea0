/*
 * Runs whole JSON exports against the fixture's library and checks each result from several sides:
 * the returned summary, the files on disk, the job and artifact rows, and the progress events kept
 * by the fake app. A job's id and folder name come from the clock's first reading, so the fixed
 * start time makes paths and golden files predictable. Some tests also count clock readings: the
 * first gives the start, the second marks the job running, the third is the finishing time. Later
 * tests cut a job off or make it fail, then check what stays in the history and on disk and what
 * the start-up repairs do with it.
 */
#include "corvane/export_job/runner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "corvane/common/hash.hpp"
#include "corvane/common/process.hpp"
#include "corvane/store/export_jobs.hpp"
#include "corvane/test_support/files.hpp"
#include "job_fixture.hpp"

namespace corvane::exports::testing {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Counts without overlap, since the search resumes after each match: "aa" is found twice in
// "aaaa". The searched text must not be empty, because the position would then never advance.
std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++count;
  return count;
}

// Golden files live in the source tree; CORVANE_UPDATE_GOLDEN=1 rewrites them from this run.
void expect_golden(const fs::path& written, const std::string& golden_name) {
  const fs::path golden = fs::path(CORVANE_SOURCE_DIR) / "apps/desktop/src/export/job/tests/golden" / golden_name;
  // Only the variable's presence counts, so even the value 0 rewrites the golden file. The
  // comparison below then reads a fresh copy of the written file and passes.
  if (std::getenv("CORVANE_UPDATE_GOLDEN") != nullptr) {
    fs::create_directories(golden.parent_path());
    fs::copy_file(written, golden, fs::copy_options::overwrite_existing);
  }
  EXPECT_EQ(read_file(written), read_file(golden)) << "differs from " << golden;
}

std::vector<std::string> stages_of(const app::testing::FakeApp& app) {
  std::vector<std::string> out;
  for (const auto& [event, payload] : app.emitted) {
    EXPECT_EQ(event, "export-progress");
    out.push_back(payload["stage"].get<std::string>() + "@" + payload["progress"].dump());
  }
  return out;
}

// What the database holds for one job, in a form the tests can compare directly. An empty status
// means that no row has the id.
struct JobRow {
  std::string status;
  std::optional<std::string> error_text;
  std::vector<std::string> artifacts;  // "type relative-to-export-root"
};

class RunnerTest : public ExportJobTest {
 protected:
  // Reads through a connection of its own, so it sees what the export stored and not what the
  // export reported about itself.
  JobRow job_row(const std::string& job_id) {
    store::Connection db = library();
    JobRow row;
    auto statement = db.prepare("SELECT status, error_text FROM export_jobs WHERE id = ?1").value();
    statement.bind(1, job_id);
    // A missing row leaves the status empty, so a caller's comparison fails with a readable
    // message.
    if (statement.step().value()) {
      row.status = statement.column_text(0);
      // NULL stays nullopt and is kept apart from an empty text, so a completed job can be
      // required to have no error at all.
      if (statement.column_type(1) != SQLITE_NULL) row.error_text = statement.column_text(1);
    }
    auto artifacts =
        db.prepare("SELECT artifact_type, file_path FROM export_artifacts WHERE export_job_id = ?1 ORDER BY id").value();
    artifacts.bind(1, job_id);
    // Rows come in id order, so the expected lists also fix the order in which artifacts are
    // numbered. Paths are made relative to the export root to keep the temporary folder's name out
    // of the expectations.
    while (artifacts.step().value()) {
      row.artifacts.push_back(artifacts.column_text(0) + " " +
                              fs::relative(fs::path(artifacts.column_text(1)), export_root()).string());
    }
    return row;
  }

  // COUNT(*) without grouping yields exactly one row, even for an empty table, which is why the
  // result of the step is not looked at.
  std::int64_t job_count() {
    store::Connection db = library();
    auto statement = db.prepare("SELECT COUNT(*) FROM export_jobs").value();
    (void)statement.step();
    return statement.column_int64(0);
  }
};

TEST_F(RunnerTest, JsonExportWritesReportMediaManifestAndRecordsTheJob) {
  auto summary = generate_json_export(environment(), json_request());
  ASSERT_TRUE(summary.has_value()) << summary.error().display();

  // The folder carries the job's id, which is "export-" followed by the start time in
  // milliseconds.
  const fs::path out = export_root() / "export-1709294709000";
  EXPECT_EQ(summary->export_job_id, "export-1709294709000");
  EXPECT_EQ(summary->format, "json");
  EXPECT_EQ(summary->output_dir, out.string());
  EXPECT_EQ(summary->report_path, (out / "report.json").string());
  EXPECT_EQ(summary->report_kind, "json");
  EXPECT_EQ(summary->manifest_path, (out / "manifest.json").string());
  EXPECT_EQ(summary->zip_path, std::nullopt);
  EXPECT_FALSE(summary->zip_password_protected);
  EXPECT_FALSE(summary->manual_save_required);
  EXPECT_EQ(summary->message_count, 5u);
  // The counts need not add up: of four attachments two are copied and one is missing, and the
  // fourth is counted as neither. The HEIC counts once although it puts two files into the media
  // folder.
  EXPECT_EQ(summary->attachment_count, 4u);
  EXPECT_EQ(summary->copied_attachment_count, 2u);   // the JPEG, the HEIC (with its preview)
  EXPECT_EQ(summary->missing_attachment_count, 1u);  // the PDF whose retained file is gone
  EXPECT_EQ(summary->created_at_ms, kStartedAtMs);

  // Compared byte for byte, so a change in key order, indentation or number format fails here as
  // well as a change in content.
  expect_golden(out / "report.json", "report.json");
  expect_golden(out / "manifest.json", "manifest.json");

  // Every file the manifest lists is there with the recorded size and hash.
  const auto manifest = nlohmann::json::parse(read_file(out / "manifest.json"));
  // Three media files and the report. The manifest does not list itself, while the job's rows
  // below do record it, which makes five there.
  ASSERT_EQ(manifest["artifacts"].size(), 4u);
  for (const auto& artifact : manifest["artifacts"]) {
    const fs::path file = out / artifact["relativePath"].get<std::string>();
    EXPECT_EQ(sha256_file_hex(file).value(), artifact["sha256"].get<std::string>()) << file;
    EXPECT_EQ(fs::file_size(file), artifact["totalBytes"].get<std::uint64_t>()) << file;
  }

  const JobRow row = job_row(summary->export_job_id);
  EXPECT_EQ(row.status, "completed");
  EXPECT_EQ(row.error_text, std::nullopt);
  EXPECT_THAT(row.artifacts, ElementsAre("media export-1709294709000/media/000007-IMG-0001.jpg",
                                         "media export-1709294709000/media/000009-IMG_0002.HEIC",
                                         "media export-1709294709000/media/000009-IMG_0002.preview.jpg",
                                         "json_document export-1709294709000/report.json",
                                         "manifest export-1709294709000/manifest.json"));

  // The stages have to come in this order, with progress rising to exactly 1.0 at the end.
  EXPECT_THAT(stages_of(app_), ElementsAre("planning@0.05", "copying_media@0.22", "writing_json@0.7",
                                           "writing_manifest@0.88", "completed@1.0"));
  EXPECT_EQ(app_.emitted.back().second["label"], "JSON export ready");
  EXPECT_EQ(app_.emitted.back().second["detail"], out.string());
  // The log repeats the events as text lines, with progress at three decimals: 0.22 in the event
  // is 0.220 here.
  const std::string log = read_file(log_path());
  EXPECT_THAT(log, HasSubstr("job=export-1709294709000 stage=copying_media progress=0.220 label=Copying retained "
                             "attachments detail=5 messages and 4 attachments in scope\n"));
  // Nothing but the deliverables: no temporary names left in the folder.
  std::vector<std::string> names;
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  // Only the top level is listed; the content of the media folder is covered by the artifact rows
  // above.
  for (const auto& entry : fs::directory_iterator(out)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("manifest.json", "media", "report.json"));
}

TEST_F(RunnerTest, NewestFirstNumbersTheNewestMessageOne) {
  StartJsonExportRequest request = json_request();
  request.order = HtmlExportOrder::NewestFirst;
  auto summary = generate_json_export(environment(), request);
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  const auto report = nlohmann::json::parse(read_file(summary->report_path));
  ASSERT_EQ(report["messages"].size(), 5u);
  // The index follows the order of the report, not the age of the message: with ids 100 to 104,
  // message 104 comes first and gets index 1.
  EXPECT_EQ(report["messages"][0]["messageIndex"], 1);
  EXPECT_EQ(report["messages"][0]["messageId"], 104);
  EXPECT_EQ(report["messages"][4]["messageId"], 100);
  // The appendix stays in ascending message order.
  EXPECT_EQ(report["attachments"][0]["messageId"], 101);
}

TEST_F(RunnerTest, WithoutMediaNothingIsCopied) {
  StartJsonExportRequest request = json_request();
  request.include_media = false;
  auto summary = generate_json_export(environment(), request);
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  EXPECT_FALSE(fs::exists(fs::path(summary->output_dir) / "media"));
  EXPECT_EQ(summary->copied_attachment_count, 0u);
  // The PDF without a retained file is not reported as missing here, because no media was asked
  // for.
  EXPECT_EQ(summary->missing_attachment_count, 0u);
  EXPECT_THAT(job_row(summary->export_job_id).artifacts,
              ElementsAre("json_document export-1709294709000/report.json",
                          "manifest export-1709294709000/manifest.json"));
  // The copying stage is still announced when there is nothing to copy, but at 0.36 where the
  // export with media reports 0.22.
  EXPECT_EQ(stages_of(app_)[1], "copying_media@0.36");
}

// Each case spoils one thing in an otherwise valid request or environment. All cases share one
// library and one export root, so a leftover of one would also fail those after it.
TEST_F(RunnerTest, RefusalsBeforeTheJobExistsLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::function<void(StartJsonExportRequest&, ExportJobEnvironment&)> change;
    std::string error;
  };
  // The parent folder does not exist either, so the last check in the loop can show that a refused
  // export creates neither the library nor its folder.
  const fs::path missing_library = dir_ / "nowhere" / "library.sqlite3";
  const std::vector<Case> cases = {
      {"conversation of an import still being written",
       [](auto& r, auto&) {
         r.import_id = "imp-2";
         r.chat_id = 12;
       },
       "The selected import or conversation is no longer available for export."},
      {"conversation of another import",
       [](auto& r, auto&) { r.chat_id = 12; }, "The selected import or conversation is no longer available for export."},
      {"library file missing", [&](auto&, auto& e) { e.library_path = missing_library; },
       "library database is not available: " + missing_library.string()},
      {"relative output folder", [](auto& r, auto&) { r.output_root = "exports/here"; },
       "filesystem error: the export folder must be an absolute path: exports/here"},
      {"clock before the epoch",
       [](auto&, auto& e) {
         e.clock = []() -> ExportResult<std::int64_t> { return std::unexpected(ExportError::clock("before 1970")); };
       },
       "clock error: before 1970"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Request and environment are built anew for each case, so that one case's change cannot leak
    // into the next.
    StartJsonExportRequest request = json_request();
    ExportJobEnvironment env = environment();
    c.change(request, env);
    auto summary = generate_json_export(env, request);
    // A failed ASSERT leaves the whole test, not just this case, since error() may not be read
    // from a result that holds a value.
    ASSERT_FALSE(summary.has_value());
    EXPECT_EQ(summary.error().display(), c.error);
    // Even the export root must not have been made: the refusal comes before any folder is
    // created.
    EXPECT_FALSE(fs::exists(export_root()));
    EXPECT_EQ(job_count(), 0);
    EXPECT_FALSE(fs::exists(missing_library.parent_path()));
  }
}

// The history shows what an export holds: a date range of two of the conversation's five
// messages records 2, while the scope keeps the conversation's own count.
TEST_F(RunnerTest, AFilteredExportRecordsTheMessagesItHolds) {
  StartJsonExportRequest request = json_request();
  // A window of two minutes, 180000 - 60000 = 120000 ms, that takes in two of the five messages.
  request.date_from_utc_ms = 1000000060000;
  request.date_to_utc_ms = 1000000180000;
  auto summary = generate_json_export(environment(), request);
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  EXPECT_EQ(summary->message_count, 2u);
  store::Connection db = library();
  auto jobs = store::list_export_jobs(db, std::nullopt, -1);
  ASSERT_TRUE(jobs.has_value());
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ(jobs->front().message_count, 2u);
  // The row's message count and the count inside its scope text differ on purpose: 2 were
  // exported, 5 belong to the conversation.
  EXPECT_EQ(nlohmann::json::parse(jobs->front().scope_json)["messageCount"], 5);
}

// A failed export leaves no empty folder behind, but its row stays in the history; a folder that
// holds anything the export did not write stays, with that file.
TEST_F(RunnerTest, AFailedExportRemovesItsFolderOnlyWhenNothingElseIsInIt) {
  for (const bool foreign_file : {false, true}) {
    SCOPED_TRACE(foreign_file);
    // The second pass starts 1000 ms later and so gets the id export-1709294710000. With the same
    // start time it would meet the first pass's row, and the folder computed below would not be
    // the job's.
    const std::int64_t started_at = kStartedAtMs + (foreign_file ? 1000 : 0);
    const std::string job_id = "export-" + std::to_string(started_at);
    const fs::path out = export_root() / job_id;
    ExportJobEnvironment env = environment(started_at);
    int calls = 0;
    // The second reading marks the job running, after its folder was made.
    env.clock = [&]() -> ExportResult<std::int64_t> {
      // The file has to appear between the making of the folder and the failure. The clock is the
      // hook that runs at that moment; writing it earlier would put it there before the job had
      // made its folder.
      if (++calls == 2 && foreign_file) test_support::write_file(out / "notes.txt", "someone else's");
      return started_at;
    };
    StartJsonExportRequest request = json_request();
    // One to two milliseconds after the epoch matches no message. This is found only inside the
    // job, so the row already exists and is kept as failed.
    request.date_from_utc_ms = 1;
    request.date_to_utc_ms = 2;
    auto summary = generate_json_export(env, request);
    ASSERT_FALSE(summary.has_value());
    EXPECT_EQ(summary.error().display(), "No messages matched the selected conversation and date range.");
    const JobRow row = job_row(job_id);
    EXPECT_EQ(row.status, "failed");
    EXPECT_EQ(row.error_text, "No messages matched the selected conversation and date range.");
    EXPECT_TRUE(row.artifacts.empty());
    if (foreign_file) {
      EXPECT_THAT(test_support::folder_entries(out), ElementsAre("notes.txt"));
    } else {
      EXPECT_FALSE(fs::exists(out));
      // Only the job's own folder goes; the export root above it stays.
      EXPECT_TRUE(fs::is_directory(export_root()));
    }
  }
}

// What a cut-off export leaves beside and inside a failed job's folder goes at the next start: an
// empty export folder no row names (cut off before its row was written), the private folder its
// archive was written in, media copies under their temporary names, and a failed job's folder they
// alone were in. Folders that hold something else, or that a row names and that are not empty, stay.
TEST_F(RunnerTest, LeftoversOfCutOffExportsAreSweptAndNothingElse) {
  StartJsonExportRequest request = json_request();
  request.date_from_utc_ms = 1;
  request.date_to_utc_ms = 2;
  // The failed run removes its own folder, so the files written below bring that folder back, as
  // if a cut-off export had left it.
  ASSERT_FALSE(generate_json_export(environment(), request).has_value());  // a failed job
  const fs::path failed = export_root() / "export-1709294709000";
  test_support::write_file(failed / "media" / "000001-a.jpg.tmp-77-0", "cut short");
  // A media copy under its final name is not a leftover, so it and the folders around it must
  // survive the sweep.
  test_support::write_file(failed / "media" / "000002-b.jpg", "a copy");
  test_support::write_file(export_root() / ".export-1709294709000.zip.Ab12Cd" / "export-1709294709000.zip.x1Y2z3",
                           "half an archive");
  fs::create_directories(export_root() / "export-1700000000000");  // no row, empty
  // A failed job whose folder holds only a media copy under its temporary name: both go.
  ASSERT_FALSE(generate_json_export(environment(kStartedAtMs + 1000), request).has_value());
  test_support::write_file(export_root() / "export-1709294710000" / "media" / "000001-a.jpg.tmp-78-0", "cut short");
  // No row names this folder, but it is not empty, so it stays.
  test_support::write_file(export_root() / "export-1700000000001" / "notes.txt", "not ours to judge");
  // Empty and without a row, yet kept: the name has no number after "export-", so it is not taken
  // for a job's folder.
  fs::create_directories(export_root() / "export-notes");

  auto removed = remove_failed_export_leftovers(library_path(), kKey);
  ASSERT_TRUE(removed.has_value()) << removed.error().display();
  // Five removals: the two temporary media copies, the private archive folder, the empty
  // export-1700000000000 and the failed job's folder export-1709294710000. The media folder inside
  // the last one is not counted separately.
  EXPECT_EQ(*removed, 5u);
  EXPECT_THAT(test_support::folder_entries(export_root()),
              ElementsAre("export-1700000000001", "export-1709294709000", "export-notes"));
  EXPECT_THAT(test_support::folder_entries(failed / "media"), ElementsAre("000002-b.jpg"));
}

TEST_F(RunnerTest, TwoExportsInOneMillisecondGetTheirOwnJobs) {
  auto first = generate_json_export(environment(), json_request());
  auto second = generate_json_export(environment(), json_request());
  ASSERT_TRUE(first.has_value()) << first.error().display();
  ASSERT_TRUE(second.has_value()) << second.error().display();
  EXPECT_EQ(first->export_job_id, "export-1709294709000");
  // Both runs read the same time. The id is already taken for the second, so it moves on by one
  // millisecond, and its creation time moves with it to keep id and time in step.
  EXPECT_EQ(second->export_job_id, "export-1709294709001");
  EXPECT_EQ(second->created_at_ms, kStartedAtMs + 1);
  EXPECT_EQ(job_row(first->export_job_id).status, "completed");
  EXPECT_EQ(job_row(second->export_job_id).status, "completed");
  // Both reports are whole and name their own job.
  EXPECT_EQ(nlohmann::json::parse(read_file(second->manifest_path))["exportId"], "export-1709294709001");
}

TEST_F(RunnerTest, ZipPackagesWithAndWithoutPassword) {
  if (!fs::exists("/usr/bin/7z")) GTEST_SKIP() << "7z (p7zip-full) is not installed";
  // Lets 7z test the archive with the given password. A program that could not be run also gives
  // false, so the successful test of the same archive is what ties the later failures to the
  // password.
  const auto test_archive = [](const std::string& zip, const std::string& password) {
    auto outcome = run_process({"/usr/bin/7z", "t", "-p" + password, zip}, {});
    return outcome && outcome->succeeded();
  };

  StartJsonExportRequest request = json_request();
  request.create_zip_package = true;
  // Blanks around the password are dropped: the archive opens with the trimmed text.
  request.zip_password = "  s3cret  ";
  auto protected_zip = generate_json_export(environment(), request);
  ASSERT_TRUE(protected_zip.has_value()) << protected_zip.error().display();
  ASSERT_TRUE(protected_zip->zip_path.has_value());
  // The archive lies beside the job's folder, not in it.
  EXPECT_EQ(*protected_zip->zip_path, (export_root() / "export-1709294709000.zip").string());
  EXPECT_TRUE(protected_zip->zip_password_protected);
  EXPECT_TRUE(test_archive(*protected_zip->zip_path, "s3cret"));
  EXPECT_FALSE(test_archive(*protected_zip->zip_path, "wrong"));
  EXPECT_FALSE(test_archive(*protected_zip->zip_path, ""));
  // Packaging comes fifth, after the manifest is written at 0.88. The archive is therefore
  // recorded as the last artifact, after the manifest.
  EXPECT_EQ(stages_of(app_)[4], "packaging_zip@0.95");
  EXPECT_EQ(job_row(protected_zip->export_job_id).artifacts.back(), "zip_package export-1709294709000.zip");
  const auto manifest = nlohmann::json::parse(read_file(protected_zip->manifest_path));
  EXPECT_EQ(manifest["options"]["createZipPackage"], true);
  EXPECT_EQ(manifest["options"]["zipPasswordProtected"], true);

  // A password of blanks only counts as none, so the archive is made without protection.
  request.zip_password = "   ";
  // A start time 10 ms later gives this job an id, a folder and an archive name of its own.
  auto open_zip = generate_json_export(environment(kStartedAtMs + 10), request);
  ASSERT_TRUE(open_zip.has_value()) << open_zip.error().display();
  EXPECT_FALSE(open_zip->zip_password_protected);
  EXPECT_TRUE(test_archive(*open_zip->zip_path, ""));
}

// A stand-in application that stops the job for good when it reaches a stage: the process that
// runs it is then killed, as a crash or a forced quit would end it.
class StallingApp : public app::testing::FakeApp {
 public:
  StallingApp(std::string stage, int ready_fd) : stage_(std::move(stage)), ready_fd_(ready_fd) {}
  // Stages before the chosen one are recorded as usual. At the chosen one it first writes a byte
  // to the pipe, which tells the waiting parent that the job got there, and then never returns to
  // the export.
  bool emit(std::string_view event, const Json& payload) override {
    if (payload["stage"] == stage_) {
      (void)::write(ready_fd_, "x", 1);
      // pause() returns after a signal that has a handler, so the loop keeps the process standing
      // until it is killed.
      for (;;) ::pause();
    }
    return FakeApp::emit(event, payload);
  }

 private:
  std::string stage_;
  // Borrowed: the class never closes it.
  int ready_fd_;
};

TEST_F(RunnerTest, AnExportWhoseProcessWasKilledIsFailedAtTheNextStart) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child runs only this branch and ends with _exit, so it neither goes on with the rest of
  // the test nor runs the exit handlers copied from the parent.
  if (child == 0) {
    ::close(ready[0]);
    StallingApp stalling("writing_json", ready[1]);
    ExportJobEnvironment env = environment();
    // The same values as the fixture's environment, with only the application exchanged for the
    // stalling one.
    ExportJobEnvironment stalled{env.library_path, env.library_key, env.default_export_root, env.log_path, stalling,
                                 env.clock};
    (void)generate_json_export(stalled, json_request());
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  // The parent has closed its own writing end, so if the child ends before it reaches the stage,
  // the read returns 0 and the test fails instead of waiting forever.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);  // the job is running and stands still
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  // Waiting until the child is really gone makes sure that nothing of it still touches the library
  // when the row is read.
  int status = 0;
  ::waitpid(child, &status, 0);
  // A killed process cannot update its row, so it still says running. This is the state the repair
  // below looks for.
  EXPECT_EQ(job_row("export-1709294709000").status, "running");

  auto marked = fail_interrupted_export_jobs(library_path(), kKey);
  ASSERT_TRUE(marked.has_value()) << marked.error().display();
  EXPECT_EQ(*marked, 1u);
  const JobRow row = job_row("export-1709294709000");
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.error_text, "The export was interrupted before it finished.");
  // A failed job can be deleted like any other.
  store::Connection db = library();
  EXPECT_TRUE(store::delete_export_job_by_id(db, "export-1709294709000").value());

  // Without a library there is nothing to repair.
  EXPECT_EQ(fail_interrupted_export_jobs(dir_ / "none.sqlite3", kKey).value(), 0u);
  // Looking for interrupted jobs must not create an empty library as a side effect.
  EXPECT_FALSE(fs::exists(dir_ / "none.sqlite3"));
}

// An exception, unlike an error value, passes through to the caller, but only after the row has
// been marked failed with the exception's text.
TEST_F(RunnerTest, AFaultInsideTheJobStillEndsItsRow) {
  ExportJobEnvironment env = environment();
  int calls = 0;
  // The third reading is the finishing time, inside the job's body.
  env.clock = [&calls]() -> ExportResult<std::int64_t> {
    // Only the third reading throws; a later one would succeed again.
    if (++calls == 3) throw std::runtime_error("clock broke");
    return kStartedAtMs;
  };
  EXPECT_THROW((void)generate_json_export(env, json_request()), std::runtime_error);
  const JobRow row = job_row("export-1709294709000");
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.error_text, "The export stopped unexpectedly: clock broke");
}

TEST_F(RunnerTest, ALongConversationExportsCompletely) {
  // Has to agree with the limit written out in the SQL below.
  constexpr int kMessages = 100000;
  {
    // The block closes this connection before the export opens the library.
    store::Connection db = library();
    // Ids run from 1000001 to 1100000, one message per second. Every even id gets a reaction,
    // which makes 50000 of them.
    ASSERT_TRUE(db.exec("WITH RECURSIVE seq(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM seq WHERE n < 100000) "
                        "INSERT INTO messages (id, import_id, source_message_id, chat_id, handle_id, text, "
                        "timestamp_utc_ms, created_at_ms) SELECT 1000000 + n, 'imp-1', 1000000 + n, 11, 1, 'm' || n, "
                        "1000000000000 + n * 1000, 1 FROM seq;"
                        "INSERT INTO reactions (import_id, message_id, actor_handle_id, reaction_type, created_at_ms) "
                        "SELECT 'imp-1', id, 1, 'like', timestamp_utc_ms FROM messages WHERE chat_id = 11 "
                        "AND id % 2 = 0;")
                    .has_value());
  }
  StartJsonExportRequest request = json_request();
  request.chat_id = 11;
  auto summary = generate_json_export(environment(), request);
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  EXPECT_EQ(summary->message_count, static_cast<std::uint64_t>(kMessages));
  // Counted in the text: parsing a document this large takes long under the sanitizers.
  const std::string report = read_file(summary->report_path);
  // The search text includes the blank after the colon, so it depends on the report being written
  // in indented form.
  EXPECT_EQ(occurrences(report, "\"messageIndex\": "), static_cast<std::size_t>(kMessages));
  // Each of the 50000 reactions appears twice in the report, which gives 100000 again.
  EXPECT_EQ(occurrences(report, "\"reactionType\": \"like\""), static_cast<std::size_t>(kMessages));  // top + rows
  // The comma ends the number, so a longer one that starts with the same digits would not match.
  // Finding the last index and the last text shows that the report was not cut short.
  EXPECT_NE(report.find("\"messageIndex\": 100000,"), std::string::npos);
  EXPECT_NE(report.find("\"text\": \"m100000\""), std::string::npos);
  EXPECT_NE(report.find("\"messageCount\": 100000,"), std::string::npos);
}

}  // namespace
}  // namespace corvane::exports::testing
