// The message stream of the phone-style page: one bubble row per message, runs of one sender with
// a single tail, day separators, sender labels in group chats, attachments above the bubble, the
// time and notes below it.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/text.hpp"
#include "corvane/export_formats/page_helpers.hpp"
#include "corvane/export_model/identity.hpp"
#include "corvane/export_model/media.hpp"
#include "corvane/export_model/vocabulary.hpp"
#include "phone_page.hpp"

namespace corvane::report::phone {
namespace {

using exports::Label;
using exports::RenderAttachment;

// Turns a walk over the conversation into HTML rows. For each message the walk's callback first
// deals with the day separator, then appends the row, then drains the buffer to the sink. The row
// builder appends sender label, attachments, bubble, time, marks and notes in page order, and an
// earlier step can steer a later one: whether the attachments put anything on the page decides if
// a message without text still needs a bubble. Media that cannot be shown inline falls back to a
// file card.
void write_image_button(std::string& out, const RenderAttachment& attachment, std::string_view href) {
  out += R"(<div class="msg-media"><button type="button" class="att-image-button" data-lightbox-src=")";
  append_escaped_html(out, href);
  out += R"(" data-lightbox-alt=")";
  out += escape_identifier(attachment.filename);
  out += R"("><img src=")";
  append_escaped_html(out, href);
  out += R"(" alt=")";
  out += escape_identifier(attachment.filename);
  out += R"(" /></button></div>)";
}

// A copied attachment inline when the page can show it so, else as a file card.
void write_media_or_card(std::string& out, const RenderAttachment& attachment,
                         const exports::StartHtmlExportRequest& request) {
  // With inline images turned off, an image skips this branch and, unless it is also flagged as
  // video or audio, ends at the file card in the last line.
  if (attachment.is_image && request.inline_images) {
    // An inline image needs both a preview path and a link made from it. If either is lacking,
    // control drops to the file card below, so the image is still listed.
    if (attachment.preview_path) {
      if (auto href = export_file_href(*attachment.preview_path)) {
        write_image_button(out, attachment, *href);
        return;
      }
    }
    write_file_card(out, attachment, request);
    return;
  }
  if (attachment.is_video) {
    if (!write_video_element(out, attachment)) write_file_card(out, attachment, request);
    return;
  }
  if (attachment.is_audio && write_audio_element(out, attachment)) return;
  write_file_card(out, attachment, request);
}

// The attachments above the bubble; answers whether anything was shown.
bool write_attachments(std::string& out, std::span<const RenderAttachment> attachments, bool text_has_links,
                       const exports::StartHtmlExportRequest& request) {
  // Stays false when the message has no attachments, or only link previews that are skipped or
  // hold no URLs. The caller then writes a bubble even for blank text, so the row does not end up
  // without content.
  bool shown = false;
  for (const RenderAttachment& attachment : attachments) {
    if (attachment.is_link_preview) {
      // A link in the text is visible in the bubble already.
      if (text_has_links) continue;
      for (const std::string& url : attachment.link_urls) {
        write_link_card(out, url);
        shown = true;
      }
      continue;
    }
    // Both conditions are needed: media may be switched on while this one file was not copied. The
    // card then stands in for it and counts as shown too.
    if (request.include_media && attachment.copied_to_export) {
      write_media_or_card(out, attachment, request);
    } else {
      write_file_card(out, attachment, request);
    }
    shown = true;
  }
  return shown;
}

void write_message_row(std::string& out, const store::ExportMessageRecord& message, const MessagePlace& place,
                       const exports::ReportInput& input, const PhonePageFacts& facts) {
  const auto& request = input.request;
  const std::span<const RenderAttachment> attachments = exports::attachments_of(input.attachments, message.id);
  // The cleaned text serves the blank test, the bubble and the direction note, so a message left
  // with only white space after the cleaning counts as blank. The link test below reads the stored
  // text instead.
  const std::string text = exports::text_without_replacement_characters(message.text);
  const bool text_is_blank = trim(text).empty();
  const bool text_has_links = !exports::preview_link_urls(message.text).empty();
  const bool deleted_marker = request.show_deleted_markers && message.deleted_best_effort;
  const std::optional<std::string> unsent_mark = unsent_mark_html(message, facts.time_zone, facts.language);

  out += R"(<div class="msg-row )";
  if (message.from_me) {
    out += "out ";
    out += message_service_bubble_class(message);
  } else {
    out += "in";
  }
  if (place.starts_run) out += " run-break";
  if (place.is_tail) out += " tail";
  out += "\">";

  // Five messages in one run show the label once, above the first of them.
  if (html_message_names_sender(message, input.scope) && (place.index == 0 || place.starts_run)) {
    out += R"(<div class="msg-sender-label">)";
    const exports::SenderIdentity sender = exports::message_sender_identity(message, input.scope, request);
    append_sender_label(out, sender);
    out += "</div>";
    // A name is printed with its controls; an identifier shows them as code points already.
    if (sender.identifier) append_direction_controls_note(out, sender.label, "msg-sender-label", facts.language);
  }

  // A photo with blank text gives true here, so the bubble is left out. If that message is also
  // marked deleted, the marker still reaches the marks and the note further down, which do not
  // depend on the bubble.
  const bool attachments_shown = write_attachments(out, attachments, text_has_links, request);

  // An unsent message always keeps its bubble: the bubble says that it was unsent.
  if (!(text_is_blank && attachments_shown) || unsent_mark) {
    out += R"(<div class="bubble)";
    if (place.is_tail) out += " tail";
    if (attachments_shown) out += " below-attachments";
    if (deleted_marker) out += " deleted";
    out += "\">";
    if (deleted_marker) {
      out += R"(<div class="deleted-inline">)";
      out += exports::label(Label::this_message_was_deleted, facts.language);
      out += "</div>";
    }
    if (unsent_mark) {
      out += R"(<div class="unsent-inline">)";
      out += *unsent_mark;
      out += "</div>";
    }
    if (!text_is_blank) {
      append_message_text(out, text);
    } else if (!deleted_marker && !unsent_mark) {
      // Reached only when no attachment was shown and neither a deleted nor an unsent line is in
      // the bubble, which would otherwise be empty.
      out += exports::label(Label::no_text_content, facts.language);
    }
    out += "</div>";
  }

  out += R"(<span class="msg-time">)";
  out += timestamp_span_html("time", message.timestamp_utc_ms, facts.time_zone);
  out += "</span>";
  if (const std::string marks = message_marks_html(message, deleted_marker, facts.time_zone, facts.language);
      !marks.empty()) {
    out += R"(<div class="msg-mark">)";
    out += marks;
    out += "</div>";
  }

  std::vector<std::string_view> notes;
  if (deleted_marker) notes.push_back(exports::label(Label::best_effort_deleted_marker_present, facts.language));
  if (!text_is_blank && has_bidi_controls(text)) {
    notes.push_back(exports::label(Label::contains_direction_controls, facts.language));
  }
  for (const RenderAttachment& attachment : attachments) {
    // Unavailable when the export was packaged: missing from the backup, not kept at import, or
    // its retained copy unreadable.
    if (attachment.missing_from_backup || attachment.not_kept_at_import || attachment.retained_copy_unavailable) {
      // The note speaks for the whole message, so the loop stops at the first unavailable file:
      // three missing files still give one sentence.
      notes.push_back(exports::label(Label::attachments_unavailable_during_packaging, facts.language));
      break;
    }
  }
  if (!notes.empty()) {
    out += R"(<div class="msg-note">)";
    for (std::size_t i = 0; i < notes.size(); ++i) {
      if (i > 0) out += ' ';
      append_escaped_html(out, notes[i]);
    }
    out += "</div>";
  }
  out += "</div>\n";
}

}  // namespace

exports::ExportResult<void> write_phone_message_stream(PageStream& out, const exports::ReportInput& input,
                                                       const PhonePageFacts& facts) {
  // Lives outside the callback so that the day of one message is still known when the next one
  // arrives. Declared inside, it would start empty for each message.
  std::optional<std::string> previous_day_key;
  return for_each_message_in_runs(
      input, [&](const store::ExportMessageRecord& message, const MessagePlace& place) -> exports::ExportResult<void> {
        write_day_separator_on_new_day(out.text(), previous_day_key, message.timestamp_utc_ms, facts.time_zone);
        write_message_row(out.text(), message, place, input, facts);
        return out.drain();
      });
}

}  // namespace corvane::report::phone
