// The retention workers: progress, shared destinations, failures that keep or drop a file,
// previews, cancellation and exceptions inside a worker.
#include "corvane/sms_ingest/attachment_retention.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <future>

#include <fmt/format.h>

#include "attachments_test_support.hpp"
#include "corvane/common/hash.hpp"
#include "ingest_test_support.hpp"

namespace corvane::sms_ingest {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedPreviews;

// One progress report as the callback received it, copied so that it can be checked after the run.
struct Record {
  std::string detail;
  double fraction;
};

// The id serves as both the candidate's row id and the job's id, and the tests look results up in
// the returned map by it. The hint is the MIME type; the tests that expect a preview pass
// "image/heic".
AttachmentIngestPlan plan_with_job(std::int64_t id, const fs::path& source, const fs::path& destination,
                                   std::optional<std::string> hint = std::nullopt) {
  AttachmentIngestPlan plan;
  plan.candidate.rowid = id;
  plan.retain = true;
  plan.retention_job = AttachmentRetentionJob{id, destination, std::move(hint), PlainAttachmentSource{source}};
  return plan;
}

// Runs the retention step on hand-made plans in a fresh temporary folder. Every report is appended
// to records_, which is not cleared between runs, so a test that calls run() twice sees both sets.
// The cancel flag starts unset and is passed to each run.
class Retention : public ::testing::Test {
 protected:
  IngestResult<RetainedAttachmentMap> run(const std::vector<AttachmentIngestPlan>& plans,
                                          const ImagePreviewMaker& previews = heif_jpeg_preview_maker()) {
    return retain_attachments_in_parallel(plans, previews, *cancel_, [this](const IngestProgress& p) {
      EXPECT_EQ(p.stage, "importing_attachments");
      EXPECT_EQ(p.label, "Retaining media locally");
      // The vector has no lock, so this relies on reports arriving one at a time; a test may read
      // records_ only once run() has returned.
      records_.push_back({p.detail.value_or("(none)"), p.fraction});
    });
  }

  fs::path source_file(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / "source" / name;
    fs::create_directories(path.parent_path());
    testing::write_bytes(path, bytes);
    return path;
  }

  const testing::MediaSamples& samples() {
    // Samples are generated on first use and then reused, so tests that need no real images don't
    // pay for them.
    if (!samples_) samples_ = testing::generate_media_samples(dir_ / "samples");
    return *samples_;
  }

  corvane::TempDir dir_ = testing::make_temp_dir();
  fs::path media_ = dir_ / "retained-media" / "import-1";
  std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<Record> records_;
  std::optional<testing::MediaSamples> samples_;
};

TEST(AttachmentWorkers, OneToFourAndNeverMoreThanJobs) {
  struct Case {
    std::size_t jobs, available, workers;
  };
  // The expected count is the smallest of jobs, available and 4, but at least 1. An available
  // count of 0 is taken as 2: ten jobs then get two workers, while a single job still gets one.
  for (const auto& c : {Case{0, 16, 1}, Case{1, 16, 1}, Case{3, 16, 3}, Case{10, 16, 4}, Case{10, 4, 4}, Case{10, 3, 3},
                        Case{10, 1, 1}, Case{10, 0, 2}, Case{1, 0, 1}}) {
    EXPECT_EQ(attachment_worker_count(c.jobs, c.available), c.workers) << c.jobs << " jobs, " << c.available;
  }
}

TEST_F(Retention, ReportsAfterEveryResultFromPointEightToPointNineSeven) {
  // Plans without a job need no worker and report nothing.
  std::vector<AttachmentIngestPlan> plans(3);
  auto none = run(plans);
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(records_.empty());

  for (int i = 1; i <= 10; ++i) {
    // Each file has its own length and letter, from 1000 times 'b' to 10000 times 'k', so a result
    // filed under the wrong id shows up in both its size and its hash.
    plans.push_back(plan_with_job(i, source_file(fmt::format("{}.jpg", i), std::string(i * 1000, char('a' + i))),
                                  media_ / "sub" / fmt::format("{}.jpg", i)));
  }
  auto retained = run(plans);
  ASSERT_TRUE(retained.has_value()) << retained.error().display();
  ASSERT_EQ(records_.size(), 10u);
  for (std::size_t k = 1; k <= 10; ++k) {
    EXPECT_EQ(records_[k - 1].detail, fmt::format("{} of 10 attachments", k));
    // Ten jobs share the span of 0.17 between 0.8 and 0.97, which makes 0.017 each: 0.817 after
    // the first, 0.97 after the last. The count follows finished results, not job ids, so the
    // order in which workers finish doesn't matter.
    EXPECT_NEAR(records_[k - 1].fraction, 0.8 + 0.017 * k, 1e-12);
  }
  ASSERT_EQ(retained->size(), 10u);
  for (int i = 1; i <= 10; ++i) {
    const std::string bytes(i * 1000, char('a' + i));
    const RetainedAttachmentFile& file = retained->at(i);
    EXPECT_EQ(file.resolved_disk_path, media_ / "sub" / fmt::format("{}.jpg", i));
    EXPECT_EQ(file.byte_count, bytes.size());
    EXPECT_EQ(file.sha256, corvane::sha256_hex(bytes));
    EXPECT_EQ(testing::read_file(file.resolved_disk_path), bytes);
    EXPECT_FALSE(file.preview_disk_path.has_value());
  }
}

TEST_F(Retention, JobsForOneFileShareOneCopyAndNoTwoJobsWriteOneFile) {
  const fs::path first = source_file("first.heic", "first");
  const fs::path other = source_file("other.heic", "other");
  const fs::path named_like_a_preview = source_file("named.jpg", "a file named like a preview");
  ScriptedPreviews previews(testing::writes_a_preview);
  std::vector<AttachmentIngestPlan> plans;
  plans.push_back(plan_with_job(1, first, media_ / "IMG.HEIC", "image/heic"));
  // The extra "." makes the path's text differ from job 1's, so the two are recognised as one
  // destination only if paths are normalised before they are compared.
  plans.push_back(plan_with_job(2, first, media_ / "." / "IMG.HEIC", "image/heic"));  // the same file
  // Sharing needs the same source as well as the same destination. With another source the job has
  // to be refused, or one attachment would end up with the other's bytes.
  plans.push_back(plan_with_job(3, other, media_ / "IMG.HEIC", "image/heic"));        // another file, same name
  plans.push_back(plan_with_job(4, named_like_a_preview, media_ / "OTHER.preview.jpg"));
  plans.push_back(plan_with_job(5, other, media_ / "OTHER.heif", "image/heic"));  // its preview is job 4's file
  plans.push_back(plan_with_job(6, other, media_ / "IMG.heif", "image/heic"));    // its preview is job 1's

  ::testing::internal::CaptureStderr();
  auto retained = run(plans, previews);
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(retained.has_value()) << retained.error().display();

  // Only job 1 reaches the preview maker: job 2 shares its result, job 3 is refused, job 4 has no
  // HEIC hint, and jobs 5 and 6 would write to preview names already taken.
  EXPECT_EQ(previews.calls(), 1);
  EXPECT_EQ(retained->at(1).resolved_disk_path, retained->at(2).resolved_disk_path);
  EXPECT_EQ(retained->at(2).sha256, corvane::sha256_hex(std::string("first")));
  EXPECT_EQ(retained->at(2).preview_disk_path, media_ / "IMG.preview.jpg");
  EXPECT_FALSE(retained->contains(3));
  EXPECT_EQ(warnings, fmt::format("warning: could not retain attachment 3 to {}: the file is already retained for "
                                  "attachment 1\n",
                                  (media_ / "IMG.HEIC").string()));
  // Job 5's preview would have this very name, so unchanged content shows that the retained file
  // won over the preview.
  EXPECT_EQ(testing::read_file(media_ / "OTHER.preview.jpg"), "a file named like a preview");
  EXPECT_FALSE(retained->at(5).preview_disk_path.has_value());
  EXPECT_FALSE(retained->at(6).preview_disk_path.has_value());
  // The total counts attachments, so the shared job and the refused one are included and the
  // fraction still reaches its end.
  EXPECT_EQ(records_.back().detail, "6 of 6 attachments");
  EXPECT_NEAR(records_.back().fraction, 0.97, 1e-12);
}

TEST_F(Retention, AFailedJobWarnsAndLeavesNoFile) {
  std::vector<AttachmentIngestPlan> plans;
  // This source is never created, so the copy itself fails; job 8 below has a good source but an
  // impossible destination.
  plans.push_back(plan_with_job(7, dir_ / "source" / "gone.jpg", media_ / "gone.jpg"));
  // The destination's folder cannot be made: a file stands where it would go.
  testing::write_bytes(dir_ / "blocker", "x");
  plans.push_back(plan_with_job(8, source_file("fine.jpg", "fine"), dir_ / "blocker" / "fine.jpg"));

  ::testing::internal::CaptureStderr();
  auto retained = run(plans);
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(retained.has_value()) << retained.error().display();
  // A failed copy doesn't fail the run: the result is a success whose map simply lacks that id.
  EXPECT_TRUE(retained->empty());
  EXPECT_FALSE(fs::exists(media_ / "gone.jpg"));
  EXPECT_NE(warnings.find(fmt::format("warning: could not retain attachment 7 to {}: filesystem error: ",
                                      (media_ / "gone.jpg").string())),
            std::string::npos)
      << warnings;
  EXPECT_NE(warnings.find("warning: could not retain attachment 8 to "), std::string::npos) << warnings;
  // Failed jobs count as finished, otherwise progress would stop short of the total.
  EXPECT_EQ(records_.back().detail, "2 of 2 attachments");
}

TEST_F(Retention, APreviewThatCannotBeMadeKeepsTheRetainedCopy) {
  ScriptedPreviews half_way(testing::fails_half_way);
  struct Case {
    const char* sample;
    const ImagePreviewMaker* previews;
    bool preview;
  };
  // The cases are a readable image, an image the real maker can't decode, and a readable image
  // with a maker that fails. The last two must end alike: copy kept, no preview, one warning.
  for (const auto& c :
       {Case{"IMG_0001.HEIC", &heif_jpeg_preview_maker(), true}, Case{"broken.heic", &heif_jpeg_preview_maker(), false},
        Case{"IMG_0001.HEIC", &half_way, false}}) {
    SCOPED_TRACE(c.sample);
    // The first and third cases use the same sample, so separate folders keep the first one's
    // preview from being found when the third checks that none exists.
    const fs::path destination = media_ / (c.preview ? "kept" : "dropped") / c.sample;
    ::testing::internal::CaptureStderr();
    auto retained = run({plan_with_job(1, samples() / c.sample, destination, "image/heic")}, *c.previews);
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(retained.has_value()) << retained.error().display();
    const RetainedAttachmentFile& file = retained->at(1);
    const auto& expected = samples().record[c.sample];
    // The hash is checked twice, as reported by the worker and as computed from the file on disk,
    // so a wrong report and a damaged copy are both caught.
    EXPECT_EQ(file.sha256, expected["sha256"].get<std::string>());
    EXPECT_EQ(corvane::sha256_file_hex(destination).value_or(""), expected["sha256"].get<std::string>());
    const fs::path preview = destination.parent_path() / (fs::path(c.sample).stem().string() + ".preview.jpg");
    if (c.preview) {
      EXPECT_EQ(file.preview_disk_path, preview);
      EXPECT_EQ(file.preview_mime_type, "image/jpeg");
      const auto size = testing::jpeg_size(preview);
      ASSERT_TRUE(size.has_value());
      const auto wanted = expected["preview_size"];
      EXPECT_EQ(size->first, wanted[0].get<int>());
      // The height may differ by one pixel, which leaves room for rounding when the image is
      // scaled; the width must match exactly.
      EXPECT_NEAR(size->second, wanted[1].get<int>(), 1);
      EXPECT_TRUE(warnings.empty()) << warnings;
    } else {
      EXPECT_FALSE(file.preview_disk_path.has_value());
      EXPECT_FALSE(file.preview_mime_type.has_value());
      EXPECT_FALSE(fs::exists(preview)) << "a partial preview was left behind";
      EXPECT_TRUE(warnings.starts_with(fmt::format("warning: could not make a preview of {}: ", destination.string())))
          << warnings;
    }
  }
}

// Two gates fix the order of events: a job is known to be inside its preview, then the flag is
// set, and only then may the jobs go on. Releasing them before setting the flag would let workers
// take further jobs, and the count at the end would depend on timing.
TEST_F(Retention, CancellingLetsRunningJobsFinishAndStartsNoOther) {
  testing::Gate started;
  testing::Gate release;
  // Every job stalls in its preview until the test lets it go.
  ScriptedPreviews slow([&](const fs::path& image, const fs::path& preview) {
    started.open();
    EXPECT_TRUE(release.wait());
    return testing::writes_a_preview(image, preview);
  });
  std::vector<AttachmentIngestPlan> plans;
  std::vector<fs::path> destinations;
  for (int i = 1; i <= 8; ++i) {
    destinations.push_back(media_ / fmt::format("{}.heic", i));
    plans.push_back(
        plan_with_job(i, source_file(fmt::format("{}.heic", i), "heic"), destinations.back(), "image/heic"));
  }
  // run() blocks until its workers are done, so it needs a thread of its own while this one sets
  // the flag and opens the gate.
  auto running = std::async(std::launch::async, [&] { return run(plans, slow); });
  ASSERT_TRUE(started.wait());
  cancel_->store(true);
  release.open();
  auto result = running.get();

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "backup import was cancelled");
  // Each job that had started ran to its end (copy and preview); no job started after the flag.
  const auto written = std::ranges::count_if(destinations, [](const fs::path& p) { return fs::exists(p); });
  const auto previewed = std::ranges::count_if(destinations, [](const fs::path& p) {
    return fs::exists(p.parent_path() / (p.stem().string() + ".preview.jpg"));
  });
  // One preview call per copied file means that no job was cut off between its copy and its
  // preview.
  EXPECT_EQ(written, slow.calls());
  EXPECT_EQ(previewed, slow.calls());
  EXPECT_GE(slow.calls(), 1);
  // Eight jobs are more than the limit of four workers, and each worker is held in its first job
  // until the flag is set. How many got that far by then varies, hence a range from 1 to 4 and not
  // a fixed number.
  EXPECT_LE(slow.calls(), 4);
}

// What ends a worker is told: a full disk in its own words, not as a worker that broke.
TEST_F(Retention, AnExceptionInsideAWorkerBecomesTheWorkerError) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::string text;
  };
  const Case cases[] = {
      {"a decoder's exception", [] { throw std::runtime_error("decoder blew up"); },
       "filesystem error: an attachment could not be kept: decoder blew up"},
      {"a full disk",
       [] {
         // The text "cannot write" is absent from the expected message, which is built from the
         // error code's description and the path instead.
         throw std::filesystem::filesystem_error("cannot write", "/media/full/1.preview.jpg",
                                                 std::make_error_code(std::errc::no_space_on_device));
       },
       "filesystem error: an attachment could not be kept: No space left on device: /media/full/1.preview.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Throwing differs from returning an error: a returned error costs only the preview, as tested
    // above, while an exception ends the whole run. Both fail functions throw, so the return below
    // merely satisfies the signature.
    ScriptedPreviews throwing([&c](const fs::path&, const fs::path&) -> std::expected<void, std::string> {
      c.fail();
      return {};
    });
    std::vector<AttachmentIngestPlan> plans;
    for (int i = 1; i <= 3; ++i) {
      // The case's name is part of the destination, so the second case doesn't meet files left by
      // the first.
      plans.push_back(plan_with_job(i, source_file(fmt::format("{}.heic", i), "heic"),
                                    media_ / c.name / fmt::format("{}.heic", i), "image/heic"));
    }
    auto result = run(plans, throwing);
    ASSERT_FALSE(result.has_value());
    // All three jobs would throw, yet the caller gets a single error with one message, whichever
    // worker failed first.
    EXPECT_EQ(result.error().display(), c.text);
  }
}

}  // namespace
}  // namespace corvane::sms_ingest
