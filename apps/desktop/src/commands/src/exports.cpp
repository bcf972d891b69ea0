/*
 * Runs the four export commands, from the JSON request the page sends to the JSON row it gets
 * back. register_export_commands gives the dispatcher a record reader and a body per format; the
 * body goes to run_export_command, which decodes the typed request and picks the pipeline entry.
 * run_export then does the shared work in a fixed order: paths and key, scope check, start line,
 * pipeline call, closing line. Errors travel as display texts, and once the start line is written
 * each outcome, an escaped exception included, also leaves a line in that call's log.
 */
#include "corvane/commands/exports.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "corvane/commands/export_history.hpp"
#include "corvane/commands/preferences.hpp"
#include "corvane/commands/support_hooks.hpp"
#include "corvane/common/clock.hpp"
#include "corvane/common/text.hpp"
#include "corvane/core/library_key.hpp"
#include "corvane/export_printing/print_fallback.hpp"
#include "corvane/store/export_reads.hpp"
#include "corvane/store/library_file.hpp"
#include "corvane/support_logs/panic_hook.hpp"
#include "corvane/support_logs/text_log.hpp"

namespace corvane::commands {
namespace {

namespace fs = std::filesystem;
using exports::ExportFormat;
using exports::ExportJobEnvironment;
using exports::ExportResult;
using exports::ExportSummaryRow;

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

// Request values (the import id, the output folder) come from the page as sent; escaping the line
// breaks keeps each of our lines one line, whatever they hold.
void log_line(const fs::path& log_path, std::string_view line) {
  support_logs::append_log_line(log_path, escape_line_breaks(line));
}

// A password made of blanks counts as none. The start lines log this yes or no and not the
// password itself.
bool zip_password_protected(const std::optional<std::string>& password) { return password && !trim(*password).empty(); }

// These texts go into error messages and have to match the names registered in
// register_export_commands. The return after the switch covers a value outside the four
// enumerators.
std::string_view command_name(ExportFormat format) {
  switch (format) {
    case ExportFormat::Html:
      return "start_html_export";
    case ExportFormat::Pdf:
      return "start_pdf_export";
    case ExportFormat::Json:
      return "start_json_export";
    case ExportFormat::Xlsx:
      return "start_xlsx_export";
  }
  return "start_export";
}

// Builds the log line for an exception that escaped the pipeline; failure_line below serves errors
// the pipeline returned. PDF and JSON share the last wording, so they break out of the switch.
// With no default label, a compiler's switch warning can point out a format added later.
std::string join_failure_line(ExportFormat format, std::string_view text) {
  switch (format) {
    case ExportFormat::Html:
      return fmt::format("Export task join failed: {}", text);
    case ExportFormat::Xlsx:
      return fmt::format("XLSX export thread join failed: {}", text);
    case ExportFormat::Pdf:
    case ExportFormat::Json:
      break;
  }
  return fmt::format("export thread join failed: {}", text);
}

// Adds a prefix per format for the log only; run_export returns the bare text to the caller.
std::string failure_line(ExportFormat format, std::string_view text) {
  switch (format) {
    case ExportFormat::Html:
      return fmt::format("Export failed: {}", text);
    case ExportFormat::Pdf:
      return fmt::format("PDF export failed: {}", text);
    case ExportFormat::Json:
      return fmt::format("JSON export failed: {}", text);
    case ExportFormat::Xlsx:
      return fmt::format("XLSX export failed: {}", text);
  }
  return std::string(text);
}

// A row without a zip path logs an empty value, so such a PDF, JSON or XLSX line ends in
// "zip_path=". The HTML line names the job export_job_id where the other three say job_id, which
// matters to anyone searching the logs by key.
std::string success_line(ExportFormat format, const ExportSummaryRow& row) {
  const std::string zip_path = row.zip_path.value_or("");
  switch (format) {
    case ExportFormat::Html:
      return fmt::format("Export complete: export_job_id={} output_dir={} messages={} attachments={}",
                         row.export_job_id, row.output_dir, row.message_count, row.attachment_count);
    case ExportFormat::Pdf:
      return fmt::format(
          "PDF export completed job_id={} output_dir={} report_path={} report_kind={} manual_save_required={} "
          "zip_path={}",
          row.export_job_id, row.output_dir, row.report_path, row.report_kind, bool_text(row.manual_save_required),
          zip_path);
    case ExportFormat::Json:
      return fmt::format("JSON export completed job_id={} output_dir={} report_path={} zip_path={}", row.export_job_id,
                         row.output_dir, row.report_path, zip_path);
    case ExportFormat::Xlsx:
      return fmt::format("XLSX export completed job_id={} output_dir={} report_path={} zip_path={}", row.export_job_id,
                         row.output_dir, row.report_path, zip_path);
  }
  return {};
}

// The two-argument start_line overloads are picked by request type, which lets the run_export
// template log any format with the same call. A new request type needs its own overload or
// run_export will not compile for it.
std::string start_line(const exports::StartHtmlExportRequest& r, std::string_view output_root) {
  return fmt::format(
      "Starting HTML export for import_id={} chat_id={} include_media={} inline_images={} create_zip_package={} "
      "zip_password_protected={} output_root={}",
      r.import_id, r.chat_id, bool_text(r.include_media), bool_text(r.inline_images), bool_text(r.create_zip_package),
      bool_text(zip_password_protected(r.zip_password)), output_root);
}

std::string start_line(const exports::StartPdfExportRequest& r, std::string_view output_root) {
  return fmt::format(
      "Starting PDF export for import_id={} chat_id={} include_media={} inline_images={} printer_friendly={} "
      "paper_size={} create_zip_package={} zip_password_protected={} output_root={}",
      r.import_id, r.chat_id, bool_text(r.include_media), bool_text(r.inline_images), bool_text(r.printer_friendly),
      exports::paper_size_display_name(r.paper_size), bool_text(r.create_zip_package),
      bool_text(zip_password_protected(r.zip_password)), output_root);
}

// JSON and XLSX share their keys; only the name differs.
std::string start_line(std::string_view name, const exports::StartJsonExportRequest& r, std::string_view output_root) {
  return fmt::format(
      "Starting {} export for import_id={} chat_id={} include_media={} include_technical_appendix={} "
      "include_attachment_appendix={} create_zip_package={} zip_password_protected={} output_root={}",
      name, r.import_id, r.chat_id, bool_text(r.include_media), bool_text(r.include_technical_appendix),
      bool_text(r.include_attachment_appendix), bool_text(r.create_zip_package),
      bool_text(zip_password_protected(r.zip_password)), output_root);
}

std::string start_line(const exports::StartJsonExportRequest& r, std::string_view output_root) {
  return start_line("JSON", r, output_root);
}

// An exact match on the XLSX type wins over the JSON overload, so the line gets the right name.
// The request is then passed on as a StartJsonExportRequest and must stay convertible to that
// type.
std::string start_line(const exports::StartXlsxExportRequest& r, std::string_view output_root) {
  return start_line("XLSX", r, output_root);
}

// Where one export's files and lines go, worked out afresh for every call.
struct ExportContext {
  fs::path library_path;
  // Key text handed both to build_export_scope and to the pipeline's environment, so the check and
  // the export work with the same key.
  std::string library_key;
  fs::path export_root;  // empty when the request names its own folder
  fs::path log_path;
};

// Nothing is logged when this fails: there is no log path yet. The saved export folder is resolved
// (and created) only for a request that names no folder of its own: one that cannot be reached,
// on a removed disk say, must not stop an export that goes elsewhere.
std::expected<ExportContext, std::string> export_context(const app::AppHandle& app, bool needs_workspace) {
  // The library and the logs both live below this folder, so without it there is nothing to go on
  // with.
  auto app_data = app.app_data_dir();
  if (!app_data) return std::unexpected(app_data.error());
  ExportContext context;
  context.library_path = *app_data / app::kLibraryFileName;
  // Fetched before the workspace is resolved: when the key cannot be had, no export folder has
  // been created for nothing.
  auto key = app::local_store_key_hex(app);
  if (!key) return std::unexpected(key.error());
  context.library_key = std::move(*key);
  if (needs_workspace) {
    auto root = export_workspace_dir(app, true);
    if (!root) return std::unexpected(root.error());
    context.export_root = std::move(*root);
  }
  // Two exports of the same millisecond share this file; their lines interleave but stay whole.
  context.log_path = *app_data / "logs" / fmt::format("export-{}.log", current_time_ms());
  // The log path is just a name so far; the file gets its first line from run_export.
  return context;
}

// Steps every format shares; `run` calls the format's pipeline entry with the environment.
template <class Request, class Run>
app::CommandResult run_export(ExportFormat format, app::AppHandle& app, const Request& asked, Run&& run) {
  // A folder typed for this export alone may start at the home folder, as the default's may.
  Request request(asked);
  // Expanded on the copy and before anything else, so the log lines and the pipeline see the same
  // folder.
  if (request.output_root) request.output_root = expand_home_folder(*request.output_root, home_dir());
  auto context = export_context(app, !request.output_root.has_value());
  if (!context) return std::unexpected(context.error());
  const fs::path& log_path = context->log_path;
  // Text for the log lines only. The pipeline gets the folder through the request or through
  // default_export_root, whichever applies.
  const std::string output_root = request.output_root ? *request.output_root : display_path(context->export_root);
  const bool pdf = format == ExportFormat::Pdf;

  // PDF logs its request before the scope check, so a refused PDF export still leaves a trace. The
  // other formats leave no log line when the scope check refuses them.
  if (pdf) {
    log_line(log_path, fmt::format("PDF export request received import_id={} chat_id={} output_root={}",
                                   request.import_id, request.chat_id, output_root));
  }
  // The check comes before the pipeline is called, so a missing library, an unknown chat or a date
  // range without messages ends here as a plain text and the pipeline does no work for it.
  if (auto checked = build_export_scope(context->library_path, context->library_key, request.import_id, request.chat_id,
                                        request.date_from_utc_ms, request.date_to_utc_ms);
      !checked) {
    if (pdf) log_line(log_path, fmt::format("PDF export scope build failed: {}", checked.error()));
    return std::unexpected(checked.error());
  }
  log_line(log_path, start_line(request, output_root));

  // When the request names its own folder, default_export_root is empty here, and the pipeline has
  // to take the folder from the request.
  const ExportJobEnvironment environment{.library_path = context->library_path,
                                         .library_key = context->library_key,
                                         .default_export_root = context->export_root,
                                         .log_path = log_path,
                                         .app = app};
  // Wrapped in an optional because the result is assigned inside the try block and read after it.
  // The catch block returns, so past it the optional is filled: *outcome is the pipeline's result
  // and **outcome the summary row.
  std::optional<ExportResult<ExportSummaryRow>> outcome;
  try {
    // The entry takes its request by value and may move from it; passing a copy leaves `request`
    // whole.
    outcome = run(environment, Request(request));
  } catch (...) {
    // The pipeline stopped without an answer. Its job row, if it made one, stays running until
    // the next start marks it failed; the export ends here with a text the user can pass on.
    const std::exception_ptr failure = std::current_exception();
    // One exception pointer serves both the report and the text, so the two describe the same
    // failure.
    support_logs::report_panic(failure);
    const std::string text = fmt::format("Command {} failed unexpectedly: {}", command_name(format),
                                         support_logs::describe_exception(failure));
    // The log line carries a prefix that tells an escaped exception from a returned error; the
    // caller gets the text without it.
    log_line(log_path, join_failure_line(format, text));
    return std::unexpected(text);
  }
  // A failure seen here is one the pipeline reported itself, so its own display text is what the
  // user reads.
  if (!*outcome) {
    const std::string text = outcome->error().display();
    log_line(log_path, failure_line(format, text));
    return std::unexpected(text);
  }
  log_line(log_path, success_line(format, **outcome));
  return exports::to_json(**outcome);
}

// The request the record reader has already accepted.
template <class Request, class Reader>
std::expected<Request, std::string> decoded_request(ExportFormat format, const app::CommandArgs& args, Reader reader) {
  // The record reader hands on JSON, not a typed request, so the value is parsed a second time
  // here to get the struct.
  auto request = reader(args.value("request"));
  // The error names the argument and the command, unlike the bare reader text that accepted_record
  // returns.
  if (!request) return std::unexpected(app::invalid_args_text("request", command_name(format), request.error()));
  return std::move(*request);
}

// Uses the typed reader purely as a check: the parsed request is dropped and the JSON is handed on
// as it came. decoded_request later builds the struct from that same JSON.
template <class Reader>
std::expected<Json, std::string> accepted_record(const Json& value, Reader reader) {
  auto request = reader(value);
  if (!request) return std::unexpected(std::move(request.error()));
  return value;
}

}  // namespace

// Calls the same reader as the HTML case of run_export_command, so the check made for the
// dispatcher and the decoding for the command cannot drift apart. The three readers below pair up
// with their cases in the same way.
std::expected<Json, std::string> read_start_html_export_request_record(const Json& value) {
  return accepted_record(value, exports::read_start_html_export_request);
}
std::expected<Json, std::string> read_start_pdf_export_request_record(const Json& value) {
  return accepted_record(value, exports::read_start_pdf_export_request);
}
std::expected<Json, std::string> read_start_json_export_request_record(const Json& value) {
  return accepted_record(value, exports::read_start_json_export_request);
}
std::expected<Json, std::string> read_start_xlsx_export_request_record(const Json& value) {
  return accepted_record(value, exports::read_start_xlsx_export_request);
}

// Decides whether there is anything to export: the library must be there and open with the key,
// the chat must be found for this import, and at least one message must match the dates. It hands
// back no data, just success or a text for the user. The connection is local, so it is gone before
// run_export calls the pipeline.
std::expected<void, std::string> build_export_scope(const fs::path& library_path, std::string_view library_key,
                                                    std::string_view import_id, std::int64_t chat_id,
                                                    std::optional<std::int64_t> date_from_utc_ms,
                                                    std::optional<std::int64_t> date_to_utc_ms) {
  // Prepared up front because two outcomes share it: no regular file at the path, and an open that
  // answers with no library.
  const std::string not_available =
      fmt::format("The local library is not available at {}.", display_path(library_path));
  std::error_code error;
  // With the error code overload a path that cannot be examined gives false instead of throwing,
  // and so reads as not available.
  if (!fs::is_regular_file(library_path, error)) return std::unexpected(not_available);
  // Converts a plaintext library, checks the key and brings the schema up to date.
  auto opened = store::open_existing_library_encrypted(library_path, library_key);
  if (!opened) return std::unexpected(opened.error().display());
  // The outer result tells of a failed open, the inner one of a library that was not there. Both
  // must be tested before the connection is used.
  if (!*opened) return std::unexpected(not_available);
  store::Connection& connection = **opened;

  // Two layers again: a failed query gives the store's text, while an empty answer means the chat
  // cannot be exported from this import.
  auto scope = store::get_export_chat_scope(connection, import_id, chat_id);
  if (!scope) return std::unexpected(scope.error().display());
  if (!*scope) return std::unexpected(exports::ExportError::conversation_unavailable().display());
  // The count uses the same date limits as the request. If a chat has 500 messages, all older than
  // the start date, the count is 0 and the export is refused although the chat exists.
  auto count = store::count_export_messages(connection, import_id, chat_id, date_from_utc_ms, date_to_utc_ms);
  if (!count) return std::unexpected(count.error().display());
  if (*count == 0) return std::unexpected(exports::ExportError::no_messages_matched().display());
  return {};
}

// Builds the callback that shows a printable page in the macOS print dialog. It keeps its own copy
// of the log path but refers to the app handle, so it must not be called after that handle is
// gone.
report::PdfPrintCallback pdf_print_fallback_callback(app::AppHandle& app, fs::path log_path) {
  return [&app, log_path = std::move(log_path)](const fs::path& printable_page) -> ExportResult<void> {
    // Logged before the dialog is tried, so a failed attempt still shows which page was meant.
    log_line(log_path,
             fmt::format("Using macOS PDF fallback with printable_html_path={}", display_path(printable_page)));
    auto opened = report::open_macos_pdf_print_dialog(app, printable_page);
    // No log line here: the error goes back to the pipeline, and if the pipeline returns it,
    // run_export logs it as the PDF failure.
    if (!opened) return std::unexpected(std::move(opened.error()));
    log_line(log_path, "macOS print dialog opened successfully");
    return {};
  };
}

// Each format has its own request type, so decoding and the call into the pipeline are spelled out
// per case and everything else is left to run_export. Taking the entries as a parameter lets a
// caller put other ones in place of the defaults.
app::CommandResult run_export_command(ExportFormat format, const ExportPipelineEntries& pipeline, app::AppHandle& app,
                                      const app::CommandArgs& args) {
  switch (format) {
    case ExportFormat::Html: {
      auto request =
          decoded_request<exports::StartHtmlExportRequest>(format, args, exports::read_start_html_export_request);
      if (!request) return std::unexpected(request.error());
      // The lambda captures by reference; that holds because run_export calls it before returning
      // and does not store it.
      return run_export(format, app, *request, [&](const ExportJobEnvironment& environment, auto copy) {
        return pipeline.html(environment, std::move(copy));
      });
    }
    case ExportFormat::Pdf: {
      auto request =
          decoded_request<exports::StartPdfExportRequest>(format, args, exports::read_start_pdf_export_request);
      if (!request) return std::unexpected(request.error());
      return run_export(format, app, *request, [&](const ExportJobEnvironment& environment, auto copy) {
        // The pipeline receives the address of this local, so the pointer is good only until
        // pipeline.pdf returns and must not be kept. It logs to the same file as the rest of the
        // export.
        const report::PdfPrintCallback callback = pdf_print_fallback_callback(app, environment.log_path);
        return pipeline.pdf(environment, std::move(copy), &callback);
      });
    }
    case ExportFormat::Json: {
      auto request =
          decoded_request<exports::StartJsonExportRequest>(format, args, exports::read_start_json_export_request);
      if (!request) return std::unexpected(request.error());
      return run_export(format, app, *request, [&](const ExportJobEnvironment& environment, auto copy) {
        return pipeline.json(environment, std::move(copy));
      });
    }
    case ExportFormat::Xlsx: {
      auto request =
          decoded_request<exports::StartXlsxExportRequest>(format, args, exports::read_start_xlsx_export_request);
      if (!request) return std::unexpected(request.error());
      return run_export(format, app, *request, [&](const ExportJobEnvironment& environment, auto copy) {
        return pipeline.xlsx(environment, std::move(copy));
      });
    }
  }
  // Reached only by a value outside the four enumerators, as each case above returns.
  return std::unexpected(std::string("unknown export format"));
}

// The temporary set of default entries lives until run_export_command returns, long enough for the
// lambda that refers to it. The three commands below differ from this one in the format alone.
app::CommandResult start_html_export_command(app::AppHandle& app, const app::CommandArgs& args) {
  return run_export_command(ExportFormat::Html, ExportPipelineEntries{}, app, args);
}
app::CommandResult start_pdf_export_command(app::AppHandle& app, const app::CommandArgs& args) {
  return run_export_command(ExportFormat::Pdf, ExportPipelineEntries{}, app, args);
}
app::CommandResult start_json_export_command(app::AppHandle& app, const app::CommandArgs& args) {
  return run_export_command(ExportFormat::Json, ExportPipelineEntries{}, app, args);
}
app::CommandResult start_xlsx_export_command(app::AppHandle& app, const app::CommandArgs& args) {
  return run_export_command(ExportFormat::Xlsx, ExportPipelineEntries{}, app, args);
}

// Ties each request record to its check and each command name to its body. A new format needs a
// pair of entries here, a case in run_export_command and its wording in the text functions above.
void register_export_commands(app::Dispatcher& dispatcher) {
  dispatcher.set_record_reader(app::kStartHtmlExportRequest, read_start_html_export_request_record);
  dispatcher.set_record_reader(app::kStartPdfExportRequest, read_start_pdf_export_request_record);
  dispatcher.set_record_reader(app::kStartJsonExportRequest, read_start_json_export_request_record);
  dispatcher.set_record_reader(app::kStartXlsxExportRequest, read_start_xlsx_export_request_record);
  dispatcher.set_body("start_html_export", start_html_export_command);
  dispatcher.set_body("start_pdf_export", start_pdf_export_command);
  dispatcher.set_body("start_json_export", start_json_export_command);
  dispatcher.set_body("start_xlsx_export", start_xlsx_export_command);
}

}  // namespace corvane::commands
