// Export jobs and the files they produced. A job is one row that moves queued -> running ->
// completed or failed; its files are artifact rows, replaced as a whole when an export finishes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/store/error.hpp"
#include "corvane/store/library_file.hpp"

namespace corvane::store {

struct ExportJobInsert {
  std::string id;
  std::string import_id;
  std::string status;
  std::string format;
  std::string scope_json;
  std::string output_dir;
  std::int64_t created_at_ms = 0;
};

struct ExportArtifactInsert {
  std::string artifact_type;  // zip_package, json_document, xlsx_document, pdf_document, html_document, ...
  std::string file_path;
  std::optional<std::uint64_t> total_bytes;  // stored as NULL when beyond the 64-bit signed range
  std::optional<std::string> sha256;
};

struct ExportJobSummary {
  std::string id;
  std::string import_id;
  std::string status;
  std::string format;
  std::string scope_json;
  std::string output_dir;
  std::int64_t created_at_ms = 0;
  std::optional<std::int64_t> started_at_ms;
  std::optional<std::int64_t> finished_at_ms;
  std::optional<std::string> error_text;
  // The messages the export holds, recorded when it completes; absent before then, for a failed
  // export and for exports made by versions that did not record it.
  std::optional<std::uint64_t> message_count;
  std::uint64_t artifact_count = 0;
  // The path of the job's ZIP, else its JSON, XLSX, PDF or HTML document (the greatest path
  // within a type); absent when it has none of these.
  std::optional<std::string> primary_artifact_path;
  // The job's import is gone; the job's row stays as the record of what was exported.
  bool import_deleted = false;

  bool operator==(const ExportJobSummary&) const = default;
};

// Fails on a job id that exists already or an import id that does not. The row stays when its
// import is deleted later (import_deleted in its summary).
StoreResult<void> create_export_job(Connection& connection, const ExportJobInsert& job);

// The status marks look at neither the current status nor whether the job exists. Started and
// completed clear error_text; completed and failed keep started_at_ms. Completed records the
// number of messages the export holds.
StoreResult<void> mark_export_job_started(Connection& connection, std::string_view job_id, std::int64_t started_at_ms);
StoreResult<void> mark_export_job_completed(Connection& connection, std::string_view job_id,
                                            std::int64_t finished_at_ms, std::uint64_t message_count);
StoreResult<void> mark_export_job_failed(Connection& connection, std::string_view job_id, std::int64_t finished_at_ms,
                                         std::string_view error_text);

// Marks every job still queued or running as failed with this time and text: at start-up no
// export of this process runs yet, so such a job was left behind by one that ended. Answers how
// many jobs it marked.
StoreResult<std::uint64_t> fail_unfinished_export_jobs(Connection& connection, std::int64_t finished_at_ms,
                                                       std::string_view error_text);

// Makes `artifacts`, in this order, the job's only artifacts; on failure the job keeps the ones it had.
StoreResult<void> replace_export_artifacts(Connection& connection, std::string_view job_id,
                                           std::span<const ExportArtifactInsert> artifacts);

// The jobs of one import (of every import when absent), newest first (creation time, then id,
// descending), at most `limit` (a negative limit sets none).
StoreResult<std::vector<ExportJobSummary>> list_export_jobs(Connection& connection,
                                                            std::optional<std::string_view> import_id,
                                                            std::int64_t limit);

StoreResult<std::optional<std::string>> get_export_job_output_dir(Connection& connection, std::string_view job_id);

// Every job's output folder and every artifact's file whose last path component (trailing slashes
// ignored) is `name`, as stored: the candidates when asking whether a path is one an export made.
StoreResult<std::vector<std::string>> find_export_paths_named(Connection& connection, std::string_view name);

// Deletes the job row with its artifacts (not the export's files); true when it existed.
StoreResult<bool> delete_export_job_by_id(Connection& connection, std::string_view job_id);

}  // namespace corvane::store
