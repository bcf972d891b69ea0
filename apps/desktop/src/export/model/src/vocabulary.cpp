/*
 * Supplies the texts of an export in six languages: labels, templates with `{}` placeholders,
 * counted phrases, workbook headings, date ranges and attachment lines. Enumerators index constant
 * tables generated from the .def files, with the language as the column, so the order of the
 * enumerations and of the table rows must agree. The progress, date and workbook functions are
 * built on label and fill_template, while counted_text picks a plural form through
 * plural_category. Functions returning a view mostly point into the tables, and those that compose
 * a text return their own string.
 */
#include "corvane/export_model/vocabulary.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "corvane/common/text.hpp"
#include "corvane/export_model/report_time.hpp"

namespace corvane::exports {
namespace {

using Row = std::array<std::string_view, 6>;

// labels.def mixes labels and templates, so the macro for the other kind is defined as empty and
// adds no row. Row i must belong to the Label enumerator with value i, and the macros are
// undefined afterwards so that the next table can give them new meanings.
constexpr Row kLabels[] = {
#define CORVANE_LABEL(id, en, pl, fr, es, de, nl) Row{en, pl, fr, es, de, nl},
#define CORVANE_TEMPLATE(id, en, pl, fr, es, de, nl)
#include "corvane/export_model/labels.def"
#undef CORVANE_TEMPLATE
#undef CORVANE_LABEL
};

// The same file read again with the roles swapped. A label placed between two templates adds
// nothing here, so it does not shift the template indexes.
constexpr Row kTemplates[] = {
#define CORVANE_LABEL(id, en, pl, fr, es, de, nl)
#define CORVANE_TEMPLATE(id, en, pl, fr, es, de, nl) Row{en, pl, fr, es, de, nl},
#include "corvane/export_model/labels.def"
#undef CORVANE_TEMPLATE
#undef CORVANE_LABEL
};

// Each cell holds all plural forms of one phrase in one language, in the notation that plural_form
// parses, and not a text ready to show.
constexpr Row kCountedLabels[] = {
#define CORVANE_COUNTED(id, en, pl, fr, es, de, nl) Row{en, pl, fr, es, de, nl},
#include "corvane/export_model/counted_labels.def"
#undef CORVANE_COUNTED
};

// These words are the selectors written in the cells of kCountedLabels, so they must match them
// exactly. Other shares the final return, which also gives the function a result after the switch.
constexpr std::string_view category_name(PluralCategory category) {
  switch (category) {
    case PluralCategory::One:
      return "one";
    case PluralCategory::Few:
      return "few";
    case PluralCategory::Many:
      return "many";
    case PluralCategory::Other:
      break;
  }
  return "other";
}

// The form of `category` in "one {…} few {…} …", or none.
std::optional<std::string_view> plural_form(std::string_view forms, std::string_view category) {
  std::size_t at = 0;
  while (true) {
    const std::size_t open = forms.find('{', at);
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t close = forms.find('}', open);
    if (close == std::string_view::npos) return std::nullopt;
    // In "one {# file} other {# files}" the first pass finds braces at 4 and 11, the selector
    // "one" and the form "# file"; the next pass starts at 12. Trimming removes the spaces around
    // the selector. The first closing brace ends a form, so a form cannot contain braces itself.
    if (trim(forms.substr(at, open - at)) == category) return forms.substr(open + 1, close - open - 1);
    at = close + 1;
  }
}

// The enumerators of ExportLanguage must follow the column order of the rows: en, pl, fr, es, de,
// nl.
constexpr std::size_t column(ExportLanguage language) { return static_cast<std::size_t>(language); }

// Joins the parts of the attachment texts.
constexpr std::string_view kDotSeparator = " · ";
// Between the two ends of a date range, in every language.
constexpr std::string_view kRangeSeparator = " – ";

// The parts are views, so the strings behind them must live until this returns. The separator goes
// only between parts, and an empty list gives an empty text.
std::string join(const std::vector<std::string_view>& parts, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += separator;
    joined += parts[i];
  }
  return joined;
}

// The plural suffix of the attachment word in the scope-counts detail; only English and Polish
// have a placeholder for it.
std::string_view attachment_suffix(ExportLanguage language, std::uint64_t count) {
  switch (language) {
    case ExportLanguage::En:
      return count == 1 ? "" : "s";
    case ExportLanguage::Pl: {
      if (count == 1) return "";
      // 22 gives last digit 2 and last two digits 22, hence "i"; 12 has the same last digit but
      // falls in the 12 to 14 exception, hence "ów". 0 and 5 also take "ów".
      const std::uint64_t last_digit = count % 10;
      const std::uint64_t last_two = count % 100;
      if (last_digit >= 2 && last_digit <= 4 && (last_two < 12 || last_two > 14)) return "i";
      return "ów";
    }
    // The empty suffix is still passed on as a third argument; fill_template ignores arguments for
    // which the template has no placeholder.
    default:
      return "";
  }
}

// The last millisecond inside a range whose end is exclusive. The smallest timestamp has nothing
// before it; it stands for itself rather than wrapping around to the largest.
std::int64_t last_included_ms(std::int64_t exclusive_end) {
  return exclusive_end == std::numeric_limits<std::int64_t>::min() ? exclusive_end : exclusive_end - 1;
}

// The workbook keys and their rows. Keys not listed here (other than the fixed ones below) are
// their own heading.
struct XlsxHeading {
  std::string_view key;
  Label row;
};

// Searched from the top with an exact, case-sensitive match, so the grouping is only for reading.
// If a key were listed twice, the first row would win.
constexpr XlsxHeading kXlsxHeadings[] = {
    // Sheets.
    {"Transcript", Label::transcript},
    {"Attachments", Label::attachments},
    {"Metadata", Label::metadata},
    // Transcript columns.
    {"message_index", Label::message_number},
    {"date", Label::date},
    {"time", Label::time},
    {"date_utc", Label::date_utc},
    {"time_utc", Label::time_utc},
    {"direction", Label::direction},
    {"sender_display_label", Label::sender_name},
    {"sender_phone_number", Label::sender_phone},
    {"sender_apple_id", Label::sender_apple_id},
    {"receiver_phone_numbers", Label::receiver_phone_numbers},
    {"service", Label::service_workbook},
    {"text", Label::text},
    {"has_attachments", Label::has_attachments},
    {"attachment_count", Label::attachment_count},
    {"source_message_id", Label::source_message_id},
    {"message_id", Label::message_id},
    {"attachment_filenames", Label::attachment_filenames},
    {"attachment_paths", Label::attachment_paths},
    {"deleted_best_effort", Label::deleted_best_effort},
    {"deleted_at", Label::deleted_at_heading},
    {"edited_at", Label::edited_at_heading},
    {"unsent_at", Label::unsent_at_heading},
    // Attachment columns.
    {"attachment_id", Label::attachment_id},
    {"filename", Label::filename},
    {"mime_type", Label::mime_type},
    {"total_bytes", Label::size_bytes},
    {"copied_to_export", Label::copied_to_export},
    {"missing_from_backup", Label::missing_from_backup},
    {"not_kept_at_import", Label::not_kept_at_import},
    {"retained_copy_unavailable", Label::retained_copy_unavailable},
    {"backup_holds_file", Label::backup_holds_file},
    {"relative_path", Label::relative_path},
    {"open_link", Label::open_link},
    {"preview_path", Label::preview_path},
    {"extracted_text", Label::extracted_text},
    {"open_file_action", Label::open_file},
    // Metadata rows.
    {"field", Label::field},
    {"value", Label::value},
    {"export_format", Label::export_format},
    {"generated_at", Label::export_generated},
    {"generated_at_utc", Label::export_generated_utc},
    {"time_zone", Label::timestamp_timezone},
    {"conversation_title", Label::conversation_title},
    {"participant_summary", Label::participants},
    {"owner_phone_number", Label::owner_phone},
    {"owner_display_name", Label::owner_display},
    {"owner_apple_id", Label::owner_apple_id},
    {"import_id", Label::import_id},
    {"backup_id", Label::backup_id},
    {"backup_path", Label::backup_path},
    {"device_name", Label::source_device},
    {"serial_number", Label::serial_number},
    {"device_guid", Label::device_guid},
    {"product_name", Label::product_name},
    {"product_type", Label::product_type},
    {"ios_version", Label::ios_version},
    {"chat_id", Label::chat_id},
    {"source_chat_id", Label::source_chat_id_workbook},
    {"order", Label::order},
    {"selected_date_range", Label::date_range},
    {"message_count", Label::message_count},
    {"copied_attachment_count", Label::copied_attachment_count},
    {"missing_attachment_count", Label::missing_attachment_count},
    {"not_kept_attachment_count", Label::not_kept_attachment_count},
    {"retained_copy_unavailable_count", Label::retained_copy_unavailable_count},
    {"include_media", Label::include_media_files},
    {"include_message_index_section", Label::include_message_index},
    {"include_attachments_sheet", Label::include_attachments_sheet},
    {"include_metadata_sheet", Label::include_metadata_sheet},
    {"create_zip_package", Label::create_zip_package},
    {"zip_password_protected", Label::zip_password_protected},
};

// Identifiers that read the same in every language.
struct FixedHeading {
  std::string_view key;
  std::string_view text;
};

// Consulted only after kXlsxHeadings, so a key present in both would get the translated heading.
constexpr FixedHeading kFixedXlsxHeadings[] = {
    {"sha256", "SHA-256"},
    {"imei", "IMEI"},
    {"imei_2", "IMEI 2"},
    {"meid", "MEID"},
};

}  // namespace

// There is no range check: the row must be a declared enumerator. The view points into constant
// data and can be kept.
std::string_view label(Label row, ExportLanguage language) {
  return kLabels[static_cast<std::size_t>(row)][column(language)];
}

std::string_view template_text(LabelTemplate row, ExportLanguage language) {
  return kTemplates[static_cast<std::size_t>(row)][column(language)];
}

// Fills the `{}` marks from left to right: "{} of {}" with "3" and "10" becomes "3 of 10".
// Arguments cannot be reordered per language, so each translation must use them in the same
// sequence. The search runs over the template only, so braces inside an argument are left as they
// are.
std::string fill_template(LabelTemplate row, ExportLanguage language, std::initializer_list<std::string_view> args) {
  const std::string_view format = template_text(row, language);
  std::string filled;
  filled.reserve(format.size() + 32);
  auto next = args.begin();
  std::size_t start = 0;
  while (true) {
    const std::size_t mark = format.find("{}", start);
    if (mark == std::string_view::npos) break;
    filled += format.substr(start, mark - start);
    // With too few arguments the remaining marks are dropped from the text; surplus arguments are
    // ignored.
    if (next != args.end()) filled += *next++;
    start = mark + 2;
  }
  filled += format.substr(start);
  return filled;
}

PluralCategory plural_category(ExportLanguage language, std::uint64_t count) {
  switch (language) {
    case ExportLanguage::Pl: {
      if (count == 1) return PluralCategory::One;
      // 3 and 24 are Few. 13 and 112 are Many because their last two digits fall within 12 to 14,
      // and 0 and 5 are Many by their last digit.
      const std::uint64_t last_digit = count % 10;
      const std::uint64_t last_two = count % 100;
      if (last_digit >= 2 && last_digit <= 4 && (last_two < 12 || last_two > 14)) return PluralCategory::Few;
      return PluralCategory::Many;
    }
    case ExportLanguage::Fr:
    case ExportLanguage::Es:
      // Zero is the one difference between the two languages here: French treats it like one,
      // Spanish lets it fall through to Other.
      if (count == 1 || (count == 0 && language == ExportLanguage::Fr)) return PluralCategory::One;
      // 1,000,000 and 3,000,000 are Many, while 1,500,000 is Other. Zero is excluded because it
      // also divides evenly and would make a Spanish 0 Many.
      if (count != 0 && count % 1'000'000 == 0) return PluralCategory::Many;
      return PluralCategory::Other;
    case ExportLanguage::En:
    case ExportLanguage::De:
    case ExportLanguage::Nl:
      break;
  }
  return count == 1 ? PluralCategory::One : PluralCategory::Other;
}

std::string_view counted_forms(CountedLabel row, ExportLanguage language) {
  return kCountedLabels[static_cast<std::size_t>(row)][column(language)];
}

// Falls back in two steps: a missing category uses the "other" form, and a cell without that is
// used whole, so a phrase that never changes needs no braces. In English, "one {# file} other {#
// files}" with 5 gives "5 files".
std::string counted_text(CountedLabel row, ExportLanguage language, std::uint64_t count) {
  const std::string_view forms = counted_forms(row, language);
  const std::string_view form = plural_form(forms, category_name(plural_category(language, count)))
                                    .value_or(plural_form(forms, "other").value_or(forms));
  std::string text;
  for (const char c : form) {
    // Each `#` becomes the plain number without digit grouping, so a form cannot show a literal
    // `#`.
    if (c == '#') {
      text += std::to_string(count);
    } else {
      text += c;
    }
  }
  return text;
}

// ---- Progress labels ----

std::string preparing_export(ExportLanguage language, std::string_view format_name) {
  // The format name is inserted as given, without translation.
  return fill_template(LabelTemplate::preparing_export, language, {format_name});
}

std::string scope_counts_detail(ExportLanguage language, std::uint64_t message_count, std::uint64_t attachment_count) {
  // The numbers are kept in named strings because the argument list holds only views, which must
  // stay valid until the template is filled.
  const std::string messages = std::to_string(message_count);
  const std::string attachments = std::to_string(attachment_count);
  return fill_template(LabelTemplate::messages_and_attachments_in_scope, language,
                       {messages, attachments, attachment_suffix(language, attachment_count)});
}

std::string_view copying_attachments_label(ExportLanguage language) {
  return label(Label::copying_retained_attachments, language);
}

std::string_view writing_json_export_label(ExportLanguage language) {
  return label(Label::writing_json_export, language);
}

std::string writing_json_detail(ExportLanguage language, std::uint64_t message_count) {
  // The temporary number text lives until the end of this statement, which is long enough because
  // the result is a string of its own.
  return fill_template(LabelTemplate::writing_messages_into_json_file, language, {std::to_string(message_count)});
}

std::string_view writing_xlsx_workbook_label(ExportLanguage language) {
  return label(Label::writing_xlsx_workbook, language);
}

std::string writing_xlsx_detail(ExportLanguage language, std::uint64_t message_count) {
  return fill_template(LabelTemplate::writing_message_rows_into_workbook, language, {std::to_string(message_count)});
}

std::string_view writing_html_report_label(ExportLanguage language) {
  return label(Label::writing_html_report, language);
}

std::string_view rendering_pdf_report_label(ExportLanguage language) {
  return label(Label::rendering_pdf_report, language);
}

std::string_view preparing_pdf_detail(ExportLanguage language, bool printer_friendly) {
  return label(printer_friendly ? Label::preparing_printer_friendly_report : Label::preparing_report_rendering_pdf,
               language);
}

std::string_view opening_macos_print_dialog_label(ExportLanguage language) {
  return label(Label::opening_macos_print_dialog, language);
}

std::string_view writing_manifest_label(ExportLanguage language) {
  return label(Label::writing_export_manifest, language);
}

std::string_view writing_manifest_detail(ExportLanguage language) {
  return label(Label::finalizing_package_metadata, language);
}

std::string_view packaging_zip_label(ExportLanguage language) { return label(Label::packaging_zip_archive, language); }

std::string packaging_zip_detail(ExportLanguage language, std::string_view format_name) {
  return fill_template(LabelTemplate::compressing_report_package, language, {format_name});
}

std::string_view waiting_for_import_detail(ExportLanguage language) {
  return label(Label::waiting_for_import_to_finish, language);
}

std::string completed_label(ExportLanguage language, std::string_view format_name) {
  return fill_template(LabelTemplate::export_ready, language, {format_name});
}

std::string_view completed_manual_pdf_label(ExportLanguage language) {
  return label(Label::pdf_export_ready_for_manual_save, language);
}

// ---- Date range ----

std::string from_label(ExportLanguage language, std::string text) {
  return fill_template(LabelTemplate::from, language, {text});
}

std::string through_label(ExportLanguage language, std::string text) {
  return fill_template(LabelTemplate::through, language, {text});
}

// A range chosen in the request wins over the times found in the conversation, and the
// full-conversation label is the last resort. Times are shown in the request's time zone.
std::string render_date_range_text(const StartHtmlExportRequest& request, const store::ExportChatScopeSummary& scope) {
  const ExportLanguage language = export_language_from_value(request.app_language);
  const auto shown = [&request](std::int64_t utc_ms) {
    return timestamp_to_time_zone_datetime_text(utc_ms, request.time_zone);
  };
  const std::optional<std::int64_t>& from = request.date_from_utc_ms;
  const std::optional<std::int64_t>& to = request.date_to_utc_ms;
  // The end is exclusive, so the shown time is one millisecond earlier: a range that stops at
  // midnight on 1 May shows the last moment of 30 April instead of a day it does not include.
  if (from && to) return shown(*from) + std::string(kRangeSeparator) + shown(last_included_ms(*to));
  if (from) return from_label(language, shown(*from));
  if (to) return through_label(language, shown(last_included_ms(*to)));
  // Without a chosen range the conversation's own first and last times are shown as they are.
  if (scope.first_message_at_ms && scope.last_message_at_ms) {
    // Both ends must be known; with only one of them the text falls back to the full-conversation
    // label.
    return shown(*scope.first_message_at_ms) + std::string(kRangeSeparator) + shown(*scope.last_message_at_ms);
  }
  return std::string(label(Label::full_conversation, language));
}

// ---- Workbook ----

std::string_view xlsx_label(ExportLanguage language, std::string_view key) {
  for (const XlsxHeading& heading : kXlsxHeadings) {
    if (heading.key == key) return label(heading.row, language);
  }
  for (const FixedHeading& heading : kFixedXlsxHeadings) {
    if (heading.key == key) return heading.text;
  }
  // An unknown key comes back as the caller's own view, so the result must not outlive the string
  // passed in.
  return key;
}

// ---- Attachments ----

std::string attachment_metadata_label(const RenderAttachment& attachment) {
  // These words are fixed English, unlike the rest of attachment_metadata_line, which takes a
  // language. A copied PNG image gives "image/png · image file · bundled".
  std::vector<std::string_view> parts;
  if (attachment.attachment.mime_type) {
    const std::string_view mime_type = trim(*attachment.attachment.mime_type);
    // A blank type is left out, since an empty part would put a stray separator at the start.
    if (!mime_type.empty()) parts.push_back(mime_type);
  }
  // At most one kind is named: if several flags are set, the first in this order wins.
  if (attachment.is_video) {
    parts.push_back("video file");
  } else if (attachment.is_audio) {
    parts.push_back("audio file");
  } else if (attachment.is_pdf) {
    parts.push_back("PDF document");
  } else if (attachment.is_image) {
    parts.push_back("image file");
  }
  if (attachment.copied_to_export) parts.push_back("bundled");
  // Reached only when there is no type, no known kind and no copy, so the label is never empty.
  if (parts.empty()) return "Attachment";
  return join(parts, kDotSeparator);
}

std::string format_attachment_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  constexpr std::array<std::string_view, 4> kUnits = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Steps up one unit per division by 1024 and stops at the last one: 1536 bytes show as "1.5 KB",
  // 1048576 as "1.0 MB", and 1024 TB stays "1024.0 TB" instead of running past the array.
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string_view not_kept_at_import_text(const RenderAttachment& attachment, ExportLanguage language) {
  // The flag has three states, and none means that the backup's state is not recorded. That case
  // gets the neutral text, and it must be tested before the value is read below.
  if (!attachment.attachment.backup_holds_file) return label(Label::not_kept_at_import, language);
  return label(*attachment.attachment.backup_holds_file ? Label::not_kept_at_import_backup_holds_it
                                                        : Label::not_kept_at_import_missing_from_backup,
               language);
}

std::string attachment_metadata_line(const RenderAttachment& attachment, const StartHtmlExportRequest& request) {
  const ExportLanguage language = export_language_from_value(request.app_language);
  // `kind` and `size` are named strings outside the branches because `parts` holds only views of
  // them until the join at the end.
  const std::string kind = attachment_metadata_label(attachment);
  std::vector<std::string_view> parts{kind};
  std::string size;
  if (attachment.attachment.total_bytes) {
    size = format_attachment_size(*attachment.attachment.total_bytes);
    parts.push_back(size);
  }
  // Exactly one ending is chosen, by priority: the file's path, then the preview's path, then a
  // reason why there is neither. If no reason applies, the line ends after the size.
  if (attachment.relative_path) {
    parts.push_back(*attachment.relative_path);
  } else if (attachment.preview_path) {
    // With media switched off, the metadata-only text comes before the missing and not-kept flags,
    // so those are not mentioned in such an export.
    parts.push_back(*attachment.preview_path);
  } else if (!request.include_media) {
    parts.push_back(label(Label::metadata_only, language));
  } else if (attachment.missing_from_backup) {
    parts.push_back(label(Label::unavailable_in_backup, language));
  } else if (attachment.not_kept_at_import) {
    parts.push_back(not_kept_at_import_text(attachment, language));
  } else if (attachment.retained_copy_unavailable) {
    parts.push_back(label(Label::retained_copy_unavailable, language));
  }
  return join(parts, kDotSeparator);
}

// ---- Lists ----

std::vector<std::string> dedupe_preserving_order(std::vector<std::string> values) {
  // Compares values without surrounding space and without ASCII case, but keeps the first spelling
  // untouched: " Anna ", "anna" and an empty text leave just " Anna ". Blank values are dropped.
  std::vector<std::string> kept;
  kept.reserve(values.size());
  std::unordered_set<std::string> seen;
  for (std::string& value : values) {
    const std::string_view trimmed = trim(value);
    if (trimmed.empty()) continue;
    // The key is a copy because the trimmed view points into `value`, which may be moved into the
    // result below.
    std::string key(trimmed);
    for (char& c : key) {
      // Only the letters A to Z are folded, so "Ä" and "ä" remain two different entries.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!seen.insert(std::move(key)).second) continue;
    kept.push_back(std::move(value));
  }
  return kept;
}

}  // namespace corvane::exports
