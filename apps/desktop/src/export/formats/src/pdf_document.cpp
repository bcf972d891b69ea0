// The printable report page: the values it shows, its frame (head, paper size, printer-friendly
// colours, closing script) and the file it is streamed into.
#include "corvane/export_formats/pdf_document.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "assets.hpp"
#include "corvane/common/text.hpp"
#include "corvane/export_model/identity.hpp"
#include "corvane/export_model/report_time.hpp"
#include "corvane/export_model/vocabulary.hpp"
#include "corvane/platform/os_info.hpp"
#include "pdf_page.hpp"

namespace corvane::report {
namespace {

using exports::ExportError;
using exports::ExportLanguage;
using exports::ExportResult;
using exports::Label;

// The page goes to the file in pieces of about this size.
constexpr std::size_t kFlushBytes = 64 * 1024;

// pdf.css holds two style sheets: the page's own, and after this line the overrides of the
// printer-friendly variant, written as a second style element only when asked for.
constexpr std::string_view kPrinterFriendlyMarker = "/*! printer-friendly */";

// A sheet without the marker is returned whole: find gives npos, and substr(0, npos) runs to the
// end. Both views point into the embedded asset, so nothing is copied.
std::string_view page_css() {
  const std::string_view css = assets::pdf_css;
  return css.substr(0, css.find(kPrinterFriendlyMarker));
}

std::string_view printer_friendly_css() {
  const std::string_view css = assets::pdf_css;
  const std::size_t marker = css.find(kPrinterFriendlyMarker);
  // Without this test, npos plus the marker's length would wrap round to a small offset, and the
  // tail of the page's own sheet would pass for the overrides.
  if (marker == std::string_view::npos) return {};
  return css.substr(marker + kPrinterFriendlyMarker.size());
}

// The match is exact, so "pl" finds the Polish title while "PL" or "pl-PL" would get the English
// one. write_page hands in the normalized code for that reason.
std::string_view page_title(std::string_view language_code) {
  if (language_code == "pl") return "Raport konwersacji";
  if (language_code == "fr") return "Rapport de conversation";
  if (language_code == "es") return "Informe de conversación";
  if (language_code == "de") return "Gesprächsbericht";
  if (language_code == "nl") return "Gespreksrapport";
  return "Conversation Report";
}

// Leaves the body element open. write_page adds the sections after it and closes body and html
// with its last append. The code goes into the lang attribute unescaped, so callers must pass a
// normalized language code and not the raw request value.
void write_head(std::string& out, std::string_view language_code) {
  out += "<!DOCTYPE html>\n<html lang=\"";
  out += language_code;
  out += "\">\n<head>\n<meta charset=\"UTF-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n<title>";
  out += page_title(language_code);
  out += "</title>\n<style>\n";
  out += page_css();
  out += "</style>\n</head>\n<body>\n";
}

// A JSON string for the page script. "<" is written as \u003c (the same string to the script) so
// that no value can close the script element early.
ExportResult<std::string> script_string(std::string_view text) {
  std::string json;
  try {
    // The explicit std::string makes this a JSON string value, so dump adds the quotes and
    // escapes. It throws on text that is not valid UTF-8, and the handler turns that into a
    // serialization error.
    json = nlohmann::json(std::string(text)).dump();
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(ExportError::serialization(error.what()));
  }
  std::string safe;
  safe.reserve(json.size());
  for (const char c : json) {
    if (c == '<') {
      safe += "\\u003c";
    } else {
      safe += c;
    }
  }
  return safe;
}

// Missing and blank text both become nullopt, so callers can chain fallbacks with one test. The
// result is an owned copy because the trimmed view points into the argument.
std::optional<std::string> trimmed_non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// With both values the type follows the name in parentheses, with one it stands alone, and with
// neither the localized "unavailable" label is shown.
std::string device_model_text(const store::ExportChatScopeSummary& scope, ExportLanguage language) {
  const std::optional<std::string> name = trimmed_non_blank(scope.product_name);
  const std::optional<std::string> type = trimmed_non_blank(scope.product_type);
  if (name && type) return fmt::format("{} ({})", *name, *type);
  if (name) return *name;
  if (type) return *type;
  return std::string(exports::label(Label::unavailable, language));
}

// Everything the page shows before its transcript, from one walk over the messages.
ExportResult<pdf::PdfPreparedValues> prepare_values(const exports::ReportInput& input) {
  const store::ExportChatScopeSummary& scope = input.scope;
  const exports::StartHtmlExportRequest& request = input.request;
  pdf::PdfPreparedValues values;
  // Set before the device and backup texts below, which read it to pick their wording.
  values.language = exports::export_language_from_value(request.app_language);

  // The two script values can fail on bad text, so they are built here, before the output file
  // exists, and write_page can append them without a check.
  auto time_zone = script_string(request.time_zone);
  if (!time_zone) return std::unexpected(time_zone.error());
  auto locale = script_string(exports::normalized_report_locale(request.app_language));
  if (!locale) return std::unexpected(locale.error());
  values.time_zone_json = std::move(*time_zone);
  values.locale_json = std::move(*locale);

  values.owner_display = pdf_owner_display_name(scope, request.owner_label);
  values.owner_phone = exports::report_owner_phone_number(scope, request);
  values.owner_apple_id = exports::report_owner_apple_id(scope);
  values.participants = pdf_participant_entries(scope, request, input.participants);
  values.device_name_text =
      trimmed_non_blank(scope.device_name).value_or(std::string(exports::label(Label::unknown_device, values.language)));
  values.device_model_text = device_model_text(scope, values.language);
  values.backup_type_text = pdf_backup_type_text(scope, values.language);
  values.backup_path_text = pdf_backup_path_text(scope, values.language);
  // The system's own description stands in for the macOS product name and version.
  const platform::OsRelease os_release = platform::read_os_release();
  values.operating_system_text =
      pdf_operating_system_text(os_release.pretty_name, os_release.version_id, platform::os_name());

  // The names arrive in lower case and the set drops repeats, so its size tells pdf_service_label
  // whether one service or several were used.
  std::set<std::string> service_names;
  std::optional<std::int64_t> oldest;
  std::optional<std::int64_t> newest;
  auto walked = input.messages.for_each_message([&](const store::ExportMessageRecord& message) -> ExportResult<void> {
    // Counted before anything else in the callback, so that the count is also this message's
    // 1-based place when it is passed on as the message number below.
    ++values.message_count;
    if (message.from_me) ++values.outgoing_count;
    if (message.deleted_best_effort) ++values.deleted_count;
    if (auto service = pdf_message_service_name(message)) service_names.insert(std::move(*service));
    // value_or makes the first message its own minimum and maximum. Comparing every message keeps
    // the two ends right whether the walk runs oldest first or newest first.
    oldest = std::min(oldest.value_or(message.timestamp_utc_ms), message.timestamp_utc_ms);
    newest = std::max(newest.value_or(message.timestamp_utc_ms), message.timestamp_utc_ms);
    pdf::add_pdf_attachment_references(values, input.attachments, message, values.message_count);
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  // Cannot wrap below zero: outgoing messages are counted in the same walk as a subset of all
  // messages.
  values.incoming_count = values.message_count - values.outgoing_count;
  values.service_label = pdf_service_label(service_names, scope);
  values.average_rows =
      pdf_average_rows(values.language, values.message_count, values.outgoing_count, oldest, newest);
  values.first_exported_ms = oldest;
  values.last_exported_ms = newest;
  return values;
}

ExportResult<void> write_page(pdf::PdfPageOut& out, const exports::ReportInput& input,
                              const pdf::PdfPreparedValues& values, int inline_image_width, bool has_date_filter,
                              const PageSettings& settings) {
  // The same normalized code sets the lang attribute and selects the title.
  write_head(out.text, exports::normalized_report_language_code(input.request.app_language));
  // The paper only: the margins are the renderer's, and hold its footer (see pdf.css).
  if (settings.paper_size) {
    out.text += fmt::format("<style>@page {{ size: {}; }}</style>",
                            *settings.paper_size == exports::PdfExportPaperSize::Letter ? "Letter" : "A4");
  }
  if (settings.printer_friendly) {
    // Comes after the style element in the head, so an override wins over a page rule of equal
    // specificity.
    out.text += "<style>";
    out.text += printer_friendly_css();
    out.text += "</style>";
  }
  // Doubled braces are fmt's escape for literal ones. A width of 320 defines the property as
  // 320px.
  out.text += fmt::format(R"(<main class="pdf-report"><style>:root {{ --inline-image-width: {}px; }}</style>)",
                          inline_image_width);
  if (settings.include_header_section) {
    pdf::write_pdf_summary_section(out.text, input, values, has_date_filter);
    pdf::write_pdf_source_details_section(out.text, input, values);
  }
  if (settings.include_statistics_section) pdf::write_pdf_statistics_section(out.text, input, values);
  // Sends the opening sections on, so the transcript writer starts with an empty buffer.
  if (auto flushed = out.flush(); !flushed) return flushed;

  if (auto transcript = pdf::write_pdf_transcript_and_appendices(out, input, values, settings); !transcript) {
    return transcript;
  }

  out.text += "</main>\n<script>\n  const reportTimeZone = ";
  // Already a quoted, escaped script literal from script_string, so it is appended as it is.
  out.text += values.time_zone_json;
  out.text += ";\n  const reportLocale = ";
  out.text += values.locale_json;
  // Follows the locale literal with nothing in between, so the asset's own opening characters have
  // to finish that declaration.
  out.text += assets::pdf_js;
  out.text += "</script>\n</body>\n</html>";
  return out.flush();
}

}  // namespace

namespace pdf {

// The limit is a threshold and not a cap: text may have grown past 65,536 bytes by the time a
// message loop calls this, and all of it is then written in one go.
ExportResult<void> PdfPageOut::flush_if_full() {
  if (text.size() < kFlushBytes) return {};
  return flush();
}

ExportResult<void> PdfPageOut::flush() {
  if (text.empty()) return {};
  // On failure the text is kept and the sink's error is reported as a filesystem error. It is
  // cleared after a successful write, so no piece goes out twice.
  if (auto written = sink_.write(text); !written) return std::unexpected(ExportError::filesystem(written.error()));
  text.clear();
  return {};
}

}  // namespace pdf

exports::ExportResult<void> write_pdf_report_document(const std::filesystem::path& path,
                                                      const exports::ReportInput& input, int inline_image_width,
                                                      bool has_date_filter, const PageSettings& settings) {
  // Nothing is created when the values cannot be prepared.
  auto values = prepare_values(input);
  if (!values) return std::unexpected(values.error());

  auto file = exports::PendingFile::create(path);
  if (!file) return std::unexpected(file.error());
  // The writer borrows the pending file's descriptor and the page borrows the writer, so they are
  // declared in this order and destroyed in the reverse one.
  exports::BufferedFileWriter writer(file->fd());
  pdf::PdfPageOut out(writer);
  // Leaves 16 KiB above the flush threshold, 81,920 bytes in all, so a piece that overshoots the
  // threshold a little does not make the string grow.
  out.text.reserve(kFlushBytes + 16 * 1024);
  if (auto written = write_page(out, input, *values, inline_image_width, has_date_filter, settings); !written) {
    return written;  // the pending file removes its temporary
  }
  // write_page has emptied the page's buffer into the writer, which buffers too. This second flush
  // must come before the commit, or the end of the page could be missing from the finished file.
  if (auto flushed = writer.flush(); !flushed) return std::unexpected(ExportError::filesystem(flushed.error()));
  return file->commit();
}

}  // namespace corvane::report
