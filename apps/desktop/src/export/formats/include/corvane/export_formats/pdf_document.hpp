// The printable report page that the PDF export prints: summary and source details, statistics,
// a formal or conversational transcript, and the appendices.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/export_formats/html_document.hpp"
#include "corvane/export_model/error.hpp"
#include "corvane/export_model/language.hpp"
#include "corvane/export_model/report_input.hpp"

namespace corvane::report {

// `has_date_filter`: the request sets either bound of the date range.
//
// The page is streamed into a file beside `path` and renamed into place when complete, so memory
// does not grow with the number of messages; the message stream is walked twice (three times
// with the message index of the conversational transcript).
exports::ExportResult<void> write_pdf_report_document(const std::filesystem::path& path,
                                                      const exports::ReportInput& input, int inline_image_width,
                                                      bool has_date_filter, const PageSettings& settings);

// ---- Values the page prepares before it writes anything ----

// The stored owner name, else the owner label, both trimmed; absent when blank or when the label
// is the placeholder "device owner" (any ASCII case). Contact-name settings play no part.
std::optional<std::string> pdf_owner_display_name(const store::ExportChatScopeSummary& scope,
                                                  std::string_view owner_label);

// One participant as the report lists it: an identifier, a name, or both.
struct PdfParticipantEntry {
  std::optional<std::string> identifier;
  std::optional<std::string> name;

  // The identifier, the name, or "{identifier} ({name})".
  std::string text() const;
  bool operator==(const PdfParticipantEntry&) const = default;
};

// One participant entry from a name and an identifier (both trimmed and non-blank when present):
// the identifier alone when the two are one person, else both; none when both are absent.
std::optional<PdfParticipantEntry> pdf_participant_entry(const std::optional<std::string>& name,
                                                         const std::optional<std::string>& identifier);
// The text of that entry.
std::optional<std::string> pdf_participant_identity(const std::optional<std::string>& name,
                                                    const std::optional<std::string>& identifier);

// A backup made by the application itself from a connected iPhone ("managed-backups" in its path,
// any ASCII case).
bool pdf_is_managed_backup(std::string_view backup_path);

// The owner first (when anything identifies them), then each participant that is not the owner,
// without repeats (by the entries' texts).
std::vector<PdfParticipantEntry> pdf_participant_entries(const store::ExportChatScopeSummary& scope,
                                                         const exports::StartHtmlExportRequest& request,
                                                         std::span<const store::ExportParticipantRecord> participants);
// Their texts.
std::vector<std::string> pdf_participants(const store::ExportChatScopeSummary& scope,
                                          const exports::StartHtmlExportRequest& request,
                                          std::span<const store::ExportParticipantRecord> participants);

// A message's service as the statistics collect it: trimmed and ASCII-lowercased; none when blank.
std::optional<std::string> pdf_message_service_name(const store::ExportMessageRecord& message);

// "iMessage", "SMS", "Mixed", the one collected name, the chat's stored service or "Conversation".
std::string pdf_service_label(const std::set<std::string>& message_service_names,
                              const store::ExportChatScopeSummary& scope);

// The backup's kind and its path as the source details show them, in the report language: "Encrypted
// backup" or "Unencrypted backup", followed by ", made by Corvane from a connected iPhone" for a kept
// device snapshot.
std::string pdf_backup_type_text(const store::ExportChatScopeSummary& scope, exports::ExportLanguage language);
std::string pdf_backup_path_text(const store::ExportChatScopeSummary& scope, exports::ExportLanguage language);

// The operating system the report was made on, from the os-release fields: the pretty name, else
// "Linux " and the version, else `fallback` (the system's short name).
std::string pdf_operating_system_text(std::string_view pretty_name, std::string_view version_id,
                                      std::string_view fallback);

// One message-rate row of the statistics table.
struct PdfAverageRow {
  std::string label;  // "Average per day (incoming / outgoing / total)"
  std::string value;  // "1.5 / 0.5 / 2.0"

  bool operator==(const PdfAverageRow&) const = default;
};

// No rows below a span of 7 days; per day below 30; per week below 60; else per month, per week
// and per day. The span is newest minus oldest message time, at least one day.
std::vector<PdfAverageRow> pdf_average_rows(exports::ExportLanguage language, std::uint64_t message_count,
                                            std::uint64_t outgoing_count, std::optional<std::int64_t> oldest_ms,
                                            std::optional<std::int64_t> newest_ms);

}  // namespace corvane::report
