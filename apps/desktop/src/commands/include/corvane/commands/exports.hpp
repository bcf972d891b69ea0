// The four export commands (start_html_export, start_pdf_export, start_json_export,
// start_xlsx_export): each checks against the library that its export can succeed, runs the export
// pipeline and answers the export summary, writing its own lines into the export's text log
// logs/export-<ms>.log beside the pipeline's stage lines.
//
// A check that fails leaves no job row and no export folder. Exports run side by side, also while an
// import runs; their few writes to the library wait for an import that holds it, and the export's
// progress says so (store/write_turns.hpp). The ZIP password reaches the pipeline and nothing else;
// the log only says whether one was given.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/core/dispatcher.hpp"
#include "corvane/export_job/progress.hpp"
#include "corvane/export_job/runner.hpp"
#include "corvane/export_model/format.hpp"
#include "corvane/export_model/requests.hpp"
#include "corvane/export_printing/pdf_renderer.hpp"

namespace corvane::commands {

// The bridge's readers of the four request records: the request as sent when the export's reader
// accepts it, else the reader's reason (such as "missing field `order`").
std::expected<Json, std::string> read_start_html_export_request_record(const Json& value);
std::expected<Json, std::string> read_start_pdf_export_request_record(const Json& value);
std::expected<Json, std::string> read_start_json_export_request_record(const Json& value);
std::expected<Json, std::string> read_start_xlsx_export_request_record(const Json& value);

// The check before an export: the library file exists (a plaintext one is converted), opens with
// the key, holds the conversation in a ready import and at least one of its messages in
// [from, to). Nothing, or the text to answer.
std::expected<void, std::string> build_export_scope(const std::filesystem::path& library_path,
                                                    std::string_view library_key, std::string_view import_id,
                                                    std::int64_t chat_id, std::optional<std::int64_t> date_from_utc_ms,
                                                    std::optional<std::int64_t> date_to_utc_ms);

// What a PDF export does when no browser can print its report: it logs the printable page into
// the export's text log and opens the print window for it through `app`.
report::PdfPrintCallback pdf_print_fallback_callback(app::AppHandle& app, std::filesystem::path log_path);

// The pipeline entries the commands run. The defaults are the export pipeline's; tests put
// their own in place to make the pipeline fail in ways it normally does not.
struct ExportPipelineEntries {
  std::function<exports::ExportResult<exports::ExportSummaryRow>(const exports::ExportJobEnvironment&,
                                                                 exports::StartHtmlExportRequest)>
      html = exports::generate_html_export;
  std::function<exports::ExportResult<exports::ExportSummaryRow>(
      const exports::ExportJobEnvironment&, exports::StartPdfExportRequest, const report::PdfPrintCallback*)>
      pdf = exports::generate_pdf_export;
  std::function<exports::ExportResult<exports::ExportSummaryRow>(const exports::ExportJobEnvironment&,
                                                                 exports::StartJsonExportRequest)>
      json = exports::generate_json_export;
  std::function<exports::ExportResult<exports::ExportSummaryRow>(const exports::ExportJobEnvironment&,
                                                                 exports::StartXlsxExportRequest)>
      xlsx = exports::generate_xlsx_export;
};

// The export command of `format` with the given pipeline entries. Runs to completion on the
// calling thread (a thread of the blocking pool).
app::CommandResult run_export_command(exports::ExportFormat format, const ExportPipelineEntries& pipeline,
                                      app::AppHandle& app, const app::CommandArgs& args);

app::CommandResult start_html_export_command(app::AppHandle& app, const app::CommandArgs& args);
app::CommandResult start_pdf_export_command(app::AppHandle& app, const app::CommandArgs& args);
app::CommandResult start_json_export_command(app::AppHandle& app, const app::CommandArgs& args);
app::CommandResult start_xlsx_export_command(app::AppHandle& app, const app::CommandArgs& args);

// Registers the four request readers and the four command bodies.
void register_export_commands(app::Dispatcher& dispatcher);

}  // namespace corvane::commands
