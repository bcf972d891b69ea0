// What an export tells while it runs and when it is done: each stage as a line of the export's
// text log and an `export-progress` event, the clock the job's times come from, and the summary
// row the export commands answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/common/json.hpp"
#include "corvane/core/app_handle.hpp"
#include "corvane/export_model/error.hpp"

namespace corvane::exports {

inline constexpr std::string_view kExportProgressEvent = "export-progress";

// The payload of `export-progress`.
struct ExportProgressRow {
  std::string export_job_id;  // "export-<ms>"
  std::string stage;          // "planning", "copying_media", …, "completed"
  std::string label;          // in the report language
  double progress = 0.0;      // share of the whole job, 0 to 1
  std::optional<std::string> detail;

  bool operator==(const ExportProgressRow&) const = default;
};

// {"exportJobId","stage","label","progress","detail"}; progress as the shortest number that reads
// back the same (0.05, 0.7, 1.0), an absent detail as null.
Json to_json(const ExportProgressRow& row);

// Writes "job=… stage=… progress=0.050 label=… detail=…" into the export's text log (and so into
// the support log) and sends the row as `export-progress` to every window. Neither step can stop
// the job: a line that cannot be written and an event that cannot be delivered are dropped.
void emit_progress(const std::filesystem::path& log_path, app::AppHandle& app, std::string_view job_id,
                   std::string_view stage, std::string_view label, double progress,
                   std::optional<std::string> detail) noexcept;

// The clock of corvane/common/clock.hpp with an export's error: whole milliseconds since the Unix
// epoch of `now` (sub-millisecond parts dropped); ExportError::Clock when `now` lies before the epoch.
ExportResult<std::int64_t> unix_time_ms(std::chrono::system_clock::time_point now);
// The same for the system clock's present reading.
ExportResult<std::int64_t> current_time_ms();

// The answer of the four export commands.
struct ExportSummaryRow {
  std::string export_job_id;
  std::string format;         // "html", "pdf", "json", "xlsx"
  std::string output_dir;     // display text of the export folder
  std::string report_path;    // display text of the report file
  std::string report_kind;    // "html" as well after the print-dialog fallback
  std::string manifest_path;  // display text of manifest.json
  std::optional<std::string> zip_path;
  bool zip_password_protected = false;
  bool manual_save_required = false;
  std::optional<std::string> manual_save_instructions;
  std::optional<std::string> zip_skipped_reason;
  std::uint64_t message_count = 0;
  std::uint64_t attachment_count = 0;
  std::uint64_t copied_attachment_count = 0;
  // Each attachment asked for with media counts once: copied, missing from the backup, held by the
  // backup but not kept at import, or kept at import with the retained copy unreadable now.
  std::uint64_t missing_attachment_count = 0;
  std::uint64_t not_kept_attachment_count = 0;
  std::uint64_t retained_copy_unavailable_count = 0;
  std::int64_t created_at_ms = 0;
  std::int64_t finished_at_ms = 0;

  bool operator==(const ExportSummaryRow&) const = default;
};

// The row with camel-case keys in the order above; absent values as null.
Json to_json(const ExportSummaryRow& row);

}  // namespace corvane::exports
