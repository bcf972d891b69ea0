/*
 * Turns the state of an export into what the log and the app's listeners get. emit_progress writes
 * one log line and sends one event per call, with the first to_json building the payload; the
 * second to_json shapes the result of a finished job. The time functions wrap the shared clock
 * helpers, so a time that cannot be had becomes an ExportError and not an empty value.
 */
#include "corvane/export_job/progress.hpp"

#include <utility>

#include <fmt/format.h>

#include "corvane/common/clock.hpp"
#include "corvane/support_logs/text_log.hpp"

namespace corvane::exports {

Json to_json(const ExportProgressRow& row) {
  Json out = Json::object();
  out["exportJobId"] = row.export_job_id;
  out["stage"] = row.stage;
  out["label"] = row.label;
  out["progress"] = row.progress;
  out["detail"] = optional_json(row.detail);
  return out;
}

// Log and event run in separate try blocks, so a failure of one does not cost the other. Nothing
// may escape: an exception leaving a noexcept function ends the process.
void emit_progress(const std::filesystem::path& log_path, app::AppHandle& app, std::string_view job_id,
                   std::string_view stage, std::string_view label, double progress,
                   std::optional<std::string> detail) noexcept {
  try {
    const std::string line = fmt::format("job={} stage={} progress={:.3f} label={} detail={}", job_id, stage,
                                         progress, label, detail.value_or(std::string()));
    support_logs::append_log_line(log_path, line);
  } catch (...) {
    // The log is a trace; losing a line must not stop the export.
  }
  try {
    // detail is moved only here, after the log line has read it.
    const ExportProgressRow row{std::string(job_id), std::string(stage), std::string(label), progress,
                                std::move(detail)};
    (void)app.emit(kExportProgressEvent, to_json(row));
  } catch (...) {
    // An event that cannot be built or delivered is dropped like an undelivered one.
  }
}

namespace {

// Shared by both time functions: an empty value becomes the clock error, a present one passes
// through unchanged, zero included.
ExportResult<std::int64_t> export_time(std::optional<std::int64_t> ms) {
  if (!ms) return std::unexpected(ExportError::clock("the system clock is set before the Unix epoch (1970-01-01)"));
  return *ms;
}

}  // namespace

ExportResult<std::int64_t> unix_time_ms(std::chrono::system_clock::time_point now) {
  return export_time(corvane::unix_time_ms(now));
}

ExportResult<std::int64_t> current_time_ms() { return export_time(checked_current_time_ms()); }

Json to_json(const ExportSummaryRow& row) {
  Json out = Json::object();
  out["exportJobId"] = row.export_job_id;
  out["format"] = row.format;
  out["outputDir"] = row.output_dir;
  out["reportPath"] = row.report_path;
  out["reportKind"] = row.report_kind;
  out["manifestPath"] = row.manifest_path;
  out["zipPath"] = optional_json(row.zip_path);
  out["zipPasswordProtected"] = row.zip_password_protected;
  out["manualSaveRequired"] = row.manual_save_required;
  out["manualSaveInstructions"] = optional_json(row.manual_save_instructions);
  out["zipSkippedReason"] = optional_json(row.zip_skipped_reason);
  out["messageCount"] = row.message_count;
  out["attachmentCount"] = row.attachment_count;
  out["copiedAttachmentCount"] = row.copied_attachment_count;
  out["missingAttachmentCount"] = row.missing_attachment_count;
  out["notKeptAttachmentCount"] = row.not_kept_attachment_count;
  out["retainedCopyUnavailableCount"] = row.retained_copy_unavailable_count;
  out["createdAtMs"] = row.created_at_ms;
  out["finishedAtMs"] = row.finished_at_ms;
  return out;
}

}  // namespace corvane::exports
