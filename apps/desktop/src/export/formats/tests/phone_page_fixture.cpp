// Writes the phone-style pages the browser check opens: `xss/` holds a conversation whose every
// text from the library is hostile markup; `de-tokyo/` and `pl-new-york/` hold the same small
// conversation in two languages and zones. Each folder gets `index.html` and a picture in media/.
//
// Usage: phone_page_fixture <output folder>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvane/export_formats/html_document.hpp"
#include "corvane/export_model/report_input.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::exports::MemoryMessageSource;
using corvane::exports::RenderAttachment;
using corvane::exports::RenderAttachmentsByMessage;
using corvane::exports::ReportInput;
using corvane::exports::StartHtmlExportRequest;
using corvane::store::ExportChatScopeSummary;
using corvane::store::ExportMessageRecord;
using corvane::store::ExportParticipantRecord;

// 2024-03-01 23:30:00 UTC: already 2 March in Tokyo, still 1 March in New York.
constexpr std::int64_t kInstant = 1709335800000;

// A 1 x 1 PNG.
constexpr unsigned char kPixel[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00,
    0x0c, 0x49, 0x44, 0x41, 0x54, 0x08, 0xd7, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0x18,
    0xdd, 0x8d, 0xb0, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// The source number is kept 500 above the id, so message 3 carries 503 and a page that mixes the
// two up can be seen.
ExportMessageRecord message(std::int64_t id, std::int64_t utc_ms, std::string text, bool from_me) {
  ExportMessageRecord m;
  m.id = id;
  m.source_message_id = 500 + id;
  m.timestamp_utc_ms = utc_ms;
  m.text = std::move(text);
  m.from_me = from_me;
  return m;
}

// The name is display text: both paths point at the one file that Page::write puts in media/. A
// hostile name therefore never becomes a path on disk, and the picture still loads.
RenderAttachment picture(std::string name) {
  RenderAttachment a;
  a.filename = std::move(name);
  a.attachment.mime_type = "image/png";
  a.attachment.total_bytes = sizeof kPixel;
  a.is_image = true;
  a.copied_to_export = true;
  a.relative_path = "media/000001-pixel.png";
  a.preview_path = "media/000001-pixel.png";
  return a;
}

struct Page {
  ExportChatScopeSummary scope;
  StartHtmlExportRequest request;
  std::vector<ExportMessageRecord> messages;
  std::vector<ExportParticipantRecord> participants;
  RenderAttachmentsByMessage attachments;

  // Media, inline images, contact names and the three appendices are switched on together, so one
  // text is shown in the stream, the header and the tables alike.
  Page() {
    scope.import_id = "import-1";
    scope.backup_path = "/backups/0000";
    scope.imported_at_ms = kInstant;
    scope.backup_created_at_ms = kInstant;
    scope.participant_count = 3;
    request.include_media = true;
    request.inline_images = true;
    request.include_contact_names = true;
    request.include_technical_appendix = true;
    request.include_message_index_appendix = true;
    request.include_attachment_appendix = true;
  }

  bool write(const fs::path& folder) const {
    // Makes the page's own folder along with media/, and has to come first because an ofstream
    // creates no folders. Folders that already exist are accepted; a failure throws.
    fs::create_directories(folder / "media");
    // Binary mode matters because the picture holds the bytes 0x0d 0x0a, which a text-mode stream
    // may change on some platforms.
    std::ofstream(folder / "media" / "000001-pixel.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(kPixel), sizeof kPixel);
    std::uint64_t attachment_count = 0;
    // Link previews count like files here, so the four entries under message 4 of the hostile page
    // give 4.
    for (const auto& [id, list] : attachments) attachment_count += list.size();
    MemoryMessageSource source(messages);
    // The values go in by position. The attachment total stands twice, as records and as copied
    // files, with 0 missing after it. Using kInstant as the export time keeps the page the same
    // from run to run.
    const ReportInput input{scope,    request,          source,           messages.size(), participants,
                            attachments, kInstant, attachment_count, attachment_count, 0};
    auto written = corvane::report::write_html_document(folder / "index.html", input, {});
    if (!written) std::fprintf(stderr, "%s: %s\n", folder.c_str(), written.error().display().c_str());
    return written.has_value();
  }
};

// Every text the library hands the page, as markup that must stay text.
Page hostile_page() {
  // The word inside an alert points to the field or markup it sits in, so a box that opens in the
  // browser tells what got through.
  Page page;
  page.request.time_zone = "UTC";
  // The leading quote and bracket would close an attribute and its tag. The "&amp;" has to show as
  // those five characters; a page that shows "&" did not escape the ampersand.
  page.scope.title = R"("><svg onload=alert('title')> <script>alert('title2')</script> Tom &amp; Jerry's)";
  page.scope.raw_participant_summary = R"(<img src=x onerror=alert('raw')>)";
  page.scope.participant_summary = R"(<img src=x onerror=alert('summary')>)";
  page.scope.device_name = R"(<script>alert('device')</script>)";
  // The x delimiter is needed because the text itself holds a bracket followed by a quote, which
  // would end a plain raw string early.
  page.scope.product_name = R"x(<iframe src="javascript:alert('product')">)x";
  // This one needs no script: taken as markup, it would blank the whole page.
  page.scope.service_name = R"(<style>body{display:none}</style>)";
  page.scope.owner_display_name = R"(" onmouseover="alert('owner'))";
  page.scope.backup_path = R"(/backups/<img src=x onerror=alert('path')>)";

  ExportMessageRecord first = message(1, kInstant, R"(<script>alert('text')</script>)", false);
  first.sender_display_name = R"(<b onmouseover=alert('name')>Eve</b>)";
  first.sender_value = R"(javascript:alert('handle'))";
  // The text below is an ordinary literal because it needs a real line break; in a raw string the
  // backslash and n would stay two characters.
  ExportMessageRecord second =
      message(2, kInstant + 60'000, "\"><svg onload=alert('svg')>\nTom &amp; Jerry's \"quote\"", false);
  second.sender_value = R"(<img src=x onerror=alert('sender')>)";
  ExportMessageRecord third =
      message(3, kInstant + 120'000, R"x(javascript:alert('link') <a href="javascript:alert('a')">x</a>)x", true);
  // With no text, this message leaves its attachments to stand alone. They are filed under its id,
  // 4, further down.
  ExportMessageRecord fourth = message(4, kInstant + 180'000, "", true);
  page.messages = {first, second, third, fourth};

  RenderAttachment preview;
  preview.filename = "link preview";
  preview.is_link_preview = true;
  // One address has a script scheme; the other is a proper https address whose quote tries to
  // close the href it is put into.
  preview.link_urls = {R"(javascript:alert('preview'))", R"(https://example.com/?q="><script>alert('q')</script>)"};
  RenderAttachment hostile_picture = picture(R"("><img src=x onerror=alert('file')>.png)");
  RenderAttachment script_path;
  script_path.filename = "<script>alert('card')</script>.txt";
  script_path.copied_to_export = true;
  // Marked as copied, so the page takes this for a packaged file, although write() puts no such
  // file on disk.
  script_path.relative_path = R"(javascript:alert('path'))";
  RenderAttachment data_path;
  data_path.filename = "data.html";
  data_path.copied_to_export = true;
  data_path.relative_path = R"(data:text/html,<script>alert('data')</script>)";
  data_path.attachment.mime_type = R"(text/html"><script>alert('mime')</script>)";
  page.attachments[4] = {preview, hostile_picture, script_path, data_path};
  return page;
}

// A small conversation for the time check; the picture opens the viewer.
Page plain_page(std::string language, std::string zone) {
  // The same instant, 23:30 UTC, reads 08:30 in Tokyo and 18:30 in New York, so the day shown
  // depends on the zone alone.
  Page page;
  page.request.app_language = std::move(language);
  page.request.time_zone = std::move(zone);
  page.scope.title = "Alice";
  page.scope.raw_participant_summary = "+1 555 0100";
  ExportMessageRecord incoming = message(1, kInstant, "Hello", false);
  incoming.sender_value = "+1 555 0100";
  page.messages = {incoming, message(2, kInstant + 60'000, "", true)};
  // The key is the message id. Message 2 has an empty text, so the picture appears without words
  // beside it.
  page.attachments[2] = {picture("pixel.png")};
  return page;
}

// Texts as the phone shows them: every kind of line break, runs of spaces, a direction override
// in a text and in a sender's name.
Page texts_page() {
  Page page;
  page.request.time_zone = "UTC";
  page.scope.title = "Group";
  ExportMessageRecord breaks = message(1, kInstant, "one\rtwo\r\nthree\nfour\u2028five\u2029six  seven   eight", false);
  breaks.sender_value = "+1 555 0100";
  breaks.sender_display_name = "Ann";
  // Characters after U+202E are laid out from right to left, so this is drawn as "abcfed" while
  // the stored order stays "abc", control, "def".
  ExportMessageRecord controls = message(2, kInstant + 60'000, "abc\u202Edef", false);
  controls.sender_value = "+1 555 0101";
  controls.sender_display_name = "Bo\u202Eb";
  page.messages = {breaks, controls};
  return page;
}

// The night Adelaide's clock goes back (2023-04-02, 03:00 ACDT -> 02:00 ACST): two messages 55
// minutes apart whose clock readings are 02:05 and 02:00.
Page clock_back_page() {
  Page page = plain_page("en", "Australia/Adelaide");
  // 15:35 UTC plus 10:30 gives 02:05, and 16:30 UTC plus 9:30 gives 02:00: the later message has
  // the earlier clock reading.
  page.messages = {message(1, 1680363300000, "before", false), message(2, 1680366600000, "after", true)};
  page.messages[0].sender_value = "+1 555 0100";
  // plain_page filed its picture under id 2, which would otherwise hang on the new message
  // "after".
  page.attachments.clear();
  return page;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  const fs::path out = argv[1];
  // The chain stops at the first page that fails, so the folders after it are not written. The
  // exit status is then 1; a wrong call gives 2.
  const bool ok = hostile_page().write(out / "xss") && plain_page("de", "Asia/Tokyo").write(out / "de-tokyo") &&
                  plain_page("pl", "America/New_York").write(out / "pl-new-york") && texts_page().write(out / "texts") &&
                  clock_back_page().write(out / "adelaide");
  return ok ? 0 : 1;
}
