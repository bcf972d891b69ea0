// The printable page's transcript, as a formal table or as conversational message blocks, the
// attachment references that tie it to the inventory, the message index and the attachment
// inventory.
#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "corvane/common/text.hpp"
#include "corvane/export_formats/page_helpers.hpp"
#include "corvane/export_model/identity.hpp"
#include "corvane/export_model/media.hpp"
#include "corvane/export_model/report_time.hpp"
#include "corvane/export_model/vocabulary.hpp"
#include "pdf_page.hpp"

namespace corvane::report::pdf {
namespace {

using exports::ExportLanguage;
using exports::Label;
using exports::RenderAttachment;
using store::ExportMessageRecord;

// Appends the transcript, and after it the requested message index and attachment inventory, as
// HTML to one output buffer. write_pdf_transcript_and_appendices chooses the transcript style and
// the order of the sections. The reference map and inventory rows it reads must already have been
// filled by add_pdf_attachment_references. The loops over messages and inventory rows call
// flush_if_full after each entry, so the writers only append and keep their position in counters,
// not in the buffer. Texts too long for a page are printed in pieces, each a row or block of its
// own. A failed walk or flush is returned at once, with the open elements left unclosed.
std::optional<std::string> trimmed_non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A table written as consecutive tables of at most kRowsPerChunk rows, each with the same
// opening (colgroup and header) and closing (footer), so that the browser never fragments one
// long table across hundreds of pages (see kRowsPerChunk). A new piece starts with its header
// wherever it falls on the page.
class ChunkedTable {
 public:
  // The opening is copied into the table because callers build it from translated labels. The
  // closing is kept as a view, so it must outlive the table; the callers here pass string
  // literals.
  ChunkedTable(std::string opening, std::string_view closing) : opening_(std::move(opening)), closing_(closing) {}

  // Call this before writing each table row, since it is what counts rows and opens tables. If
  // kRowsPerChunk were 3, row 0 would write the opening, rows 1 and 2 nothing, and row 3 the
  // closing followed by a new opening.
  void begin_row(std::string& out) {
    if (rows_ % kRowsPerChunk == 0) {
      // The very first row has no earlier table to close, although its count is also a multiple of
      // the chunk size.
      if (rows_ > 0) out += closing_;
      out += opening_;
    }
    ++rows_;
  }
  // Closes the last table; an empty table is still written once, header and all.
  void finish(std::string& out) {
    // With at least one row begun, a table is open and only its closing is due, even when the last
    // chunk is exactly full, because the next opening waits for the next begin_row. Call finish
    // once, after the last row.
    if (rows_ == 0) out += opening_;
    out += closing_;
  }
  bool empty() const { return rows_ == 0; }

 private:
  std::string opening_;
  std::string_view closing_;
  // Rows begun over all chunks, not reset when a new table starts. Continuation rows of a long
  // message count too, so this can run ahead of the message number.
  std::uint64_t rows_ = 0;
};

// ---- Formal transcript ----

struct SenderLines {
  std::string line;
  bool line_is_name = false;  // else an identifier, whose bidirectional controls are shown
  // Set only when it adds something to the line above it, so that a sender cell does not show one
  // value twice.
  std::optional<std::string> meta;  // an identifier
};

// The owner as the sender of outgoing rows: the same for every row, so computed once.
SenderLines outgoing_sender_lines(const PdfPreparedValues& values, const store::ExportChatScopeSummary& scope) {
  // The line takes the first value present of display name, phone, Apple ID and device name, and
  // ends with a fixed English wording. Only the display name is flagged as a name; the device name
  // is printed through escape_identifier like the phone and the Apple ID.
  SenderLines lines;
  if (values.owner_display) {
    lines.line = *values.owner_display;
    lines.line_is_name = true;
  } else if (values.owner_phone) {
    lines.line = *values.owner_phone;
  } else if (values.owner_apple_id) {
    lines.line = *values.owner_apple_id;
  } else {
    lines.line = trimmed_non_blank(scope.device_name).value_or("Device owner");
  }
  // The second line prefers the phone and turns to the Apple ID when the phone is absent or
  // already the first line. With a display name, a phone and an Apple ID, the cell shows name and
  // phone; without the name it shows phone and Apple ID; with the Apple ID alone it has no second
  // line.
  if (values.owner_phone && !exports::identifiers_match(*values.owner_phone, lines.line) &&
      trim(*values.owner_phone) != trim(lines.line)) {
    lines.meta = values.owner_phone;
  } else if (values.owner_apple_id && trim(*values.owner_apple_id) != trim(lines.line)) {
    lines.meta = values.owner_apple_id;
  }
  return lines;
}

SenderLines incoming_sender_lines(const ExportMessageRecord& message, ExportLanguage language) {
  // Blank values count as absent, so a sender_value of spaces falls through to the normalized
  // value instead of printing an empty sender.
  std::optional<std::string> identifier = trimmed_non_blank(message.sender_value);
  if (!identifier) identifier = trimmed_non_blank(message.sender_normalized_value);
  std::optional<std::string> name = trimmed_non_blank(message.sender_display_name);
  // A display name that merely repeats the identifier is dropped, so the value is printed as an
  // identifier, with its bidirectional controls shown, and not as a name.
  if (name && identifier && *name == *identifier) name.reset();

  SenderLines lines;
  if (name) {
    lines.line = *name;
    lines.line_is_name = true;
  } else if (identifier) {
    lines.line = *identifier;
  } else {
    lines.line = label(Label::unknown_sender, language);
  }
  // This can hold only when a name was chosen: without one the line is the identifier itself, or
  // there is no identifier at all. A name that is the same identifier in another notation, as
  // identifiers_match judges it, also gets no second line.
  if (identifier && trim(*identifier) != trim(lines.line) && !exports::identifiers_match(*identifier, lines.line)) {
    lines.meta = identifier;
  }
  return lines;
}

// "13:05:09 (CET)" in the report's zone, or the plain time when the zone cannot place it.
std::string formal_time_text(std::int64_t utc_ms, std::string_view zone) {
  if (auto local = exports::timestamp_to_time_zone_datetime(utc_ms, zone)) {
    return fmt::format("{:02}:{:02}:{:02} ({})", local->hour, local->minute, local->second, local->abbreviation);
  }
  return exports::timestamp_to_time_zone_time_text(utc_ms, zone);
}

// A formal row's text is printed in pieces of at most this size (see printed_text_pieces): the
// content column at 13 px holds about 47 average letters on a line of A4 or Letter paper, and a page
// about 50 of its lines below the table's header; the measure keeps a margin for wide letters.
constexpr PrintedPieceSize kFormalTextPiece{40, 36};

// Writes one message as one or more table rows. The caller has already called begin_row for the
// first row; this function calls it for each further piece, so a long message can run over from
// one chunk into the next. Number, time, sender and row id are repeated in every row, which keeps
// a continuation readable under a new header.
void write_formal_row(std::string& out, ChunkedTable& table, const ExportMessageRecord& message, std::uint64_t number,
                      const exports::ReportInput& input, const PdfPreparedValues& values, const SenderLines& outgoing) {
  const std::string& zone = input.request.time_zone;
  // Built only for received messages. It is a named local because the reference chosen on the next
  // line may point to it for the rest of the function.
  const SenderLines incoming = message.from_me ? SenderLines{} : incoming_sender_lines(message, values.language);
  const SenderLines& sender = message.from_me ? outgoing : incoming;
  // The pieces below are views, so this string has to stay alive and unchanged until the loop
  // ends.
  const std::string text = exports::text_without_replacement_characters(message.text);
  const bool has_text = !trim(text).empty();
  // A message without text still gets one empty piece. The loop then runs once with first and last
  // both true, and the row is written with its notes, attachments and marks.
  const std::vector<std::string_view> pieces =
      has_text ? printed_text_pieces(text, kFormalTextPiece) : std::vector<std::string_view>{std::string_view{}};
  const bool deleted = input.request.show_deleted_markers && message.deleted_best_effort;
  const std::optional<std::string> unsent_mark = unsent_mark_html(message, zone, values.language);
  // A lookup with find, because messages without listed files have no entry in the map and the
  // prepared values are read-only here.
  const auto references = values.references.find(message.id);
  const bool has_references = references != values.references.end() && !references->second.empty();

  for (std::size_t piece = 0; piece < pieces.size(); ++piece) {
    const bool first = piece == 0;
    const bool last = piece + 1 == pieces.size();
    // Must come before the row's opening tag: it may close the current table and open the next
    // one.
    if (!first) table.begin_row(out);
    out += first ? "<tr><td>" : R"(<tr class="continued"><td>)";
    out += std::to_string(number);
    out += R"(</td><td class="mono">)";
    out += fmt::format(R"(<span data-utc-ms="{}" data-ts-kind="date">)", message.timestamp_utc_ms);
    append_escaped_html(out, exports::timestamp_to_time_zone_date_text(message.timestamp_utc_ms, zone));
    out += fmt::format(R"(</span><br><span data-utc-ms="{}" data-ts-kind="time-with-zone">)", message.timestamp_utc_ms);
    append_escaped_html(out, formal_time_text(message.timestamp_utc_ms, zone));
    out += "</span>";
    if (!first) {
      out += R"(<br><span class="continued-mark">)";
      out += label(Label::continued, values.language);
      out += "</span>";
    }
    out += R"(</td><td><div class="sender-block"><div>)";
    out += sender.line_is_name ? escape_html(sender.line) : escape_identifier(sender.line);
    out += "</div>";
    // Names are printed with their bidirectional controls intact, so a note goes with them.
    // Identifiers need none, since escape_identifier has already made the controls visible.
    if (sender.line_is_name) append_direction_controls_note(out, sender.line, "sender-meta", values.language);
    if (sender.meta) {
      out += R"(<div class="sender-meta">)";
      out += escape_identifier(*sender.meta);
      out += "</div>";
    }
    out += R"(</div></td><td><div class="content-block">)";
    // The deleted note and the unsent mark belong to the whole message, so they stand once, above
    // the first piece.
    if (first && deleted) {
      out += R"(<div class="deleted-note">)";
      out += label(Label::this_message_was_deleted, values.language);
      out += ".</div>";
    }
    if (first && unsent_mark) {
      out += R"(<div class="unsent-inline">)";
      out += *unsent_mark;
      out += "</div>";
    }
    if (has_text) {
      append_message_text(out, pieces[piece]);
    } else if (!has_references && !unsent_mark) {
      out += label(Label::no_text_content, values.language);
    }
    // What concerns the whole message follows its last piece. The note on direction controls is
    // given the full text, not the piece, so controls in an earlier row are covered as well.
    if (last) {
      if (has_text) append_direction_controls_note(out, text, "sender-meta", values.language);
      if (has_references) {
        out += "<div>";
        for (const PdfAttachmentRefEntry& reference : references->second) {
          out += R"(<span class="attachment-pill">📎 )";
          append_escaped_html(out, reference.label);
          out += ": ";
          append_isolated_identifier(out, reference.name);
          out += "</span>";
        }
        out += "</div>";
      }
      if (const std::string marks = message_marks_html(message, deleted, zone, values.language); !marks.empty()) {
        out += R"(<div class="msg-mark">)";
        out += marks;
        out += "</div>";
      }
    }
    out += R"(</div></td><td class="mono">)";
    out += std::to_string(message.source_message_id);
    out += "</td></tr>";
  }
}

exports::ExportResult<void> write_formal_transcript(PdfPageOut& out, const exports::ReportInput& input,
                                                    const PdfPreparedValues& values) {
  const ExportLanguage language = values.language;
  ChunkedTable table(
      std::string(R"(<table class="formal-table"><colgroup><col class="formal-col-index" />)"
                  R"(<col class="formal-col-timestamp" /><col class="formal-col-sender" />)"
                  R"(<col class="formal-col-content" /><col class="formal-col-row-id" /></colgroup>)"
                  R"(<thead><tr><th>#</th><th>)") +
          std::string(label(Label::timestamp, language)) + "</th><th>" + std::string(label(Label::sender, language)) +
          "</th><th>" + std::string(label(Label::content, language)) + "</th><th>" +
          std::string(label(Label::row_id_transcript, language)) + "</th></tr></thead><tbody>",
      "</tbody></table>");
  const SenderLines outgoing = outgoing_sender_lines(values, input.scope);

  out.text += R"(<div class="transcript-card">)";
  std::uint64_t number = 0;
  // begin_row counts rows while number counts messages. If message 1 takes two rows, message 2 is
  // numbered 2 but is the table's third row. Flushing between messages is harmless to the chunks
  // because the table remembers its own row count.
  auto walked = input.messages.for_each_message([&](const ExportMessageRecord& message) -> exports::ExportResult<void> {
    table.begin_row(out.text);
    write_formal_row(out.text, table, message, ++number, input, values, outgoing);
    return out.flush_if_full();
  });
  if (!walked) return walked;
  table.finish(out.text);
  out.text += "</div>";
  return {};
}

// ---- Appendices ----

exports::ExportResult<void> write_message_index_section(PdfPageOut& out, const exports::ReportInput& input,
                                                        const PdfPreparedValues& values) {
  const ExportLanguage language = values.language;
  const std::string& zone = input.request.time_zone;
  // The page-break class goes on a section only when another follows it. After the index that can
  // only be the inventory, which is written last and has a plain section tag.
  out.text += input.request.include_attachment_appendix ? R"(<section class="pdf-page page-break">)"
                                                        : R"(<section class="pdf-page">)";
  write_pdf_section_heading(out.text, label(Label::message_index, language));
  // The header cells, the cells written per message and the footer's colspan of 5 must agree in
  // number, so a new column has to be added in all three places.
  ChunkedTable table(std::string(R"(<table class="index-table"><thead><tr><th>#</th><th>)") +
                         std::string(label(Label::timestamp, language)) + "</th><th>" +
                         std::string(label(Label::dir, language)) + "</th><th>" +
                         std::string(label(Label::sender, language)) + "</th><th>" +
                         std::string(label(Label::row_id_index, language)) + "</th></tr></thead><tbody>",
                     R"(</tbody><tfoot><tr><td colspan="5"></td></tr></tfoot></table>)");
  out.text += R"(<div class="index-card">)";
  std::uint64_t number = 0;
  auto walked = input.messages.for_each_message([&](const ExportMessageRecord& message) -> exports::ExportResult<void> {
    table.begin_row(out.text);
    out.text += "<tr><td>";
    // One row per message, however many pieces its text takes in the transcript, so this number
    // counts messages from 1 just as the message blocks do.
    out.text += std::to_string(++number);
    out.text += R"(</td><td class="mono">)";
    out.text += timestamp_span_html("datetime", message.timestamp_utc_ms, zone);
    out.text += "</td><td>";
    out.text += label(message.from_me ? Label::dir_chip_sent : Label::dir_chip_recv, language);
    out.text += "</td><td>";
    append_message_index_sender_label(out.text, message, input.scope, input.request);
    out.text += R"(</td><td class="mono">)";
    out.text += std::to_string(message.source_message_id);
    out.text += "</td></tr>";
    return out.flush_if_full();
  });
  if (!walked) return walked;
  table.finish(out.text);
  out.text += "</div></section>";
  return {};
}

// The kind flags are tried before the MIME type, so a file flagged as an image reads "Image"
// whatever its type string says. The result may be a view into mime, so the caller must keep that
// optional alive while using it.
std::string_view inventory_main_type(const RenderAttachment& attachment, const std::optional<std::string>& mime) {
  if (attachment.is_image) return "Image";
  if (attachment.is_video) return "Video";
  if (attachment.is_audio) return "Audio";
  if (attachment.is_pdf) return "PDF";
  if (mime) return *mime;
  return "Document";
}

// A file not kept at import: with whether the backup holds it when the import looked, else briefly.
std::string_view not_kept_status(const RenderAttachment& attachment, ExportLanguage language) {
  if (attachment.attachment.backup_holds_file) return exports::not_kept_at_import_text(attachment, language);
  return label(Label::not_kept, language);
}

std::string inventory_type_detail(const RenderAttachment& attachment, const std::optional<std::string>& mime,
                                  ExportLanguage language) {
  // The first flag that is set wins, from the strongest reason for absence down to the packaged
  // state. A file marked both missing and not kept is reported as missing; one with no flag set is
  // listed as metadata only.
  const std::string_view status = attachment.missing_from_backup         ? label(Label::missing, language)
                                  : attachment.not_kept_at_import        ? not_kept_status(attachment, language)
                                  : attachment.retained_copy_unavailable ? label(Label::copy_unavailable, language)
                                  : attachment.copied_to_export          ? label(Label::packaged, language)
                                                                         : label(Label::metadata_only, language);
  std::optional<std::string> hint = mime;
  // The file name's extension stands in for an absent MIME type. If that is blank too, the status
  // is returned alone, without the separating dot.
  if (!hint) hint = exports::file_extension(attachment.filename);
  // The hint comes from the backup: its bidirectional controls are shown.
  if (hint && !trim(*hint).empty()) return fmt::format("{} · {}", visible_bidi_controls(*hint), status);
  return std::string(status);
}

exports::ExportResult<void> write_inventory_section(PdfPageOut& out, const PdfPreparedValues& values) {
  const ExportLanguage language = values.language;
  out.text += R"(<section class="pdf-page">)";
  write_pdf_section_heading(out.text, label(Label::attachment_inventory, language));
  // The six columns are repeated in the colgroup, the header, the row cells and the colspan of the
  // empty-table row, so they have to be changed together.
  ChunkedTable table(R"(<table class="inventory-table"><colgroup><col class="inventory-col-ref" />)"
                     R"(<col class="inventory-col-msg" /><col class="inventory-col-file" />)"
                     R"(<col class="inventory-col-type" /><col class="inventory-col-size" />)"
                     R"(<col class="inventory-col-hash" /></colgroup><thead><tr><th>Ref</th><th>Msg</th>)"
                     R"(<th>Filename</th><th>Type</th><th>Size</th><th>SHA-256 Hash</th></tr></thead><tbody>)",
                     "</tbody></table>");
  out.text += R"(<div class="inventory-card">)";
  for (const PdfAttachmentInventoryRow& row : values.inventory) {
    // The row holds a pointer into the attachments given to add_pdf_attachment_references, so that
    // collection must still exist, unmoved, when the inventory is written.
    const RenderAttachment& attachment = *row.attachment;
    const std::optional<std::string> mime = trimmed_non_blank(attachment.attachment.mime_type);
    table.begin_row(out.text);
    out.text += R"(<tr><td class="inventory-ref">)";
    append_escaped_html(out.text, row.label);
    out.text += "</td><td>#";
    out.text += std::to_string(row.message_number);
    out.text += "</td><td>";
    out.text += escape_identifier(attachment.filename);
    out.text += R"(</td><td><div class="inventory-type-main">)";
    out.text += escape_identifier(inventory_main_type(attachment, mime));
    out.text += R"(</div><div class="inventory-type-sub">)";
    append_escaped_html(out.text, inventory_type_detail(attachment, mime, language));
    out.text += "</div></td><td>";
    out.text += attachment.attachment.total_bytes ? exports::format_attachment_size(*attachment.attachment.total_bytes)
                                                  : std::string(label(Label::unknown, language));
    out.text += R"(</td><td class="mono">)";
    if (attachment.attachment.sha256) {
      append_escaped_html(out.text, *attachment.attachment.sha256);
    } else {
      out.text += label(Label::unavailable, language);
    }
    out.text += "</td></tr>";
    if (auto flushed = out.flush_if_full(); !flushed) return flushed;
  }
  // An inventory without rows gets one row of explanation across all columns. The test has to come
  // before begin_row, which counts that row; finish then adds just the closing and not a second
  // header.
  if (table.empty()) {
    table.begin_row(out.text);
    out.text += R"(<tr><td colspan="6">)";
    out.text += label(Label::no_retained_attachments_packaged, language);
    out.text += "</td></tr>";
  }
  table.finish(out.text);
  out.text += "</div></section>";
  return {};
}

// ---- Conversational transcript ----

// These two notes are English in every report language.
constexpr std::string_view kDeletedMarkerNote = "Best-effort deleted/recovered marker present.";
constexpr std::string_view kMissingAttachmentNote =
    "One or more attachments referenced by this message were unavailable during export packaging.";

// The attachment elements of a message: link cards, inline media and file cards. Answers how many
// were written.
std::size_t write_conversation_attachments(std::string& out, const ExportMessageRecord& message,
                                           std::span<const RenderAttachment> attachments,
                                           const exports::StartHtmlExportRequest& request) {
  // Counts elements, not attachments: a link preview adds one per URL, and none if it has no URL
  // or the text already has links. The caller uses the count to decide whether a message without
  // text still needs a bubble.
  std::size_t written = 0;
  std::optional<bool> text_has_links;  // looked up only for a message with a link preview
  for (const RenderAttachment& attachment : attachments) {
    if (attachment.is_link_preview) {
      // A link in the text is already visible in the bubble.
      if (!text_has_links) text_has_links = !exports::preview_link_urls(message.text).empty();
      if (*text_has_links) continue;
      for (const std::string& url : attachment.link_urls) {
        write_link_card(out, url);
        ++written;
      }
      continue;
    }
    bool media = false;
    if (request.include_media && attachment.copied_to_export) {
      // Images are drawn inline only when inline_images is set. Otherwise an image enters this
      // branch, matches neither video nor audio, and falls through to the file card, as do PDFs
      // and other files.
      if (!attachment.is_image || !request.inline_images) {
        if (attachment.is_video) {
          media = write_video_element(out, attachment);
        } else if (attachment.is_audio) {
          media = write_audio_element(out, attachment);
        }
      } else if (attachment.preview_path) {
        if (const std::optional<std::string> preview = export_file_href(*attachment.preview_path)) {
          out += R"(<div class="msg-media"><img src=")";
          append_escaped_html(out, *preview);
          out += R"(" alt=")";
          out += escape_identifier(attachment.filename);
          out += R"(" /></div>)";
          media = true;
        }
      }
    }
    // The common fallback: media is still false when files are left out of the export, when an
    // image has no preview or no usable link to it, or when the video or audio writer reports that
    // it wrote nothing.
    if (!media) write_file_card(out, attachment, request, FileCardLink::None);
    ++written;
  }
  return written;
}

// What follows the last piece of a message block: its marks and notes.
void write_conversation_block_notes(std::string& out, const ExportMessageRecord& message, std::string_view shown,
                                    bool blank, bool deleted, std::span<const RenderAttachment> attachments,
                                    const exports::StartHtmlExportRequest& request, ExportLanguage language) {
  // Called inside the last piece's row, after the time, so a message split into several blocks
  // gets its marks and notes once.
  if (const std::string marks = message_marks_html(message, deleted, request.time_zone, language); !marks.empty()) {
    out += R"(<div class="msg-mark">)";
    out += marks;
    out += "</div>";
  }
  if (!blank) append_direction_controls_note(out, shown, "msg-note", language);

  // The note says only that a file was unavailable when the export was packaged: true of a file
  // not kept at import, or whose retained copy could not be read, as much as of one missing from
  // the backup.
  const bool missing = std::ranges::any_of(attachments, [](const RenderAttachment& a) {
    return a.missing_from_backup || a.not_kept_at_import || a.retained_copy_unavailable;
  });
  // Both notes share one element. A deleted message with an unavailable file prints the two
  // sentences with a single space between them.
  if (deleted || missing) {
    out += R"(<div class="msg-note">)";
    if (deleted) out += kDeletedMarkerNote;
    if (deleted && missing) out += ' ';
    if (missing) out += kMissingAttachmentNote;
    out += "</div>";
  }
}

// A bubble's text is printed in pieces of at most this size (see printed_text_pieces): a bubble of
// 366 px at 13.5 px holds about 55 average letters on a line, and a page about 55 of its lines; the
// measure keeps a margin for wide letters.
constexpr PrintedPieceSize kBubbleTextPiece{44, 40};

// Writes a message as one block per text piece, with a day separator before the first when the day
// changes. previous_day_key carries the last day from one message to the next, so the caller must
// pass the same variable for the whole transcript.
void write_conversation_block(std::string& out, const ExportMessageRecord& message, const MessagePlace& place,
                              const exports::ReportInput& input, const PdfAttachmentRefMap& references,
                              ExportLanguage language, std::optional<std::string>& previous_day_key) {
  const exports::StartHtmlExportRequest& request = input.request;
  write_day_separator_on_new_day(out, previous_day_key, message.timestamp_utc_ms, request.time_zone);

  const std::span<const RenderAttachment> attachments = exports::attachments_of(input.attachments, message.id);
  // Kept as a local for the whole function because the pieces are views and the closing notes read
  // the full text again.
  const std::string shown = exports::text_without_replacement_characters(message.text);
  const bool blank = trim(shown).empty();
  const bool deleted = request.show_deleted_markers && message.deleted_best_effort;
  const std::optional<std::string> unsent_mark = unsent_mark_html(message, request.time_zone, language);
  const bool names_sender = html_message_names_sender(message, input.scope);
  // A blank text still yields one piece, so a message of attachments only, or of nothing at all,
  // gets its block, time and number.
  const std::vector<std::string_view> pieces =
      blank ? std::vector<std::string_view>{shown} : printed_text_pieces(shown, kBubbleTextPiece);

  // Each piece is a block of its own; the ones after the first repeat the sender, time and number.
  for (std::size_t piece = 0; piece < pieces.size(); ++piece) {
    const bool first = piece == 0;
    const bool last = piece + 1 == pieces.size();
    if (message.from_me) {
      // The class attribute stays open here and ends with a space, ready for the service class.
      // The later additions bring their own leading space, and the quote is closed after them.
      out += R"(<div class="msg-block out"><div class="msg-row out )";
      out += message_service_bubble_class(message);
    } else {
      out += R"(<div class="msg-block in"><div class="msg-row in)";
    }
    // A split message keeps the outline of one message in its run: of three pieces, the first can
    // carry run-break, the third can carry tail, and the middle one has neither.
    if (first && place.starts_run) out += " run-break";
    if (last && place.is_tail) out += " tail";
    out += "\">";

    // Within a run only the first message names its sender, but a continuation repeats the name
    // because it may land on a new page, away from the first piece.
    if (names_sender && (!first || place.index == 0 || place.starts_run)) {
      out += R"(<div class="msg-sender-label">)";
      const exports::SenderIdentity sender = exports::message_sender_identity(message, input.scope, request);
      append_sender_label(out, sender);
      out += "</div>";
      // A name is printed with its controls; an identifier shows them as code points already.
      if (sender.identifier) append_direction_controls_note(out, sender.label, "msg-sender-label", language);
    }

    // Attachments are written once, above the first bubble. Later pieces count zero elements, so
    // their bubbles do not get the below-attachments class.
    const std::size_t elements = first ? write_conversation_attachments(out, message, attachments, request) : 0;

    // An unsent message always keeps its bubble: the bubble says that it was unsent.
    if (!first || !blank || elements == 0 || unsent_mark) {
      out += R"(<div class="bubble)";
      if (last && place.is_tail) out += " tail";
      if (elements > 0) out += " below-attachments";
      if (deleted) out += " deleted";
      out += "\">";
      if (first && deleted) {
        out += R"(<div class="deleted-inline">)";
        out += label(Label::this_message_was_deleted, language);
        out += "</div>";
      }
      if (first && unsent_mark) {
        out += R"(<div class="unsent-inline">)";
        out += *unsent_mark;
        out += "</div>";
      }
      append_message_text(out, pieces[piece]);
      // Reached for a blank message with no attachment element or with an unsent mark. The label
      // is added only if neither the deleted line nor the unsent mark already explains the empty
      // bubble.
      if (blank && !deleted && !unsent_mark) out += label(Label::no_text_content, language);
      out += "</div>";
    }

    // Without media the files are not in the export: point at the inventory instead.
    if (const auto found = references.find(message.id);
        last && !request.include_media && found != references.end() && !found->second.empty()) {
      out += R"(<div class="msg-note">)";
      bool first_reference = true;
      for (const PdfAttachmentRefEntry& reference : found->second) {
        if (!first_reference) out += " · ";
        first_reference = false;
        append_escaped_html(out, reference.label);
        out += ' ';
        append_isolated_identifier(out, reference.name);
      }
      out += "</div>";
    }

    out += R"(<span class="msg-time">)";
    out += timestamp_span_html("time", message.timestamp_utc_ms, request.time_zone);
    out += " · #";
    // The index starts at zero, so the first message is printed as #1.
    out += std::to_string(place.index + 1);
    if (!first) {
      out += ' ';
      out += label(Label::continued, language);
    }
    out += "</span>";
    if (last) write_conversation_block_notes(out, message, shown, blank, deleted, attachments, request, language);
    out += "</div></div>";
  }
}

}  // namespace

// Gives each file of one message its reference and records it for both the transcript and the
// inventory. Call it once per message: a second call would list the files again under new
// references. For the inventory's "#" column to match the transcript, message_number must start at
// 1 and follow the transcript's message order.
void add_pdf_attachment_references(PdfPreparedValues& values, const exports::RenderAttachmentsByMessage& attachments,
                                   const ExportMessageRecord& message, std::uint64_t message_number) {
  for (const RenderAttachment& attachment : exports::attachments_of(attachments, message.id)) {
    // Link previews are shown as links, never as files.
    if (attachment.is_link_preview) continue;
    // The number comes from the inventory's size before this file is added: with two files listed,
    // the next is "A-3". It runs through the whole report, and skipped link previews leave no gap.
    std::string reference = fmt::format("A-{}", values.inventory.size() + 1);
    // The reference is copied into the map first and moved into the inventory row after that; in
    // the opposite order the map would receive a moved-from string.
    values.references[message.id].push_back({reference, attachment.filename});
    // Stores the address of the caller's attachment, not a copy, so the attachments must outlive
    // the prepared values and must not be relocated.
    values.inventory.push_back({&attachment, std::move(reference), message_number});

    PdfAttachmentKindCounts& kinds = values.attachment_kinds;
    // Each file adds to exactly one count, with the kind flags tried before the MIME type. Without
    // a flag, "application/zip" counts as a document, while "text/plain" or an absent type counts
    // as other.
    if (attachment.is_image) {
      ++kinds.image;
    } else if (attachment.is_video) {
      ++kinds.video;
    } else if (attachment.is_audio) {
      ++kinds.audio;
    } else if (attachment.is_pdf) {
      ++kinds.document;
    } else if (!attachment.attachment.mime_type) {
      ++kinds.other;
    } else if (attachment.attachment.mime_type->find("application/") != std::string::npos) {
      ++kinds.document;
    } else {
      ++kinds.other;
    }
  }
}

// Walks the messages in runs and wraps their blocks in groups. It needs only the reference map
// from the prepared values, so it works out the language from the request itself.
exports::ExportResult<void> write_pdf_conversational_transcript(PdfPageOut& out, const exports::ReportInput& input,
                                                                const PdfAttachmentRefMap& references) {
  const ExportLanguage language = exports::export_language_from_value(input.request.app_language);
  // Lives outside the walk and is not reset at a group boundary, so a new group in the middle of a
  // day does not repeat the day separator.
  std::optional<std::string> previous_day_key;
  // The blocks go into groups of kRowsPerChunk (see there). A group starts before a message's day
  // separator, never between the separator and its message. The role keeps the group in the
  // printed PDF's structure tree, which would otherwise flatten it away.
  constexpr std::string_view kGroupOpening = R"(<div class="conversation-group" role="group">)";
  bool in_group = false;
  out.text += R"(<div class="conversation-card">)";
  auto walked = for_each_message_in_runs(input, [&](const ExportMessageRecord& message, const MessagePlace& place) {
    // Groups are counted in messages, not in printed pieces, so a group holding split messages has
    // more blocks than kRowsPerChunk.
    if (place.index % kRowsPerChunk == 0) {
      if (in_group) out.text += "</div>";
      out.text += kGroupOpening;
      in_group = true;
    }
    write_conversation_block(out.text, message, place, input, references, language, previous_day_key);
    return out.flush_if_full();
  });
  if (!walked) return walked;
  // With no messages no group was opened, so there is only the card to close.
  if (in_group) out.text += "</div>";
  out.text += "</div>";
  return {};
}

exports::ExportResult<void> write_pdf_transcript_and_appendices(PdfPageOut& out, const exports::ReportInput& input,
                                                                const PdfPreparedValues& values,
                                                                const PageSettings& settings) {
  const bool conversational = settings.transcript_style == exports::PdfTranscriptStyle::Conversational;
  // The formal table already carries every message's number, time, sender and row id.
  const bool with_index = conversational && input.request.include_message_index_appendix;
  const bool with_inventory = input.request.include_attachment_appendix;

  // The break class depends on whether an appendix will really follow. In the formal style a
  // requested message index is not written, so it must not cause a break on its own.
  out.text += with_index || with_inventory ? R"(<section class="pdf-page page-break">)" : R"(<section class="pdf-page">)";
  write_pdf_section_heading(out.text, label(Label::conversation_transcript, values.language));
  auto transcript = conversational ? write_pdf_conversational_transcript(out, input, values.references)
                                   : write_formal_transcript(out, input, values);
  // On failure nothing more is appended: closing the section or adding appendices would make a
  // cut-off transcript look complete.
  if (!transcript) return transcript;
  out.text += "</section>";

  if (with_index) {
    if (auto index = write_message_index_section(out, input, values); !index) return index;
  }
  if (with_inventory) {
    if (auto inventory = write_inventory_section(out, values); !inventory) return inventory;
  }
  return {};
}

}  // namespace corvane::report::pdf
