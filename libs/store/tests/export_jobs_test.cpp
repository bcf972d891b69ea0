/*
 * Checks how the store keeps export jobs and their artifacts, from creation through the status
 * changes to listing, path lookup and deletion. The tests insert jobs under imports that the
 * seeded library has to provide, because creation refuses an unknown import. They then call the
 * store functions on the shared db_ and read the effect back, through list_export_jobs or with raw
 * SQL where the stored columns matter. Steps within a test build on the rows left by earlier ones,
 * so their order counts, and a job has to exist before artifacts are recorded for it.
 */
#include "corvane/store/export_jobs.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "seeded_library.hpp"

using namespace corvane::store;
using namespace corvane::store::testing;
using Rows = std::vector<std::vector<std::string>>;

namespace {

class ExportJobs : public SeededLibrary {
 protected:
  // Returns void because ASSERT_TRUE needs that; a failure leaves only this helper, and the
  // calling test goes on. The output folder is derived from the id, so "export-c" is stored with
  // "/out/export-c", which later expectations spell out.
  void create(const std::string& id, const std::string& import_id, std::int64_t created_at_ms) {
    auto created = create_export_job(
        db_, {id, import_id, "queued", "pdf", R"({"conversationTitle":"Family"})", "/out/" + id, created_at_ms});
    ASSERT_TRUE(created.has_value()) << created.error().display();
  }

  // Uses EXPECT since a function returning a value can't hold ASSERT. The limit of 12 leaves room
  // for a surplus job to show in the size check. On an error or a wrong count the caller gets a
  // default summary instead of reading an element that may not exist.
  ExportJobSummary only_job(const std::string& import_id) {
    auto jobs = list_export_jobs(db_, import_id, 12);
    EXPECT_TRUE(jobs.has_value()) << jobs.error().display();
    EXPECT_EQ(jobs.value_or(std::vector<ExportJobSummary>{}).size(), 1u);
    return jobs && jobs->size() == 1 ? jobs->front() : ExportJobSummary{};
  }
};

// Keeps the order of the list, so comparing the ids also checks the sorting.
std::vector<std::string> ids_of(const std::vector<ExportJobSummary>& jobs) {
  std::vector<std::string> ids;
  for (const auto& j : jobs) ids.push_back(j.id);
  return ids;
}

}  // namespace

TEST_F(ExportJobs, LifecycleFromQueuedToFailedToCompleted) {
  create("export-1", "imp-main", 1000);
  ExportJobSummary job = only_job("imp-main");
  // Comparing the whole struct also proves that a fresh job has no optional field set and an
  // artifact count of 0.
  EXPECT_EQ(job, (ExportJobSummary{"export-1", "imp-main", "queued", "pdf", R"({"conversationTitle":"Family"})",
                                   "/out/export-1", 1000, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0,
                                   std::nullopt}));

  ASSERT_TRUE(mark_export_job_started(db_, "export-1", 1100).has_value());
  EXPECT_EQ(only_job("imp-main").status, "running");
  ASSERT_TRUE(mark_export_job_failed(db_, "export-1", 1200, "browser did not answer").has_value());
  job = only_job("imp-main");
  EXPECT_EQ(job.status, "failed");
  EXPECT_EQ(job.started_at_ms, 1100);
  EXPECT_EQ(job.finished_at_ms, 1200);
  EXPECT_EQ(job.error_text, "browser did not answer");
  EXPECT_EQ(job.message_count, std::nullopt);
  EXPECT_EQ(job.artifact_count, 0u);
  EXPECT_EQ(job.primary_artifact_path, std::nullopt);

  // Completion is accepted straight from "failed". It clears the error text and moves the finish
  // time from 1200 to 1300, while the start time of 1100 stays.
  ASSERT_TRUE(mark_export_job_completed(db_, "export-1", 1300, 361).has_value());
  job = only_job("imp-main");
  EXPECT_EQ(job.status, "completed");
  EXPECT_EQ(job.message_count, 361u);
  EXPECT_EQ(job.error_text, std::nullopt);
  EXPECT_EQ(job.started_at_ms, 1100);
  EXPECT_EQ(job.finished_at_ms, 1300);

  // Unknown jobs are no error and change nothing.
  const Rows before = rows(db_, "SELECT * FROM export_jobs");
  EXPECT_TRUE(mark_export_job_started(db_, "nope", 1).has_value());
  EXPECT_TRUE(mark_export_job_completed(db_, "nope", 1, 1).has_value());
  EXPECT_TRUE(mark_export_job_failed(db_, "nope", 1, "x").has_value());
  EXPECT_EQ(rows(db_, "SELECT * FROM export_jobs"), before);

  struct Refused {
    ExportJobInsert job;
    const char* error;
  };
  // A used id fails on SQLite's own constraint, an unknown import on a message that names it; both
  // reach the caller as store errors.
  const Refused refused[] = {
      {{"export-1", "imp-main", "queued", "pdf", "{}", "/o", 1},
       "sqlite error: UNIQUE constraint failed: export_jobs.id"},
      {{"export-2", "nope", "queued", "pdf", "{}", "/o", 1}, "sqlite error: import nope not found"},
  };
  for (const auto& r : refused) {
    auto created = create_export_job(db_, r.job);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().display(), r.error);
  }
}

TEST_F(ExportJobs, UnfinishedJobsLeftBehindAreMarkedFailed) {
  create("export-queued", "imp-main", 1000);
  create("export-running", "imp-main", 1001);
  create("export-done", "imp-main", 1002);
  create("export-failed", "imp-main", 1003);
  // Jobs may finish without having been started: export-done and export-failed skip this call, so
  // their start time is still null in the table below.
  ASSERT_TRUE(mark_export_job_started(db_, "export-running", 1100).has_value());
  ASSERT_TRUE(mark_export_job_completed(db_, "export-done", 1200, 3).has_value());
  ASSERT_TRUE(mark_export_job_failed(db_, "export-failed", 1300, "disk full").has_value());

  // Only the queued and the running job are touched, hence 2. The finished ones keep their times,
  // 1200 and 1300, and the failed one its own error text.
  auto marked = fail_unfinished_export_jobs(db_, 5000, "interrupted");
  ASSERT_TRUE(marked.has_value()) << marked.error().display();
  EXPECT_EQ(*marked, 2u);
  EXPECT_EQ(rows(db_, "SELECT id, status, COALESCE(started_at_ms, ''), finished_at_ms, COALESCE(error_text, '') "
                      "FROM export_jobs ORDER BY id"),
            (Rows{{"export-done", "completed", "", "1200", ""},
                  {"export-failed", "failed", "", "1300", "disk full"},
                  {"export-queued", "failed", "", "5000", "interrupted"},
                  {"export-running", "failed", "1100", "5000", "interrupted"}}));
  // The first sweep left nothing queued or running, so a repeat finds no job to mark.
  EXPECT_EQ(fail_unfinished_export_jobs(db_, 6000, "interrupted").value(), 0u);
}

TEST_F(ExportJobs, PrimaryArtifactFollowsTheFormatPriority) {
  create("export-1", "imp-main", 1000);
  struct Case {
    const char* name;
    std::vector<ExportArtifactInsert> artifacts;
    std::optional<std::string> primary;
  };
  // The priority is zip, json, xlsx, pdf, html, then the greatest path. The winner is recorded
  // last in the cases that compare types but first in the one that compares paths, so neither
  // "first recorded" nor "last recorded" would pass them all.
  const Case cases[] = {
      {"zip first",
       {{"json_document", "/o/r.json", 10, "aa"}, {"media", "/o/m.jpg", 5, "bb"}, {"zip_package", "/o.zip", 20, "cc"}},
       "/o.zip"},
      {"json before the other documents",
       {{"html_document", "/o/r.html", 1, {}},
        {"pdf_document", "/o/r.pdf", 1, {}},
        {"xlsx_document", "/o/r.xlsx", 1, {}},
        {"json_document", "/o/r.json", 1, {}}},
       "/o/r.json"},
      {"xlsx before pdf", {{"pdf_document", "/o/r.pdf", 1, {}}, {"xlsx_document", "/o/r.xlsx", 1, {}}}, "/o/r.xlsx"},
      {"pdf before html", {{"html_document", "/o/r.html", 1, {}}, {"pdf_document", "/o/r.pdf", 1, {}}}, "/o/r.pdf"},
      {"greatest path within a type",
       {{"html_document", "/o/b.html", 1, {}}, {"html_document", "/o/a.html", 1, {}}},
       "/o/b.html"},
      {"other types only", {{"media", "/o/m.jpg", 5, {}}, {"manifest", "/o/manifest.json", 1, {}}}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each call replaces what the previous one recorded.
    ASSERT_TRUE(replace_export_artifacts(db_, "export-1", c.artifacts).has_value());
    const ExportJobSummary job = only_job("imp-main");
    // The count covers artifacts of every type, including those that can't be primary: "other
    // types only" counts 2 and still has no primary path.
    EXPECT_EQ(job.artifact_count, c.artifacts.size());
    EXPECT_EQ(job.primary_artifact_path, c.primary);
  }

  // SQLite integers are signed 64-bit, so the largest unsigned size has no stored form. It is
  // expected as NULL, not as a negative number, and the row is kept.
  const ExportArtifactInsert sizes[] = {
      {"zip_package", "/o.zip", std::numeric_limits<std::uint64_t>::max(), "ff"},
      {"media", "/o/a.jpg", 123, std::nullopt},
  };
  ASSERT_TRUE(replace_export_artifacts(db_, "export-1", sizes).has_value());
  EXPECT_EQ(rows(db_, "SELECT artifact_type, file_path, total_bytes, sha256 FROM export_artifacts ORDER BY id"),
            (Rows{{"zip_package", "/o.zip", "NULL", "ff"}, {"media", "/o/a.jpg", "123", "NULL"}}));
}

TEST_F(ExportJobs, AFailedReplacementKeepsTheArtifactsThereWere) {
  create("export-1", "imp-main", 1000);
  const ExportArtifactInsert first[] = {{"zip_package", "/o.zip", 1, {}}};
  ASSERT_TRUE(replace_export_artifacts(db_, "export-1", first).has_value());
  // Lets json_document in and refuses the second row, so the replacement fails midway.
  // RAISE(ABORT) undoes only the failing statement and leaves the transaction open, which means
  // the rollback has to come from replace_export_artifacts itself.
  exec(
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON export_artifacts WHEN new.artifact_type = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  const ExportArtifactInsert second[] = {{"json_document", "/o/r.json", 1, {}}, {"bad", "/o/x", 1, {}}};
  auto replaced = replace_export_artifacts(db_, "export-1", second);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().display(), "sqlite error: refused by test");
  // A transaction left open here would make the next BEGIN on this connection fail.
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_EQ(rows(db_, "SELECT artifact_type, file_path FROM export_artifacts"), (Rows{{"zip_package", "/o.zip"}}));
}

TEST_F(ExportJobs, ListingOutputFolderAndDeletion) {
  create("export-a", "imp-main", 1000);
  create("export-c", "imp-main", 3000);
  create("export-b", "imp-old", 3000);
  create("export-d", "imp-old", 2000);
  const ExportArtifactInsert artifacts[] = {{"zip_package", "/o.zip", 1, {}}, {"media", "/o/m.jpg", 1, {}}};
  ASSERT_TRUE(replace_export_artifacts(db_, "export-c", artifacts).has_value());

  struct Case {
    std::optional<std::string_view> import_id;
    std::int64_t limit;
    std::vector<std::string> expected;
  };
  // No import id means the jobs of all imports, and a limit of 0 means no rows, not "unlimited".
  const Case cases[] = {
      {std::nullopt, 12, {"export-c", "export-b", "export-d", "export-a"}},  // equal times: ids descending
      {"imp-old", 12, {"export-b", "export-d"}},
      {std::nullopt, 2, {"export-c", "export-b"}},
      {std::nullopt, 0, {}},
      {"nope", 12, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.import_id.value_or("<all>")) + " " + std::to_string(c.limit));
    auto jobs = list_export_jobs(db_, c.import_id, c.limit);
    ASSERT_TRUE(jobs.has_value()) << jobs.error().display();
    EXPECT_EQ(ids_of(*jobs), c.expected);
  }

  EXPECT_EQ(get_export_job_output_dir(db_, "export-c").value(), "/out/export-c");
  // An unknown job is a successful answer holding no folder; value() would throw if it were an
  // error.
  EXPECT_EQ(get_export_job_output_dir(db_, "nope").value(), std::nullopt);

  auto deleted = delete_export_job_by_id(db_, "export-c");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().display();
  EXPECT_TRUE(*deleted);
  EXPECT_FALSE(db_.in_transaction());
  // Only export-c had artifacts, so an empty table shows that they went with their job.
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM export_artifacts"), "0");
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM export_jobs"), "3");
  // Deleting a job that is already gone succeeds and answers false.
  EXPECT_FALSE(delete_export_job_by_id(db_, "export-c").value());
}

TEST_F(ExportJobs, ExportPathsAreFoundByTheirLastComponent) {
  create("export-1", "imp-main", 1000);
  // Inserted directly because create() can't produce a folder with trailing slashes.
  ASSERT_TRUE(create_export_job(db_, {"export-2", "imp-main", "failed", "json", "{}", "/out/export-2//", 2000})
                  .has_value());
  const ExportArtifactInsert artifacts[] = {{"zip_package", "/out/export-1.zip", 1, {}},
                                            {"media", "/out/export-1/media/photo.jpg", 1, {}},
                                            {"html_document", "/out/export-1/report.html", 1, {}}};
  ASSERT_TRUE(replace_export_artifacts(db_, "export-1", artifacts).has_value());

  // Both the jobs' output folders and the artifacts' file paths are searched: "export-1" is found
  // through the former, "photo.jpg" through the latter.
  const struct {
    const char* name;
    std::vector<std::string> found;
  } cases[] = {
      {"export-1", {"/out/export-1"}},
      {"export-2", {"/out/export-2//"}},  // as stored, trailing slashes and all
      {"export-1.zip", {"/out/export-1.zip"}},
      {"photo.jpg", {"/out/export-1/media/photo.jpg"}},
      {"media", {}},  // a folder on the way is no recorded path
      {"1.zip", {}},  // a whole component, not the end of one
      {"out", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto found = find_export_paths_named(db_, c.name);
    ASSERT_TRUE(found.has_value()) << found.error().display();
    EXPECT_EQ(*found, c.found) << c.name;
  }
}
