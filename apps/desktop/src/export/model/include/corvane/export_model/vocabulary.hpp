// The words of the reports in six languages: every text an export shows a person comes from the
// table in labels.def, by row and language. Besides the rows: the progress labels of the export
// job, the workbook headings, and the small texts several writers share (the exported period, the
// description of an attachment, de-duplication of identifiers).
//
// Everything here is pure: nothing reads files, the library or the clock, and nothing fails.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/export_model/language.hpp"
#include "corvane/export_model/media.hpp"
#include "corvane/export_model/requests.hpp"
#include "corvane/store/export_reads.hpp"

namespace corvane::exports {

// One constant text per language.
enum class Label : std::uint16_t {
#define CORVANE_LABEL(id, en, pl, fr, es, de, nl) id,
#define CORVANE_TEMPLATE(id, en, pl, fr, es, de, nl)
#include "corvane/export_model/labels.def"
#undef CORVANE_TEMPLATE
#undef CORVANE_LABEL
};

// One format text per language; "{}" marks each argument, in order.
enum class LabelTemplate : std::uint16_t {
#define CORVANE_LABEL(id, en, pl, fr, es, de, nl)
#define CORVANE_TEMPLATE(id, en, pl, fr, es, de, nl) id,
#include "corvane/export_model/labels.def"
#undef CORVANE_TEMPLATE
#undef CORVANE_LABEL
};

// One counted word per language, with a form for each plural category (counted_labels.def).
enum class CountedLabel : std::uint16_t {
#define CORVANE_COUNTED(id, en, pl, fr, es, de, nl) id,
#include "corvane/export_model/counted_labels.def"
#undef CORVANE_COUNTED
};

std::string_view label(Label row, ExportLanguage language);
std::string_view template_text(LabelTemplate row, ExportLanguage language);
// The template with each "{}" replaced by the next argument (missing arguments leave "").
std::string fill_template(LabelTemplate row, ExportLanguage language, std::initializer_list<std::string_view> args);

// ---- Counts ----

// The plural categories of the Unicode CLDR that whole counts fall into.
enum class PluralCategory { One, Few, Many, Other };
// The category of a whole count in the language: English, German and Dutch "one" for 1; Polish
// "one" for 1, "few" when the last digit is 2 to 4 and the last two are not 12 to 14, else "many";
// French "one" for 0 and 1, Spanish for 1; both "many" for whole millions; else "other".
PluralCategory plural_category(ExportLanguage language, std::uint64_t count);
// The forms of a counted word in the language, as written in counted_labels.def.
std::string_view counted_forms(CountedLabel row, ExportLanguage language);
// The count with its word in the form its category takes: "1 message", "22 wiadomości",
// "0 pièce jointe". A category the row has no form for takes the "other" form.
std::string counted_text(CountedLabel row, ExportLanguage language, std::uint64_t count);

// ---- Progress labels and details of the export job ----
// `format_name` is the format's display name ("HTML", "PDF", "JSON", "XLSX").

std::string preparing_export(ExportLanguage language, std::string_view format_name);  // "Preparing {} export"
// "{} messages and {} attachment{} in scope", the attachment word in the language's plural form.
std::string scope_counts_detail(ExportLanguage language, std::uint64_t message_count, std::uint64_t attachment_count);
std::string_view copying_attachments_label(ExportLanguage language);
std::string_view writing_json_export_label(ExportLanguage language);
std::string writing_json_detail(ExportLanguage language, std::uint64_t message_count);
std::string_view writing_xlsx_workbook_label(ExportLanguage language);
std::string writing_xlsx_detail(ExportLanguage language, std::uint64_t message_count);
std::string_view writing_html_report_label(ExportLanguage language);
std::string_view rendering_pdf_report_label(ExportLanguage language);
// "Preparing a printer-friendly report and rendering the PDF.", or without "printer-friendly"
// when the report keeps its colours.
std::string_view preparing_pdf_detail(ExportLanguage language, bool printer_friendly);
std::string_view opening_macos_print_dialog_label(ExportLanguage language);
std::string_view writing_manifest_label(ExportLanguage language);
std::string_view writing_manifest_detail(ExportLanguage language);
std::string_view packaging_zip_label(ExportLanguage language);
std::string packaging_zip_detail(ExportLanguage language, std::string_view format_name);
std::string completed_label(ExportLanguage language, std::string_view format_name);  // "{} export ready"
std::string_view completed_manual_pdf_label(ExportLanguage language);
std::string_view waiting_for_import_detail(ExportLanguage language);  // "Waiting for the import to finish…"

// ---- Date range ----

std::string from_label(ExportLanguage language, std::string text);     // "From {}"
std::string through_label(ExportLanguage language, std::string text);  // "Through {}"

// The exported period in the request's language and time zone: "{start} – {end}" (the end shown one
// millisecond before the exclusive bound), "From {}", "Through {}", the conversation's first and
// last message times, or "Full conversation".
std::string render_date_range_text(const StartHtmlExportRequest& request, const store::ExportChatScopeSummary& scope);

// ---- Workbook ----

// The heading of a workbook key ("message_index", "sha256", "include_media", ...) in the language.
// Keys match exactly; an unknown key comes back unchanged, so the result may borrow `key`.
std::string_view xlsx_label(ExportLanguage language, std::string_view key);

// ---- Attachments ----

// The kind of an attachment: its MIME type, kind word and "bundled", joined by " · ", or
// "Attachment". English in every report language.
std::string attachment_metadata_label(const RenderAttachment& attachment);
// A byte count as the reports show it: "512 B", "1.5 KB", "1.0 MB", ... "2048.0 TB".
std::string format_attachment_size(std::uint64_t bytes);
// Where a file the import did not keep is, in the language: "Not kept at import (the backup holds
// it)" or "Not kept at import — missing from the backup" by what the import found in the backup's
// file list, "Not kept at import" when it did not look.
std::string_view not_kept_at_import_text(const RenderAttachment& attachment, ExportLanguage language);
// The line under an attachment: its kind, its size when known, and where the file is (its path, or
// "Unavailable in backup" / not_kept_at_import_text / "Retained copy unavailable" / "Metadata only"
// in the request's language), joined by " · ".
std::string attachment_metadata_line(const RenderAttachment& attachment, const StartHtmlExportRequest& request);

// ---- Lists ----

// Blank entries dropped, and every entry whose trimmed, ASCII-lowercased text repeats an earlier
// one's; the survivors keep their order and their untrimmed text.
std::vector<std::string> dedupe_preserving_order(std::vector<std::string> values);

}  // namespace corvane::exports
