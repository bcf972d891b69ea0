// Small pieces shared by the two report pages (the phone-style page and the printable PDF page):
// escaping, links to the export's own files and to web pages, timestamps the page script
// re-renders, scope items, avatar initials, the runs of a message stream and the attachment cards
// both pages show.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/export_model/error.hpp"
#include "corvane/export_model/identity.hpp"
#include "corvane/export_model/language.hpp"
#include "corvane/export_model/media.hpp"
#include "corvane/export_model/report_input.hpp"
#include "corvane/export_model/requests.hpp"
#include "corvane/store/export_reads.hpp"

namespace corvane::report {

// "&", "<", ">", '"' and "'" as entities, in that order; no entity in the text is recognised.
std::string escape_html(std::string_view text);
// Appends the escaped text (for writing into a growing page without a temporary).
void append_escaped_html(std::string& out, std::string_view text);

// The path as a link: unchanged when it starts with "./", "../", "/", "data:", "http://",
// "https://" or "mailto:" (case-sensitive), else "./" in front. Not escaped.
std::string html_export_href(std::string_view path);

// ---- Text from the backup ----
// Names, file names, identifiers and message texts come from a phone and may hold bidirectional
// controls (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069). Printed as they are, an override
// such as U+202E turns round what follows it on the line: "report<U+202E>gnp.exe" reads
// "reportexe.png", and a name can reverse the text printed after it. So every such text stands
// isolated from what surrounds it: alone in a block of its own (a bubble, a cell, a card line), or
// in a <bdi> where it shares a line with other text. File names and identifiers, which a reader
// compares character by character, also show each control as "[U+202E]": Unicode's control
// pictures have no signs for these characters, and the code point says exactly what is there.
// Names and message texts keep their characters (a right-to-left name needs its marks): the sender
// wrote them so.

// The text with every bidirectional control written as "[U+XXXX]" (four upper-case hex digits).
std::string visible_bidi_controls(std::string_view text);
// Appends the escaped text in a <bdi>: a name sharing a line with other text.
void append_isolated_name(std::string& out, std::string_view text);
// Appends the escaped visible_bidi_controls of the text in a <bdi>: a file name or an identifier
// sharing a line with other text.
void append_isolated_identifier(std::string& out, std::string_view text);
// The escaped visible_bidi_controls of the text: a file name or an identifier alone in its block.
std::string escape_identifier(std::string_view text);
// Whether the text holds any of the bidirectional controls above.
bool has_bidi_controls(std::string_view text);

// Appends `<div class="{css_class}">` with the note that the text holds bidirectional controls,
// when it does (a message text or a name, printed with its controls); nothing otherwise.
void append_direction_controls_note(std::string& out, std::string_view text, std::string_view css_class,
                                    exports::ExportLanguage language);

// Appends a message text as the phone shows it: escaped, with each line break (CR LF, CR, LF,
// U+2028, U+2029) as a <br />. Its runs of spaces stay as they are: the element that holds the text
// keeps them (white-space: pre-wrap in both pages' styles).
void append_message_text(std::string& out, std::string_view text);

// `<span data-utc-ms="{ms}" data-ts-kind="{kind}">{time in the zone}</span>`, or "Unavailable"
// for an absent time. The text: "13:05:09 (CET)" for "time", "2024-03-01" for "date" and "day",
// "2024-03-01 13:05:09 (CET)" for the others ("datetime", "iso", and on the printable page
// "time-with-zone" and "datetime-with-zone"). The phone page shows these texts as written; the
// printable page's script writes them in the report's language and keeps the zone's name.
std::string timestamp_span_html(std::string_view kind, std::optional<std::int64_t> utc_ms, std::string_view time_zone);

// One cell of a scope grid; `value_markup` is written as given (escaped text or a span).
void write_phone_scope_item(std::string& out, std::string_view label, std::string_view value_markup, bool mono,
                            bool full);

// The avatar letters of a name: the first letter or digit of each of the first two words that
// have one, ASCII letters upper-cased; "CV" when the name has none.
std::string contact_initials(std::string_view name);

// ---- Texts longer than a printed page ----
// A printed row or message block is kept whole on one page (break-inside: avoid); one longer than a
// page would run on with nothing to say whose text it is. So the printable page prints a long text
// as consecutive pieces, each short enough for a page, and every piece after the first repeats the
// message's number, time and sender, marked as continued.

// How much text one piece may hold: lines of at most `bytes_per_line` UTF-8 bytes (a conservative
// measure of the column: wide letters take several bytes), `lines_per_piece` of them.
struct PrintedPieceSize {
  std::size_t bytes_per_line = 0;
  std::size_t lines_per_piece = 0;
};
// The text cut into such pieces, in order: at the last line break of a full piece (the break itself
// dropped), else after its last space, else between two characters. One piece when the text fits.
std::vector<std::string_view> printed_text_pieces(std::string_view text, PrintedPieceSize size);

// ---- Links a page may make ----
// A page links only to the export's own files and to web pages: every other value (an absolute
// path, "../", "data:", "javascript:" and the like) is shown as text, never made a link.

// The html_export_href of a path relative to the export folder, or nothing when the path is empty,
// absolute, carries a scheme html_export_href keeps, or has a ".." component. Not escaped.
std::optional<std::string> export_file_href(std::string_view path);
// The URL itself when it starts with "http://" or "https://" (the scheme in any ASCII case), else
// nothing. Not escaped.
std::optional<std::string> web_link_href(std::string_view url);

// ---- Runs of messages ----
// Consecutive messages of one sender form a run; the last message of a run carries the tail.

// "outgoing:owner" for a message from the owner; otherwise "incoming:" and the sender's
// identifier (else its label), trimmed, ASCII letters lower-cased.
std::string html_message_run_key(const store::ExportMessageRecord& message, const store::ExportChatScopeSummary& scope,
                                 const exports::StartHtmlExportRequest& request);
// False for the first message (no previous key); otherwise whether the key changes.
bool html_message_starts_run(std::optional<std::string_view> previous_key, std::string_view key);
// True for the last message (no next key); otherwise whether the key changes.
bool html_message_is_tail(std::string_view key, std::optional<std::string_view> next_key);

// Where a message stands in the stream: its 0-based position and its place in its run.
struct MessagePlace {
  std::uint64_t index = 0;
  bool starts_run = false;
  bool is_tail = false;
};
using MessagePlaceVisitor =
    std::function<exports::ExportResult<void>(const store::ExportMessageRecord& message, const MessagePlace& place)>;

// Walks the input's messages once, in export order, handing each over with its place. Whether a
// message ends its run depends on the next one, so each is handed over one message late: the walk
// holds two messages at a time, never the list.
exports::ExportResult<void> for_each_message_in_runs(const exports::ReportInput& input,
                                                     const MessagePlaceVisitor& visit);

// Whether a message of the stream names its sender at the start of its run: a received message in a
// chat with more than one other participant (the owner is not among the chat's participants), or
// one from a handle that is not among them at all.
bool html_message_names_sender(const store::ExportMessageRecord& message, const store::ExportChatScopeSummary& scope);

// "sms" when the service name, trimmed and ASCII-lowercased, contains "sms"; else "imessage".
std::string_view message_service_bubble_class(const store::ExportMessageRecord& message);

// The sender as a message index shows it: the label, and " ({identifier})" after it unless the
// identifier is absent or the label already holds it.
std::string html_message_index_sender_label(const store::ExportMessageRecord& message,
                                            const store::ExportChatScopeSummary& scope,
                                            const exports::StartHtmlExportRequest& request);

// The same text as markup: the name and the identifier each isolated, the identifier's controls
// shown.
void append_message_index_sender_label(std::string& out, const store::ExportMessageRecord& message,
                                       const store::ExportChatScopeSummary& scope,
                                       const exports::StartHtmlExportRequest& request);

// A sender's label alone in its block, escaped: a name as it is; a label that is itself the
// identifier (a handle, the owner's Apple ID or device) with its controls shown.
void append_sender_label(std::string& out, const exports::SenderIdentity& sender);

// Appends the day separator (a pill with the span of kind "day") when the message's day in the
// zone differs from `previous_day_key`, then remembers the day. Two days the zone cannot place
// count as equal, so a message without a day gets a separator only after one with a day.
void write_day_separator_on_new_day(std::string& out, std::optional<std::string>& previous_day_key,
                                    std::int64_t utc_ms, std::string_view time_zone);

// ---- Marks of a changed message ----
// What the phone shows of a message changed after it was sent. Each time is a span of kind
// "datetime" (timestamp_span_html) in the report's zone.

// "Unsent {time}" in the language for a message its sender unsent; nothing for any other.
std::optional<std::string> unsent_mark_html(const store::ExportMessageRecord& message, std::string_view time_zone,
                                            exports::ExportLanguage language);
// The marks under a message, joined by " · ": "Deleted {time}" when its deleted marker is shown and
// the phone recorded the time, and "Edited {time}" for an edited message; empty when it has none.
std::string message_marks_html(const store::ExportMessageRecord& message, bool deleted_marker_shown,
                               std::string_view time_zone, exports::ExportLanguage language);

// ---- Attachments ----

// The letters of a file card's icon: "PDF", "VID", "AUD", "IMG" or "FILE", the first that applies.
std::string_view attachment_badge(const exports::RenderAttachment& attachment);

// The tile of an attachment inventory card: its class ("video", "image", "audio", "pdf", "doc",
// "file") and letters ("VID", "IMG", "AUD", "PDF", "DOC", "FILE").
struct AttachmentInventoryKind {
  std::string_view css_class;
  std::string_view badge;
};
AttachmentInventoryKind attachment_inventory_kind(const exports::RenderAttachment& attachment);

// A link preview's URL as a card opening it in a new tab (an `<a class="file-card">`); a value
// that is no web link is shown in the same card without a link.
void write_link_card(std::string& out, std::string_view url);
// Whether a file card links to the attachment's copy in the export. The printable page's cards
// never do: the browser prints every link as an absolute file URL, which names the exporter's
// folders and opens nothing for the recipient; the card's metadata line names the copy instead.
enum class FileCardLink { ToCopiedFile, None };
// The card of an attachment shown as a file: a download link to its copied file (else its
// preview) when it has one in the export and `link` allows it, else a plain card; its name and
// metadata line.
void write_file_card(std::string& out, const exports::RenderAttachment& attachment,
                     const exports::StartHtmlExportRequest& request, FileCardLink link = FileCardLink::ToCopiedFile);
// The inline player of a copied video (with its preview as the poster) or audio file; false, and
// nothing written, without a copied file in the export.
bool write_video_element(std::string& out, const exports::RenderAttachment& attachment);
bool write_audio_element(std::string& out, const exports::RenderAttachment& attachment);

}  // namespace corvane::report
