// The printable page's first pages: the conversation summary, the source and extraction details
// and the message statistics, with the values they show.
#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "corvane/common/text.hpp"
#include "corvane/core/config.hpp"
#include "corvane/export_formats/page_helpers.hpp"
#include "corvane/export_model/identity.hpp"
#include "corvane/export_model/vocabulary.hpp"
#include "pdf_page.hpp"

namespace corvane::report {
namespace {

using exports::ExportLanguage;
using exports::Label;

// Changes the letters A to Z and nothing else, so the bytes of multi-byte UTF-8 characters pass
// through intact and the length stays the same. "ŻANETA" becomes "Żaneta", its first letter
// untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

// Lowering keeps the length, so texts of different sizes cannot be equal and are turned down
// before two lowered copies are made.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// Treats blank stored values like missing ones, so the fallback chains below move on to the next
// source instead of showing an empty field.
std::optional<std::string> trimmed_non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The backup texts of the source details, by language (en, pl, fr, es, de, nl). The kind names no
// program: the backup may come from any computer, or from this application over USB.
struct BackupTexts {
  std::string_view encrypted;
  std::string_view unencrypted;
  std::string_view made_by_app;  // follows the kind when the import's source is a kept device snapshot
  std::string_view managed;
};

// Rows are found by the numeric value of ExportLanguage through language_index, so their order
// must follow the enumerators. A new language needs a row at its own position here and in
// kAveragePeriods.
constexpr std::array<BackupTexts, 6> kBackupTexts = {{
    {"Encrypted backup", "Unencrypted backup", "made by Corvane from a connected iPhone",
     "Managed by Corvane temporary backup workspace"},
    {"Szyfrowana kopia zapasowa", "Nieszyfrowana kopia zapasowa", "utworzona przez Corvane z podłączonego iPhone’a",
     "Zarządzane przez tymczasowy obszar kopii Corvane"},
    {"Sauvegarde chiffrée", "Sauvegarde non chiffrée", "créée par Corvane depuis un iPhone connecté",
     "Géré par l’espace temporaire de sauvegarde de Corvane"},
    {"Copia de seguridad cifrada", "Copia de seguridad sin cifrar", "creada por Corvane desde un iPhone conectado",
     "Gestionado por el espacio temporal de copias de Corvane"},
    {"Verschlüsseltes Backup", "Unverschlüsseltes Backup", "von Corvane von einem verbundenen iPhone erstellt",
     "Verwaltet vom temporären Backup-Arbeitsbereich von Corvane"},
    {"Versleutelde back-up", "Niet-versleutelde back-up", "gemaakt door Corvane van een verbonden iPhone",
     "Beheerd door de tijdelijke back-upwerkruimte van Corvane"},
}};

// The periods of the message-rate rows, by language.
struct AveragePeriods {
  std::string_view per_month;
  std::string_view per_week;
  std::string_view per_day;
};

// Indexed by language like kBackupTexts, and bound to the same row order.
constexpr std::array<AveragePeriods, 6> kAveragePeriods = {{
    {"Average per month", "Average per week", "Average per day"},
    {"Średnio na miesiąc", "Średnio na tydzień", "Średnio na dzień"},
    {"Moyenne par mois", "Moyenne par semaine", "Moyenne par jour"},
    {"Promedio por mes", "Promedio por semana", "Promedio por día"},
    {"Durchschnitt pro Monat", "Durchschnitt pro Woche", "Durchschnitt pro Tag"},
    {"Gemiddeld per maand", "Gemiddeld per week", "Gemiddeld per dag"},
}};

// The last instant before an exclusive end (the earliest instant stays itself).
std::int64_t last_included_ms(std::int64_t exclusive_end) {
  // Subtracting one from the smallest 64-bit value would be signed overflow, which is undefined,
  // hence the exception. Any other end moves back one millisecond: 86,400,000 becomes 86,399,999,
  // so a range that ends at midnight shows the day before as its last.
  return exclusive_end == std::numeric_limits<std::int64_t>::min() ? exclusive_end : exclusive_end - 1;
}

// A time of the summary that names its zone, as the formal transcript's times and "Report
// generated" do: " (CET)", which the page script keeps when it re-renders the time before it.
std::string zoned_datetime_span(std::optional<std::int64_t> utc_ms, std::string_view zone) {
  // An absent time is passed through as it is, so callers can hand over optional fields without a
  // test of their own.
  return timestamp_span_html("datetime-with-zone", utc_ms, zone);
}

// The exported period: both ends, "From"/"Through" one end, the conversation's first and last
// message, or "Full conversation". The end bound is exclusive: the last included instant is one
// millisecond before it.
std::string date_range_markup(const exports::ReportInput& input, ExportLanguage language) {
  // The bounds come from the request and take precedence over the conversation's own dates, which
  // are used when neither bound is set. Each branch returns finished markup, which
  // write_pdf_summary_row places without escaping.
  const std::string& zone = input.request.time_zone;
  const auto& from = input.request.date_from_utc_ms;
  const auto& to = input.request.date_to_utc_ms;
  if (from && to) return zoned_datetime_span(*from, zone) + " – " + zoned_datetime_span(last_included_ms(*to), zone);
  if (from) return exports::from_label(language, zoned_datetime_span(*from, zone));
  if (to) return exports::through_label(language, zoned_datetime_span(last_included_ms(*to), zone));
  // Both dates are needed here. If the scope has just one of them, the period falls through to the
  // "full conversation" label.
  if (input.scope.first_message_at_ms && input.scope.last_message_at_ms) {
    return zoned_datetime_span(input.scope.first_message_at_ms, zone) + " – " +
           zoned_datetime_span(input.scope.last_message_at_ms, zone);
  }
  return std::string(label(Label::full_conversation, language));
}

// A participant entry on a line with other text: the identifier (its bidirectional controls shown)
// and the name, each isolated.
void append_participant(std::string& out, const PdfParticipantEntry& entry) {
  // Writes markup, unlike PdfParticipantEntry::text(), which joins the same two parts as plain
  // text. The parentheses appear when both parts exist; a lone identifier or name stands bare.
  if (entry.identifier) append_isolated_identifier(out, *entry.identifier);
  if (entry.identifier && entry.name) out += " (";
  if (entry.name) append_isolated_name(out, *entry.name);
  if (entry.identifier && entry.name) out += ")";
}

// Relies on the enumerators counting up from zero without gaps. The tables are indexed with no
// bounds check, so a value past their last row would read outside them.
std::size_t language_index(ExportLanguage language) { return static_cast<std::size_t>(language); }

// The divisor is the span expressed in the row's period and must not be zero; pdf_average_rows
// passes values of at least 1. With 30 incoming, 60 outgoing and 90 in total over 10 days, the
// daily value reads "3.0 / 6.0 / 9.0".
PdfAverageRow average_row(std::string_view period, double divisor, std::uint64_t incoming, std::uint64_t outgoing,
                          std::uint64_t total) {
  return {fmt::format("{} (incoming / outgoing / total)", period),
          fmt::format("{:.1f} / {:.1f} / {:.1f}", static_cast<double>(incoming) / divisor,
                      static_cast<double>(outgoing) / divisor, static_cast<double>(total) / divisor)};
}

}  // namespace

std::optional<std::string> pdf_owner_display_name(const store::ExportChatScopeSummary& scope,
                                                  std::string_view owner_label) {
  // The name stored with the conversation wins over the label sent with the request.
  if (auto stored = trimmed_non_blank(scope.owner_display_name)) return stored;
  const std::string_view label = trim(owner_label);
  // "Device owner", in any letter case, is a generic label and not a name, so it counts as no name
  // at all. The participant list then shows the owner by identifier alone.
  if (label.empty() || ascii_iequals(label, "device owner")) return std::nullopt;
  return std::string(label);
}

// Plain text such as "identifier (name)", or whichever part exists, or an empty string when both
// are missing. pdf_participant_entries compares entries by this text, so a change in its form also
// changes what counts as a duplicate.
std::string PdfParticipantEntry::text() const {
  if (identifier && name) return fmt::format("{} ({})", *identifier, *name);
  return identifier.value_or(name.value_or(""));
}

std::optional<PdfParticipantEntry> pdf_participant_entry(const std::optional<std::string>& name,
                                                         const std::optional<std::string>& identifier) {
  // Nothing to show, so there is no entry at all. Entries made here therefore have at least one
  // part.
  if (!name && !identifier) return std::nullopt;
  // A name that merely repeats the identifier is dropped, so that the same handle is not printed
  // twice as "x (x)". The letter-case comparison catches plain repeats, and identifiers_match
  // catches those written differently.
  if (name && identifier && (ascii_iequals(*name, *identifier) || exports::identifiers_match(*name, *identifier))) {
    return PdfParticipantEntry{identifier, std::nullopt};
  }
  return PdfParticipantEntry{identifier, name};
}

// The plain-text form of pdf_participant_entry, under the same rules, for callers that need one
// string.
std::optional<std::string> pdf_participant_identity(const std::optional<std::string>& name,
                                                    const std::optional<std::string>& identifier) {
  if (auto entry = pdf_participant_entry(name, identifier)) return entry->text();
  return std::nullopt;
}

// Looks for the folder name anywhere in the path and in any letter case, so
// "/data/Managed-Backups/1" counts as managed. The answer drives both the backup type and the
// backup path text, which keeps the two rows in agreement.
bool pdf_is_managed_backup(std::string_view backup_path) {
  return ascii_lower(backup_path).find("managed-backups") != std::string::npos;
}

std::vector<PdfParticipantEntry> pdf_participant_entries(const store::ExportChatScopeSummary& scope,
                                                         const exports::StartHtmlExportRequest& request,
                                                         std::span<const store::ExportParticipantRecord> participants) {
  // Worked out from the scope and the request again, by the same calls prepare_values makes, so
  // the function does not depend on prepared values.
  const std::optional<std::string> owner_display = pdf_owner_display_name(scope, request.owner_label);
  const std::optional<std::string> owner_phone = exports::report_owner_phone_number(scope, request);
  // The owner's identifier is the phone number, else the Apple ID, else the device name. The phone
  // number is kept apart because the loop below compares participants with it and not with the
  // fallbacks.
  std::optional<std::string> owner_identifier = owner_phone;
  if (!owner_identifier) owner_identifier = exports::report_owner_apple_id(scope);
  if (!owner_identifier) owner_identifier = trimmed_non_blank(scope.device_name);

  std::vector<PdfParticipantEntry> entries;
  // Added before the participants so that the owner heads the list, and so that a later entry with
  // the same text is the one dropped as a duplicate.
  if (auto owner = pdf_participant_entry(owner_display, owner_identifier)) entries.push_back(std::move(*owner));
  for (const store::ExportParticipantRecord& participant : participants) {
    const std::optional<std::string> name = trimmed_non_blank(participant.display_name);
    std::optional<std::string> identifier = trimmed_non_blank(participant.value);
    // The normalized form is a fallback: the value as stored is shown whenever it is not blank.
    if (!identifier) identifier = trimmed_non_blank(participant.normalized_value);
    std::optional<PdfParticipantEntry> entry = pdf_participant_entry(name, identifier);
    if (!entry) continue;
    // The owner's own handle is already listed first.
    if (identifier && owner_phone && exports::identifiers_match(*identifier, *owner_phone)) continue;
    // The identifier compared above is the local copy, which stays valid because
    // pdf_participant_entry takes it by reference to const and copies it into the entry.
    entries.push_back(std::move(*entry));
  }

  // The survivors of the de-duplication are the first entries of their texts, in order.
  std::vector<std::string> texts;
  // Kept in a vector of its own, parallel to entries, so the loop below can still compare texts
  // after entries have been moved out.
  for (const PdfParticipantEntry& entry : entries) texts.push_back(entry.text());
  const std::vector<std::string> kept = exports::dedupe_preserving_order(texts);
  std::vector<PdfParticipantEntry> unique;
  // Walks both lists in step, with the size of unique as the position in kept. Texts A, B, A, C
  // give kept A, B, C: the first two match, the second A is compared with C and skipped, then C
  // matches. This needs the kept texts to be unaltered and in their first order. The size test
  // stops the loop before kept is read past its end.
  for (std::size_t i = 0; i < entries.size() && unique.size() < kept.size(); ++i) {
    if (texts[i] == kept[unique.size()]) unique.push_back(std::move(entries[i]));
  }
  return unique;
}

// The texts of pdf_participant_entries, in the same order and already free of duplicates.
std::vector<std::string> pdf_participants(const store::ExportChatScopeSummary& scope,
                                          const exports::StartHtmlExportRequest& request,
                                          std::span<const store::ExportParticipantRecord> participants) {
  std::vector<std::string> texts;
  for (const PdfParticipantEntry& entry : pdf_participant_entries(scope, request, participants)) {
    texts.push_back(entry.text());
  }
  return texts;
}

std::optional<std::string> pdf_message_service_name(const store::ExportMessageRecord& message) {
  std::optional<std::string> name = trimmed_non_blank(message.service_name);
  // Lower case makes different spellings of one service a single element of the caller's set;
  // "SMS" and "sms" would otherwise count as two services. pdf_service_label's lower-case searches
  // need it too.
  if (name) *name = ascii_lower(*name);
  return name;
}

std::string pdf_service_label(const std::set<std::string>& message_service_names,
                              const store::ExportChatScopeSummary& scope) {
  // No message named a service, which includes an empty export, so the conversation's own service
  // name is used as stored, and "Conversation" if that is blank.
  if (message_service_names.empty()) return trimmed_non_blank(scope.service_name).value_or("Conversation");
  // Decided on the raw names, before they are mapped to display names: two different names that
  // both contain "sms" still give "Mixed".
  if (message_service_names.size() > 1) return "Mixed";
  const std::string& name = *message_service_names.begin();
  // A substring test, so a longer name that contains "imessage" also gets the familiar spelling. A
  // name that matches neither test is returned in the lower case it was collected in.
  if (name.find("imessage") != std::string::npos) return "iMessage";
  if (name.find("sms") != std::string::npos) return "SMS";
  return name;
}

// A managed backup adds its origin after a comma. In English an encrypted one reads "Encrypted
// backup, made by Corvane from a connected iPhone".
std::string pdf_backup_type_text(const store::ExportChatScopeSummary& scope, ExportLanguage language) {
  const BackupTexts& texts = kBackupTexts[language_index(language)];
  std::string text(scope.encrypted ? texts.encrypted : texts.unencrypted);
  if (pdf_is_managed_backup(scope.backup_path)) {
    text += ", ";
    text += texts.made_by_app;
  }
  return text;
}

std::string pdf_backup_path_text(const store::ExportChatScopeSummary& scope, ExportLanguage language) {
  // For a managed backup the report shows a description in place of the folder's path. Other paths
  // are shown exactly as stored.
  if (pdf_is_managed_backup(scope.backup_path)) return std::string(kBackupTexts[language_index(language)].managed);
  return scope.backup_path;
}

// Takes the first non-blank source: the full description, then the version, then the caller's
// fallback. A blank description with version "12" gives "Linux 12". The fallback is used as given,
// without trimming.
std::string pdf_operating_system_text(std::string_view pretty_name, std::string_view version_id,
                                      std::string_view fallback) {
  const std::string_view name = trim(pretty_name);
  if (!name.empty()) return std::string(name);
  const std::string_view version = trim(version_id);
  if (!version.empty()) return fmt::format("Linux {}", version);
  return std::string(fallback);
}

std::vector<PdfAverageRow> pdf_average_rows(ExportLanguage language, std::uint64_t message_count,
                                            std::uint64_t outgoing_count, std::optional<std::int64_t> oldest_ms,
                                            std::optional<std::int64_t> newest_ms) {
  // An empty export has no span to divide by, and either missing end would make the span unknown.
  if (message_count == 0 || !oldest_ms || !newest_ms) return {};
  // In floating point: the difference of two extreme timestamps does not fit 64 bits.
  const double days =
      std::max((static_cast<double>(*newest_ms) - static_cast<double>(*oldest_ms)) / 86'400'000.0, 1.0);
  // Less than a week gives no rows at all. The span is the time between the first and the last
  // message, not a count of calendar days, so a single message has a raw span of zero, is raised
  // to 1 and stops here.
  if (days < 7) return {};
  // Unsigned subtraction, so the outgoing count is capped at the total; an outgoing count above
  // the total gives 0 incoming instead of wrapping to a huge number.
  const std::uint64_t incoming = message_count - std::min(outgoing_count, message_count);
  const AveragePeriods& periods = kAveragePeriods[language_index(language)];
  const double weeks = std::max(days / 7.0, 1.0);
  // From 7 days to just under 30 the daily rate stands alone. For 280 messages over 14 days the
  // total reads 20.0.
  if (days < 30) return {average_row(periods.per_day, days, incoming, outgoing_count, message_count)};
  // From 30 days to just under 60 the weekly rate stands alone: 42 days make 6 weeks, so 300
  // messages give 50.0.
  if (days < 60) return {average_row(periods.per_week, weeks, incoming, outgoing_count, message_count)};
  // 30.4375 is the average month, 365.25 days divided by 12.
  const double months = std::max(days / 30.4375, 1.0);
  // From 60 days on all three rates are shown, longest period first. For 974 messages over 121.75
  // days, which is exactly 4 months, the totals read 243.5 per month, 56.0 per week and 8.0 per
  // day.
  return {average_row(periods.per_month, months, incoming, outgoing_count, message_count),
          average_row(periods.per_week, weeks, incoming, outgoing_count, message_count),
          average_row(periods.per_day, days, incoming, outgoing_count, message_count)};
}

namespace pdf {

// Takes plain text and escapes it, so a heading must not be passed in as markup.
void write_pdf_section_heading(std::string& out, std::string_view heading) {
  out += R"(<h1 class="section-title">)";
  append_escaped_html(out, heading);
  out += R"(</h1><div class="section-rule"></div>)";
}

// The label is plain text and is escaped here, while the value is inserted as markup. Callers must
// escape whatever comes from the data before they pass it in.
void write_pdf_summary_row(std::string& out, std::string_view label, std::string_view value_markup, bool mono) {
  out += R"(<div class="summary-row"><div class="summary-label">)";
  append_escaped_html(out, label);
  out += "</div>";
  out += mono ? R"(<div class="summary-value mono">)" : R"(<div class="summary-value">)";
  out += value_markup;
  out += "</div></div>";
}

// Lays the rows out as label and value cells, two to a table line. Title and subtitle are escaped,
// but the icon is written as it is and so has to be a fixed string.
void write_pdf_detail_table(std::string& out, std::string_view title, std::string_view subtitle,
                            std::string_view icon, std::span<const PdfDetailRow> rows) {
  out += R"(<div class="detail-card"><div class="detail-head"><div class="detail-icon">)";
  out += icon;
  out += R"(</div><div><h3 class="detail-title">)";
  append_escaped_html(out, title);
  out += R"(</h3><p class="detail-subtitle">)";
  append_escaped_html(out, subtitle);
  out += R"(</p></div></div><table class="detail-table"><tbody><tr>)";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Starts a new table line before every even index but the first. With five rows the breaks
    // fall before indexes 2 and 4.
    if (i > 0 && i % 2 == 0) out += "</tr><tr>";
    const PdfDetailRow& row = rows[i];
    out += R"(<td><div class="detail-label">)";
    append_escaped_html(out, row.label);
    out += "</div>";
    out += row.mono ? R"(<div class="detail-value mono">)" : R"(<div class="detail-value">)";
    // Tested first, so raw decides how the value is written even if mono is set too; mono then
    // affects just the class above.
    if (row.raw) {
      out += row.value;
    } else if (row.mono) {
      out += escape_identifier(row.value);  // an identifier: its bidirectional controls are shown
    } else {
      append_escaped_html(out, row.value);
    }
    out += "</div></td>";
  }
  // An odd number of rows leaves the last line with one cell, and this empty one completes the
  // pair so that the columns stay aligned.
  if (rows.size() % 2 == 1) out += "<td></td>";
  out += "</tr></tbody></table></div>";
}

// For plain values such as counts. A value that already holds markup belongs in
// write_pdf_metric_row_html, since escaping it here would print its tags as text.
void write_pdf_metric_row(std::string& out, std::string_view label, std::string_view value) {
  out += "<tr><td>";
  append_escaped_html(out, label);
  out += "</td><td>";
  append_escaped_html(out, value);
  out += "</td></tr>";
}

// The value is not escaped, so the caller answers for its content, as with write_pdf_summary_row.
void write_pdf_metric_row_html(std::string& out, std::string_view label, std::string_view value_markup) {
  out += "<tr><td>";
  append_escaped_html(out, label);
  out += "</td><td>";
  out += value_markup;
  out += "</td></tr>";
}

void write_pdf_summary_section(std::string& out, const exports::ReportInput& input, const PdfPreparedValues& values,
                               bool has_date_filter) {
  const ExportLanguage language = values.language;
  const std::string& zone = input.request.time_zone;
  // Opens the section, and the last append of this function closes it together with the card and
  // the grid. A row added between them has to close the elements it opens.
  out += R"(<section class="pdf-page page-break">)";
  write_pdf_section_heading(out, label(Label::conversation_report, language));
  out += R"(<div class="summary-card"><div class="summary-title">)";
  out += label(Label::conversation_summary, language);
  out += R"(</div><div class="summary-grid">)";

  // The conversation's title (a group's name, else the library's title of it) and the order the
  // transcript runs in.
  std::string title;
  // The row writer does not escape its value, so the title is turned into markup here first.
  append_isolated_name(title, input.scope.title);
  write_pdf_summary_row(out, label(Label::conversation_title, language), title, false);

  std::string participants;
  // With no entries the row shows the "unavailable" label instead of an empty list. Otherwise each
  // participant gets a line of its own, unlike the comma-separated cell in the statistics.
  if (values.participants.empty()) {
    participants = label(Label::unavailable, language);
  } else {
    participants = R"(<div class="participants-list">)";
    for (const PdfParticipantEntry& entry : values.participants) {
      participants += "<div>";
      append_participant(participants, entry);
      participants += "</div>";
    }
    participants += "</div>";
  }
  write_pdf_summary_row(out, label(Label::participants, language), participants, false);
  // The label may be a service name taken straight from the messages, so it is escaped like an
  // identifier before it goes in as markup.
  write_pdf_summary_row(out, label(Label::service_pdf, language), escape_identifier(values.service_label), false);

  write_pdf_summary_row(out, label(Label::date_range, language), date_range_markup(input, language), false);
  write_pdf_summary_row(out, label(Label::order, language),
                        label(input.request.order == exports::HtmlExportOrder::NewestFirst ? Label::newest_first
                                                                                            : Label::oldest_first,
                              language),
                        false);
  // The number of messages walked for this export. The backup card in the source details shows the
  // backup's own count under the same label, so the two can differ.
  write_pdf_summary_row(out, label(Label::total_messages_summary, language), std::to_string(values.message_count),
                        false);
  write_pdf_summary_row(out, label(Label::total_attachments_summary, language),
                        std::to_string(input.attachment_record_count), false);
  write_pdf_summary_row(out, label(Label::report_generated, language),
                        timestamp_span_html("iso", input.generated_at_ms, zone), true);

  out += R"(</div><div class="footer-note">)";
  // The caller's flag picks this sentence. It is separate from the request's bounds that
  // date_range_markup reads, so the two must be set consistently for the note to agree with the
  // period shown above.
  out += label(has_date_filter ? Label::report_reflects_filtered_range : Label::report_reflects_full_scope, language);
  out += "</div></div></section>";
}

void write_pdf_source_details_section(std::string& out, const exports::ReportInput& input,
                                      const PdfPreparedValues& values) {
  const ExportLanguage language = values.language;
  const store::ExportChatScopeSummary& scope = input.scope;
  const std::string& zone = input.request.time_zone;
  const std::string unavailable(label(Label::unavailable, language));
  // Supplies the localized "unavailable" for missing values. It replaces nothing but an absent
  // optional, so a present but empty string is shown as it is.
  const auto or_unavailable = [&](const std::optional<std::string>& value) { return value.value_or(unavailable); };

  out += R"(<section class="pdf-page page-break">)";
  write_pdf_section_heading(out, label(Label::source_and_extraction_details, language));
  out += R"(<div class="detail-stack">)";

  // The optional third and fourth initializers are mono and raw. Identifiers set mono, which also
  // selects the escaping that makes bidirectional controls visible. Ten rows fill five table
  // lines, so adding one leaves a blank cell at the end.
  const std::array device_rows = {
      PdfDetailRow{label(Label::device_name, language), values.device_name_text},
      PdfDetailRow{label(Label::device_model_device_type, language), values.device_model_text},
      PdfDetailRow{label(Label::device_numbers, language), or_unavailable(values.owner_phone), true},
      PdfDetailRow{label(Label::owner_apple_id, language), or_unavailable(values.owner_apple_id), true},
      PdfDetailRow{label(Label::owner_display_pdf, language), or_unavailable(values.owner_display)},
      PdfDetailRow{label(Label::serial_number_pdf, language), or_unavailable(scope.serial_number), true},
      PdfDetailRow{"Device GUID", or_unavailable(scope.device_guid), true},
      PdfDetailRow{"IMEI", or_unavailable(scope.imei), true},
      PdfDetailRow{"IMEI 2", or_unavailable(scope.imei_2), true},
      PdfDetailRow{"MEID", or_unavailable(scope.meid), true},
  };
  write_pdf_detail_table(out, label(Label::source_device, language),
                         label(Label::identifiers_and_ownership_details, language), "ⓘ", device_rows);

  // The date sets raw because timestamp_span_html returns markup, which would otherwise be escaped
  // and printed as text. The false before it is mono, needed to reach the fourth field.
  const std::array backup_rows = {
      PdfDetailRow{label(Label::backup_type, language), values.backup_type_text},
      PdfDetailRow{label(Label::backup_date, language),
                   timestamp_span_html("datetime", scope.backup_created_at_ms, zone), false, true},
      PdfDetailRow{label(Label::backup_path, language), values.backup_path_text, true},
      // Under the backup's heading: the backup's own count, whatever this export holds of it.
      PdfDetailRow{label(Label::total_messages_summary, language), std::to_string(scope.backup_message_count)},
      PdfDetailRow{label(Label::total_attachments_summary, language), std::to_string(input.attachment_record_count)},
      PdfDetailRow{label(Label::source_chat_id_pdf, language), std::to_string(scope.source_chat_id), true},
  };
  write_pdf_detail_table(out, label(Label::backup_details, language), label(Label::source_backup_provenance, language),
                         "⬒", backup_rows);

  // Both times are markup and set raw, as in the backup card. The remaining values are plain text
  // that the table writer escapes.
  const std::array extraction_rows = {
      PdfDetailRow{label(Label::imported_to_corvane, language), timestamp_span_html("iso", scope.imported_at_ms, zone),
                   false, true},
      PdfDetailRow{label(Label::report_generated, language), timestamp_span_html("iso", input.generated_at_ms, zone),
                   false, true},
      PdfDetailRow{label(Label::software_version, language), fmt::format("Corvane v{}", app::kVersion)},
      PdfDetailRow{"OS", values.operating_system_text},
      PdfDetailRow{"Import ID", scope.import_id, true},
      PdfDetailRow{"Backup ID", or_unavailable(scope.backup_id), true},
  };
  write_pdf_detail_table(out, label(Label::extraction, language),
                         label(Label::import_and_report_generation_environment, language), "⚙", extraction_rows);

  out += "</div></section>";
}

void write_pdf_statistics_section(std::string& out, const exports::ReportInput& input,
                                  const PdfPreparedValues& values) {
  const ExportLanguage language = values.language;
  const std::string& zone = input.request.time_zone;
  out += R"(<section class="pdf-page page-break">)";
  write_pdf_section_heading(out, label(Label::message_statistics, language));
  out += R"(<div class="detail-card"><table class="metric-table"><thead><tr><th>)";
  out += label(Label::metric, language);
  out += "</th><th>";
  out += label(Label::value, language);
  out += "</th></tr></thead><tbody>";

  // Built as markup on a single line, with a comma between entries. The test for an empty string
  // keeps a comma from leading the cell.
  std::string participants;
  for (const PdfParticipantEntry& entry : values.participants) {
    if (!participants.empty()) participants += ", ";
    append_participant(participants, entry);
  }
  const PdfAttachmentKindCounts& kinds = values.attachment_kinds;
  write_pdf_metric_row(out, label(Label::total_messages_statistics, language), std::to_string(values.message_count));
  write_pdf_metric_row(out, label(Label::total_attachments_statistics, language),
                       std::to_string(input.attachment_record_count));
  write_pdf_metric_row(out, label(Label::deleted_markers, language), std::to_string(values.deleted_count));
  // Written through the markup variant because append_participant has already escaped and isolated
  // each part.
  write_pdf_metric_row_html(out, label(Label::participants, language), participants);
  // The same label and the same escaping as in the summary, so the service reads alike in both
  // places.
  write_pdf_metric_row_html(out, label(Label::service_pdf, language), escape_identifier(values.service_label));
  // Sent and received add up to the total above, since prepare_values derives the incoming count
  // by subtracting the outgoing one.
  write_pdf_metric_row(out, label(Label::messages_sent_outgoing, language), std::to_string(values.outgoing_count));
  write_pdf_metric_row(out, label(Label::messages_received_incoming, language), std::to_string(values.incoming_count));
  write_pdf_metric_row(out, label(Label::deleted_recovered_markers, language), std::to_string(values.deleted_count));
  write_pdf_metric_row(out, label(Label::image_attachments, language), std::to_string(kinds.image));
  write_pdf_metric_row(out, label(Label::video_attachments, language), std::to_string(kinds.video));
  write_pdf_metric_row(out, label(Label::document_attachments, language), std::to_string(kinds.document));
  write_pdf_metric_row(out, label(Label::audio_attachments, language), std::to_string(kinds.audio));
  // Unlike the four kinds above, which are listed even at zero, this row appears only when there
  // is something to count.
  if (kinds.other > 0) write_pdf_metric_row(out, label(Label::other_attachments, language), std::to_string(kinds.other));
  // First and last are the earliest and latest times found in the walk, so they do not depend on
  // the transcript's order. With no messages both are unset, and the span is asked for without a
  // time.
  write_pdf_metric_row_html(out, label(Label::first_message, language),
                            zoned_datetime_span(values.first_exported_ms, zone));
  write_pdf_metric_row_html(out, label(Label::last_message, language),
                            zoned_datetime_span(values.last_exported_ms, zone));
  // Adds no row, one row or three, as pdf_average_rows decided from the length of the exported
  // span.
  for (const PdfAverageRow& row : values.average_rows) write_pdf_metric_row(out, row.label, row.value);
  out += "</tbody></table></div></section>";
}

}  // namespace pdf
}  // namespace corvane::report
