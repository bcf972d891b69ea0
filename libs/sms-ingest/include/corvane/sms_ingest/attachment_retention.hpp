// Writing the retained attachment files: each job copies (plain backup) or decrypts (encrypted
// backup) one file into the retained-media folder, hashing it as it goes, and makes a JPEG preview
// of HEIC and HEIF images. The jobs run on a pool of one to four worker threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvane/sms_ingest/attachment_plans.hpp"
#include "corvane/sms_ingest/error.hpp"
#include "corvane/sms_ingest/image_preview.hpp"
#include "corvane/sms_ingest/progress.hpp"

namespace corvane::sms_ingest {

// Copies stream through a buffer of this size, hashing while writing.
inline constexpr std::size_t kAttachmentCopyChunk = 1024 * 1024;
inline constexpr std::size_t kMaxAttachmentWorkers = 4;

struct RetainedAttachmentFile {
  std::filesystem::path resolved_disk_path;  // the retained copy
  std::string sha256;                        // of the written bytes, lowercase hexadecimal
  std::optional<std::filesystem::path> preview_disk_path;
  std::optional<std::string> preview_mime_type;  // "image/jpeg" exactly when there is a preview
  std::uint64_t byte_count = 0;
};

struct AttachmentRetentionResult {
  std::int64_t attachment_id = 0;
  std::optional<RetainedAttachmentFile> file;  // absent when the job failed
};

// Attachment id -> the file kept for it.
using RetainedAttachmentMap = std::unordered_map<std::int64_t, RetainedAttachmentFile>;

// Carries out the plans' jobs on worker threads and collects their files. Reports
// "importing_attachments" ("{} of {} attachments", 0.80 to 0.97) on the calling thread after each
// result; no report at all when there is no job.
//
// Plans whose jobs write the same destination share one copy (the lowest attachment id's source),
// so no two workers ever write one file; a job whose destination is taken by a different source
// file is not carried out (a warning; its attachment has no file). A preview path that another job
// writes or previews is left out for the later job.
//
// Fails with Cancelled once the flag is set (jobs already running finish, no new one starts), and
// with Filesystem "attachment worker thread panicked" when a worker ended by an exception. Returns
// only after every worker has ended.
IngestResult<RetainedAttachmentMap> retain_attachments_in_parallel(const std::vector<AttachmentIngestPlan>& plans,
                                                                   const ImagePreviewMaker& previews,
                                                                   const std::atomic<bool>& cancel,
                                                                   const ProgressCallback& callback);

// min(jobs, available parallelism), at least 1 and at most 4. `available` 0 means unknown (2).
std::size_t attachment_worker_count(std::size_t jobs, std::size_t available);
std::size_t attachment_worker_count(std::size_t jobs);

// One job. Never fails as a whole: a failure prints a warning, removes the destination and
// answers no file. A preview that cannot be made leaves the copy in place, without a preview.
AttachmentRetentionResult execute_attachment_retention_job(AttachmentRetentionJob job,
                                                           const ImagePreviewMaker& previews);

// The written file, with a JPEG preview beside it (attachment_preview_path) when the hint says
// HEIC or HEIF and the preview can be made.
RetainedAttachmentFile build_retained_attachment_file(std::uint64_t byte_count,
                                                      const std::filesystem::path& destination, std::string sha256,
                                                      const std::optional<std::string>& preview_hint,
                                                      const ImagePreviewMaker& previews);

// "<stem>.preview.jpg" in the destination's folder ("attachment.preview.jpg" without a stem).
std::filesystem::path attachment_preview_path(const std::filesystem::path& destination);

}  // namespace corvane::sms_ingest
