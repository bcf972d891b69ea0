// The appendices of the phone-style page (the technical grid, the message index and the
// attachment inventory, in a second card), the full-screen image viewer and the page script.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "assets.hpp"
#include "corvane/export_formats/page_helpers.hpp"
#include "corvane/export_model/report_time.hpp"
#include "corvane/export_model/vocabulary.hpp"
#include "phone_page.hpp"

namespace corvane::report::phone {
namespace {

using exports::ExportLanguage;
using exports::ExportResult;
using exports::Label;
using exports::LabelTemplate;

// 24 x 24 stroke drawings of the section headings.
constexpr std::string_view kIconOpen =
    R"(<svg width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" )"
    R"(stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">)";
// Shapes only: icon() adds the opening tag and the closing one. The last line is 0.01 units long,
// and the round caps set in kIconOpen turn it into a visible dot.
constexpr std::string_view kInformationDrawing =
    R"(<circle cx="12" cy="12" r="10"/><line x1="12" y1="16" x2="12" y2="11"/><line x1="12" y1="8" x2="12.01" y2="8"/>)";
// The three lines on the left, from x 3 to 3.01, are drawn as bullets by the same round caps.
constexpr std::string_view kListDrawing =
    R"(<line x1="8" y1="6" x2="21" y2="6"/><line x1="8" y1="12" x2="21" y2="12"/><line x1="8" y1="18" x2="21" y2="18"/>)"
    R"(<line x1="3" y1="6" x2="3.01" y2="6"/><line x1="3" y1="12" x2="3.01" y2="12"/><line x1="3" y1="18" x2="3.01" y2="18"/>)";
constexpr std::string_view kPaperClipDrawing =
    R"(<path d="M21.44 11.05l-9.19 9.19a6 6 0 0 1-8.49-8.49l9.19-9.19a4 4 0 0 1 5.66 5.66l-9.2 9.19a2 2 0 0 1-2.83-2.83)"
    R"(l8.49-8.48"/>)";

// The drawing goes in as raw markup, so only constants such as the ones above belong here.
std::string icon(std::string_view drawing) { return std::string(kIconOpen) + std::string(drawing) + "</svg>"; }

// ---- Texts of the appendices that the label table does not hold ----

std::string_view no_attachment_files_packaged(ExportLanguage language) {
  // There is no default case: English leaves the switch and shares the final return, which also
  // catches a value outside the enumeration.
  switch (language) {
    case ExportLanguage::Pl:
      return "Nie spakowano żadnych plików załączników";
    case ExportLanguage::Fr:
      return "Aucun fichier joint n’a été empaqueté";
    case ExportLanguage::Es:
      return "No se empaquetó ningún archivo adjunto";
    case ExportLanguage::De:
      return "Es wurden keine Anhangsdateien verpackt";
    case ExportLanguage::Nl:
      return "Er zijn geen bijlagebestanden verpakt";
    case ExportLanguage::En:
      break;
  }
  return "No attachment files packaged";
}

// Names the enabled appendices in the order in which write_phone_appendices writes them; a change
// of order there has to be made here too. With the technical and attachment appendices on, names
// holds two entries and the two-part template joins them. The result is plain text, which the
// caller escapes.
std::string enabled_appendix_list(const exports::StartHtmlExportRequest& request, ExportLanguage language) {
  std::vector<std::string_view> names;
  if (request.include_technical_appendix) names.push_back(exports::label(Label::supporting_metadata_subtitle, language));
  if (request.include_message_index_appendix) names.push_back(exports::label(Label::message_index_subtitle, language));
  if (request.include_attachment_appendix) names.push_back(exports::label(Label::attachment_inventory_subtitle, language));
  switch (names.size()) {
    case 1:
      return std::string(names[0]);
    case 2:
      return exports::fill_template(LabelTemplate::list_of_two, language, {names[0], names[1]});
    case 3:
      return exports::fill_template(LabelTemplate::list_of_three, language, {names[0], names[1], names[2]});
    // Reached when no appendix is enabled, as at most three names can be collected.
    default:
      return {};
  }
}

// ---- Technical section ----

void write_technical_section(std::string& out, const exports::ReportInput& input, const PhonePageFacts& facts) {
  const ExportLanguage language = facts.language;
  const auto& scope = input.scope;
  // Kept as a std::string because it serves as the fallback of value_or on optional strings.
  const std::string unavailable(exports::label(Label::unavailable, language));

  // The heading escapes its texts itself, so the labels are passed as they are.
  write_phone_appendix_heading(out, icon(kInformationDrawing), exports::label(Label::export_scope, language),
                               exports::label(Label::supporting_metadata_and_provenance, language));
  out += R"(<div class="scope-grid">)";
  // Names as they are; identifiers with their bidirectional controls shown.
  auto item = [&](std::string_view item_label, std::string_view value, bool mono, bool full = false) {
    write_phone_scope_item(out, item_label, mono ? escape_identifier(value) : escape_html(value), mono, full);
  };
  // An absent value leaves no cell at all, unlike the rows below that use value_or and always show
  // a cell with a fallback text.
  auto optional_item = [&](std::string_view item_label, const std::optional<std::string>& value, bool mono) {
    if (value) item(item_label, *value, mono);
  };
  auto localized = [language](Label row) { return exports::label(row, language); };

  item(localized(Label::conversation_title), facts.display_title, false);
  // value_or returns a temporary string here; the string_view parameter may point into it because
  // the temporary lives until the call has ended.
  item("Service", scope.service_name.value_or(unavailable), false);
  item(localized(Label::source_device), scope.device_name.value_or(std::string(localized(Label::unknown_device))),
       false);
  item(localized(Label::ios_version), scope.ios_version.value_or(unavailable), false);
  optional_item(localized(Label::product_name), scope.product_name, false);
  optional_item(localized(Label::product_type), scope.product_type, true);
  optional_item(localized(Label::owner_phone), facts.owner_phone, true);
  optional_item("Owner Apple ID", facts.owner_apple_id, true);
  optional_item(localized(Label::owner_display), facts.owner_display_name, false);
  optional_item(localized(Label::serial_number), scope.serial_number, true);
  optional_item("Device GUID", scope.device_guid, true);
  optional_item("IMEI", scope.imei, true);
  optional_item("IMEI 2", scope.imei_2, true);
  optional_item("MEID", scope.meid, true);
  item(localized(Label::date_range), exports::render_date_range_text(input.request, scope), true);
  item("Source chat ID", std::to_string(scope.source_chat_id), false);
  item("Import ID", scope.import_id, true);
  item("Backup ID", scope.backup_id.value_or(unavailable), true);
  item("Backup path", scope.backup_path, true, true);
  // Bypasses item() because the timestamp is already markup: escaping it again would show its tags
  // as text.
  write_phone_scope_item(out, localized(Label::export_generated),
                         timestamp_span_html("iso", input.generated_at_ms, facts.time_zone), true, false);
  item(localized(Label::timestamp_timezone), input.request.time_zone, false);
  out += "</div>";
}

// ---- Message index ----

ExportResult<void> write_index_section(PageStream& out, const exports::ReportInput& input,
                                       const PhonePageFacts& facts) {
  // The rows are built in the text buffer of the stream and drained after each message, so the
  // index need not be held in memory as a whole by this function.
  const ExportLanguage language = facts.language;
  write_phone_appendix_heading(
      out.text(), icon(kListDrawing), exports::label(Label::message_index, language),
      exports::counted_text(exports::CountedLabel::messages, language, input.message_count) + " · " +
          std::string(exports::label(input.request.order == exports::HtmlExportOrder::NewestFirst
                                         ? Label::index_newest_first
                                         : Label::index_oldest_first,
                                     language)));
  out.text() += R"(<div class="idx-list"><div class="idx-header"><span>#</span><span>)";
  out.text() += exports::label(Label::timestamp, language);
  out.text() += "</span><span>";
  out.text() += exports::label(Label::direction, language);
  out.text() += "</span><span>";
  out.text() += exports::label(Label::sender, language);
  out.text() += "</span><span>";
  out.text() += exports::label(Label::source_id, language);
  out.text() += "</span></div>\n";

  // Rows are numbered from 1 in walk order. The inventory cards number messages in the same way,
  // so a card's number points to its index row as long as both walks yield the same order.
  std::uint64_t number = 0;
  auto walked = input.messages.for_each_message([&](const store::ExportMessageRecord& message) {
    std::string& text = out.text();
    text += fmt::format(R"(<div class="idx-row"><span class="idx-num">{}</span><span>)", ++number);
    text += timestamp_span_html("datetime", message.timestamp_utc_ms, facts.time_zone);
    // The class and the label below are both chosen by from_me and have to stay in step.
    text += message.from_me ? R"(</span><span class="idx-dir out">)" : R"(</span><span class="idx-dir in">)";
    text += exports::label(message.from_me ? Label::outgoing : Label::incoming, language);
    text += "</span><span>";
    append_message_index_sender_label(text, message, input.scope, input.request);
    text += fmt::format(R"(</span><span class="idx-id">{}</span></div>)", message.source_message_id);
    text += '\n';
    // Returned to the walk, so that a failed write can come back as the result checked below.
    return out.drain();
  });
  // On failure the list element stays open; the caller passes the error on and writes nothing
  // more.
  if (!walked) return walked;
  out.text() += "</div>";
  return {};
}

// ---- Attachment inventory ----

struct AttachmentFiles {
  // Includes files without a declared size, which add nothing to either sum below.
  std::uint64_t count = 0;
  std::uint64_t packaged_bytes = 0;      // declared sizes of the files copied into the package
  std::uint64_t not_packaged_bytes = 0;  // declared sizes of the others
};

// Adds without wrapping round: the sum stops at the largest count.
std::uint64_t saturating_add(std::uint64_t total, std::uint64_t size) {
  // The free room is worked out first because total + size could wrap before it was compared. With
  // total 5 below the maximum and size 10, room is 5, so the result is the maximum.
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - total;
  return size > room ? std::numeric_limits<std::uint64_t>::max() : total + size;
}

// Every attachment but link previews, copied or not, with the sizes of those in the package and of
// the others apart.
AttachmentFiles count_attachment_files(const exports::RenderAttachmentsByMessage& attachments) {
  AttachmentFiles files;
  // Only sums are taken, so the order of the groups has no effect and message_id is not needed.
  for (const auto& [message_id, list] : attachments) {
    for (const exports::RenderAttachment& attachment : list) {
      // write_inventory_section skips link previews by the same test. The two must agree, or the
      // count in the heading would differ from the cards below it.
      if (attachment.is_link_preview) continue;
      ++files.count;
      // An undeclared size counts as 0 bytes, while the file itself has already been counted.
      const std::uint64_t size = attachment.attachment.total_bytes.value_or(0);
      // A reference to one of the two sums, so the addition below updates the struct directly.
      std::uint64_t& total = attachment.copied_to_export ? files.packaged_bytes : files.not_packaged_bytes;
      total = saturating_add(total, size);
    }
  }
  return files;
}

// Writes one complete card. The message number comes from the caller, because the attachment alone
// does not tell its message's place in the walk.
void write_inventory_card(std::string& out, const exports::RenderAttachment& attachment, std::uint64_t message_number,
                          ExportLanguage language) {
  const AttachmentInventoryKind kind = attachment_inventory_kind(attachment);
  out += R"(<div class="att-card"><div class="att-icon )";
  // The class and the badge go in unescaped, so attachment_inventory_kind must supply text that is
  // fit for markup.
  out += kind.css_class;
  out += "\">";
  out += kind.badge;
  out += R"(</div><div class="att-info"><div class="att-name">)";
  out += escape_identifier(attachment.filename);
  out += R"(</div><div class="att-detail">)";
  // The MIME type in the label comes from the backup.
  out += escape_identifier(fmt::format("{} · {}", exports::attachment_metadata_label(attachment),
                                       exports::fill_template(LabelTemplate::message_number, language,
                                                              {std::to_string(message_number)})));
  out += R"(</div></div><div class="att-meta"><div class="att-size">)";
  // Tests for presence, not for a value above zero: a declared size of 0 is formatted as a size,
  // and only an absent one reads as unknown.
  if (attachment.attachment.total_bytes) {
    out += exports::format_attachment_size(*attachment.attachment.total_bytes);
  } else {
    out += exports::label(Label::unknown, language);
  }
  // A file that is not in the package is a warning, never the green of a packaged one.
  const bool unavailable =
      attachment.missing_from_backup || attachment.not_kept_at_import || attachment.retained_copy_unavailable;
  out += unavailable ? R"(</div><span class="att-badge missing">)" : R"(</div><span class="att-badge">)";
  if (attachment.not_kept_at_import && attachment.attachment.backup_holds_file && !attachment.missing_from_backup) {
    // The import looked the file up in the backup's file list: the badge says what it found.
    out += exports::not_kept_at_import_text(attachment, language);
  } else {
    // The first matching state wins. A file both missing from the backup and not kept at import
    // reads as missing, and copied_to_export is looked at only when none of the three unavailable
    // flags is set.
    out += exports::label(attachment.missing_from_backup         ? Label::missing
                          : attachment.not_kept_at_import        ? Label::not_kept
                          : attachment.retained_copy_unavailable ? Label::copy_unavailable
                          : attachment.copied_to_export          ? Label::packaged
                                                                 : Label::metadata,
                          language);
  }
  out += "</span></div></div>\n";
}

ExportResult<void> write_inventory_section(PageStream& out, const exports::ReportInput& input,
                                           const PhonePageFacts& facts) {
  const ExportLanguage language = facts.language;
  // The heading comes before the cards and shows the totals, so the attachments are counted in a
  // pass of their own before the messages are walked.
  const AttachmentFiles files = count_attachment_files(input.attachments);
  write_phone_appendix_heading(
      out.text(), icon(kPaperClipDrawing), exports::label(Label::attachment_inventory, language),
      attachment_file_summary(language, files.count, files.packaged_bytes, files.not_packaged_bytes,
                              PackagingCounts{
                                  .copied = input.copied_attachment_count,
                                  .missing_from_backup = input.missing_attachment_count,
                                  .not_kept = input.not_kept_attachment_count,
                                  .retained_copy_unavailable = input.retained_copy_unavailable_count,
                              }));
  out.text() += R"(<div class="attachment-list">)";
  // With no files, or link previews only, one placeholder card replaces the list and the messages
  // are not walked.
  if (files.count == 0) {
    out.text() += R"(<div class="att-card"><div class="att-icon file">FILE</div><div class="att-info"><div class="att-name">)";
    out.text() += exports::label(Label::no_retained_attachments, language);
    out.text() += R"(</div><div class="att-detail">)";
    out.text() += exports::label(Label::export_did_not_package_attachment_files, language);
    // Closes four elements: the detail, the info block, the card and the attachment list itself.
    out.text() += "</div></div></div></div>";
    return {};
  }
  std::uint64_t number = 0;
  auto walked = input.messages.for_each_message([&](const store::ExportMessageRecord& message) {
    // Counts every message, also those without attachments. If the first two have none and the
    // third has two files, both cards show message number 3.
    ++number;
    for (const exports::RenderAttachment& attachment : exports::attachments_of(input.attachments, message.id)) {
      if (!attachment.is_link_preview) write_inventory_card(out.text(), attachment, number, language);
    }
    // Drains once per message, after all of its cards.
    return out.drain();
  });
  if (!walked) return walked;
  out.text() += "</div>";
  return {};
}

// Keeps a JSON string from ending the script element it is written into.
std::string script_safe_json_string(const std::string& value) {
  // dump() adds the quotes and escapes quotes and backslashes. It throws on text that is not valid
  // UTF-8, which phone_script_text catches.
  const std::string json = nlohmann::json(value).dump();
  std::string out;
  for (const char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// write_phone_appendices does not make this test itself: with all three switches off it would
// still write the break and an empty card.
bool phone_appendices_enabled(const exports::StartHtmlExportRequest& request) {
  return request.include_technical_appendix || request.include_message_index_appendix ||
         request.include_attachment_appendix;
}

// The icon is written as markup, the title and the subtitle are escaped. Callers pass plain text
// for those two, as text escaped beforehand would be escaped twice.
void write_phone_appendix_heading(std::string& out, std::string_view icon_markup, std::string_view title,
                                  std::string_view subtitle) {
  out += R"(<div class="appendix-heading"><div class="appendix-heading-icon">)";
  out += icon_markup;
  out += R"(</div><div class="appendix-heading-text"><h3>)";
  append_escaped_html(out, title);
  out += "</h3><p>";
  append_escaped_html(out, subtitle);
  out += "</p></div></div>";
}

// Builds one line of plain text, joined by middle dots. For 5 files with 3 copied, 1 missing and 1
// not kept it gives the total, 3 packaged, 1 missing, 1 not kept, and then the size of the
// unpackaged files if it is above zero.
std::string attachment_file_summary(ExportLanguage language, std::uint64_t file_count, std::uint64_t packaged_bytes,
                                    std::uint64_t not_packaged_bytes, const PackagingCounts& counts) {
  using exports::CountedLabel;
  // Returns before the counts are looked at; otherwise 0 copied of 0 files would pass the test for
  // all packaged.
  if (file_count == 0) return std::string(no_attachment_files_packaged(language));
  // The number covers all files, but the size beside it covers only the packaged ones.
  std::string summary = exports::fill_template(LabelTemplate::files_total, language,
                                               {exports::counted_text(CountedLabel::files, language, file_count),
                                                exports::format_attachment_size(packaged_bytes)});
  // Puts the separator before each part, so the summary must already hold its first part.
  const auto append = [&](std::string_view part) {
    summary += " · ";
    summary += part;
  };
  const std::uint64_t unavailable = counts.missing_from_backup + counts.not_kept + counts.retained_copy_unavailable;
  // Both conditions are needed. With 4 files, none unavailable and 0 copied, the first holds but
  // the second fails, and the line goes on to state 0 packaged files.
  if (unavailable == 0 && counts.copied >= file_count) {
    append(exports::label(Label::all_packaged, language));
    return summary;
  }
  // The packaged count always (none were, without media); each kind of unavailable file only when
  // there is one, by its own reason.
  append(exports::counted_text(CountedLabel::packaged_files, language, counts.copied));
  // The order of this array is the order of the reasons in the text.
  const std::pair<CountedLabel, std::uint64_t> reasons[] = {
      {CountedLabel::missing_from_backup_files, counts.missing_from_backup},
      {CountedLabel::not_kept_files, counts.not_kept},
      {CountedLabel::retained_copy_unavailable_files, counts.retained_copy_unavailable},
  };
  for (const auto& [row, count] : reasons) {
    if (count > 0) append(exports::counted_text(row, language, count));
  }
  // The sizes the backup declared for the files that are not here, never added to the package's.
  if (not_packaged_bytes > 0) {
    // Left out when the sum is 0, which also happens when the unpackaged files declare no size.
    append(exports::fill_template(LabelTemplate::files_not_packaged_size, language,
                                  {exports::format_attachment_size(not_packaged_bytes)}));
  }
  return summary;
}

// Writes the enabled sections in a fixed order into one shared card. The first error returns at
// once with elements still open, so a page that failed here is incomplete.
ExportResult<void> write_phone_appendices(PageStream& out, const exports::ReportInput& input,
                                          const PhonePageFacts& facts) {
  const auto& request = input.request;
  out.text() += R"(<div class="appendix-break"><div class="appendix-break-title">)";
  out.text() += exports::label(Label::appendix_detail, facts.language);
  out.text() += R"(</div><div class="appendix-break-sub">)";
  append_escaped_html(out.text(), enabled_appendix_list(request, facts.language));
  out.text() += R"(</div></div><div class="report-card" style="border-radius: 16px;"><div class="appendix">)";
  out.text() += '\n';

  if (request.include_technical_appendix) {
    out.text() += R"(<div class="appendix-section">)";
    // Returns no result because it only appends to the buffer; its text leaves with a later drain.
    write_technical_section(out.text(), input, facts);
    out.text() += "</div>\n";
  }
  if (request.include_message_index_appendix) {
    out.text() += R"(<div class="appendix-section">)";
    if (auto index = write_index_section(out, input, facts); !index) return index;
    out.text() += "</div>\n";
  }
  if (request.include_attachment_appendix) {
    out.text() += R"(<div class="appendix-section">)";
    if (auto inventory = write_inventory_section(out, input, facts); !inventory) return inventory;
    out.text() += "</div>\n";
  }
  out.text() += "</div></div>\n";
  // Passes on what the last section and the closing tags left in the buffer, and reports a failure
  // of that write too.
  return out.drain();
}

// Builds the script without writing it, so text that cannot be encoded is reported as an error and
// not thrown at the caller.
ExportResult<std::string> phone_script_text(const exports::ReportInput& input) {
  std::string zone;
  std::string locale;
  try {
    zone = script_safe_json_string(input.request.time_zone);
    locale = script_safe_json_string(std::string(exports::normalized_report_locale(input.request.app_language)));
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(exports::ExportError::serialization(error.what()));
  }
  // The two constants come before the bundled script because a const cannot be read until its
  // declaration has run. The JSON strings bring their own quotes.
  std::string text = "\nconst reportTimeZone = " + zone + ";\nconst reportLocale = " + locale + ";\n";
  text += assets::phone_js;
  return text;
}

// Ends the document by closing body and html, so it has to be the last thing written to the page.
// The script text goes in unchanged and must not contain a closing script tag.
void write_phone_viewer_and_script(std::string& out, std::string_view script_text) {
  out += R"(<div class="lightbox" id="lightbox" onclick=")";
  // Lands inside a double-quoted attribute, so the handler must not contain a double quote.
  out += kCloseLightboxHandler;
  out += "\">\n  <img id=\"lightbox-img\" src=\"\" alt=\"Full-size image\">\n</div>\n";
  // Placed after the viewer's markup so that the lightbox elements exist when the script runs.
  out += "<script>";
  out += script_text;
  out += "</script>\n</body>\n</html>\n";
}

}  // namespace corvane::report::phone
