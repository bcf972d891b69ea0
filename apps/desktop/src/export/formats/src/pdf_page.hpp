// The pieces of the printable report page, shared by pdf_document.cpp (values, frame, file),
// pdf_summary.cpp (summary, source details, statistics) and pdf_transcript.cpp (transcripts and
// appendices).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/export_formats/pdf_document.hpp"
#include "corvane/export_model/error.hpp"
#include "corvane/export_model/file_output.hpp"
#include "corvane/export_model/language.hpp"
#include "corvane/export_model/report_input.hpp"

namespace corvane::report::pdf {

// One cell of a detail card.
struct PdfDetailRow {
  std::string_view label;
  std::string value;
  bool mono = false;
  bool raw = false;  // `value` is markup, written as it is
};

// An attachment as the transcript points at it: "A-3" and its display name.
struct PdfAttachmentRefEntry {
  std::string label;
  std::string name;
};

// By message id; only messages with at least one referenced attachment have an entry.
using PdfAttachmentRefMap = std::map<std::int64_t, std::vector<PdfAttachmentRefEntry>>;

// One row of the attachment inventory. The attachment lives in the report input's map.
struct PdfAttachmentInventoryRow {
  const exports::RenderAttachment* attachment = nullptr;
  std::string label;                // "A-{}"
  std::uint64_t message_number = 0;  // 1-based place of its message in the export
};

struct PdfAttachmentKindCounts {
  std::uint64_t image = 0;
  std::uint64_t video = 0;
  std::uint64_t audio = 0;
  std::uint64_t document = 0;
  std::uint64_t other = 0;
};

// Everything the page computes before it writes its first byte.
struct PdfPreparedValues {
  exports::ExportLanguage language = exports::ExportLanguage::En;
  std::optional<std::string> owner_display;
  std::optional<std::string> owner_phone;
  std::optional<std::string> owner_apple_id;
  std::vector<PdfParticipantEntry> participants;
  std::string service_label;
  std::string device_name_text;
  std::string device_model_text;
  std::string backup_type_text;
  std::string backup_path_text;
  std::string operating_system_text;

  std::uint64_t message_count = 0;
  std::uint64_t outgoing_count = 0;
  std::uint64_t incoming_count = 0;
  std::uint64_t deleted_count = 0;
  // The earliest and latest of the exported messages (not the conversation's, when a range leaves
  // some out).
  std::optional<std::int64_t> first_exported_ms;
  std::optional<std::int64_t> last_exported_ms;
  PdfAttachmentKindCounts attachment_kinds;
  std::vector<PdfAverageRow> average_rows;

  PdfAttachmentRefMap references;
  std::vector<PdfAttachmentInventoryRow> inventory;

  std::string time_zone_json;  // quotes included
  std::string locale_json;
};

// The page on its way to the file: writers append to `text`, and the message loops hand it to the
// sink every few dozen kilobytes, so that only a small part of a long page is ever in memory.
class PdfPageOut {
 public:
  explicit PdfPageOut(exports::ByteSink& sink) : sink_(sink) {}
  std::string text;
  exports::ExportResult<void> flush_if_full();
  exports::ExportResult<void> flush();

 private:
  exports::ByteSink& sink_;
};

// ---- Row writers (pdf_summary.cpp) ----

void write_pdf_section_heading(std::string& out, std::string_view heading);
void write_pdf_summary_row(std::string& out, std::string_view label, std::string_view value_markup, bool mono);
void write_pdf_detail_table(std::string& out, std::string_view title, std::string_view subtitle,
                            std::string_view icon, std::span<const PdfDetailRow> rows);
void write_pdf_metric_row(std::string& out, std::string_view label, std::string_view value);
void write_pdf_metric_row_html(std::string& out, std::string_view label, std::string_view value_markup);

// ---- Header and statistics sections (pdf_summary.cpp) ----

void write_pdf_summary_section(std::string& out, const exports::ReportInput& input, const PdfPreparedValues& values,
                               bool has_date_filter);
void write_pdf_source_details_section(std::string& out, const exports::ReportInput& input,
                                      const PdfPreparedValues& values);
void write_pdf_statistics_section(std::string& out, const exports::ReportInput& input,
                                  const PdfPreparedValues& values);

// ---- Transcript and appendices (pdf_transcript.cpp) ----

// Long transcripts, indexes and inventories are written as consecutive pieces of at most this many
// rows or message blocks: tables of their own (each with its header), and groups of message blocks.
// Measured with Debian's chromium 156 printing the page: one table of 50,000 rows crashes its
// renderer (no PDF is written at all), and 5,000 message blocks in one container took three times
// as long to print as the same blocks in groups of 200 (the tagged PDF's structure tree). A piece
// spans a few pages, so these costs stay close to proportional to the length.
inline constexpr std::uint64_t kRowsPerChunk = 200;

// Numbers the attachments, ... over the messages in export order (called once per
// message, in that order, with its 1-based place).
void add_pdf_attachment_references(PdfPreparedValues& values, const exports::RenderAttachmentsByMessage& attachments,
                                   const store::ExportMessageRecord& message, std::uint64_t message_number);

// The transcript section in the chosen style, the message index (conversational style only, when
// asked for) and the attachment inventory (when asked for).
exports::ExportResult<void> write_pdf_transcript_and_appendices(PdfPageOut& out, const exports::ReportInput& input,
                                                                const PdfPreparedValues& values,
                                                                const PageSettings& settings);

exports::ExportResult<void> write_pdf_conversational_transcript(PdfPageOut& out, const exports::ReportInput& input,
                                                                const PdfAttachmentRefMap& references);

}  // namespace corvane::report::pdf
