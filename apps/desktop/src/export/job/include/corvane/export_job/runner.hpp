// One export from start to finish: the job row in the library, the export folder with its media,
// report, manifest.json and optional ZIP beside it, progress events and the text log, and the
// summary the export commands answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "corvane/core/app_handle.hpp"
#include "corvane/export_job/progress.hpp"
#include "corvane/export_model/error.hpp"
#include "corvane/export_model/format.hpp"
#include "corvane/export_model/requests.hpp"
#include "corvane/export_printing/pdf_renderer.hpp"

namespace corvane::exports {

// What the export command hands to a job.
struct ExportJobEnvironment {
  std::filesystem::path library_path;
  std::string library_key;  // 64 hexadecimal digits
  // The export workspace, used when the request names no output folder (and only then resolved:
  // empty otherwise); created when missing.
  std::filesystem::path default_export_root;
  std::filesystem::path log_path;  // logs/export-<ms>.log: every progress line goes there
  app::AppHandle& app;
  // The job's clock (tests fix it).
  std::function<ExportResult<std::int64_t>()> clock = current_time_ms;
};

// The text a job left queued or running by a process that ended is failed with.
inline constexpr const char* kInterruptedExportText = "The export was interrupted before it finished.";

// Runs the whole export on the calling thread. Nothing is written before the job row exists
// except the export root; once it exists every failure marks it failed with the error's text and
// leaves what was written in place.
ExportResult<ExportSummaryRow> generate_export_report(const ExportJobEnvironment& environment,
                                                      const CommonExportOptions& options, ExportFormat format,
                                                      const report::PdfPrintCallback* pdf_print_callback);

ExportResult<ExportSummaryRow> generate_html_export(const ExportJobEnvironment& environment,
                                                    StartHtmlExportRequest request);
ExportResult<ExportSummaryRow> generate_json_export(const ExportJobEnvironment& environment,
                                                    StartJsonExportRequest request);
ExportResult<ExportSummaryRow> generate_xlsx_export(const ExportJobEnvironment& environment,
                                                    StartXlsxExportRequest request);
// `pdf_print_callback` (may be null) is asked to show the printable page when no browser exists.
ExportResult<ExportSummaryRow> generate_pdf_export(const ExportJobEnvironment& environment,
                                                   StartPdfExportRequest request,
                                                   const report::PdfPrintCallback* pdf_print_callback);

// At start-up, before any export runs: every job still queued or running was left by a process
// that ended, and is marked failed with kInterruptedExportText. Nothing happens without a library.
// Answers how many jobs were marked.
ExportResult<std::uint64_t> fail_interrupted_export_jobs(const std::filesystem::path& library_path,
                                                         const std::string& library_key);

// At start-up, after fail_interrupted_export_jobs: what failed jobs left under names of ours, as an
// export cut off by a crash does. In a failed job's folder and its media/, the printable page of a
// PDF (_pdf-source.html) and files written under a temporary name (<name>.tmp-<pid>-<n>); beside
// it, the temporaries of its archive (<job>.zip.XXXXXX of the ZIP writer, <job>.zip.tmp-<pid>-<n>)
// and the private folder the archive is written in (.<job>.zip.XXXXXX). Beside any job's folder,
// empty export-<ms> folders that no job row names (an export cut off before its row was written).
// Only regular files and folders of those names are removed (links never); nothing else is touched
// and nothing is created. Answers how many were removed.
ExportResult<std::uint64_t> remove_failed_export_leftovers(const std::filesystem::path& library_path,
                                                           const std::string& library_key);

}  // namespace corvane::exports
