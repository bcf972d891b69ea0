/*
 * Builds the HTML fragments and grouping rules of the report pages: escaped text, links,
 * timestamps, sender labels, message runs and attachment cards. Plain text is escaped on its way
 * into the output, while arguments that already hold markup, such as a timestamp span, go in
 * unchanged. File names and URLs on cards also pass through visible_bidi_controls, so hidden
 * direction marks become readable. File paths become links through export_file_href and URLs
 * through web_link_href; a card whose target is refused becomes a plain block. Nothing is
 * remembered between calls: the running day key belongs to the caller.
 */
#include "corvane/export_formats/page_helpers.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include <fmt/format.h>

#include "corvane/common/text.hpp"
#include "corvane/export_model/identity.hpp"
#include "corvane/export_model/report_time.hpp"
#include "corvane/export_model/vocabulary.hpp"

namespace corvane::report {
namespace {

// The code points of a UTF-8 text with the bytes each one spans (ill-formed bytes count as one
// non-alphanumeric character each).
struct CodePoint {
  // Negative for an ill-formed sequence, so it has to be tested before it is passed to an ICU
  // property function.
  UChar32 value;
  // Points into the text given to code_points, which must outlive the list.
  std::string_view bytes;
};

std::vector<CodePoint> code_points(std::string_view text) {
  std::vector<CodePoint> out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    // Moves i past the whole character, which makes start to i its byte span.
    U8_NEXT(s, i, length, c);
    out.push_back({c, text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start))});
  }
  return out;
}

bool is_alphanumeric(UChar32 c) { return c >= 0 && u_isalnum(c); }

// Only ASCII letters are capitalised; any other character, such as "é", is copied with its own
// bytes.
void append_initial(std::string& out, const CodePoint& c) {
  if (c.value >= 'a' && c.value <= 'z') {
    out += static_cast<char>(c.value - 'a' + 'A');
  } else {
    out += c.bytes;
  }
}

}  // namespace

// Covers both quote characters, so the result fits element text and quoted attribute values alike.
// Working byte by byte is fine for UTF-8, whose multi-byte characters contain no ASCII bytes. Text
// must pass through once only: a second pass would turn "&lt;" into "&amp;lt;".
void append_escaped_html(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped_html(out, text);
  return out;
}

// Replaces each invisible direction control with its code point in brackets and copies every other
// byte unchanged. The bytes E2 80 AE, for example, give 0x2000 + (0xAE - 0x80) = 0x202E and come
// out as "[U+202E]". The result is still plain text and needs escaping before it enters a page.
std::string visible_bidi_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Reads as 0 past the end, so a sequence cut off by the end of the text matches no control and
    // is copied as it is.
    const auto byte = [&](std::size_t at) { return at < text.size() ? static_cast<unsigned char>(text[at]) : 0u; };
    std::optional<unsigned> control;
    if (byte(i) == 0xD8 && byte(i + 1) == 0x9C) {
      control = 0x061C;
    } else if (byte(i) == 0xE2 && byte(i + 1) == 0x80 &&
               (byte(i + 2) == 0x8E || byte(i + 2) == 0x8F || (byte(i + 2) >= 0xAA && byte(i + 2) <= 0xAE))) {
      control = 0x2000 + (byte(i + 2) - 0x80);  // U+200E, U+200F, U+202A-U+202E
    } else if (byte(i) == 0xE2 && byte(i + 1) == 0x81 && byte(i + 2) >= 0xA6 && byte(i + 2) <= 0xA9) {
      control = 0x2040 + (byte(i + 2) - 0x80);  // U+2066-U+2069
    }
    if (!control) {
      out += text[i];
      continue;
    }
    out += fmt::format("[U+{:04X}]", *control);
    // Skips all but one byte of the control, two bytes long for U+061C and three for the others;
    // the loop's own increment takes the last.
    i += *control == 0x061C ? 1 : 2;
  }
  return out;
}

// The bdi element keeps a right-to-left name from reordering the text around it. Direction
// controls inside the name stay as they are, unlike in append_isolated_identifier.
void append_isolated_name(std::string& out, std::string_view text) {
  out += "<bdi>";
  append_escaped_html(out, text);
  out += "</bdi>";
}

// Isolated like a name, but with direction controls spelled out, so that the characters on the
// page appear in the order they are stored.
void append_isolated_identifier(std::string& out, std::string_view text) {
  out += "<bdi>";
  append_escaped_html(out, visible_bidi_controls(text));
  out += "</bdi>";
}

std::string escape_identifier(std::string_view text) { return escape_html(visible_bidi_controls(text)); }

// Comparing sizes is enough: a control takes two or three bytes and its replacement eight, so a
// single replacement already makes the text longer.
bool has_bidi_controls(std::string_view text) { return visible_bidi_controls(text).size() != text.size(); }

// Appends nothing when the text has no direction controls, so callers need not test for them
// first.
void append_direction_controls_note(std::string& out, std::string_view text, std::string_view css_class,
                                    exports::ExportLanguage language) {
  if (!has_bidi_controls(text)) return;
  out += R"(<div class=")";
  append_escaped_html(out, css_class);
  out += R"(">)";
  append_escaped_html(out, exports::label(exports::Label::contains_direction_controls, language));
  out += "</div>";
}

namespace {

// The length of the line break at `at` (CR LF, CR, LF, U+2028, U+2029), else 0.
std::size_t line_break_length(std::string_view text, std::size_t at) {
  // The position must lie inside the text. The substr calls below stop at its end, so a CR as the
  // last byte counts as a break of length 1.
  if (text[at] == '\r') return text.substr(at, 2) == "\r\n" ? 2 : 1;
  if (text[at] == '\n') return 1;
  const std::string_view three = text.substr(at, 3);
  return three == "\xE2\x80\xA8" || three == "\xE2\x80\xA9" ? 3 : 0;
}

}  // namespace

// Cuts a text into views of at most lines_per_piece estimated lines, counting a new line at each
// line break and after every bytes_per_line bytes. A full piece ends at its last line break, else
// after its last space, else at the width limit. With 10 bytes per line and 2 lines per piece, 25
// letters without a space give pieces of 20 and 5. The views point into the given text, which must
// outlive them.
std::vector<std::string_view> printed_text_pieces(std::string_view text, PrintedPieceSize size) {
  // A zero limit is raised to 1, since otherwise a piece could be full before it took in a byte
  // and the outer loop would not advance.
  const std::size_t bytes_per_line = std::max<std::size_t>(size.bytes_per_line, 1);
  const std::size_t lines_per_piece = std::max<std::size_t>(size.lines_per_piece, 1);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t lines = 1;
    std::size_t column = 0;
    std::size_t last_break = std::string_view::npos;
    std::size_t last_break_length = 0;
    std::size_t last_space = std::string_view::npos;
    std::size_t at = start;
    bool full = false;
    while (at < text.size() && !full) {
      // Tested before the width, so a break right after a full line ends that line instead of
      // adding an empty one: at 10 bytes per line, "0123456789" followed by LF and "abc" is two
      // lines, not three.
      if (const std::size_t length = line_break_length(text, at)) {
        // Recorded before the test for a full piece, so a break that fills the piece is also the
        // place where it is cut.
        last_break = at;
        last_break_length = length;
        if (lines == lines_per_piece) {
          full = true;
        } else {
          ++lines;
          column = 0;
          at += length;
        }
        continue;
      }
      if (column == bytes_per_line) {
        if (lines == lines_per_piece) {
          full = true;
          continue;
        }
        // A wrapped line only raises the count; the byte at this position is then taken as the
        // first of the new line.
        ++lines;
        column = 0;
      }
      if (text[at] == ' ') last_space = at;
      ++column;
      ++at;
    }
    if (!full) {
      // An empty text still yields one empty piece, while a text whose final break was used for a
      // cut gets no empty piece after it.
      if (start < text.size() || pieces.empty()) pieces.push_back(text.substr(start));
      return pieces;
    }
    std::size_t end = at;
    std::size_t next = at;
    // A line break wins even over a later space, which can move a whole paragraph to the next
    // piece. At 10 bytes and 3 lines, "ab", LF and 25 letters fill up after 20 letters; the cut
    // goes back to the LF, and the 25 letters then fit in one piece. The bytes of the break belong
    // to neither piece.
    if (last_break != std::string_view::npos) {
      end = last_break;
      next = last_break + last_break_length;
    } else if (last_space != std::string_view::npos) {
      // The space stays at the end of the earlier piece, so nothing is lost at this kind of cut.
      end = next = last_space + 1;
    } else {
      // Never inside a character: back to the first byte of the one at the cut.
      while (end > start + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
      next = end;
    }
    pieces.push_back(text.substr(start, end - start));
    start = next;
  }
}

// Escapes the stretches between line breaks and writes a br element for each break, outside the
// escaping so that the tag survives. It recognises the same breaks as line_break_length.
void append_message_text(std::string& out, std::string_view text) {
  constexpr std::string_view kLineSeparator = "\xE2\x80\xA8";       // U+2028
  constexpr std::string_view kParagraphSeparator = "\xE2\x80\xA9";  // U+2029
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 0;
    if (text[i] == '\r') {
      // CR LF is taken as one break; counted separately, the two bytes would leave an empty line
      // on the page.
      length = text.substr(i, 2) == "\r\n" ? 2 : 1;
    } else if (text[i] == '\n') {
      length = 1;
    } else if (text.substr(i, 3) == kLineSeparator || text.substr(i, 3) == kParagraphSeparator) {
      length = 3;
    }
    if (length == 0) {
      ++i;
      continue;
    }
    append_escaped_html(out, text.substr(start, i - start));
    out += "<br />";
    i += length;
    start = i;
  }
  // Writes what follows the last break, or the whole text when it has none.
  append_escaped_html(out, text.substr(start));
}

// Puts "./" before a plain relative path, so that a name with a colon, such as "a:b.jpg", is not
// read as a URL scheme. The listed prefixes are matched in lower case only, and the result still
// needs escaping for an attribute.
std::string html_export_href(std::string_view path) {
  for (const std::string_view prefix : {"./", "../", "/", "data:", "http://", "https://", "mailto:"}) {
    if (path.starts_with(prefix)) return std::string(path);
  }
  return "./" + std::string(path);
}

// Returns finished markup that must not be escaped again. The span carries the raw instant in
// data-utc-ms and the kind beside its visible text; without an instant the result is the bare word
// "Unavailable".
std::string timestamp_span_html(std::string_view kind, std::optional<std::int64_t> utc_ms, std::string_view time_zone) {
  if (!utc_ms) return "Unavailable";
  std::string out = fmt::format(R"(<span data-utc-ms="{}" data-ts-kind=")", *utc_ms);
  append_escaped_html(out, kind);
  out += "\">";
  // Each text names one instant: a clock time carries its seconds and the zone's abbreviation,
  // which tells the two readings of a night the clock goes back apart. A day is a date alone.
  std::string text;
  if (kind == "time") {
    if (auto local = exports::timestamp_to_time_zone_datetime(*utc_ms, time_zone)) {
      text = fmt::format("{} ({})", exports::zoned_time_text(*local), local->abbreviation);
    }
  } else if (kind == "day" || kind == "date") {
    text = exports::timestamp_to_time_zone_date_text(*utc_ms, time_zone);
  }
  // Serves kinds without a branch above, such as "datetime", and also a time or day whose
  // conversion gave no text.
  if (text.empty()) text = exports::timestamp_to_time_zone_datetime_text(*utc_ms, time_zone);
  append_escaped_html(out, text);
  out += "</span>";
  return out;
}

// The label is escaped here, but value_markup goes in as it is, so the caller must have escaped
// any text inside it.
void write_phone_scope_item(std::string& out, std::string_view label, std::string_view value_markup, bool mono,
                            bool full) {
  out += R"(<div class="scope-item)";
  if (full) out += " full";
  out += R"("><div class="scope-label">)";
  append_escaped_html(out, label);
  out += R"(</div><div class="scope-value)";
  if (mono) out += " mono";
  out += "\">";
  out += value_markup;
  out += "</div></div>";
}

// Takes the first letter or digit of the first two words that have one: "(ann) & lee" gives "AL",
// because the lone "&" supplies nothing and uses up no place. A name with no letter or digit gives
// "CV".
std::string contact_initials(std::string_view name) {
  const std::vector<CodePoint> characters = code_points(name);
  std::string initials;
  int words_used = 0;
  bool in_word = false;
  bool word_has_initial = false;
  for (const CodePoint& c : characters) {
    // Ill-formed bytes carry a negative value and do not count as space, so they never split a
    // word.
    const bool space = c.value >= 0 && u_isUWhiteSpace(c.value);
    if (space) {
      in_word = false;
      continue;
    }
    if (!in_word) {
      in_word = true;
      word_has_initial = false;
    }
    if (!word_has_initial && words_used < 2 && is_alphanumeric(c.value)) {
      append_initial(initials, c);
      word_has_initial = true;
      ++words_used;
    }
  }
  // A name whose words hold no letter or digit holds none at all, so there is nothing else to try.
  return initials.empty() ? "CV" : initials;
}

}  // namespace corvane::report

namespace corvane::report {
namespace {

// Changes only A to Z, whatever the locale, and leaves the bytes of multi-byte characters
// untouched.
std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The prefix must be given in lower case, because only the text is converted.
bool starts_with_ascii_case_insensitive(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_lowercase(text.substr(0, prefix.size())) == prefix;
}

// Looks for ".." as a whole path component: "a/../b" has one, "a..b/c" does not. The backslash
// separates components as well, as it does in Windows paths.
bool has_parent_component(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = path.find_first_of("/\\", start);
    const std::string_view component = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    if (component == "..") return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

// The href of the first of the paths that names a file of the export.
std::optional<std::string> first_export_file_href(std::initializer_list<const std::optional<std::string>*> paths) {
  for (const std::optional<std::string>* path : paths) {
    if (!*path) continue;
    // A path that is refused does not end the search; the next one gets its turn.
    if (auto href = export_file_href(**path)) return href;
  }
  return std::nullopt;
}

}  // namespace

// Accepts only relative paths that do not climb: "media/a.jpg" becomes "./media/a.jpg", while an
// empty path, a leading slash or backslash, or a ".." component gives nothing. The component test
// is needed beside the prefix test because "..\x" would come back from html_export_href as
// "./..\x".
std::optional<std::string> export_file_href(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\') return std::nullopt;
  std::string href = html_export_href(path);
  // html_export_href keeps "../", "data:", "mailto:" and web links as they are; only what it puts
  // "./" in front of (or what already starts there) stays inside the export folder.
  if (!href.starts_with("./") || has_parent_component(path)) return std::nullopt;
  return href;
}

// Any scheme other than http and https gives nothing, so such a URL never becomes a link target.
// An accepted URL keeps its original spelling and is not yet escaped.
std::optional<std::string> web_link_href(std::string_view url) {
  if (starts_with_ascii_case_insensitive(url, "http://") || starts_with_ascii_case_insensitive(url, "https://")) {
    return std::string(url);
  }
  return std::nullopt;
}

// Neighbouring messages with equal keys form one run. An incoming key uses the sender's
// identifier, or the label when there is none, trimmed and in lower case, so "Ann " and "ann" both
// give "incoming:ann". The prefixes keep the owner apart from any sender.
std::string html_message_run_key(const store::ExportMessageRecord& message, const store::ExportChatScopeSummary& scope,
                                 const exports::StartHtmlExportRequest& request) {
  if (message.from_me) return "outgoing:owner";
  const exports::SenderIdentity sender = exports::message_sender_identity(message, scope, request);
  const std::string& who = sender.identifier ? *sender.identifier : sender.label;
  return "incoming:" + ascii_lowercase(trim(who));
}

// The first message has no previous key and does not count as starting a run; the value marks a
// change of sender, not the top of the conversation.
bool html_message_starts_run(std::optional<std::string_view> previous_key, std::string_view key) {
  return previous_key && *previous_key != key;
}

// Unlike the start, the end of the conversation counts: a message with no next key is a tail.
bool html_message_is_tail(std::string_view key, std::optional<std::string_view> next_key) {
  return !next_key || *next_key != key;
}

// Whether a message ends its run depends on the one after it, so each is held back until the next
// arrives and only then visited. For the keys A, A, B the visitor gets index 0 with neither flag,
// index 1 as a tail, and index 2 as both a run start and a tail.
exports::ExportResult<void> for_each_message_in_runs(const exports::ReportInput& input,
                                                     const MessagePlaceVisitor& visit) {
  struct Held {
    // A copy, since the message is visited in a later callback than the one that delivered it.
    store::ExportMessageRecord message;
    std::string key;
    MessagePlace place;
  };
  std::optional<Held> held;
  std::uint64_t index = 0;
  auto walked = input.messages.for_each_message([&](const store::ExportMessageRecord& message) {
    std::string key = html_message_run_key(message, input.scope, input.request);
    std::optional<std::string_view> previous_key;
    if (held) {
      held->place.is_tail = html_message_is_tail(held->key, key);
      // The visitor's error is handed back as the callback's result, and the new message is not
      // stored.
      if (auto visited = visit(held->message, held->place); !visited) return visited;
      previous_key = held->key;
    }
    // Has to be worked out before held.emplace, which destroys the key that previous_key points
    // into.
    const bool starts_run = html_message_starts_run(previous_key, key);
    held.emplace(Held{message, std::move(key), MessagePlace{index++, starts_run, false}});
    return exports::ExportResult<void>{};
  });
  // After a failed walk the message still being held is not visited.
  if (!walked) return walked;
  // A conversation without messages succeeds without calling the visitor.
  if (!held) return {};
  held->place.is_tail = true;
  return visit(held->message, held->place);
}

// The owner's messages are never named. With fewer than two participants, an incoming message is
// named only when its sender is marked as outside the chat.
bool html_message_names_sender(const store::ExportMessageRecord& message, const store::ExportChatScopeSummary& scope) {
  return !message.from_me && (scope.participant_count >= 2 || message.sender_outside_chat);
}

// Looks for "sms" anywhere in the name, in any case; a missing name or any other service gets the
// "imessage" class.
std::string_view message_service_bubble_class(const store::ExportMessageRecord& message) {
  if (message.service_name && ascii_lowercase(trim(*message.service_name)).find("sms") != std::string::npos) {
    return "sms";
  }
  return "imessage";
}

// Plain text for the index: a label "Ann" with the identifier "555" gives "Ann (555)". The
// identifier is not added when the label already contains it.
std::string html_message_index_sender_label(const store::ExportMessageRecord& message,
                                            const store::ExportChatScopeSummary& scope,
                                            const exports::StartHtmlExportRequest& request) {
  exports::SenderIdentity sender = exports::message_sender_identity(message, scope, request);
  if (!sender.identifier) return std::move(sender.label);
  const std::string_view identifier = trim(*sender.identifier);
  if (identifier == trim(sender.label) || sender.label.find(identifier) != std::string::npos) {
    return std::move(sender.label);
  }
  return fmt::format("{} ({})", sender.label, *sender.identifier);
}

// The markup counterpart of html_message_index_sender_label, with the same choice of parts but
// name and identifier isolated separately. Keep the two in step, or the index text and its markup
// will disagree.
void append_message_index_sender_label(std::string& out, const store::ExportMessageRecord& message,
                                       const store::ExportChatScopeSummary& scope,
                                       const exports::StartHtmlExportRequest& request) {
  const exports::SenderIdentity sender = exports::message_sender_identity(message, scope, request);
  if (!sender.identifier) {
    append_sender_label(out, sender);
    return;
  }
  const std::string_view identifier = trim(*sender.identifier);
  // The label is nothing but the identifier, so it is written once, as an identifier.
  if (identifier == trim(sender.label)) {
    out += escape_identifier(sender.label);
    return;
  }
  // The owner's label already holds the number, "{name} ({number})": its two parts are isolated
  // each. Any other label that holds the identifier is shown alone, as the text function does.
  const std::optional<std::string> owner = message.from_me ? exports::owner_display_name(scope, request) : std::nullopt;
  // Only a label of exactly this form is split; the shared lines at the end then add the
  // identifier back in its own isolation.
  if (owner && sender.label == fmt::format("{} ({})", *owner, *sender.identifier)) {
    append_isolated_name(out, *owner);
  } else {
    append_isolated_name(out, sender.label);
    if (sender.label.find(identifier) != std::string::npos) return;
  }
  out += " (";
  append_isolated_identifier(out, *sender.identifier);
  out += ")";
}

// Without an identifier the label is all the reader has to tell the sender by, so its direction
// controls are spelled out.
void append_sender_label(std::string& out, const exports::SenderIdentity& sender) {
  if (sender.identifier) {
    append_escaped_html(out, sender.label);
  } else {
    out += escape_identifier(sender.label);
  }
}

// The caller keeps previous_day_key across calls and passes messages in the order they are shown.
// Starting it empty gives the first dated message a separator.
void write_day_separator_on_new_day(std::string& out, std::optional<std::string>& previous_day_key,
                                    std::int64_t utc_ms, std::string_view time_zone) {
  std::optional<std::string> day_key = exports::timestamp_to_time_zone_day_key(utc_ms, time_zone);
  // Also true when the key is still empty and this instant has no day key, in which case no
  // separator is written.
  if (day_key == previous_day_key) return;
  out += R"(<div class="date-sep"><span class="date-sep-text">)";
  out += timestamp_span_html("day", utc_ms, time_zone);
  out += "</span></div>";
  previous_day_key = std::move(day_key);
}

// Returns nothing for a message that was not unsent, so the caller can tell that case from a
// finished mark.
std::optional<std::string> unsent_mark_html(const store::ExportMessageRecord& message, std::string_view time_zone,
                                            exports::ExportLanguage language) {
  if (!message.retracted_at_ms) return std::nullopt;
  return exports::fill_template(exports::LabelTemplate::unsent_at, language,
                                {timestamp_span_html("datetime", message.retracted_at_ms, time_zone)});
}

// Joins the deletion mark and the edit mark, in that order, and returns an empty string when
// neither applies. The deletion mark needs both the caller's consent and a recorded time.
// Unsending is left to unsent_mark_html.
std::string message_marks_html(const store::ExportMessageRecord& message, bool deleted_marker_shown,
                               std::string_view time_zone, exports::ExportLanguage language) {
  std::string marks;
  const auto add = [&](exports::LabelTemplate mark, std::int64_t utc_ms) {
    if (!marks.empty()) marks += " · ";
    marks += exports::fill_template(mark, language, {timestamp_span_html("datetime", utc_ms, time_zone)});
  };
  if (deleted_marker_shown && message.deleted_at_ms) add(exports::LabelTemplate::deleted_at, *message.deleted_at_ms);
  if (message.edited_at_ms) add(exports::LabelTemplate::edited_at, *message.edited_at_ms);
  return marks;
}

// The first flag that is set decides, and the order differs from attachment_inventory_kind: with
// both is_pdf and is_image set, this gives "PDF" and the inventory "IMG".
std::string_view attachment_badge(const exports::RenderAttachment& attachment) {
  if (attachment.is_pdf) return "PDF";
  if (attachment.is_video) return "VID";
  if (attachment.is_audio) return "AUD";
  if (attachment.is_image) return "IMG";
  return "FILE";
}

AttachmentInventoryKind attachment_inventory_kind(const exports::RenderAttachment& attachment) {
  if (attachment.is_video) return {"video", "VID"};
  if (attachment.is_image) return {"image", "IMG"};
  if (attachment.is_audio) return {"audio", "AUD"};
  if (attachment.is_pdf) return {"pdf", "PDF"};
  if (attachment.attachment.mime_type) {
    const std::string mime_type = ascii_lowercase(*attachment.attachment.mime_type);
    for (const std::string_view word : {"word", "officedocument", "rtf"}) {
      // Matches parts of the type, so "application/msword" counts as a document, and so does any
      // "officedocument" type, spreadsheets included.
      if (mime_type.find(word) != std::string::npos) return {"doc", "DOC"};
    }
  }
  return {"file", "FILE"};
}

// Writes an anchor for a web URL and a plain block for anything else; the URL is readable on the
// card either way. The same test picks the opening and the closing tag, which must agree.
void write_link_card(std::string& out, std::string_view url) {
  const std::optional<std::string> href = web_link_href(url);
  if (href) {
    out += R"(<a class="file-card" href=")";
    append_escaped_html(out, *href);
    out += R"(" target="_blank" rel="noreferrer">)";
  } else {
    out += R"(<div class="file-card">)";
  }
  out += R"(<div class="file-card-icon">LINK</div><div class="file-card-info"><div class="file-card-name">)";
  out += escape_identifier(url);
  out += R"(</div><div class="file-card-size">Linked URL extracted from preview metadata</div></div>)";
  out += href ? "</a>" : "</div>";
}

// The card becomes a download link only when the caller asks for one and a path is accepted, the
// copied file before the preview. Otherwise it shows the same details without a link.
void write_file_card(std::string& out, const exports::RenderAttachment& attachment,
                     const exports::StartHtmlExportRequest& request, FileCardLink link) {
  const std::optional<std::string> target =
      link == FileCardLink::ToCopiedFile ? first_export_file_href({&attachment.relative_path, &attachment.preview_path})
                                         : std::nullopt;
  if (target) {
    out += R"(<a class="file-card" href=")";
    append_escaped_html(out, *target);
    out += R"(" download=")";
    out += escape_identifier(attachment.filename);
    out += "\">";
  } else {
    out += R"(<div class="file-card">)";
  }
  out += R"(<div class="file-card-icon">)";
  out += attachment_badge(attachment);
  out += R"(</div><div class="file-card-info"><div class="file-card-name">)";
  out += escape_identifier(attachment.filename);
  out += R"(</div><div class="file-card-size">)";
  // The MIME type comes from the backup.
  out += escape_identifier(exports::attachment_metadata_line(attachment, request));
  out += "</div></div>";
  out += target ? "</a>" : "</div>";
}

// Returns false before anything is appended when no copied file can be linked, so the caller can
// write something else in its place. A preview alone is not enough.
bool write_video_element(std::string& out, const exports::RenderAttachment& attachment) {
  const std::optional<std::string> file = first_export_file_href({&attachment.relative_path});
  if (!file) return false;
  out += R"(<div class="msg-media"><video controls preload="metadata" playsinline)";
  // The poster is optional; without an accepted preview path the attribute is left out.
  if (const std::optional<std::string> poster = first_export_file_href({&attachment.preview_path})) {
    out += R"( poster=")";
    append_escaped_html(out, *poster);
    out += '"';
  }
  out += R"(><source src=")";
  append_escaped_html(out, *file);
  out += R"("></video></div>)";
  return true;
}

// Has the same contract as write_video_element: false means the output is unchanged.
bool write_audio_element(std::string& out, const exports::RenderAttachment& attachment) {
  const std::optional<std::string> file = first_export_file_href({&attachment.relative_path});
  if (!file) return false;
  out += R"(<div class="msg-media msg-audio"><audio controls preload="metadata" src=")";
  append_escaped_html(out, *file);
  out += R"("></audio></div>)";
  return true;
}

}  // namespace corvane::report
