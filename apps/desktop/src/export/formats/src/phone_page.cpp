// The frame of the phone-style page: head and stylesheet, toolbar, contact header with its scope
// grid, footer, and the order in which the pieces stream into the file.
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "assets.hpp"
#include "corvane/common/hash.hpp"
#include "corvane/common/text.hpp"
#include "corvane/export_formats/html_document.hpp"
#include "corvane/export_formats/page_helpers.hpp"
#include "corvane/export_model/identity.hpp"
#include "corvane/export_model/report_time.hpp"
#include "corvane/export_model/vocabulary.hpp"
#include "phone_page.hpp"

namespace corvane::report::phone {
namespace {

using exports::ExportLanguage;
using exports::ExportResult;
using exports::Label;

// Assembles the page around the message stream and sees it safely into a file. The facts are
// derived from the input once and then read by each piece; the pieces append markup to one shared
// buffer, which is drained to the sink between them. The order is fixed, because the header leaves
// elements open that the footer closes, and because the head carries hashes of the script and
// handlers that appear later in the page. A failure at any step ends the writing, and the file is
// then discarded instead of committed.
constexpr std::string_view kUnknownConversation = "Unknown conversation";
// The product's address in the footer, as plain text (not a link).
constexpr std::string_view kProductAddress = "corvane.app";

// Absent, empty and white-space-only texts all count as blank. The presence test comes first, so
// the text is read only when there is one.
bool is_blank(const std::optional<std::string>& text) { return !text || trim(*text).empty(); }

// Expects the normalized code that also goes into the page's lang attribute. Any code not listed
// gets the English title.
std::string_view page_title(std::string_view code) {
  if (code == "pl") return "Raport Corvane";
  if (code == "fr") return "Rapport Corvane";
  if (code == "es") return "Informe de Corvane";
  if (code == "de") return "Corvane-Bericht";
  if (code == "nl") return "Corvane-rapport";
  return "Corvane Report";
}

// The toolbar is English in every language but Polish.
struct ToolbarTexts {
  std::string_view logo;
  std::string_view header;
  std::string_view print;
};

ToolbarTexts toolbar_texts(ExportLanguage language) {
  if (language == ExportLanguage::Pl) return {"Raport Corvane", "Nagłówek", "Drukuj"};
  return {"Corvane Report", "Header", "Print"};
}

// ---- Content policy ----
// Only our own script may run: the script element and the three inline handlers are allowed by
// the SHA-256 of their exact text, so markup that slipped through escaping could not run anything.

std::string base64(const std::array<std::uint8_t, 32>& bytes) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // For 32 bytes the loop runs ten times, covers bytes 0 to 29 and yields 40 symbols. It leaves i
  // at 30, which the code after it relies on. An array of another length would need a different
  // tail.
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form one 24-bit number, read out as four 6-bit indexes from the top. Bytes 4D 61
    // 6E give 19, 22, 5 and 46, hence "TWFu".
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (const int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  // 32 bytes leave two over: three symbols and one "=".
  const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
  // The last two bytes fill only the top 16 bits, so the third symbol ends in two zero bits and
  // the shift by 0 is left out. With the "=" the result is always 44 characters long.
  for (const int shift : {18, 12, 6}) out += kAlphabet[(n >> shift) & 63];
  out += '=';
  return out;
}

// The single quotes are part of the policy's syntax for a hash source. The browser hashes the
// exact text it finds, so a single added space or line break in the script element would stop the
// script from running.
std::string sha256_source(std::string_view text) {
  Sha256 hash;
  hash.update(text);
  return "'sha256-" + base64(hash.finish()) + "'";
}

// A hash alone covers script elements; 'unsafe-hashes' extends it to inline handlers, and without
// it the buttons would do nothing. A new inline handler needs its own hash here. No default-src or
// style-src is set, so the page's own style elements stay unaffected.
std::string content_security_policy(std::string_view script_text) {
  return fmt::format("script-src {} 'unsafe-hashes' {} {} {}; object-src 'none'; base-uri 'none'; form-action 'none'",
                     sha256_source(script_text), sha256_source(kToggleHeaderHandler), sha256_source(kPrintHandler),
                     sha256_source(kCloseLightboxHandler));
}

// ---- Head and toolbar ----

void write_head(std::string& out, const exports::ReportInput& input, const PhonePageFacts& facts,
                std::string_view script_text) {
  const std::string_view code = exports::normalized_report_language_code(input.request.app_language);
  out += "<!DOCTYPE html>\n<html lang=\"";
  out += code;
  out += "\">\n<head>\n<meta charset=\"UTF-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"";
  out += content_security_policy(script_text);  // base64 and quotes only: nothing to escape
  out += "\">\n<title>";
  out += page_title(code);
  out += "</title>\n<style>\n";
  out += assets::phone_css;
  out += "</style>\n</head>\n<body>\n";
  // Doubled braces are how fmt writes a literal brace: a width of 390 gives ":root {
  // --inline-image-width: 390px; }". Standing after the stylesheet, this rule wins over an equally
  // specific one there.
  out += fmt::format("<style>:root {{ --inline-image-width: {}px; }}</style>\n", facts.inline_image_width);
}

void write_toolbar(std::string& out, ExportLanguage language) {
  const ToolbarTexts texts = toolbar_texts(language);
  out += R"(<div class="toolbar"><div class="toolbar-left"><div class="toolbar-logo">)";
  // A dark rounded square with four short bars, two grey and two amber.
  out += R"(<svg width="18" height="18" viewBox="0 0 18 18" aria-hidden="true">)"
         R"(<rect width="18" height="18" rx="4" fill="#1c1c1e"/>)"
         R"(<rect x="4" y="4.5" width="7" height="1.6" rx="0.8" fill="#8e8e93"/>)"
         R"(<rect x="4" y="7.5" width="10" height="1.6" rx="0.8" fill="#f59e0b"/>)"
         R"(<rect x="4" y="10.5" width="8" height="1.6" rx="0.8" fill="#8e8e93"/>)"
         R"(<rect x="4" y="13.5" width="5" height="1.6" rx="0.8" fill="#f59e0b"/></svg>)";
  out += texts.logo;
  out += R"(</div></div><div class="toolbar-actions">)";
  // The handler comes from the same constant that the policy hashes, so markup and hash cannot
  // drift apart. Typing the call out here would break that link.
  out += fmt::format(R"(<button type="button" class="toolbar-btn active" id="btn-header" onclick="{}">)",
                     kToggleHeaderHandler);
  // A window with a header bar.
  out += R"(<svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" )"
         R"(stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">)"
         R"(<rect x="3" y="3" width="18" height="18" rx="2"/><line x1="3" y1="9" x2="21" y2="9"/></svg>)";
  out += texts.header;
  out += fmt::format(R"(</button><button type="button" class="toolbar-btn" onclick="{}">)", kPrintHandler);
  // A printer.
  out += R"(<svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" )"
         R"(stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">)"
         R"(<polyline points="6 9 6 2 18 2 18 9"/>)"
         R"(<path d="M6 18H4a2 2 0 0 1-2-2v-5a2 2 0 0 1 2-2h16a2 2 0 0 1 2 2v5a2 2 0 0 1-2 2h-2"/>)"
         R"(<rect x="6" y="14" width="12" height="8"/></svg>)";
  out += texts.print;
  out += "</button></div></div>\n";
}

// ---- Header ----

// The exclusive end of the range as the last moment inside it.
std::int64_t last_moment_before(std::int64_t end_ms) {
  // A range that ends at midnight, 00:00:00.000, is shown as 23:59:59 of the day before. The
  // smallest value is returned unchanged, since subtracting from it would overflow a signed
  // integer.
  return end_ms == std::numeric_limits<std::int64_t>::min() ? end_ms : end_ms - 1;
}

// The bounds to the second, with the zone: a bound a moment after a message must not read like
// that message's time.
std::string header_range_markup(const exports::ReportInput& input, ExportLanguage language) {
  const auto& request = input.request;
  const std::string_view zone = request.time_zone;
  // Bounds set in the request take precedence over the times of the messages. The start is
  // inclusive and shown as it is; only the exclusive end is moved back by a millisecond.
  if (request.date_from_utc_ms && request.date_to_utc_ms) {
    return timestamp_span_html("datetime", request.date_from_utc_ms, zone) + " – " +
           timestamp_span_html("datetime", last_moment_before(*request.date_to_utc_ms), zone);
  }
  if (request.date_from_utc_ms) {
    return exports::from_label(language, timestamp_span_html("datetime", request.date_from_utc_ms, zone));
  }
  if (request.date_to_utc_ms) {
    return exports::through_label(language,
                                  timestamp_span_html("datetime", last_moment_before(*request.date_to_utc_ms), zone));
  }
  // These are the times of actual messages, not an exclusive bound, so the last one is shown
  // without the step back. Both must be known, else the label for the full conversation is used.
  if (input.scope.first_message_at_ms && input.scope.last_message_at_ms) {
    return timestamp_span_html("datetime", input.scope.first_message_at_ms, zone) + " – " +
           timestamp_span_html("datetime", input.scope.last_message_at_ms, zone);
  }
  return std::string(exports::label(Label::full_conversation, language));
}

// The line under the contact's name: the conversation's identifier, else its participants, when
// either says more than the name.
std::optional<std::string> secondary_line(const exports::ReportInput& input, const std::string& contact_name) {
  // An identifier equal to the name adds nothing, so the search goes on to the participants
  // instead of stopping here.
  if (auto raw = exports::report_raw_identifier(input.scope); raw && *raw != contact_name) return raw;
  if (input.scope.participant_summary) {
    // Trimmed before the comparison, so a summary that differs from the name only by surrounding
    // spaces is not repeated under it.
    const std::string_view summary = trim(*input.scope.participant_summary);
    if (!summary.empty() && summary != contact_name) return std::string(summary);
  }
  return std::nullopt;
}

// Leaves `.messages`, `.report` and `.report-card` open on return. The message stream has to
// follow directly, and then the footer, which closes all three.
void write_header(std::string& out, const exports::ReportInput& input, const PhonePageFacts& facts) {
  const ExportLanguage language = facts.language;
  const std::string_view zone = facts.time_zone;
  const auto& scope = input.scope;
  // Refers to a string inside the facts, without a copy. It feeds both the initials and the
  // heading, so the two always agree.
  const std::string& name = facts.contact_name ? *facts.contact_name : facts.display_title;

  out += R"(<div class="report-card"><div class="report">)";
  out += R"(<div class="report-header" id="report-header"><div class="header-top"><div class="report-contact-avatar">)";
  append_escaped_html(out, contact_initials(name));
  out += R"(</div><div class="header-contact-info"><div class="report-contact-name">)";
  // A contact's name as it is; without one the conversation is named by its identifier, whose
  // bidirectional controls are shown, as on the line below a name.
  out += facts.contact_name ? escape_html(name) : escape_identifier(name);
  out += "</div>";
  if (facts.contact_name) {
    // Asked only when there is a contact name; otherwise the heading already shows the display
    // title as an identifier.
    if (auto line = secondary_line(input, *facts.contact_name)) {
      out += R"(<div class="report-contact-number">)";
      out += escape_identifier(*line);
      out += "</div>";
    }
  }
  out += R"(</div></div><div class="scope-grid">)";

  // The value is handed on as markup, so the calls below escape any stored text first. A new row
  // with text from the backup must do the same.
  auto item = [&](Label row, std::string_view value_markup, bool mono) {
    write_phone_scope_item(out, exports::label(row, language), value_markup, mono, false);
  };
  // Mono values are identifiers: their bidirectional controls are shown.
  item(Label::conversation,
       facts.contact_name ? escape_html(facts.display_title) : escape_identifier(facts.display_title),
       !facts.contact_name);
  item(Label::date_range, header_range_markup(input, language), false);
  item(Label::source_device,
       is_blank(scope.device_name) ? std::string(exports::label(Label::unknown_device, language))
                                   : escape_html(*scope.device_name),
       false);
  item(Label::backup_date, timestamp_span_html("datetime", scope.backup_created_at_ms, zone), false);
  item(Label::imported, timestamp_span_html("datetime", scope.imported_at_ms, zone), false);
  item(Label::exported, timestamp_span_html("datetime", input.generated_at_ms, zone), false);
  // A name "A" with type "B" reads "A (B)". The type is shown only as an addition to a name, and
  // the text is escaped after joining so that both parts are covered.
  if (!is_blank(scope.product_name)) {
    std::string model(trim(*scope.product_name));
    if (!is_blank(scope.product_type)) model += fmt::format(" ({})", trim(*scope.product_type));
    item(Label::device_model, escape_html(model), false);
  }
  // At most one owner row is written: the phone number if known, else the Apple ID, else the
  // display name. The first two are identifiers and set as mono.
  if (facts.owner_phone) {
    item(Label::owner_number, escape_identifier(*facts.owner_phone), true);
  } else if (facts.owner_apple_id) {
    item(Label::owner_apple_id, escape_identifier(*facts.owner_apple_id), true);
  } else if (facts.owner_display_name) {
    item(Label::device_owner, escape_html(*facts.owner_display_name), false);
  }
  item(Label::messages, std::to_string(input.message_count), false);
  item(Label::attachments, std::to_string(input.attachment_record_count), false);
  // Closes the scope grid and the report header, then opens the container that receives the
  // message rows.
  out += R"(</div></div><div class="messages">)";
  out += '\n';
}

// Closes `.messages`, then the footer closes `.report` and `.report-card`.
void write_footer(std::string& out, const exports::ReportInput& input, const PhonePageFacts& facts) {
  out += R"(</div><div class="report-footer">)";
  out += exports::label(Label::generated_by, facts.language);
  out += " <strong>Corvane</strong> · ";
  out += kProductAddress;
  out += " &nbsp;·&nbsp; ";
  append_escaped_html(out, exports::counted_text(exports::CountedLabel::messages, facts.language, input.message_count));
  out += " · ";
  append_escaped_html(out, exports::counted_text(exports::CountedLabel::attachments, facts.language,
                                                 input.attachment_record_count));
  out += " &nbsp;·&nbsp; ";
  out += exports::label(Label::exported, facts.language);
  out += ' ';
  // The same instant as the "exported" row of the header, so the two agree.
  out += timestamp_span_html("datetime", input.generated_at_ms, facts.time_zone);
  out += "</div></div></div>\n";
}

}  // namespace

ExportResult<void> PageStream::drain() {
  // Nothing to write counts as success, and the sink is not called.
  if (text_.empty()) return {};
  auto written = sink_.write(text_);
  // Cleared before the result is looked at, so the buffer is empty after a failure too. The lost
  // markup is not written again, which is why callers must stop at an error.
  text_.clear();
  if (!written) return std::unexpected(exports::ExportError::filesystem(written.error()));
  return {};
}

PhonePageFacts derive_phone_page_facts(const exports::ReportInput& input) {
  const auto& scope = input.scope;
  const auto& request = input.request;
  PhonePageFacts facts;
  facts.language = exports::export_language_from_value(request.app_language);
  facts.time_zone = request.time_zone;

  // A view into the scope's title; the facts below take their own copies of it.
  const std::string_view title = trim(scope.title);
  // A blank title and the placeholder both mean that nobody is named, and neither is taken over as
  // a heading.
  const bool title_names_someone = !title.empty() && title != kUnknownConversation;
  // A title equal to the raw participant summary is itself an identifier, not a name. "Mum" with
  // the summary "+1 555 0100" becomes the contact name; "+1 555 0100" with that same summary does
  // not. With no summary to compare, the title is accepted.
  if (request.include_contact_names && title_names_someone &&
      (is_blank(scope.raw_participant_summary) || title != trim(*scope.raw_participant_summary))) {
    facts.contact_name = std::string(title);
  }
  if (facts.contact_name) {
    facts.display_title = *facts.contact_name;
  } else if (title_names_someone) {
    facts.display_title = std::string(title);
  } else if (auto raw = exports::report_raw_identifier(scope)) {
    // Used when the title is blank or the placeholder. Without an identifier either, the
    // translated label for a conversation stands in.
    facts.display_title = std::move(*raw);
  } else {
    facts.display_title = std::string(exports::label(Label::conversation, facts.language));
  }

  facts.owner_display_name = exports::owner_display_name(scope, request);
  facts.owner_phone = exports::report_owner_phone_number(scope, request);
  facts.owner_apple_id = exports::report_owner_apple_id(scope);
  facts.inline_image_width = inline_image_width(request.image_size);
  return facts;
}

ExportResult<void> write_iphone_html_document(exports::ByteSink& sink, const exports::ReportInput& input,
                                              const PhonePageFacts& facts) {
  // Built before the head, because the policy there needs its hash. The same string is written at
  // the end of the page; building it differently there would make the hash fail.
  auto script_text = phone_script_text(input);
  if (!script_text) return std::unexpected(std::move(script_text.error()));

  PageStream out(sink);
  write_head(out.text(), input, facts, *script_text);
  write_toolbar(out.text(), facts.language);
  write_header(out.text(), input, facts);
  // The head and header reach the sink before the first message. From here on an error leaves a
  // partial page in the sink, which the caller has to deal with.
  if (auto drained = out.drain(); !drained) return drained;

  if (auto stream = write_phone_message_stream(out, input, facts); !stream) return stream;

  write_footer(out.text(), input, facts);
  // Without appendices the footer simply stays in the buffer and goes out with the viewer and
  // script in the last drain.
  if (phone_appendices_enabled(input.request)) {
    if (auto appendices = write_phone_appendices(out, input, facts); !appendices) return appendices;
  }
  write_phone_viewer_and_script(out.text(), *script_text);
  return out.drain();
}

ExportResult<void> write_iphone_html_file(const std::filesystem::path& path, const exports::ReportInput& input) {
  const PhonePageFacts facts = derive_phone_page_facts(input);
  // The script's constants are checked before anything touches the disk.
  if (auto script_text = phone_script_text(input); !script_text) return std::unexpected(std::move(script_text.error()));

  auto file = exports::PendingFile::create(path);
  if (!file) return std::unexpected(std::move(file.error()));
  exports::BufferedFileWriter writer(file->fd());
  // From the creation of the file on, each failure up to the commit discards it before the error
  // is returned.
  if (auto written = write_iphone_html_document(writer, input, facts); !written) {
    file->discard();
    return written;
  }
  // The writer is buffered, so the end of the page may still be in memory after the document
  // reports success. It must be flushed before the commit, or the finished file could be cut
  // short.
  if (auto flushed = writer.flush(); !flushed) {
    file->discard();
    return std::unexpected(exports::ExportError::filesystem(flushed.error()));
  }
  return file->commit();
}

}  // namespace corvane::report::phone
