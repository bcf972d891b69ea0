#include "corvane/export_formats/xlsx_workbook.hpp"

#include <xlsxwriter.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corvane/common/text.hpp"
#include "corvane/export_formats/page_helpers.hpp"
#include "corvane/export_model/file_output.hpp"
#include "corvane/export_model/format.hpp"
#include "corvane/export_model/identity.hpp"
#include "corvane/export_model/language.hpp"
#include "corvane/export_model/report_time.hpp"
#include "corvane/export_model/vocabulary.hpp"
#include "xlsx_workbook_detail.hpp"

namespace corvane::exports {
namespace fs = std::filesystem;

static_assert(kXlsxMaxLinksPerSheet == LXW_MAX_NUMBER_URLS);
static_assert(kXlsxRowsPerTranscriptSheet + 1 == LXW_ROW_MAX);

namespace {

constexpr std::string_view kTruncatedSuffix = " [truncated]";
constexpr std::size_t kTruncatedKeptUnits = 32'753;
constexpr std::string_view kListSeparator = "; ";

// UTF-16 code units of the character a UTF-8 byte starts: none for a continuation byte, two for
// a character beyond the Basic Multilingual Plane (four UTF-8 bytes).
constexpr std::size_t utf16_units_of_byte(unsigned char byte) {
  if ((byte & 0xC0) == 0x80) return 0;
  return byte >= 0xF0 ? 2 : 1;
}

std::string guarded_valid_text(std::string_view text) {
  // No character takes more UTF-16 units than UTF-8 bytes: a short text needs no count.
  if (text.size() <= kXlsxMaxCellUnits) return std::string(text);
  std::size_t units = 0;
  for (unsigned char byte : text) units += utf16_units_of_byte(byte);
  if (units <= kXlsxMaxCellUnits) return std::string(text);

  std::size_t kept_units = 0;
  std::size_t cut = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t character_units = utf16_units_of_byte(static_cast<unsigned char>(text[i]));
    if (character_units == 0) continue;
    // Cut before a character that would not fit whole, never inside a surrogate pair.
    if (kept_units + character_units > kTruncatedKeptUnits) {
      cut = i;
      break;
    }
    kept_units += character_units;
  }
  std::string truncated(text.substr(0, cut));
  truncated += kTruncatedSuffix;
  return truncated;
}

ExportError writer_error(lxw_error error) { return ExportError::xlsx(lxw_strerror(error)); }

ExportResult<void> checked(lxw_error error) {
  if (error != LXW_NO_ERROR) return std::unexpected(writer_error(error));
  return {};
}

std::string join(std::span<const std::string> values) {
  std::string joined;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) joined += kListSeparator;
    joined += values[i];
  }
  return joined;
}

// A stored text that counts as present: absent and empty texts both show as nothing.
const std::string* present(const std::optional<std::string>& text) { return text && !text->empty() ? &*text : nullptr; }

std::string_view text_or_empty(const std::optional<std::string>& text) { return text ? *text : std::string_view(); }

// The file an attachment row points at: its copy, else its preview.
const std::string* attachment_path(const RenderAttachment& attachment) {
  if (const std::string* path = present(attachment.relative_path)) return path;
  return present(attachment.preview_path);
}

std::string_view yes_no(bool value, ExportLanguage language) { return label(value ? Label::yes : Label::no, language); }

// One worksheet being filled, row after row (the writer keeps only the current row in memory).
class Sheet {
 public:
  explicit Sheet(lxw_worksheet* sheet) : sheet_(sheet) {}

  // A text cell without format, through the cell-size guard. An empty text leaves the cell empty.
  ExportResult<void> text(lxw_row_t row, lxw_col_t col, std::string_view value) {
    std::string cell = xlsx_cell_text(value);
    // The writer takes C strings: a NUL would silently end the cell there, so it is dropped.
    std::erase(cell, '\0');
    if (cell.empty()) return {};
    return checked(worksheet_write_string(sheet_, row, col, cell.c_str(), nullptr));
  }

  template <std::size_t N>
  ExportResult<void> row(lxw_row_t row, const std::array<std::string_view, N>& values) {
    for (std::size_t col = 0; col < N; ++col) {
      if (auto written = text(row, static_cast<lxw_col_t>(col), values[col]); !written) return written;
    }
    return {};
  }

  ExportResult<void> row(lxw_row_t row, std::span<const std::string> values) {
    for (std::size_t col = 0; col < values.size(); ++col) {
      if (auto written = text(row, static_cast<lxw_col_t>(col), values[col]); !written) return written;
    }
    return {};
  }

  // A link to a file of the export, relative to the workbook's own folder and shown as
  // `display`. A sheet holds a limited number of links and a link a limited length; past
  // either, the cell shows the path as text instead, so the export never fails over a link.
  ExportResult<void> file_link(lxw_row_t row, lxw_col_t col, std::string_view relative_path, std::string_view display) {
    if (links_ < kXlsxMaxLinksPerSheet) {
      // A relative URL with "/" separators, as spreadsheet programs read a link beside the
      // workbook. The writer keeps a target without a scheme as it is, whereas its "external:"
      // form turns every "/" into "\\" and a "file:///" URL would stay absolute.
      std::string url(relative_path);
      std::replace(url.begin(), url.end(), '\\', '/');
      std::string shown = xlsx_cell_text(display);
      const lxw_error error = worksheet_write_url_opt(sheet_, row, col, url.c_str(), nullptr, shown.c_str(), nullptr);
      if (error == LXW_NO_ERROR) {
        ++links_;
        return {};
      }
      // The writer refuses an over-long link before it writes anything to the cell.
      if (error != LXW_ERROR_WORKSHEET_MAX_URL_LENGTH_EXCEEDED) return std::unexpected(writer_error(error));
    }
    return text(row, col, relative_path);
  }

 private:
  lxw_worksheet* sheet_;
  std::size_t links_ = 0;
};

struct WorkbookFree {
  void operator()(lxw_workbook* workbook) const { lxw_workbook_free(workbook); }
};
using WorkbookHandle = std::unique_ptr<lxw_workbook, WorkbookFree>;

ExportResult<Sheet> add_sheet(lxw_workbook* workbook, const std::string& name) {
  // The writer answers a refused name only as a missing sheet: ask it for the reason first.
  if (const lxw_error error = workbook_validate_sheet_name(workbook, name.c_str()); error != LXW_NO_ERROR) {
    return std::unexpected(writer_error(error));
  }
  lxw_worksheet* sheet = workbook_add_worksheet(workbook, name.c_str());
  // With a valid name, what fails in constant-memory mode is the sheet's temporary file.
  if (sheet == nullptr) return std::unexpected(writer_error(LXW_ERROR_CREATING_TMPFILE));
  return Sheet(sheet);
}

// ---- Transcript ----

constexpr std::array<std::string_view, 16> kTranscriptKeys = {"message_index",
                                                              "date",
                                                              "time",
                                                              "date_utc",
                                                              "time_utc",
                                                              "direction",
                                                              "sender_display_label",
                                                              "sender_phone_number",
                                                              "sender_apple_id",
                                                              "receiver_phone_numbers",
                                                              "service",
                                                              "text",
                                                              "has_attachments",
                                                              "attachment_count",
                                                              "source_message_id",
                                                              "message_id"};
// Only with media.
constexpr std::array<std::string_view, 2> kTranscriptMediaKeys = {"attachment_filenames", "attachment_paths"};
// Last, so the columns before them stay where readers of earlier workbooks find them: the deleted
// mark and when the phone recorded the deletion, the last edit and the unsending.
constexpr std::array<std::string_view, 4> kTranscriptMarkKeys = {"deleted_best_effort", "deleted_at", "edited_at",
                                                                 "unsent_at"};

std::vector<std::string_view> transcript_keys(bool include_media) {
  std::vector<std::string_view> keys(kTranscriptKeys.begin(), kTranscriptKeys.end());
  if (include_media) keys.insert(keys.end(), kTranscriptMediaKeys.begin(), kTranscriptMediaKeys.end());
  keys.insert(keys.end(), kTranscriptMarkKeys.begin(), kTranscriptMarkKeys.end());
  return keys;
}

// A time the phone recorded, in the report's zone; empty when it recorded none.
std::string optional_time_text(std::optional<std::int64_t> utc_ms, const std::string& time_zone) {
  return utc_ms ? timestamp_to_time_zone_datetime_text(*utc_ms, time_zone) : std::string();
}

// Fills the Transcript sheets from the message walk, opening the next sheet whenever one is full.
class TranscriptWriter {
 public:
  TranscriptWriter(lxw_workbook* workbook, const ReportInput& input, ExportLanguage language,
                   std::uint32_t rows_per_sheet)
      : workbook_(workbook),
        input_(input),
        language_(language),
        rows_per_sheet_(rows_per_sheet),
        keys_(transcript_keys(input.request.include_media)) {}

  ExportResult<void> add(const store::ExportMessageRecord& message) {
    if (!sheet_ || row_ == rows_per_sheet_) {
      if (auto opened = open_next_sheet(); !opened) return opened;
    }
    ++row_;
    ++position_;

    const StartHtmlExportRequest& request = input_.request;
    std::vector<const RenderAttachment*> attachments;
    for (const RenderAttachment& attachment : attachments_of(input_.attachments, message.id)) {
      if (!attachment.is_link_preview) attachments.push_back(&attachment);
    }
    if (input_.attachments.contains(message.id)) source_ids_.emplace(message.id, message.source_message_id);

    const auto utc = timestamp_to_utc_datetime_parts(message.timestamp_utc_ms);
    std::vector<std::string> cells(keys_.size());
    cells[0] = std::to_string(position_);
    cells[1] = timestamp_to_time_zone_date_text(message.timestamp_utc_ms, request.time_zone);
    cells[2] = timestamp_to_time_zone_time_text(message.timestamp_utc_ms, request.time_zone);
    if (utc) {
      cells[3] = utc->date;
      cells[4] = utc->time;
    }
    cells[5] = label(message.from_me ? Label::outgoing : Label::incoming, language_);
    // Identifiers and file names show their bidirectional controls as the pages do ("[U+202E]"): a
    // spreadsheet prints an override as it is, turning round the rest of the cell. A name keeps them.
    const SenderIdentity sender = message_sender_identity(message, input_.scope, request);
    cells[6] = sender.identifier ? sender.label : report::visible_bidi_controls(sender.label);
    cells[7] = report::visible_bidi_controls(export_sender_phone_number(message, input_.scope, request));
    cells[8] = report::visible_bidi_controls(export_sender_apple_id(message, input_.scope).value_or(""));
    cells[9] = report::visible_bidi_controls(
        join(export_receiver_phone_numbers(message, input_.scope, request, input_.participants)));
    cells[10] = text_or_empty(message.service_name);
    cells[11] = text_without_replacement_characters(message.text);
    cells[12] = yes_no(!attachments.empty(), language_);
    cells[13] = std::to_string(attachments.size());
    cells[14] = std::to_string(message.source_message_id);
    cells[15] = std::to_string(message.id);
    std::size_t next = kTranscriptKeys.size();
    if (request.include_media) {
      std::vector<std::string> names;
      std::vector<std::string> paths;
      for (const RenderAttachment* attachment : attachments) {
        names.push_back(report::visible_bidi_controls(attachment->filename));
        if (const std::string* path = attachment_path(*attachment)) paths.push_back(*path);
      }
      cells[next++] = join(names);
      cells[next++] = join(paths);
    }
    cells[next++] = yes_no(message.deleted_best_effort, language_);
    cells[next++] = optional_time_text(message.deleted_at_ms, request.time_zone);
    cells[next++] = optional_time_text(message.edited_at_ms, request.time_zone);
    cells[next++] = optional_time_text(message.retracted_at_ms, request.time_zone);
    return sheet_->row(row_, std::span<const std::string>(cells));
  }

  std::uint64_t message_count() const { return position_; }

  // The source message id of each exported message that has an entry among the attachments.
  const std::unordered_map<std::int64_t, std::int64_t>& source_ids() const { return source_ids_; }

 private:
  ExportResult<void> open_next_sheet() {
    ++sheet_number_;
    const std::string_view base = xlsx_label(language_, "Transcript");
    const std::string name = sheet_number_ == 1 ? std::string(base) : fmt::format("{}_{}", base, sheet_number_);
    auto sheet = add_sheet(workbook_, name);
    if (!sheet) return std::unexpected(std::move(sheet.error()));
    sheet_ = std::move(*sheet);
    row_ = 0;
    for (std::size_t col = 0; col < keys_.size(); ++col) {
      if (auto written = sheet_->text(0, static_cast<lxw_col_t>(col), xlsx_label(language_, keys_[col])); !written) {
        return written;
      }
    }
    return {};
  }

  lxw_workbook* workbook_;
  const ReportInput& input_;
  ExportLanguage language_;
  std::uint32_t rows_per_sheet_;
  std::vector<std::string_view> keys_;  // the sheet's columns
  std::optional<Sheet> sheet_;
  std::uint32_t sheet_number_ = 0;
  lxw_row_t row_ = 0;
  std::uint64_t position_ = 0;
  std::unordered_map<std::int64_t, std::int64_t> source_ids_;
};

// ---- Attachments ----

// "not_kept_at_import", "retained_copy_unavailable" and "backup_holds_file" come last, so the
// columns before them stay where readers of earlier workbooks find them.
constexpr std::array<std::string_view, 16> kAttachmentKeys = {
    "attachment_id",    "message_id",         "source_message_id",
    "filename",         "mime_type",          "total_bytes",
    "sha256",           "copied_to_export",   "missing_from_backup",
    "relative_path",    "open_link",          "preview_path",
    "extracted_text",   "not_kept_at_import", "retained_copy_unavailable",
    "backup_holds_file"};
constexpr lxw_col_t kOpenLinkColumn = 10;

ExportResult<void> write_attachments_sheet(lxw_workbook* workbook, const ReportInput& input, ExportLanguage language,
                                           const std::unordered_map<std::int64_t, std::int64_t>& source_ids) {
  auto sheet = add_sheet(workbook, std::string(xlsx_label(language, "Attachments")));
  if (!sheet) return std::unexpected(std::move(sheet.error()));
  std::array<std::string_view, kAttachmentKeys.size()> headings;
  std::transform(kAttachmentKeys.begin(), kAttachmentKeys.end(), headings.begin(),
                 [language](std::string_view key) { return xlsx_label(language, key); });
  if (auto written = sheet->row(0, headings); !written) return written;

  const std::string_view open_file = xlsx_label(language, "open_file_action");
  lxw_row_t row = 0;
  // The map is ordered by message id, ascending as signed integers.
  for (const auto& [message_id, attachments] : input.attachments) {
    const auto source = source_ids.find(message_id);
    if (source == source_ids.end()) continue;  // not an exported message
    for (const RenderAttachment& attachment : attachments) {
      if (attachment.is_link_preview) continue;
      ++row;
      const store::ExportAttachmentRecord& record = attachment.attachment;
      const std::string* path = attachment_path(attachment);
      std::array<std::string, kAttachmentKeys.size()> cells;
      cells[0] = std::to_string(record.id);
      cells[1] = std::to_string(message_id);
      cells[2] = std::to_string(source->second);
      cells[3] = report::visible_bidi_controls(attachment.filename);
      cells[4] = text_or_empty(record.mime_type);
      if (record.total_bytes) cells[5] = std::to_string(*record.total_bytes);
      cells[6] = text_or_empty(record.sha256);
      cells[7] = yes_no(attachment.copied_to_export, language);
      cells[8] = yes_no(attachment.missing_from_backup, language);
      if (path) cells[9] = *path;
      // Column 10 is the link, written below.
      cells[11] = text_or_empty(attachment.preview_path);
      cells[12] = text_or_empty(record.extracted_text);
      cells[13] = yes_no(attachment.not_kept_at_import, language);
      cells[14] = yes_no(attachment.retained_copy_unavailable, language);
      // Empty when the import did not look the file up in the backup's file list.
      if (record.backup_holds_file) cells[15] = yes_no(*record.backup_holds_file, language);
      if (auto written = sheet->row(row, std::span<const std::string>(cells)); !written) return written;
      if (path) {
        if (auto linked = sheet->file_link(row, kOpenLinkColumn, *path, open_file); !linked) return linked;
      }
    }
  }
  return {};
}

// ---- Metadata ----

ExportResult<void> write_metadata_sheet(lxw_workbook* workbook, const ReportInput& input, ExportLanguage language,
                                        std::uint64_t message_count) {
  auto sheet = add_sheet(workbook, std::string(xlsx_label(language, "Metadata")));
  if (!sheet) return std::unexpected(std::move(sheet.error()));
  if (auto written = sheet->row(0, std::array{xlsx_label(language, "field"), xlsx_label(language, "value")});
      !written) {
    return written;
  }

  const store::ExportChatScopeSummary& scope = input.scope;
  const StartHtmlExportRequest& request = input.request;
  const bool zip_password_protected = request.zip_password && !trim(*request.zip_password).empty();
  const std::pair<std::string_view, std::string> rows[] = {
      {"export_format", std::string(format_display_name(ExportFormat::Xlsx))},
      {"generated_at", timestamp_to_time_zone_datetime_text(input.generated_at_ms, request.time_zone)},
      {"generated_at_utc", timestamp_to_utc_datetime_text(input.generated_at_ms)},
      {"time_zone", request.time_zone},
      {"conversation_title", scope.title},
      // Identifiers show their bidirectional controls, as in the transcript.
      {"participant_summary", report::visible_bidi_controls(text_or_empty(scope.participant_summary))},
      {"owner_phone_number", report::visible_bidi_controls(report_owner_phone_number(scope, request).value_or(""))},
      {"owner_display_name", std::string(text_or_empty(scope.owner_display_name))},
      {"owner_apple_id", report::visible_bidi_controls(report_owner_apple_id(scope).value_or(""))},
      {"import_id", scope.import_id},
      {"backup_id", std::string(text_or_empty(scope.backup_id))},
      {"backup_path", scope.backup_path},
      {"device_name", std::string(text_or_empty(scope.device_name))},
      {"serial_number", report::visible_bidi_controls(text_or_empty(scope.serial_number))},
      {"device_guid", report::visible_bidi_controls(text_or_empty(scope.device_guid))},
      {"imei", report::visible_bidi_controls(text_or_empty(scope.imei))},
      {"imei_2", report::visible_bidi_controls(text_or_empty(scope.imei_2))},
      {"meid", report::visible_bidi_controls(text_or_empty(scope.meid))},
      {"product_name", std::string(text_or_empty(scope.product_name))},
      {"product_type", std::string(text_or_empty(scope.product_type))},
      {"ios_version", std::string(text_or_empty(scope.ios_version))},
      {"chat_id", std::to_string(scope.chat_id)},
      {"source_chat_id", std::to_string(scope.source_chat_id)},
      {"order",
       std::string(
           label(request.order == HtmlExportOrder::NewestFirst ? Label::newest_first : Label::oldest_first, language))},
      {"selected_date_range", render_date_range_text(request, scope)},
      {"message_count", std::to_string(message_count)},
      {"attachment_count", std::to_string(input.attachment_record_count)},
      {"copied_attachment_count", std::to_string(input.copied_attachment_count)},
      {"missing_attachment_count", std::to_string(input.missing_attachment_count)},
      {"include_media", std::string(yes_no(request.include_media, language))},
      {"include_message_index_section", std::string(yes_no(request.include_message_index_appendix, language))},
      {"include_attachments_sheet", std::string(yes_no(request.include_attachment_appendix, language))},
      {"include_metadata_sheet", std::string(yes_no(true, language))},
      {"create_zip_package", std::string(yes_no(request.create_zip_package, language))},
      {"zip_password_protected", std::string(yes_no(zip_password_protected, language))},
      // Last, so every earlier row keeps its place.
      {"not_kept_attachment_count", std::to_string(input.not_kept_attachment_count)},
      {"retained_copy_unavailable_count", std::to_string(input.retained_copy_unavailable_count)},
  };
  lxw_row_t row = 0;
  for (const auto& [key, value] : rows) {
    ++row;
    if (auto written = sheet->row(row, std::array<std::string_view, 2>{xlsx_label(language, key), value}); !written) {
      return written;
    }
  }
  return {};
}

}  // namespace

std::string xlsx_cell_text(std::string_view text) {
  std::string valid = is_valid_utf8(text) ? std::string(text) : to_valid_utf8(text);
  // U+FFFE and U+FFFF are not characters XML may hold: one of them would make the whole sheet
  // unreadable, so each becomes U+FFFD.
  for (std::size_t at = valid.find("\xEF\xBF"); at != std::string::npos; at = valid.find("\xEF\xBF", at + 3)) {
    if (at + 2 < valid.size() && (valid[at + 2] == '\xBE' || valid[at + 2] == '\xBF')) valid[at + 2] = '\xBD';
  }
  return guarded_valid_text(valid);
}

ExportResult<void> write_xlsx_document(const fs::path& path, const ReportInput& input) {
  return detail::write_xlsx_document(path, input, kXlsxRowsPerTranscriptSheet);
}

ExportResult<void> detail::write_xlsx_document(const fs::path& path, const ReportInput& input,
                                               std::uint32_t rows_per_transcript_sheet) {
  const ExportLanguage language = export_language_from_value(input.request.app_language);

  auto pending = PendingFile::create(path);
  if (!pending) return std::unexpected(std::move(pending.error()));
  // The writer opens the temporary by its name when it saves.
  pending->close_descriptor();

  // The sheets' rows wait in temporary files until the save; keeping them beside the report
  // puts them on the export's disk rather than in a /tmp that may live in memory. The writer
  // removes them from the folder as soon as it has opened them.
  std::string temporary_folder = path.parent_path().empty() ? std::string(".") : path.parent_path().string();
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  options.tmpdir = temporary_folder.data();
  options.use_zip64 = LXW_FALSE;
  WorkbookHandle workbook(workbook_new_opt(pending->temporary_path().c_str(), &options));
  if (!workbook) return std::unexpected(writer_error(LXW_ERROR_MEMORY_MALLOC_FAILED));

  TranscriptWriter transcript(workbook.get(), input, language, rows_per_transcript_sheet);
  auto walked = input.messages.for_each_message(
      [&transcript](const store::ExportMessageRecord& message) { return transcript.add(message); });
  if (!walked) return walked;

  if (input.request.include_attachment_appendix && input.attachment_record_count != 0) {
    auto written = write_attachments_sheet(workbook.get(), input, language, transcript.source_ids());
    if (!written) return written;
  }
  if (input.request.include_technical_appendix) {
    auto written = write_metadata_sheet(workbook.get(), input, language, transcript.message_count());
    if (!written) return written;
  }

  // Closing saves and frees the workbook, whatever the outcome.
  errno = 0;
  const lxw_error closed = workbook_close(workbook.release());
  const int close_errno = errno;
  if (closed == LXW_ERROR_ZIP_FILE_OPERATION && close_errno != 0) {
    // The writer's own text ("Zip generic error ZIP_ERRNO ...") names no cause; the system's
    // does ("No space left on device"), and the writer leaves it in errno.
    return std::unexpected(ExportError::xlsx(std::error_code(close_errno, std::generic_category()).message()));
  }
  if (closed != LXW_NO_ERROR) return std::unexpected(writer_error(closed));
  return pending->commit();
}

}  // namespace corvane::exports
