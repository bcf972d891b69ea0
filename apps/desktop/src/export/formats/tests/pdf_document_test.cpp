// The printable report page: the values it prepares, the markup of its sections and transcripts,
// the file it streams, and (with Debian's chromium) what a printed page holds.
#include "corvane/export_formats/pdf_document.hpp"

#include <unistd.h>

#include <array>
#include <cmath>
#include <fstream>
#include <future>
#include <regex>
#include <iterator>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/common/process.hpp"
#include "corvane/common/temp_dir.hpp"
#include "corvane/core/version.hpp"
#include "corvane/export_formats/html_document.hpp"
#include "corvane/export_model/report_input.hpp"
#include "corvane/export_printing/pdf_renderer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::report;
using exports::ExportLanguage;
using exports::PdfTranscriptStyle;
using exports::RenderAttachment;
using store::ExportMessageRecord;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Expected strings across the tests spell this instant out, as "1709294709000" in the markup and
// as 13:05:09 (CET) on the page, because the default zone is Europe/Warsaw, one hour ahead of UTC
// on that date. Changing the constant means changing those strings too.
constexpr std::int64_t kMarch1 = 1709294709000;  // 2024-03-01 12:05:09 UTC
// Adding whole days keeps the wall-clock time as long as no clock change lies between. The page
// tests that print Warsaw times stay before the end of March 2024, so a message a few days later
// still reads 13:05 plus its own minutes.
constexpr std::int64_t kDayMs = 86'400'000;

// Counts matches that don't overlap, because the search goes on behind the last match: "aa" is
// found twice in "aaaa". The needle must not be empty, or the position would never move forward.
std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// The text between the first `from` and the next `to` after it ("" when either is missing).
std::string between(const std::string& text, std::string_view from, std::string_view to) {
  // The result starts with `from` itself and stops before `to`: with "<a>" and "</a>", the text
  // "<a>x</a>" gives "<a>x". Searching for `to` only behind the end of `from` keeps a marker that
  // also occurs inside `from` from ending the extract at once.
  const std::size_t start = text.find(from);
  if (start == std::string::npos) return {};
  const std::size_t end = text.find(to, start + from.size());
  if (end == std::string::npos) return {};
  return text.substr(start, end - start);
}

// Builds a record whose three identifying values can be told apart on the page. Message 1 gets the
// source id 1001, so a formal row that shows 1001 has printed the source id and not the id or the
// position.
ExportMessageRecord message(std::int64_t id, std::int64_t ms, std::string text, bool from_me = false) {
  ExportMessageRecord m;
  m.id = id;
  m.source_message_id = 1000 + id;
  m.timestamp_utc_ms = ms;
  m.text = std::move(text);
  m.from_me = from_me;
  m.service_name = "iMessage";
  // An outgoing message carries no handle, so whatever the page prints as its sender has to come
  // from the owner's data in the scope or the request.
  if (!from_me) m.sender_value = "+48 600 100 200";
  return m;
}

// Sets the ids and the name and leaves every type and availability flag at its default; tests
// switch on the ones they need. Setting message_id doesn't attach the file: the caller still has
// to put it into Page::attachments under the message's id.
RenderAttachment attachment(std::int64_t id, std::int64_t message_id, std::string filename) {
  RenderAttachment a;
  a.attachment.id = id;
  a.attachment.message_id = message_id;
  a.filename = std::move(filename);
  return a;
}

// Builds the attachment that stands for a web link rather than a file. The flag matters to the
// tests because such an entry takes no "A-n" reference and is written as a link card, or left out
// when the message text already shows the link.
RenderAttachment link_preview(std::int64_t id, std::int64_t message_id, std::string url) {
  RenderAttachment a = attachment(id, message_id, "preview.pluginPayloadAttachment");
  a.is_link_preview = true;
  a.link_urls = {std::move(url)};
  return a;
}

// A conversation, the request and the page settings; render() writes the page and reads it back.
struct Page {
  // Sets up a small formal A4 report with no messages. Tests change just the settings they look
  // at, so a new default here reaches the expected markup of many of them. The header and
  // statistics sections aren't requested here; tests that read them switch them on.
  Page() {
    scope.import_id = "import-1";
    scope.backup_path = "/backups/00008030";
    scope.title = "Chat";
    scope.participant_count = 2;
    scope.imported_at_ms = kMarch1;
    request.time_zone = "Europe/Warsaw";
    request.include_contact_names = true;  // as every PDF request sets it
    settings.format = exports::ExportFormat::Pdf;
    settings.paper_size = exports::PdfExportPaperSize::A4;
    settings.transcript_style = PdfTranscriptStyle::Formal;
  }

  // The message count comes from `messages`, not from the source passed in, so a test that brings
  // its own source passes a count of 0 with it. The fixed time in place of the clock keeps the
  // output repeatable. Callers keep the source alive until the write has returned.
  exports::ReportInput input(const exports::ExportMessageSource& source) const {
    return {scope, request, source, messages.size(), participants, attachments, kMarch1, attachment_count, 0, 0};
  }

  // Returns the result instead of checking it, so that a test can expect a failure. The source is
  // a local that lives through the call, which is as long as the input built around it is needed.
  exports::ExportResult<void> write(const fs::path& path) const {
    const exports::MemoryMessageSource source(messages);
    return write_html_document(path, input(source), settings);
  }

  // Each call writes into a new temporary folder, so a test can change a setting and render again
  // without meeting its earlier page. The checks are EXPECT and not ASSERT because ASSERT returns
  // without a value, which a function that returns a string can't do.
  std::string render() const {
    auto dir = TempDir::create();
    EXPECT_TRUE(dir);
    const fs::path path = *dir / "_pdf-source.html";
    auto written = write(path);
    // The streamed part runs only when the check fails, so error() is asked for only when the
    // result really holds an error.
    EXPECT_TRUE(written) << written.error().display();
    // Binary mode gives back the bytes as they were written, which matters to tests that compare
    // line ends and text in several scripts exactly.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  store::ExportChatScopeSummary scope;
  exports::StartHtmlExportRequest request;
  std::vector<ExportMessageRecord> messages;
  std::vector<store::ExportParticipantRecord> participants;
  // Keyed by message id, not by position: attachments[1] belongs to the message whose id is 1
  // wherever it stands in `messages`. Tests that reorder the messages rely on this.
  exports::RenderAttachmentsByMessage attachments;
  // Passed to the writer as it stands and not worked out from `attachments`. A test that needs the
  // two to agree has to set it itself, as varied_conversation() does by adding up the list sizes.
  std::uint64_t attachment_count = 0;
  PageSettings settings;
};

// ---- Prepared values ----

TEST(PdfPreparedValues, ParticipantsListTheOwnerFirstAndEveryoneElseOnce) {
  store::ExportChatScopeSummary scope;
  // The owner's number is written with blanks here and as bare digits in the first participant
  // below. Both have the digits 48500000000, so the participant is recognised as the owner and not
  // listed a second time.
  scope.owner_phone_number = "+48 500 000 000";
  exports::StartHtmlExportRequest request;
  request.owner_label = "  Ruri Dezid ";
  // Six records give three entries after the owner: the first is the owner again, the fifth
  // repeats the fourth in other letter case, and the sixth is empty. In the third, name and handle
  // share the digits 15550100, so the handle stands alone without a name in brackets.
  const std::vector<store::ExportParticipantRecord> participants = {
      {std::nullopt, "48500000000", std::nullopt},              // the owner's own handle, written otherwise
      {"Anna Nowak", "+48 600 100 200", std::nullopt},           // name and handle
      {"+1 (555) 0100", "+15550100", std::nullopt},              // the name is the number written otherwise
      {"  ", " ", " bob@example.com "},                          // only a normalized value
      {std::nullopt, "BOB@example.com", std::nullopt},           // a repeat in another case
      {std::nullopt, std::nullopt, std::nullopt},                // nothing to show
  };
  EXPECT_THAT(pdf_participants(scope, request, participants),
              ElementsAre("+48 500 000 000 (Ruri Dezid)", "+48 600 100 200 (Anna Nowak)", "+15550100",
                          "bob@example.com"));

  // Without a phone number the owner is named by the Apple ID, then the device; a placeholder
  // owner label names no one.
  store::ExportChatScopeSummary no_phone;
  // The blanks around the device name are there to be trimmed. The name is the last resort: it
  // appears while there is neither a phone number nor an Apple ID, and gives way as soon as the
  // Apple ID is set below.
  no_phone.device_name = " Ruri's iPhone ";
  // The placeholder is recognised in spite of its capitals and the blanks around it. Without that
  // the owner would be listed under a label that identifies nobody.
  request.owner_label = " DEVICE owner ";
  EXPECT_THAT(pdf_participants(no_phone, request, {}), ElementsAre("Ruri's iPhone"));
  no_phone.owner_apple_id = "ruri@icloud.com";
  no_phone.owner_display_name = "Ruri";
  EXPECT_THAT(pdf_participants(no_phone, request, {}), ElementsAre("ruri@icloud.com (Ruri)"));
}

// Covers the order of fallbacks for the owner's name: a label typed for the report is trimmed and
// used, while a blank one or the placeholder counts as none. Then the stored name is taken if the
// scope has one, and otherwise there is no name at all.
TEST(PdfPreparedValues, OwnerDisplayNameIgnoresContactSettingsButNotThePlaceholder) {
  store::ExportChatScopeSummary scope;
  EXPECT_EQ(pdf_owner_display_name(scope, " Ruri "), "Ruri");
  EXPECT_EQ(pdf_owner_display_name(scope, " Device Owner "), std::nullopt);
  EXPECT_EQ(pdf_owner_display_name(scope, "   "), std::nullopt);
  scope.owner_display_name = " Stored Name ";
  EXPECT_EQ(pdf_owner_display_name(scope, "device owner"), "Stored Name");
  EXPECT_EQ(pdf_participant_identity(std::nullopt, std::nullopt), std::nullopt);
  // The two values differ in letter case alone, so they count as one identity and are printed
  // once, in the spelling of the second argument.
  EXPECT_EQ(pdf_participant_identity("ANNA@example.com", "anna@EXAMPLE.com"), "anna@EXAMPLE.com");
}

// The label comes first from the services found in the messages and falls back on the stored name
// only when that set is empty. One known service gets its usual spelling, an unknown one such as
// "rcs" stays as found even beside a stored "iMessage", and two give "Mixed".
TEST(PdfPreparedValues, ServiceLabel) {
  store::ExportChatScopeSummary scope;
  struct Case {
    std::set<std::string> names;
    std::optional<std::string> stored;
    std::string expected;
  };
  // A stored " SMS-relay " is only trimmed, while the same name found in the messages becomes
  // "SMS". A blank stored name counts as none and leads to the general word "Conversation".
  const Case cases[] = {
      {{}, " SMS-relay ", "SMS-relay"},
      {{}, "  ", "Conversation"},
      {{"imessage"}, std::nullopt, "iMessage"},
      {{"sms-relay"}, std::nullopt, "SMS"},
      {{"rcs"}, "iMessage", "rcs"},
      {{"imessage", "sms"}, std::nullopt, "Mixed"},
  };
  for (const Case& c : cases) {
    scope.service_name = c.stored;
    EXPECT_EQ(pdf_service_label(c.names, scope), c.expected);
  }
  ExportMessageRecord m;
  // The per-message name is trimmed and put in lower case, the form in which the sets above hold
  // their names. A blank service gives no name at all, so it can't enter such a set as an empty
  // entry and turn one service into "Mixed".
  m.service_name = " iMessage ";
  EXPECT_EQ(pdf_message_service_name(m), "imessage");
  m.service_name = " ";
  EXPECT_EQ(pdf_message_service_name(m), std::nullopt);
}

TEST(PdfPreparedValues, BackupTextsInTheReportLanguage) {
  // The kind names no program; a kept device snapshot says who made it.
  struct Case {
    std::string path;
    bool encrypted;
    ExportLanguage language;
    std::string type;
  };
  // The longer wording depends on a "managed-backups" folder in the path, matched without regard
  // to letter case, as the "MANAGED-Backups" row shows. Encryption is decided separately, so both
  // wordings exist with and without it.
  const std::vector<Case> cases = {
      {"/backups/00008030", true, ExportLanguage::En, "Encrypted backup"},
      {"/backups/00008030", false, ExportLanguage::En, "Unencrypted backup"},
      {"/backups/00008030", true, ExportLanguage::Fr, "Sauvegarde chiffrée"},
      {"/backups/00008030", false, ExportLanguage::Nl, "Niet-versleutelde back-up"},
      {"/home/r/.local/share/x/managed-backups/abc", true, ExportLanguage::En,
       "Encrypted backup, made by Corvane from a connected iPhone"},
      {"/Users/r/Library/Application Support/x/MANAGED-Backups/abc", false, ExportLanguage::Pl,
       "Nieszyfrowana kopia zapasowa, utworzona przez Corvane z podłączonego iPhone’a"},
      {"/x/managed-backups/abc", true, ExportLanguage::Es,
       "Copia de seguridad cifrada, creada por Corvane desde un iPhone conectado"},
      {"/x/managed-backups/abc", true, ExportLanguage::De,
       "Verschlüsseltes Backup, von Corvane von einem verbundenen iPhone erstellt"},
  };
  store::ExportChatScopeSummary scope;
  for (const Case& c : cases) {
    scope.backup_path = c.path;
    scope.encrypted = c.encrypted;
    EXPECT_EQ(pdf_backup_type_text(scope, c.language), c.type) << c.path;
    EXPECT_EQ(pdf_backup_type_text(scope, c.language).find("Finder"), std::string::npos);
  }
  // For such a managed backup the page prints a translated description in place of the folder,
  // while an ordinary backup's path is printed unchanged in any language tried here.
  scope.backup_path = "/Users/r/Library/Application Support/x/MANAGED-Backups/abc";
  EXPECT_EQ(pdf_backup_path_text(scope, ExportLanguage::De),
            "Verwaltet vom temporären Backup-Arbeitsbereich von Corvane");
  scope.backup_path = "/backups/00008030";
  EXPECT_EQ(pdf_backup_path_text(scope, ExportLanguage::Fr), "/backups/00008030");
}

// A full system name wins and is trimmed. Without one the text is put together from the kernel
// name and the version, with a capital letter: "Linux 12". When the version is missing too, the
// kernel name stays as it was passed, "linux".
TEST(PdfPreparedValues, OperatingSystemText) {
  EXPECT_EQ(pdf_operating_system_text(" Debian GNU/Linux 12 (bookworm) ", "12", "linux"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(pdf_operating_system_text("", "12", "linux"), "Linux 12");
  EXPECT_EQ(pdf_operating_system_text(" ", "", "linux"), "linux");
}

// The arguments are the total, the outgoing count and the first and last timestamp; incoming is
// the difference. The length of the span decides which rates are shown: none below seven days,
// then days, weeks, or for ninety days months, weeks and days together.
TEST(PdfPreparedValues, AverageRowsByTheSpanOfTheExport) {
  const std::int64_t start = kMarch1;
  // Below seven days, and a single message (a span of one day), there are no rates.
  EXPECT_TRUE(pdf_average_rows(ExportLanguage::En, 20, 5, start, start + kDayMs * 69 / 10).empty());
  // With one message the first and last timestamps are equal. The span then counts as one day
  // instead of zero, so nothing is divided by zero, and one day is still too short for a rate.
  EXPECT_TRUE(pdf_average_rows(ExportLanguage::En, 1, 1, start, start).empty());
  EXPECT_TRUE(pdf_average_rows(ExportLanguage::En, 0, 0, std::nullopt, std::nullopt).empty());

  // Exactly seven days is enough for the daily row: 14 messages with 7 outgoing give 7 / 7 = 1.0
  // each way and 14 / 7 = 2.0 in total.
  EXPECT_THAT(pdf_average_rows(ExportLanguage::En, 14, 7, start, start + 7 * kDayMs),
              ElementsAre(PdfAverageRow{"Average per day (incoming / outgoing / total)", "1.0 / 1.0 / 2.0"}));
  // 45 days are 6.43 weeks, and 90 / 6.43 gives 14.0 a week, all of it incoming because no message
  // was outgoing. At this length the weekly row stands alone.
  EXPECT_THAT(pdf_average_rows(ExportLanguage::En, 90, 0, start, start + 45 * kDayMs),
              ElementsAre(PdfAverageRow{"Average per week (incoming / outgoing / total)", "14.0 / 0.0 / 14.0"}));
  // Ninety days in Spanish: months of 30.4375 days, weeks, days; the suffix stays English.
  EXPECT_THAT(pdf_average_rows(ExportLanguage::Es, 30, 10, start, start + 90 * kDayMs),
              ElementsAre(PdfAverageRow{"Promedio por mes (incoming / outgoing / total)", "6.8 / 3.4 / 10.1"},
                          PdfAverageRow{"Promedio por semana (incoming / outgoing / total)", "1.6 / 0.8 / 2.3"},
                          PdfAverageRow{"Promedio por día (incoming / outgoing / total)", "0.2 / 0.1 / 0.3"}));
  // Timestamps at the ends of the range do not overflow.
  EXPECT_EQ(pdf_average_rows(ExportLanguage::En, 2, 1, INT64_MIN, INT64_MAX).size(), 3u);
}

// ---- Frame and header sections ----

TEST(PdfPage, FrameFollowsLanguagePaperAndPrinterFriendlySettings) {
  // Follows the settings that shape the page as a whole: language, paper, grey tones and image
  // width. The second render flips two of them on the same object, which shows that the output
  // depends on the settings passed in and not on an earlier call.
  Page page;
  page.messages = {message(1, kMarch1, "hi")};
  page.request.app_language = "de";
  page.settings.paper_size = exports::PdfExportPaperSize::Letter;
  page.settings.printer_friendly = true;
  // The image size reaches the page as a CSS variable, 540px for Large, in a style block that
  // opens the main element.
  page.request.image_size = exports::HtmlExportImageSize::Large;
  const std::string html = page.render();
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html>\n<html lang=\"de\">\n<head>\n"));
  EXPECT_THAT(html, HasSubstr("<title>Gesprächsbericht</title>"));
  EXPECT_THAT(html, HasSubstr("<style>@page { size: Letter; }</style>"));
  EXPECT_THAT(html, HasSubstr("filter: grayscale(100%)"));
  EXPECT_THAT(html, HasSubstr(R"(<main class="pdf-report"><style>:root { --inline-image-width: 540px; }</style>)"));
  // No header or statistics section: straight from the main element to the transcript.
  EXPECT_THAT(html, HasSubstr(R"(</style><section class="pdf-page"><h1 class="section-title">Gesprächstranskript)"));
  EXPECT_TRUE(html.ends_with("</script>\n</body>\n</html>"));
  // The page's script gets the zone and a full locale as constants. The short language code "de"
  // becomes "de-DE", the form the script uses to write the dates again in the browser.
  EXPECT_THAT(html, HasSubstr("const reportTimeZone = \"Europe/Warsaw\";\n  const reportLocale = \"de-DE\";"));

  page.settings.printer_friendly = false;
  page.settings.paper_size = exports::PdfExportPaperSize::A4;
  const std::string plain = page.render();
  EXPECT_THAT(plain, HasSubstr("<style>@page { size: A4; }</style>"));
  // The word must be missing from the whole page, stylesheet included, so the filter is written
  // only on request and not merely switched off by a class.
  EXPECT_THAT(plain, Not(HasSubstr("grayscale")));
}

TEST(PdfPage, SummarySourceDetailsAndStatistics) {
  Page page;
  page.settings.include_header_section = true;
  page.settings.include_statistics_section = true;
  // The bound changes what the summary says, not which messages are written. Message 2 lies ten
  // days behind it and is still counted below, because the choice of messages has been made before
  // the writer gets them.
  page.request.date_to_utc_ms = kMarch1 + 1;  // only an end bound
  // A name made of blanks counts as missing, so the device table must show "Unknown device"
  // instead of an empty cell.
  page.scope.device_name = "  ";
  page.scope.product_type = "iPhone15,2";
  page.scope.serial_number = "F2LXK0";
  page.scope.owner_phone_number = "+48 500 000 000";
  // The conversation began earlier and holds more than the export; the backup holds more still.
  page.scope.first_message_at_ms = kMarch1 - 30 * kDayMs;
  page.scope.message_count = 40;
  // Three totals that differ on purpose: 2 messages in the export, 40 in the conversation and 5000
  // in the backup. A section that printed the wrong one would show it at once.
  page.scope.backup_message_count = 5000;
  page.participants = {{"Anna", "+48 600 100 200", std::nullopt}};
  page.messages = {message(1, kMarch1, "a"), message(2, kMarch1 + 10 * kDayMs, "b", true)};
  page.messages[0].deleted_best_effort = true;
  RenderAttachment zip = attachment(1, 1, "notes.zip");
  // No type flag is set, and the MIME type names no known kind, so the file falls to "Other
  // attachments" in the statistics.
  zip.attachment.mime_type = "text/x-unknown";
  page.attachments[1] = {zip};
  page.attachment_count = 1;
  const std::string html = page.render();

  // Each section is cut out before it is checked, since the same labels occur in several. "Total
  // messages" stands in the summary, the statistics and the backup details, with different
  // numbers.
  const std::string summary = between(html, "Conversation summary", "</section>");
  EXPECT_THAT(summary, HasSubstr(R"(<div class="participants-list"><div><bdi>+48 500 000 000</bdi></div>)"
                                 R"(<div><bdi>+48 600 100 200</bdi> (<bdi>Anna</bdi>)</div></div>)"));
  EXPECT_THAT(summary, HasSubstr(R"(<div class="summary-label">Service</div><div class="summary-value">iMessage)"));
  EXPECT_THAT(summary, HasSubstr(R"(<div class="summary-value mono"><span data-utc-ms="1709294709000" )"
                                 R"(data-ts-kind="iso">)"));
  EXPECT_THAT(summary, HasSubstr("This report reflects a filtered date range within the conversation."));

  const std::string device = between(html, "Source device", "</table>");
  EXPECT_EQ(count_of(device, "<tr>"), 5u);  // ten rows, two to a table row
  EXPECT_THAT(device, HasSubstr(R"(Device Name</div><div class="detail-value">Unknown device)"));
  EXPECT_THAT(device, HasSubstr(R"(Device Model (device type)</div><div class="detail-value">iPhone15,2)"));
  EXPECT_THAT(device, HasSubstr(R"(Device Number/Numbers</div><div class="detail-value mono">+48 500 000 000)"));
  EXPECT_THAT(device, HasSubstr(R"(IMEI 2</div><div class="detail-value mono">Unavailable)"));
  // The pattern takes in the heading's closing tag so that the word found is the heading itself
  // and not the same word earlier in the page.
  const std::string extraction = between(html, ">Extraction</h3>", "</table>");
  EXPECT_THAT(extraction, HasSubstr(fmt::format("Corvane v{}", app::kVersion)));
  EXPECT_THAT(extraction, HasSubstr(R"(<div class="detail-label">OS</div><div class="detail-value">)"));

  const std::string statistics = between(html, "Message Statistics", "</section>");
  EXPECT_THAT(statistics, HasSubstr("<tr><td>Deleted markers</td><td>1</td></tr>"));
  EXPECT_THAT(statistics, HasSubstr("<tr><td>Participants</td><td><bdi>+48 500 000 000</bdi>, "
                                    "<bdi>+48 600 100 200</bdi> (<bdi>Anna</bdi>)</td></tr>"));
  // Message 2 is the single outgoing one. The count follows from_me and has nothing to do with
  // whether a sender handle is present.
  EXPECT_THAT(statistics, HasSubstr("<tr><td>Messages Sent (outgoing)</td><td>1</td></tr>"));
  EXPECT_THAT(statistics, HasSubstr("<tr><td>Other attachments</td><td>1</td></tr>"));
  // First and last of the exported messages, not of the conversation.
  EXPECT_THAT(statistics, HasSubstr(R"(<tr><td>First message</td><td><span data-utc-ms="1709294709000" )"));
  // 1710158709000 is kMarch1 plus 10 * 86,400,000, the time of message 2. The value shows that the
  // statistics take their ends from the messages walked.
  EXPECT_THAT(statistics, HasSubstr(R"(<tr><td>Last message</td><td><span data-utc-ms="1710158709000" )"));
  EXPECT_THAT(statistics, HasSubstr("<tr><td>Total messages</td><td>2</td></tr>"));
  // Under the backup's heading, the backup's own count; the summary gives the export's.
  EXPECT_THAT(between(html, "Backup details", "</table>"),
              HasSubstr(R"(Total messages</div><div class="detail-value">5000</div>)"));
  EXPECT_THAT(summary, HasSubstr(R"(Total messages</div><div class="summary-value">2</div>)"));
  // One message each way over ten days gives 1 / 10 = 0.1 for both directions and 2 / 10 = 0.2 in
  // total.
  EXPECT_THAT(statistics, HasSubstr("Average per day (incoming / outgoing / total)</td><td>0.1 / 0.1 / 0.2"));

  // Without an attachment of another kind the "Other attachments" row is left out.
  page.attachments.clear();
  // attachment_count is still 1 at this point; only the map was emptied. The row follows the
  // attachments themselves, so it goes away although the separate count says otherwise.
  EXPECT_THAT(page.render(), Not(HasSubstr("Other attachments")));
}

TEST(PdfPage, DateRangeSaysWhichEndsItHasAndNamesTheZone) {
  // The exclusive bound of 1709381109000 is shown as 1709381108999. That is one millisecond less,
  // but the clock reads 13:05:08 because the remaining 999 ms are cut off and not rounded up.
  constexpr std::int64_t kMarch2 = kMarch1 + kDayMs;
  const std::string march1 = R"(<span data-utc-ms="1709294709000" data-ts-kind="datetime-with-zone">)"
                             R"(2024-03-01 13:05:09 (CET)</span>)";
  // The end bound is exclusive: the range shows the millisecond before it.
  const std::string before_march2 = R"(<span data-utc-ms="1709381108999" data-ts-kind="datetime-with-zone">)"
                                    R"(2024-03-02 13:05:08 (CET)</span>)";
  struct Case {
    std::string language;
    std::optional<std::int64_t> from;
    std::optional<std::int64_t> to;
    bool conversation_times;  // the scope knows its first and last message
    std::string expected;
  };
  // One bound gives a translated word and a single time; two give a range joined by a dash. With
  // no bound the conversation's own first and last times are used, and the last is not lowered by
  // a millisecond because it is a real message's time. Without those times a fixed phrase remains.
  const Case cases[] = {
      {"en", kMarch1, std::nullopt, true, "From " + march1},
      {"pl", kMarch1, std::nullopt, true, "Od " + march1},
      {"en", std::nullopt, kMarch2, true, "Through " + before_march2},
      {"de", std::nullopt, kMarch2, true, "Bis " + before_march2},
      {"en", kMarch1, kMarch2, true, march1 + " – " + before_march2},
      {"en", std::nullopt, std::nullopt, true,
       march1 + R"( – <span data-utc-ms="1709381109000" data-ts-kind="datetime-with-zone">)"
                R"(2024-03-02 13:05:09 (CET)</span>)"},
      {"fr", std::nullopt, std::nullopt, false, "Conversation complète"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Page page;
    page.settings.include_header_section = true;
    page.request.app_language = c.language;
    page.request.date_from_utc_ms = c.from;
    page.request.date_to_utc_ms = c.to;
    if (c.conversation_times) {
      page.scope.first_message_at_ms = kMarch1;
      page.scope.last_message_at_ms = kMarch2;
    }
    page.messages = {message(1, kMarch1, "hi")};
    const std::string html = page.render();
    // The closing tags belong to the expected text, so nothing may follow the range in its cell.
    // Without them "From ..." would also match a cell that went on with an end time.
    EXPECT_THAT(html, HasSubstr(R"(</div><div class="summary-value">)" + c.expected + "</div></div>"));
    // "Report generated" names the zone the same way.
    EXPECT_THAT(html, HasSubstr(R"(data-ts-kind="iso">2024-03-01 13:05:09 (CET)</span>)"));
  }
}

// Two labels that are one phrase in English have two translations here. Looking for each inside
// its own section catches a mix-up of the two, which a search through the whole page would miss.
TEST(PdfPage, SummaryLabelsInFrench) {
  Page page;
  page.request.app_language = "fr";
  page.settings.include_header_section = true;
  page.settings.include_statistics_section = true;
  page.messages = {message(1, kMarch1, "Bonjour")};
  const std::string html = page.render();
  // The summary wording and the statistics wording of "Total messages" differ in French.
  EXPECT_THAT(between(html, "Résumé de la conversation", "</section>"), HasSubstr("Nombre de messages"));
  EXPECT_THAT(between(html, "Statistiques des messages", "</section>"), HasSubstr("Nombre total de messages"));
  EXPECT_THAT(html, HasSubstr("Sauvegarde non chiffrée"));
  EXPECT_THAT(html, HasSubstr("Conversation complète"));
}

// ---- Formal transcript ----

TEST(PdfPage, AttachmentReferencesRunOverTheExportInTranscriptOrder) {
  // Numbers run across messages in the order the transcript is written. The link preview between
  // a.jpg and b.pdf takes none, so the three files become A-1, A-2 and A-3 without a gap, and the
  // inventory has to use the same numbers for the same files.
  Page page;
  page.request.include_attachment_appendix = true;
  page.messages = {message(1, kMarch1, "two files"), message(2, kMarch1 + 1000, "")};
  page.attachments[1] = {attachment(10, 1, "a.jpg"), link_preview(11, 1, "https://example.com"),
                         attachment(12, 1, "b.pdf")};
  page.attachments[2] = {attachment(13, 2, "c.mov")};
  std::string html = page.render();
  EXPECT_THAT(html, HasSubstr(R"(two files<div><span class="attachment-pill">📎 A-1: <bdi>a.jpg</bdi></span>)"
                              R"(<span class="attachment-pill">📎 A-2: <bdi>b.pdf</bdi></span></div>)"));
  // A message with a file and no text shows only its pill.
  EXPECT_THAT(html, HasSubstr(R"(<div class="content-block"><div><span class="attachment-pill">📎 A-3: <bdi>c.mov)"));
  // The quote and bracket at the end of the pattern limit the count to elements that carry the
  // class; the stylesheet's rule of that name doesn't match.
  EXPECT_EQ(count_of(html, "attachment-pill\">"), 3u);
  EXPECT_THAT(html, HasSubstr(R"(<td class="inventory-ref">A-3</td><td>#2</td><td>c.mov</td>)"));

  // Newest first: the references start at the newest message.
  std::swap(page.messages[0], page.messages[1]);
  // Swapping the vector is all that changes, and the numbering turns round with it. The writer
  // follows the order it is given and doesn't sort by time: c.mov moves from A-3 to A-1 and its
  // message from #2 to #1.
  html = page.render();
  EXPECT_THAT(html, HasSubstr("📎 A-1: <bdi>c.mov</bdi>"));
  EXPECT_THAT(html, HasSubstr(R"(<td class="inventory-ref">A-1</td><td>#1</td><td>c.mov</td>)"));
  EXPECT_THAT(html, HasSubstr("📎 A-3: <bdi>b.pdf</bdi>"));
}

TEST(PdfPage, FormalRowsShowTimeSenderAndContent) {
  Page page;
  page.request.app_language = "pl";
  // Leaves the owner without any name: the device name is blank, and the scope has neither a phone
  // number nor an Apple ID. The third row below depends on this.
  page.scope.device_name = " ";
  // One text for two rules: the markup characters are escaped and the line break becomes a br
  // element. Were the escaping done after the break was inserted, the br itself would be printed
  // as text.
  ExportMessageRecord named = message(1, kMarch1, "a<b\nc & d");
  named.sender_display_name = "Anna";
  ExportMessageRecord same = message(2, kMarch1, "");
  // Name and handle are the same here, so the row must print the number once and leave out the
  // second line.
  same.sender_display_name = "+48 600 100 200";
  // The three bytes are U+FFFC, which marks the place of an attachment in a message. A text that
  // holds nothing else counts as empty, so the row shows the "no text" wording instead of a blank
  // cell.
  ExportMessageRecord deleted = message(3, kMarch1, "\xEF\xBF\xBC", true);  // only U+FFFC
  deleted.deleted_best_effort = true;
  page.messages = {named, same, deleted};
  const std::string html = page.render();

  const std::string first = between(html, "<tr><td>1</td>", "</tr>");
  EXPECT_THAT(first, HasSubstr(R"(<span data-utc-ms="1709294709000" data-ts-kind="date">2024-03-01</span><br>)"
                               R"(<span data-utc-ms="1709294709000" data-ts-kind="time-with-zone">13:05:09 (CET)</span>)"));
  EXPECT_THAT(first, HasSubstr(R"(<div class="sender-block"><div>Anna</div><div class="sender-meta">+48 600 100 200</div>)"));
  EXPECT_THAT(first, HasSubstr(R"(<div class="content-block">a&lt;b<br />c &amp; d</div>)"));
  // 1001 is the source message id, set by message() as 1000 plus the id. The row's first cell
  // holds the position, 1, so the two numbers can't be confused.
  EXPECT_THAT(first, HasSubstr(R"(<td class="mono">1001</td>)"));

  const std::string second = between(html, "<tr><td>2</td>", "</tr>");
  EXPECT_THAT(second, HasSubstr(R"(<div class="sender-block"><div>+48 600 100 200</div></div>)"));
  EXPECT_THAT(second, HasSubstr("[Brak treści tekstowej]"));

  // An owner with nothing to name them reads "Device owner" in every language.
  const std::string third = between(html, "<tr><td>3</td>", "</tr>");
  EXPECT_THAT(third, HasSubstr(R"(<div class="sender-block"><div>Device owner</div></div>)"));
  EXPECT_THAT(third, HasSubstr(R"(<div class="deleted-note">Ta wiadomość została usunięta.</div>[Brak treści)"));

  page.request.show_deleted_markers = false;
  // Without markers the message stays in the transcript; what goes is the note. The pattern ends
  // in the class's quote and bracket and so passes over the stylesheet.
  EXPECT_THAT(page.render(), Not(HasSubstr("deleted-note\">")));
}

TEST(PdfPage, OutgoingRowsNameTheOwnerWithTheNumberBelow) {
  Page page;
  page.scope.owner_phone_number = "+48 500 000 000";
  page.request.owner_label = "Ruri";
  page.messages = {message(1, kMarch1, "hi", true)};
  EXPECT_THAT(page.render(), HasSubstr(R"(<div>Ruri</div><div class="sender-meta">+48 500 000 000</div>)"));
}

TEST(PdfPage, LongTranscriptsAreSplitIntoTablesOfAFewHundredRows) {
  Page page;
  // With three tables for 450 messages, a full table holds between 150 and 224 rows. The test
  // leaves the exact size open but not the number of tables, so a change of the size beyond those
  // limits has to change the counts below.
  for (int i = 0; i < 450; ++i) page.messages.push_back(message(i + 1, kMarch1 + i * 1000, "m"));
  const std::string html = page.render();
  EXPECT_EQ(count_of(html, R"(<table class="formal-table">)"), 3u);
  EXPECT_EQ(count_of(html, "<thead>"), 3u);
  EXPECT_EQ(count_of(html, "</table>"), 3u);
  EXPECT_THAT(html, HasSubstr("<tr><td>450</td>"));
  // The tables share one surrounding card, so splitting them does not show as separate blocks.
  EXPECT_EQ(count_of(html, R"(<div class="transcript-card">)"), 1u);
}

// ---- Page breaks and appendices ----

TEST(PdfPage, SectionsBreakThePageOnlyWhenAnotherFollows) {
  // The last two fields are the expected results. A break is written after the transcript only if
  // another section really follows; otherwise the PDF would end in an empty page.
  struct Case {
    PdfTranscriptStyle style;
    bool index;
    bool inventory;
    bool transcript_breaks;
    bool index_written;
  };
  // The first case asks for an index in the formal style, which doesn't write one, so the request
  // alone must not cause a break. In the second the inventory follows and does cause it.
  const Case cases[] = {
      {PdfTranscriptStyle::Formal, true, false, false, false},
      {PdfTranscriptStyle::Formal, true, true, true, false},
      {PdfTranscriptStyle::Conversational, true, false, true, true},
      {PdfTranscriptStyle::Conversational, false, false, false, false},
  };
  for (const Case& c : cases) {
    Page page;
    page.messages = {message(1, kMarch1, "hi")};
    page.settings.transcript_style = c.style;
    page.request.include_message_index_appendix = c.index;
    page.request.include_attachment_appendix = c.inventory;
    const std::string html = page.render();
    const std::string opening = c.transcript_breaks ? R"(<section class="pdf-page page-break"><h1 class="section-title">Conversation Transcript)"
                                                    : R"(<section class="pdf-page"><h1 class="section-title">Conversation Transcript)";
    EXPECT_THAT(html, HasSubstr(opening));
    EXPECT_EQ(html.find("Message Index") != std::string::npos, c.index_written);
    if (c.inventory) {
      EXPECT_THAT(html, HasSubstr(R"(<section class="pdf-page"><h1 class="section-title">Attachment Inventory)"));
      // A requested inventory without attachments is still written, with one row across its six
      // columns that says so. The section therefore exists, and the transcript's break before it
      // is right.
      EXPECT_THAT(html, HasSubstr(R"(<tr><td colspan="6">No retained attachments were packaged in this export.)"));
    }
  }
}

// Looks at the index rows for one incoming and one outgoing message in French. Both directions use
// the same form, name and then number in brackets, each part in its own bdi element so that a
// right-to-left name can't reorder what stands next to it.
TEST(PdfPage, MessageIndexOfTheConversationalTranscript) {
  Page page;
  page.request.app_language = "fr";
  page.settings.transcript_style = PdfTranscriptStyle::Conversational;
  page.request.include_message_index_appendix = true;
  page.scope.owner_phone_number = "+48 500 000 000";
  page.request.owner_label = "Ruri";
  ExportMessageRecord in = message(1, kMarch1, "x");
  in.sender_display_name = "Anna";
  page.messages = {in, message(2, kMarch1 + 1, "y", true)};
  const std::string html = page.render();
  const std::string index = between(html, "Index des messages", "</section>");
  EXPECT_THAT(index, HasSubstr("<th>SENS</th>"));
  EXPECT_THAT(index, HasSubstr(R"(<span class="dir-chip in">REÇU</span></td><td><bdi>Anna</bdi> )"
                               R"((<bdi>+48 600 100 200</bdi>)</td>)"));
  // The owner's label already holds the number.
  EXPECT_THAT(index, HasSubstr(R"(<span class="dir-chip out">ENVOYÉ</span></td><td><bdi>Ruri</bdi> )"
                               R"((<bdi>+48 500 000 000</bdi>)</td>)"));
  EXPECT_THAT(index, HasSubstr(R"(</tbody><tfoot><tr><td colspan="5"></td></tr></tfoot></table>)"));
}

TEST(PdfPage, InventoryRows) {
  Page page;
  page.request.include_attachment_appendix = true;
  page.messages = {message(1, kMarch1, "files")};
  RenderAttachment small = attachment(1, 1, "Small.TXT");
  // The sizes sit on the edges of the units: 1023 stays "1023 B", 1024 becomes "1.0 KB", and
  // 1572864 is 1.5 * 1024 * 1024, "1.5 MB". The photo has no size set and gets "Unknown" instead
  // of zero.
  small.attachment.total_bytes = 1023;
  small.copied_to_export = true;
  // A name without an extension and no MIME type leave nothing to say about the kind, so the
  // second line holds the state alone, "Missing", with no separator before it. The hash is escaped
  // like any other text.
  RenderAttachment kilo = attachment(2, 1, "kilo");
  kilo.attachment.total_bytes = 1024;
  kilo.attachment.sha256 = "ab<cd";
  kilo.missing_from_backup = true;
  RenderAttachment zip = attachment(3, 1, "archive.zip");
  // The MIME type is trimmed and preferred to the extension, so the line reads "application/zip"
  // and not "zip". The other files have no MIME type and fall back on the extension in lower case:
  // "Small.TXT" gives "txt".
  zip.attachment.mime_type = " application/zip ";
  zip.attachment.total_bytes = 1572864;
  zip.copied_to_export = true;
  // Neither copied nor marked as missing, so the inventory calls it "Metadata only". The image
  // flag gives the type although no MIME type is set.
  RenderAttachment photo = attachment(4, 1, "photo.heic");
  photo.is_image = true;
  page.attachments[1] = {small, kilo, zip, photo};
  const std::string html = page.render();
  const std::string inventory = between(html, "Attachment Inventory", "</section>");
  EXPECT_THAT(inventory, HasSubstr(R"(<div class="inventory-type-main">Document</div><div class="inventory-type-sub">)"
                                   R"(txt · Packaged</div></td><td>1023 B</td><td class="mono">Unavailable</td>)"));
  EXPECT_THAT(inventory, HasSubstr(R"(<div class="inventory-type-sub">Missing</div></td><td>1.0 KB</td>)"
                                   R"(<td class="mono">ab&lt;cd</td>)"));
  EXPECT_THAT(inventory, HasSubstr(R"(<div class="inventory-type-main">application/zip</div>)"
                                   R"(<div class="inventory-type-sub">application/zip · Packaged</div></td><td>1.5 MB</td>)"));
  EXPECT_THAT(inventory, HasSubstr(R"(<div class="inventory-type-main">Image</div><div class="inventory-type-sub">)"
                                   R"(heic · Metadata only</div></td><td>Unknown</td>)"));
}

// A file the backup held but the import did not keep ("Not kept"), and one it kept whose retained
// copy could not be read ("Copy unavailable"): never "Missing" in the inventory, and the message
// still says a file was unavailable.
TEST(PdfPage, AFileTheBackupHeldIsNotMissing) {
  // Runs the two reasons through both transcript styles, four pages in all. The reasons have
  // separate flags because the inventory words them differently, and neither may fall back on the
  // wording for a file that the backup didn't hold.
  for (const bool kept : {false, true}) {
    for (const PdfTranscriptStyle style : {PdfTranscriptStyle::Formal, PdfTranscriptStyle::Conversational}) {
      SCOPED_TRACE(kept ? "retained copy unavailable" : "not kept");
      Page page;
      page.settings.transcript_style = style;
      page.request.include_attachment_appendix = true;
      page.request.include_media = true;
      page.messages = {message(1, kMarch1, "a clip")};
      RenderAttachment clip = attachment(1, 1, "clip.mov");
      clip.is_video = true;
      (kept ? clip.retained_copy_unavailable : clip.not_kept_at_import) = true;
      page.attachments[1] = {clip};
      const std::string html = page.render();
      const std::string inventory = between(html, "Attachment Inventory", "</section>");
      EXPECT_THAT(inventory, HasSubstr(kept ? R"(<div class="inventory-type-sub">mov · Copy unavailable</div>)"
                                            : R"(<div class="inventory-type-sub">mov · Not kept</div>)"));
      // Searched in the whole page and not just in the inventory, so the transcript can't say
      // "Missing" either.
      EXPECT_THAT(html, Not(HasSubstr("Missing")));
      EXPECT_THAT(html, Not(HasSubstr("Unavailable in backup")));
      if (style == PdfTranscriptStyle::Conversational) {
        EXPECT_THAT(html, HasSubstr(kept ? "Retained copy unavailable" : "Not kept at import"));
        EXPECT_THAT(html, HasSubstr("unavailable during export packaging"));
      }
    }
  }
}

// ---- Conversational transcript ----

TEST(PdfPage, ConversationalBlocksFollowRunsDaysAndSenders) {
  Page page;
  page.settings.transcript_style = PdfTranscriptStyle::Conversational;
  // More than two participants make this a group chat, and that brings out the label above an
  // incoming bubble. With the default of two the expected label wouldn't be written.
  page.scope.participant_count = 3;
  page.request.app_language = "pl";
  ExportMessageRecord first = message(1, kMarch1, "one");
  ExportMessageRecord second = message(2, kMarch1 + 1000, "two\nlines & more");
  // The handle is compared without the blanks around it. Otherwise the second message would start
  // a new run and repeat the sender's label.
  second.sender_value = " +48 600 100 200 ";  // the same sender written with blanks
  // A day later, from the other side and over another service. It must open a new day, end the run
  // before it and take the SMS colour, all in one block.
  ExportMessageRecord sms = message(3, kMarch1 + kDayMs, "", true);
  sms.service_name = "SMS";
  sms.deleted_best_effort = true;
  page.messages = {first, second, sms};
  const std::string html = page.render();

  // Three messages fall on two calendar days, so two separators are expected: the second message
  // shares the first one's day and gets none.
  EXPECT_EQ(count_of(html, R"(<div class="date-sep">)"), 2u);
  EXPECT_THAT(html, HasSubstr(R"(<div class="conversation-card"><div class="conversation-group" role="group">)"
                              R"(<div class="date-sep"><span class="date-sep-text">)"
                              R"(<span data-utc-ms="1709294709000" data-ts-kind="day">)"));
  // The first message of a group chat is labelled; the second continues its run.
  EXPECT_THAT(html, HasSubstr(R"(<div class="msg-block in"><div class="msg-row in"><div class="msg-sender-label">)"
                              R"(+48 600 100 200</div><div class="bubble">one</div>)"));
  // The last bubble of a run is its "tail", and in this run it is the one followed by a time. The
  // first bubble above has neither the class nor the label's absence.
  EXPECT_THAT(html, HasSubstr(R"(<div class="msg-block in"><div class="msg-row in tail"><div class="bubble tail">)"
                              R"(two<br />lines &amp; more</div><span class="msg-time">)"));
  EXPECT_THAT(html, HasSubstr(" · #2</span>"));
  // A deleted, empty outgoing SMS: the marker alone, and the English note in a Polish report.
  EXPECT_THAT(html, HasSubstr(R"(<div class="msg-block out"><div class="msg-row out sms run-break tail">)"
                              R"(<div class="bubble tail deleted"><div class="deleted-inline">)"
                              R"(Ta wiadomość została usunięta</div></div>)"));
  EXPECT_THAT(html, HasSubstr(R"(<div class="msg-note">Best-effort deleted/recovered marker present.</div>)"));
}

TEST(PdfPage, ConversationalAttachmentsWithAndWithoutMedia) {
  Page page;
  page.settings.transcript_style = PdfTranscriptStyle::Conversational;
  // Describes a file that was copied into the export: the flag and both paths belong together. The
  // part without media below takes the three back together for the same reason.
  RenderAttachment photo = attachment(1, 1, "photo.jpg");
  photo.is_image = true;
  photo.copied_to_export = true;
  photo.relative_path = "media/000001-photo.jpg";
  photo.preview_path = "media/000001-photo.jpg";
  RenderAttachment lost = attachment(2, 2, "lost.pdf");
  lost.is_pdf = true;
  lost.missing_from_backup = true;
  // The second message's text contains the same address as its link preview and the third one's
  // text contains none. That difference decides whether a link card is written.
  page.messages = {message(1, kMarch1, ""), message(2, kMarch1 + 1, "see https://example.com"),
                   message(3, kMarch1 + 2, "no link")};
  page.attachments[1] = {photo};
  page.attachments[2] = {lost, link_preview(3, 2, "https://example.com")};
  page.attachments[3] = {link_preview(4, 3, "https://example.org/a?b=1&c=2")};

  page.request.include_media = true;
  page.request.inline_images = true;
  std::string html = page.render();
  // A photo without text: the image and no bubble; the time follows it.
  EXPECT_THAT(html, HasSubstr(R"(<div class="msg-media"><img src="./media/000001-photo.jpg" alt="photo.jpg" /></div>)"
                              R"(<span class="msg-time">)"));
  EXPECT_THAT(html, HasSubstr(R"(<div class="file-card"><div class="file-card-icon">PDF</div>)"));
  EXPECT_THAT(html, HasSubstr("One or more attachments referenced by this message were unavailable during export "
                              "packaging."));
  // The link in the text makes the preview's card unnecessary; without one the card is written.
  EXPECT_EQ(count_of(html, "LINK</div>"), 1u);
  // The ampersand in the address is escaped inside the attribute, so "b=1&c=2" is written as
  // "b=1&amp;c=2" and the browser reads the original address back.
  EXPECT_THAT(html, HasSubstr(R"(<a class="file-card" href="https://example.org/a?b=1&amp;c=2" target="_blank")"));
  EXPECT_THAT(html, Not(HasSubstr("msg-note\">A-")));

  // Inline images off: a card that names the copy but links nowhere, since a printed link would be
  // an absolute file URL into the exporter's folders.
  page.request.inline_images = false;
  html = page.render();
  EXPECT_THAT(html, HasSubstr(R"(<div class="file-card"><div class="file-card-icon">IMG</div>)"
                              R"(<div class="file-card-info"><div class="file-card-name">photo.jpg</div>)"
                              R"(<div class="file-card-size">image file · bundled · media/000001-photo.jpg</div>)"));
  EXPECT_THAT(html, Not(HasSubstr("download=")));

  // Without media nothing is copied: every file is a plain card, and the references point into
  // the inventory.
  page.request.include_media = false;
  // Puts the photo in the state an export without media leaves it in: known, but with no copy and
  // no path to one.
  page.attachments[1][0].relative_path.reset();
  page.attachments[1][0].preview_path.reset();
  page.attachments[1][0].copied_to_export = false;
  html = page.render();
  EXPECT_THAT(html, HasSubstr(R"(<div class="file-card"><div class="file-card-icon">IMG</div>)"));
  // The numbers again pass over link previews: the photo is A-1 and the lost file A-2, although
  // the second message holds a preview as well.
  EXPECT_THAT(html, HasSubstr(R"(<div class="msg-note">A-1 <bdi>photo.jpg</bdi></div><span class="msg-time">)"));
  EXPECT_THAT(html, HasSubstr(R"(<div class="msg-note">A-2 <bdi>lost.pdf</bdi></div>)"));
}

TEST(PdfPage, ConversationalNumbersFollowTheExportOrder) {
  Page page;
  page.settings.transcript_style = PdfTranscriptStyle::Conversational;
  // Fills the vector from the newest message to the oldest, so m5 stands first and m1 fifth while
  // the ids run the other way. Position and id agree for m3 alone, which lets the test tell them
  // apart.
  for (int i = 5; i >= 1; --i) page.messages.push_back(message(i, kMarch1 + i * 1000, "m" + std::to_string(i)));
  const std::string html = page.render();
  EXPECT_THAT(html, HasSubstr(R"(<div class="bubble tail">m1</div><span class="msg-time"><span data-utc-ms="1709294710000" )"
                              R"(data-ts-kind="time">)"));
  EXPECT_THAT(between(html, ">m1<", "</span></span>"), Not(HasSubstr("#")));
  EXPECT_THAT(html, HasSubstr(" · #5</span>"));
  EXPECT_LT(html.find(">m5<"), html.find(">m1<"));
}

TEST(PdfPage, ConversationalBlocksComeInGroupsOfAFewHundred) {
  Page page;
  page.settings.transcript_style = PdfTranscriptStyle::Conversational;
  // An empty conversation still gets its card, with no group inside. An empty group element here
  // would mean that a group is opened before there is a block to put in it.
  EXPECT_THAT(page.render(), HasSubstr(R"(<div class="conversation-card"></div></section>)"));
  for (int i = 0; i < 450; ++i) page.messages.push_back(message(i + 1, kMarch1 + i * 1000, "m"));
  const std::string html = page.render();
  EXPECT_EQ(count_of(html, R"(<div class="conversation-group" role="group">)"), 3u);
  // Every message has its block whatever group it falls into; none is lost or repeated where one
  // group ends and the next begins.
  EXPECT_EQ(count_of(html, R"(<div class="msg-block in">)"), 450u);
  // The last group and the card close before the section does.
  EXPECT_THAT(html, HasSubstr(" · #450</span></div></div></div></div></section>"));
}

// ---- Text from the backup ----

TEST(PdfPage, BackupTextsStandIsolatedAndFileNamesAndIdentifiersShowTheirControls) {
  // U+202E makes the text behind it display from right to left, so a file name can look as if it
  // had another extension. Names of files and identifiers therefore show it as "[U+202E]", while
  // message texts and contact names keep the character and get a note that says so.
  const std::string rlo = "\u202E";
  Page page;
  page.settings.include_header_section = true;
  page.settings.include_statistics_section = true;
  page.request.include_attachment_appendix = true;
  page.scope.serial_number = "F2L" + rlo + "XK0";
  // The same character sits in the contact's name and in the number, which are treated
  // differently: the number shows the code in brackets, while the name keeps the character inside
  // its own bdi element.
  page.participants = {{"Anna" + rlo + " Nowak", "+48 600" + rlo + " 100 200", std::nullopt}};
  ExportMessageRecord in = message(1, kMarch1, "abc" + rlo + "def");
  in.sender_value = "+48 600" + rlo + " 100 200";
  in.sender_display_name = "Anna" + rlo + " Nowak";
  page.messages = {in};
  page.attachments[1] = {attachment(1, 1, "report" + rlo + "gnp.exe")};
  std::string html = page.render();

  // Participants: each part isolated on the line, the identifier's control shown.
  EXPECT_THAT(html, HasSubstr("<div><bdi>+48 600[U+202E] 100 200</bdi> (<bdi>Anna" + rlo + " Nowak</bdi>)</div>"));
  EXPECT_THAT(html, HasSubstr(R"(<div class="detail-value mono">F2L[U+202E]XK0</div>)"));
  // The formal row: the text as written in its cell, the name in its line, the handle shown.
  // Text and name keep their controls, and each says that it holds them.
  const std::string note = "Contains text-direction control characters.";
  // The note follows the text inside the same cell, before the attachment pills, so a reader meets
  // it next to the words it is about.
  EXPECT_THAT(html, HasSubstr("<div class=\"content-block\">abc" + rlo + "def<div class=\"sender-meta\">" + note +
                              "</div><div>"));
  EXPECT_THAT(
      html, HasSubstr("<div class=\"sender-block\"><div>Anna" + rlo + " Nowak</div><div class=\"sender-meta\">" + note +
                      "</div><div class=\"sender-meta\">+48 600[U+202E] 100 200</div>"));
  EXPECT_THAT(html, HasSubstr(R"(📎 A-1: <bdi>report[U+202E]gnp.exe</bdi></span>)"));
  EXPECT_THAT(html, HasSubstr(R"(<td class="inventory-ref">A-1</td><td>#1</td><td>report[U+202E]gnp.exe</td>)"));

  page.settings.transcript_style = PdfTranscriptStyle::Conversational;
  html = page.render();
  EXPECT_THAT(html, HasSubstr(R"(<div class="file-card-name">report[U+202E]gnp.exe</div>)"));
  EXPECT_THAT(html, HasSubstr(R"(<div class="msg-note">A-1 <bdi>report[U+202E]gnp.exe</bdi></div>)"));
  EXPECT_THAT(html, HasSubstr("abc" + rlo + "def</div>"));
  EXPECT_THAT(html, HasSubstr("</span><div class=\"msg-note\">" + note + "</div>"));
  // The file name must not reach the page with the raw character anywhere, attributes included.
  // The checks above show that the visible places hold the readable form.
  EXPECT_EQ(count_of(html, "report" + rlo), 0u);
}

// ---- The file ----

// Hands over a few messages, then fails the walk the way a library read can.
class FailingSource final : public exports::ExportMessageSource {
 public:
  // The number counts from 1 and names the walk that is to fail; the walks before it run to their
  // end.
  explicit FailingSource(int fail_on_walk) : fail_on_walk_(fail_on_walk) {}
  exports::ExportResult<void> for_each_message(
      const exports::ExportVisitor<ExportMessageRecord>& visit) const override {
    // The count is raised in a const method, since the interface is const, which is why walks_ is
    // mutable. A source remembers its walks, so each attempt needs a new object.
    const bool fail = ++walks_ == fail_on_walk_;
    // A failing walk has handed over 2500 messages of 100 characters, about 250,000 bytes of text,
    // before the error comes. By then a writer that streams its output has plenty to leave behind
    // if it doesn't clean up.
    for (int i = 0; i < 3000; ++i) {
      if (fail && i == 2500) return std::unexpected(exports::ExportError::filesystem("disk went away"));
      // An error from the visitor ends the walk and is passed on unchanged, as the source's own
      // error is, so the caller sees the first thing that went wrong.
      if (auto visited = visit(message(i + 1, kMarch1 + i, std::string(100, 'x'))); !visited) return visited;
    }
    return {};
  }
  exports::ExportResult<void> for_each_reaction(
      const exports::ExportVisitor<store::ExportReactionRecord>&) const override {
    return {};
  }

 private:
  int fail_on_walk_;
  mutable int walks_ = 0;
};

TEST(PdfPageFile, AFailedWalkLeavesTheEarlierFileAndNoTemporary) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir);
  const fs::path path = *dir / "_pdf-source.html";
  // The stream is a temporary object and closes at the end of the statement, so the file is
  // complete on disk before the writer starts.
  std::ofstream(path) << "earlier";
  Page page;
  // The report is made in two walks over the messages. A failure in the first comes before any
  // transcript is written, one in the second in the middle of it; the earlier file has to survive
  // both.
  for (const int failing_walk : {1, 2}) {  // while preparing, and halfway through the transcript
    SCOPED_TRACE(failing_walk);
    const FailingSource source(failing_walk);
    auto written = write_html_document(path, page.input(source), page.settings);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(), "filesystem error: disk went away");
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "earlier");
    // One entry in the folder is the earlier file. A second one would be a temporary that the
    // failed write had left there.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir->path()), fs::directory_iterator()), 1);
  }
}

TEST(PdfPageFile, ScriptValuesThatCannotBeEncodedWriteNothing) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir);
  Page page;
  page.messages = {message(1, kMarch1, "hi")};
  // The byte 0xFF can't occur in UTF-8, so the zone can't be written as a script string. The call
  // must report a serialization error and leave the folder empty instead of producing a page with
  // a broken script.
  page.request.time_zone = "Europe/\xFF";
  auto written = page.write(*dir / "page.html");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, exports::ExportError::Kind::Serialization);
  EXPECT_TRUE(fs::is_empty(dir->path()));

  // A value that would close the script element stays inside the string.
  page.request.time_zone = "</script><script>alert(1)//";
  const std::string html = page.render();
  EXPECT_THAT(html, HasSubstr(R"(const reportTimeZone = "\u003c/script>\u003cscript>alert(1)//";)"));
  EXPECT_EQ(count_of(html, "<script>"), 1u);
}

// ---- Printed by Chromium ----

constexpr const char* kChromium = "/usr/bin/chromium";

// Failure of any kind, a tool that isn't installed included, gives an empty text. The tests then
// fail at the first check for something that must be printed.
std::string run(const std::vector<std::string>& argv) {
  auto outcome = run_process(argv);
  if (!outcome || !outcome->succeeded()) return {};
  return outcome->stdout_text;
}

// Prints the page with Chromium as the renderer would, and answers the PDF's path.
fs::path print_page(const TempDir& dir, const Page& page, const std::string& name) {
  // The name is the stem of the page, the PDF and the browser profile, so calls that share a
  // folder need different names.
  const fs::path source = dir / (name + ".html");
  const fs::path pdf = dir / (name + ".pdf");
  auto written = page.write(source);
  EXPECT_TRUE(written) << written.error().display();
  // A profile of its own keeps the browser away from the user's settings and from any instance
  // that is already running, which could otherwise take over the request.
  const fs::path profile = dir / (name + "-profile");
  ProcessOptions options;
  options.timeout = std::chrono::minutes(2);
  auto printed = run_process({kChromium, "--headless", "--no-sandbox", "--disable-gpu",
                              "--user-data-dir=" + profile.string(), "--print-to-pdf=" + pdf.string(),
                              "file://" + source.string()},
                             options);
  // Both ways of failing are reported: the browser's error output if it ran and ended badly, and
  // the process error if it gave no result at all.
  EXPECT_TRUE(printed && printed->succeeded()) << (printed ? printed->stderr_text : printed.error().message());
  return pdf;
}

TEST(PdfPagePrinted, PaperHeadingsReferencesScriptsAndHostileText) {
  // The printed tests need a real browser. Where it isn't installed they are skipped and don't
  // fail, while the markup tests above still run.
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
  auto dir = TempDir::create();
  ASSERT_TRUE(dir);

  struct Case {
    std::string language;
    exports::PdfExportPaperSize paper;
    double width;  // points
    double height;
    std::string heading;
    std::string header_cell;  // as printed, upper case
    std::string re_rendered_date;
  };
  // Sizes are in points, 72 to the inch: A4 is 210 / 25.4 * 72 = 595.28 wide, and Letter is 8.5 *
  // 72 = 612. Each language is paired with another paper, so two prints cover both.
  const Case cases[] = {
      {"en", exports::PdfExportPaperSize::A4, 595.28, 841.89, "Conversation Transcript", "TIMESTAMP", "Mar 1, 2024"},
      {"pl", exports::PdfExportPaperSize::Letter, 612, 792, "Transkrypt konwersacji", "ZNACZNIK CZASU", "1 mar 2024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    Page page;
    page.request.app_language = c.language;
    page.settings.paper_size = c.paper;
    page.request.include_attachment_appendix = true;
    page.messages.push_back(message(1, kMarch1, "Zażółć gęślą jaźń — spotkamy się w Łodzi"));
    page.messages.push_back(message(2, kMarch1 + 1000, "明天见！我们在车站门口集合。 👍", true));
    // Short enough for one line of the content column.
    page.messages.push_back(message(3, kMarch1 + 2000, "<script>document.write('PWN'+'ED')</script>"));
    // The extra rows push the table onto a second page, which the header check below needs, and
    // "Row 120" shows that the end of the table was printed.
    for (int i = 4; i <= 120; ++i) page.messages.push_back(message(i, kMarch1 + i * 1000, "Row " + std::to_string(i)));
    RenderAttachment file = attachment(1, 1, "umowa.pdf");
    file.is_pdf = true;
    // A right-to-left override in a file name would print "reportexe.png".
    page.attachments[1] = {file, attachment(2, 1, "report\u202Egnp.exe")};
    const fs::path pdf = print_page(*dir, page, c.language);

    const std::string info = run({"pdfinfo", pdf.string()});
    std::smatch size;
    // ASSERT and not EXPECT, because the next lines convert the two captured numbers and would
    // throw on empty matches.
    ASSERT_TRUE(std::regex_search(info, size, std::regex("Page size:\\s+([0-9.]+) x ([0-9.]+) pts"))) << info;
    EXPECT_NEAR(std::stod(size[1]), c.width, 0.5);
    EXPECT_NEAR(std::stod(size[2]), c.height, 0.5);

    const std::string text = run({"pdftotext", "-layout", pdf.string(), "-"});
    EXPECT_THAT(text, HasSubstr(c.heading));
    EXPECT_THAT(text, HasSubstr("A-1: umowa.pdf"));
    EXPECT_THAT(text, HasSubstr("A-2: report[U+202E]gnp.exe"));
    // "exe.png" is what the file name would look like if the override character took effect on
    // paper; the readable form checked above excludes it.
    EXPECT_THAT(text, Not(HasSubstr("exe.png")));
    EXPECT_THAT(text, HasSubstr("Zażółć gęślą jaźń"));
    EXPECT_THAT(text, HasSubstr("明天见"));
    // The script ran (the dates were re-rendered in the report's language) and the messages'
    // markup did not: it is printed as text.
    EXPECT_THAT(text, HasSubstr(c.re_rendered_date));
    EXPECT_THAT(text, HasSubstr("<script>document.write('PWN'+'ED')</script>"));
    // The message's script joins 'PWN' and 'ED' at run time. The joined word is not in its source,
    // so finding it in the PDF could only mean that the script had run.
    EXPECT_THAT(text, Not(HasSubstr("PWNED")));
    EXPECT_THAT(text, HasSubstr("Row 120"));

    // The transcript runs onto a second page, which repeats the table's header.
    const std::string page_two = run({"pdftotext", "-f", "2", "-l", "2", "-layout", pdf.string(), "-"});
    EXPECT_THAT(page_two, HasSubstr(c.header_cell));
    // The heading belongs to the first page alone. Together with the check above it shows that the
    // second page repeats the table's header and not the whole section.
    EXPECT_THAT(page_two, Not(HasSubstr(c.heading)));

    // The scripts are printed in the fonts the setup installs, not in boxes: Latin in Noto Sans,
    // CJK and emoji in their OpenType and colour fonts, which Chromium embeds as Type 3 fonts.
    const std::string families = run({"fc-list", ":", "family"});
    for (const char* family : {"Noto Sans", "Noto Sans CJK SC", "Noto Color Emoji"}) {
      EXPECT_THAT(families, HasSubstr(family)) << "scripts/setup installs the fonts";
    }
    const std::string fonts = run({"pdffonts", pdf.string()});
    // The plus sign ends the prefix a PDF puts before the name of a font embedded as a subset, so
    // the pattern finds the font inside the file and not just a reference to it.
    EXPECT_THAT(fonts, HasSubstr("+NotoSans-Regular"));
    EXPECT_THAT(fonts, HasSubstr("Type 3"));
  }
}

// The summary names the conversation and the order of the transcript, and the source details the
// backup's kind without naming a program.
TEST(PdfPagePrinted, SummaryNamesTheConversationItsOrderAndTheBackupKind) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
  auto dir = TempDir::create();
  ASSERT_TRUE(dir);
  struct Case {
    std::string language;
    exports::HtmlExportOrder order;
    std::string backup_path;
    std::vector<std::string> printed;
  };
  // The first sentence is expected in two pieces because it wraps in its cell and pdftotext puts a
  // line break there. The title is the same in both cases: it comes from the conversation and is
  // not translated.
  const Case cases[] = {
      {"en", exports::HtmlExportOrder::NewestFirst, "/data/x/managed-backups/imp-1",
       {"Weekend in Gdańsk", "Newest first", "Encrypted backup, made by Corvane from a", "connected iPhone"}},
      {"pl", exports::HtmlExportOrder::OldestFirst, "/media/backups/00008030",
       {"Weekend in Gdańsk", "Najstarsze najpierw", "Szyfrowana kopia zapasowa"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    Page page;
    page.request.app_language = c.language;
    page.request.order = c.order;
    page.settings.include_header_section = true;
    page.scope.title = "Weekend in Gdańsk";
    page.scope.backup_path = c.backup_path;
    page.scope.encrypted = true;
    page.messages = {message(1, kMarch1, "a"), message(2, kMarch1 + 1000, "b", true)};
    const std::string text = run({"pdftotext", print_page(*dir, page, c.language).string(), "-"});
    for (const std::string& expected : c.printed) EXPECT_THAT(text, HasSubstr(expected));
    EXPECT_THAT(text, Not(HasSubstr("Finder")));
  }
}

// ---- Printed by the renderer, footer and margins included ----

// Words of a page as pdftotext -bbox places them (points, origin at the top left).
struct PrintedWord {
  // printed_pages() fills these fields by position, so their order has to match the braces there;
  // a field put in between would shift the coordinates without a compile error.
  double y_min = 0;
  double y_max = 0;
  std::string text;
  double x_min = 0;
  double x_max = 0;
};

// The height is kept because y grows downwards from the top of the page: the footer's band can be
// found only by measuring back from the height.
struct PrintedPage {
  double height = 0;
  std::vector<PrintedWord> words;
};

// The number in `attribute="…"` of a line of pdftotext's box output.
double box_value(const std::string& line, std::string_view attribute) {
  const std::size_t at = line.find(std::string(attribute) + "=\"");
  // Skips the attribute's name and the two characters =" and lets stod read up to the closing
  // quote: yMin="70.5" gives 70.5. A missing attribute gives 0, which as a word's y_min would fail
  // the check of the top margin.
  return at == std::string::npos ? 0 : std::stod(line.substr(at + attribute.size() + 2));
}

// Reads the box output line by line: a page line opens a new entry, and the word lines after it go
// into the last one. A tool that fails gives an empty text and so no pages, which the callers
// notice by their count or by a gap of 0.
std::vector<PrintedPage> printed_pages(const fs::path& pdf) {
  const std::string boxes = run({"pdftotext", "-bbox", pdf.string(), "-"});
  std::vector<PrintedPage> pages;
  std::istringstream lines(boxes);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("<page ") != std::string::npos) {
      pages.push_back({box_value(line, "height"), {}});
    } else if (const std::size_t open = line.find("<word "); open != std::string::npos && !pages.empty()) {
      // Takes what stands between the opening tag's bracket and the closing tag. Entities in it
      // stay as they are, so a word with an ampersand would have to be compared in its escaped
      // form.
      const std::size_t text = line.find('>', open) + 1;
      pages.back().words.push_back({box_value(line, "yMin"), box_value(line, "yMax"),
                                    line.substr(text, line.rfind("</word>") - text), box_value(line, "xMin"),
                                    box_value(line, "xMax")});
    }
  }
  return pages;
}

// A few hundred messages whose rows differ in height: one-word and long texts, several lines,
// pictures, file cards, deleted markers, a new day every 25 messages, in a group chat.
Page varied_conversation(const fs::path& export_dir) {
  // The media files must exist before the page is printed, since the image is loaded from this
  // folder. Its 420 pixels of height make a row that can't be placed just anywhere on a page.
  fs::create_directories(export_dir / "media");
  std::ofstream(export_dir / "media/picture.svg")
      << R"(<svg xmlns="http://www.w3.org/2000/svg" width="300" height="420"><rect width="300" height="420" )"
         R"(fill="#8aa"/></svg>)";
  std::ofstream(export_dir / "media/faktura.pdf") << "%PDF-1.4\n";
  Page page;
  page.scope.participant_count = 3;
  page.scope.owner_phone_number = "+48 500 000 000";
  page.scope.device_name = "Ruri's iPhone";
  page.request.owner_label = "Ruri";
  page.request.include_media = true;
  page.request.inline_images = true;
  page.request.show_deleted_markers = true;
  page.request.include_message_index_appendix = true;
  page.request.include_attachment_appendix = true;
  page.settings.include_header_section = true;
  page.settings.include_statistics_section = true;
  const std::string sentence = "Spotkanie przesunięte na czwartek, bo sala na dole jest zajęta do południa. ";
  std::string paragraph;
  for (int i = 0; i < 9; ++i) paragraph += sentence;
  for (int i = 0; i < 320; ++i) {
    // 25 messages a day, one minute apart: message index 319 falls on day 12 at minute 19. The
    // whole run covers thirteen days from March 1 and stays clear of the clock change.
    const std::int64_t ms = kMarch1 + (i / 25) * kDayMs + (i % 25) * 60'000;
    std::string text;
    // Six shapes in turn, from one word to nine sentences, so that page breaks meet rows of very
    // different heights. The empty text at remainder 4 gets a file further down, so those messages
    // still have something to show.
    switch (i % 6) {
      case 0: text = "ok"; break;
      case 1: text = sentence + sentence; break;
      case 2: text = paragraph; break;
      case 3: text = "pierwsza linia\ndruga linia\ntrzecia linia\nczwarta linia"; break;
      case 4: text = ""; break;
      default: text = sentence; break;
    }
    ExportMessageRecord m = message(i + 1, ms, text, i % 3 == 0);
    // Remainders 2 and 4 of six come from this address, 1 and 5 from the default number, and 0 and
    // 3 from the owner. The sides and senders change all the time, which gives many short runs.
    if (!m.from_me && i % 2 == 0) m.sender_value = "anna@example.com";
    m.deleted_best_effort = i % 17 == 5;
    if (i % 11 == 4) {
      RenderAttachment picture = attachment(i + 1, i + 1, "IMG_" + std::to_string(i) + ".svg");
      picture.is_image = true;
      picture.copied_to_export = true;
      picture.relative_path = "media/picture.svg";
      picture.preview_path = "media/picture.svg";
      picture.attachment.total_bytes = 2048;
      page.attachments[m.id].push_back(picture);
    }
    if (i % 19 == 9) {
      // Files count from 2000, 1000 or 1 by kind, and i stays below 320, so no two attachments
      // share an id even when a message has several.
      RenderAttachment document = attachment(2000 + i, i + 1, "faktura-" + std::to_string(i) + ".pdf");
      document.is_pdf = true;
      document.copied_to_export = true;
      document.relative_path = "media/faktura.pdf";
      page.attachments[m.id].push_back(document);
    }
    if (i % 13 == 7 || i % 6 == 4) {
      RenderAttachment file = attachment(1000 + i, i + 1, "umowa-" + std::to_string(i) + ".pdf");
      file.is_pdf = true;
      // Splits these files in two: with index 7, 20 and so on they are missing from the backup,
      // and the rest are known by their data only. Both kinds of card and inventory row occur in
      // the print.
      file.missing_from_backup = i % 13 == 7;
      page.attachments[m.id].push_back(file);
    }
    // The record is moved away here, so everything that needs m.id has to come before this line.
    page.messages.push_back(std::move(m));
  }
  for (const auto& [id, list] : page.attachments) page.attachment_count += list.size();
  return page;
}

// The acceptance check of the printed layout: the renderer's margins hold the footer, so no word
// of the body lies in the bottom margin (9 mm) or in the top margin (6 mm), in both transcript
// styles, on both papers, with and without the printer-friendly colours. The same PDFs show that
// the report names its zone one way only, and that its links do not name the exporter's folders.
TEST(PdfPagePrinted, NoBodyTextInTheFooterBandOrAboveTheTopMargin) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
  auto dir = TempDir::create();
  ASSERT_TRUE(dir);
  // 72 points to the inch and 25.4 mm to the inch give 2.835 points a millimetre: the 9 mm at the
  // foot are 25.5 points and the 6 mm at the top are 17.0.
  constexpr double kPointsPerMm = 72.0 / 25.4;
  constexpr double kTolerance = 0.5;  // points: glyph boxes reach a little beyond their line

  struct Render {
    std::string name;
    fs::path export_dir;
    std::future<exports::ExportResult<exports::GeneratedReportArtifact>> printed;
  };
  // Declared after the temporary folder and therefore destroyed before it. If a check ends the
  // test early, the futures made by std::async wait in their destructors, so no browser is still
  // writing when the folder is removed.
  std::vector<Render> renders;
  // Every combination at once: each render is a browser of its own.
  for (const PdfTranscriptStyle style : {PdfTranscriptStyle::Formal, PdfTranscriptStyle::Conversational}) {
    for (const auto paper : {exports::PdfExportPaperSize::A4, exports::PdfExportPaperSize::Letter}) {
      for (const bool printer_friendly : {false, true}) {
        Render render;
        render.name = fmt::format("{} {} {}", style == PdfTranscriptStyle::Formal ? "formal" : "conversational",
                                  paper == exports::PdfExportPaperSize::A4 ? "A4" : "Letter",
                                  printer_friendly ? "printer-friendly" : "colour");
        // Each render has a folder of its own because eight run at the same time and each writes
        // the same two file names.
        render.export_dir = *dir / fmt::format("export-{}", renders.size() + 1);
        Page page = varied_conversation(render.export_dir);
        // One day before the first message, which is February 29 in this leap year. The printed
        // text must show this bound and not the time of the first message.
        page.request.date_from_utc_ms = kMarch1 - kDayMs;
        page.settings.transcript_style = style;
        page.settings.paper_size = paper;
        page.settings.printer_friendly = printer_friendly;
        ASSERT_TRUE(page.write(render.export_dir / "_pdf-source.html"));

        PdfRenderOptions options;
        // Limits the search for a browser to /usr/bin, the folder of the one checked for above, so
        // the test doesn't depend on the PATH or the applications of the machine.
        BrowserSearchInputs search;
        search.application_paths = {};
        search.path_variable = "/usr/bin";
        options.browser_search = search;
        options.profile_parent = render.export_dir.string() + "-profile";
        // The folder and the options are captured by value because `render` is moved into the
        // vector while the thread runs, and a reference to it would dangle. The launch policy
        // matters as well: without it the call could be put off until get(), and the renders would
        // run one after the other.
        render.printed = std::async(std::launch::async, [export_dir = render.export_dir, options] {
          return render_pdf_document(export_dir / "_pdf-source.html", export_dir / "report.pdf", nullptr, options);
        });
        renders.push_back(std::move(render));
      }
    }
  }

  for (Render& render : renders) {
    SCOPED_TRACE(render.name);
    // get() waits for the render and may be called once, so the result is kept in a variable for
    // the checks and the message.
    auto printed = render.printed.get();
    ASSERT_TRUE(printed) << printed.error().display();
    const fs::path pdf = render.export_dir / "report.pdf";

    const std::vector<PrintedPage> pages = printed_pages(pdf);
    // With fewer pages there would be too few breaks to say anything about the margins; the
    // conversation is made long enough for ten at least.
    ASSERT_GE(pages.size(), 10u);
    const std::string total = std::to_string(pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
      const PrintedPage& printed_page = pages[i];
      // On A4 the band begins at 841.89 - 25.51 = 816.38 points and on Letter at 792 - 25.51 =
      // 766.49. A word belongs to it if its lower edge lies below that line by more than the
      // tolerance, even if the word starts above it.
      const double footer_top = printed_page.height - 9 * kPointsPerMm;
      std::vector<std::string> in_footer;
      for (const PrintedWord& word : printed_page.words) {
        EXPECT_GE(word.y_min, 6 * kPointsPerMm - kTolerance)
            << "page " << i + 1 << ": \"" << word.text << "\" above the top margin";
        if (word.y_max > footer_top + kTolerance) in_footer.push_back(word.text);
      }
      std::vector<std::string> footer = {
          "Generated", "by", "Corvane", fmt::format("v{}", app::kVersion), "Page", std::to_string(i + 1), "of", total};
      // Sorted on both sides, so the order in which the tool lists the words doesn't matter.
      // Equality works both ways: a word of the body that strays into the band fails it, and so
      // does a missing page number.
      std::ranges::sort(in_footer);
      std::ranges::sort(footer);
      EXPECT_EQ(in_footer, footer) << "page " << i + 1 << " of " << total;
    }

    // One form of zone name (the time-zone database's abbreviation), on the range too.
    const std::string text = run({"pdftotext", pdf.string(), "-"});
    EXPECT_THAT(text, HasSubstr("From Feb 29, 2024, 13:05:09 (CET)"));
    EXPECT_THAT(text, HasSubstr("2024-03-01 13:05:09 (CET)"));  // "Report generated"
    // A browser may write a zone as an offset such as "GMT+1" where the page means "CET". One such
    // place would show the same zone in two forms within a report.
    const std::size_t gmt = text.find("GMT");
    EXPECT_EQ(gmt, std::string::npos) << text.substr(gmt == std::string::npos ? 0 : gmt - 40, 80);
    // Media links would be absolute file URLs into the export folder: the PDF has none.
    std::ifstream in(pdf, std::ios::binary);
    // The extra brackets around the first argument are needed: without them the line would be read
    // as the declaration of a function and not as a string filled from the file.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("file:"), std::string::npos);
    EXPECT_EQ(bytes.find(render.export_dir.string()), std::string::npos);
  }
}

// The printed pixels of a PDF's pages (pdftoppm at `dpi`), counted by colour.
std::map<std::array<int, 3>, std::size_t> printed_colours(const fs::path& pdf, int dpi) {
  // pdftoppm adds a page number to this root for each picture. The folder also holds the page, the
  // PDF and the profile, so the loop below goes by the start of the name.
  const fs::path root = pdf.parent_path() / (pdf.stem().string() + "-pixels");
  run({"pdftoppm", "-r", std::to_string(dpi), pdf.string(), root.string()});
  std::map<std::array<int, 3>, std::size_t> colours;
  for (const auto& entry : fs::directory_iterator(pdf.parent_path())) {
    if (!entry.path().filename().string().starts_with(root.filename().string())) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string magic;
    int width = 0;
    int height = 0;
    int maximum = 0;
    in >> magic >> width >> height >> maximum;
    // Takes the one whitespace character that ends the header. Left in the stream, it would become
    // the first pixel byte and shift every colour by one channel.
    in.get();
    EXPECT_EQ(magic, "P6");
    // Three bytes a pixel, for red, green and blue. The cast comes first so that the
    // multiplication is done in size_t and not in int.
    std::vector<unsigned char> bytes(static_cast<std::size_t>(width) * height * 3);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    for (std::size_t i = 0; i + 2 < bytes.size(); i += 3) ++colours[{bytes[i], bytes[i + 1], bytes[i + 2]}];
  }
  return colours;
}

// A deleted message's bubble prints faded, its colour at 55 % over the white page, whichever
// colour the bubble has (outgoing iMessage and SMS, incoming); the others print in full colour.
TEST(PdfPagePrinted, DeletedBubblesPrintFadedInEachColour) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
  auto dir = TempDir::create();
  ASSERT_TRUE(dir);
  Page page;
  page.settings.transcript_style = PdfTranscriptStyle::Conversational;
  page.request.show_deleted_markers = true;
  const std::string text = "A message long enough to give its bubble a wide area of one colour";
  // Twelve messages over three colours: outgoing iMessage, outgoing SMS and incoming, in turn. The
  // last six are deleted, so each colour has two full and two faded bubbles on the page.
  for (int i = 0; i < 12; ++i) {
    ExportMessageRecord m = message(i + 1, kMarch1 + i * 60'000, text, i % 3 != 2);
    if (i % 3 == 1) m.service_name = "SMS";
    m.deleted_best_effort = i >= 6;
    page.messages.push_back(std::move(m));
  }
  const std::map<std::array<int, 3>, std::size_t> colours = printed_colours(print_page(*dir, page, "deleted"), 36);

  // Pixels within one step of the colour: the PDF's colours go through rounding on the way.
  const auto pixels_of = [&](std::array<int, 3> colour) {
    std::size_t count = 0;
    for (const auto& [printed, n] : colours) {
      bool near = true;
      for (std::size_t c = 0; c < 3; ++c) near = near && std::abs(printed[c] - colour[c]) <= 1;
      if (near) count += n;
    }
    return count;
  };
  // 0.55 * colour + 0.45 * white
  const auto faded = [](std::array<int, 3> colour) {
    // For the iMessage blue, 0 gives 114.75 and so 115, 122 gives 67.1 + 114.75 = 181.85 and so
    // 182, and 255 stays 255. Rounding instead of cutting off keeps the result within the one step
    // allowed above.
    for (int& c : colour) c = static_cast<int>(std::lround(0.55 * c + 0.45 * 255));
    return colour;
  };
  const std::vector<std::pair<std::string, std::array<int, 3>>> bubbles = {
      {"iMessage out", {0x00, 0x7a, 0xff}}, {"SMS out", {0x34, 0xc7, 0x59}}, {"in", {0xe9, 0xe9, 0xeb}}};
  for (const auto& [name, colour] : bubbles) {
    SCOPED_TRACE(name);
    // At 36 dpi a pixel covers two points each way, so 500 pixels are far more than stray edge
    // pixels could add up to. Both forms must be there, or the fading would have reached all
    // bubbles or none.
    EXPECT_GT(pixels_of(colour), 500u);
    EXPECT_GT(pixels_of(faded(colour)), 500u);
  }
}

// Texts print as the phone shows them, and a text longer than a page goes on under its number,
// time and sender, marked as continued, in both styles.
TEST(PdfPagePrinted, TextsKeepBreaksAndSpacesAndLongTextsRepeatTheirHeadOnEachPage) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
  auto dir = TempDir::create();
  ASSERT_TRUE(dir);
  std::string long_text;
  // 240 lines are more than two pages can hold, which makes the text go on at least twice.
  for (int line = 1; line <= 240; ++line) long_text += fmt::format("Line {} of the long one\n", line);
  for (const PdfTranscriptStyle style : {PdfTranscriptStyle::Formal, PdfTranscriptStyle::Conversational}) {
    const std::string name = style == PdfTranscriptStyle::Formal ? "formal" : "conversational";
    SCOPED_TRACE(name);
    Page page;
    page.settings.transcript_style = style;
    // Five ways to end a line in one text: CR, CR LF, U+2028, U+2029 and LF. The CR LF has to
    // count as one break, or the expected text below would have an empty line after "bravo".
    page.messages = {message(1, kMarch1, "alpha\rbravo\r\ncharlie\u2028delta\u2029echo\nfoxtrot"),
                     message(2, kMarch1 + 1000, "golf  hotel", true), message(3, kMarch1 + 2000, long_text),
                     message(4, kMarch1 + 3000, "after the long one", true)};
    const fs::path pdf = print_page(*dir, page, name);

    const std::string text = run({"pdftotext", "-raw", pdf.string(), "-"});
    EXPECT_THAT(text, HasSubstr("alpha\nbravo\ncharlie\ndelta\necho\nfoxtrot"));
    // Two spaces print twice as wide as one ("after the" has one), in the same style of text.
    const std::vector<PrintedPage> printed = printed_pages(pdf);
    // Measures from the right edge of the word's first occurrence to the left edge of the next
    // word. Both words looked up stand in outgoing messages, so the two gaps are set in the same
    // font and size.
    const auto gap_after = [&](std::string_view word) {
      for (const PrintedPage& one : printed) {
        for (std::size_t i = 0; i + 1 < one.words.size(); ++i) {
          if (one.words[i].text == word) return one.words[i + 1].x_min - one.words[i].x_max;
        }
      }
      return 0.0;
    };
    // Two spaces should give about twice the gap. The factor 1.6 leaves room for rounding and
    // still fails if the spaces are merged into one, where the ratio would be near 1.
    EXPECT_GT(gap_after("golf"), 1.6 * gap_after("after"));

    // Every page with a line of the long text also carries its number and time; each after the
    // first says that it continues.
    const std::size_t pages = printed.size();
    std::size_t pages_with_text = 0;
    for (std::size_t number = 1; number <= pages; ++number) {
      const std::string one =
          run({"pdftotext", "-raw", "-f", std::to_string(number), "-l", std::to_string(number), pdf.string(), "-"});
      // Pages without a line of the long text have nothing to repeat. Message 4 says "after the
      // long one", which doesn't contain "of the long one", so its page isn't counted on its
      // account.
      if (one.find("of the long one") == std::string::npos) continue;
      ++pages_with_text;
      SCOPED_TRACE(one);
      // The formal style repeats the time, kMarch1 plus two seconds, and so 13:05:11; the
      // conversational style repeats the message's number.
      EXPECT_THAT(one, HasSubstr(style == PdfTranscriptStyle::Formal ? "13:05:11 (CET)" : "#3"));
      EXPECT_THAT(one, HasSubstr("+48 600 100 200"));
      if (pages_with_text > 1) {
        EXPECT_THAT(one, HasSubstr("(continued)"));
      }
    }
    // Guards the loop: with fewer pages the check for "(continued)" would run once or not at all.
    EXPECT_GE(pages_with_text, 3u);
    EXPECT_THAT(text, HasSubstr("Line 240 of the long one"));
  }
}

// The night Adelaide's clock goes back (2023-04-02, 03:00 ACDT -> 02:00 ACST): two messages 55
// minutes apart read 02:05 and 02:00. Printed, each time names its zone in the bubbles, the message
// index and the formal table, so the index reads as the instants' order; the range bound and the
// first and last message carry their seconds, and the backup date its zone.
TEST(PdfPagePrinted, TimesOnADayTheClockGoesBackNameTheirZone) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
  auto dir = TempDir::create();
  ASSERT_TRUE(dir);
  // 15:35 UTC on April 1. Adelaide is 10:30 hours ahead until the change, which gives 02:05 on
  // April 2.
  constexpr std::int64_t kBeforeChange = 1680363300000;  // 02:05:00 ACDT
  // 55 minutes later, 16:30 UTC, the first instant after the change. The offset is 9:30 hours now,
  // so the clock reads 02:00, earlier than the message before it.
  constexpr std::int64_t kAfterChange = 1680366600000;   // 02:00:00 ACST
  Page page;
  page.request.time_zone = "Australia/Adelaide";
  // One second before the first message, so the bound and the message differ in their seconds
  // alone and the report has to print them to keep the two apart.
  page.request.date_from_utc_ms = kBeforeChange - 1'000;  // 02:04:59 ACDT
  page.request.include_message_index_appendix = true;
  page.settings.include_header_section = true;
  page.settings.include_statistics_section = true;
  page.scope.backup_created_at_ms = kAfterChange + kDayMs;
  page.messages = {message(1, kBeforeChange, "before"), message(2, kAfterChange, "after", true)};

  for (const PdfTranscriptStyle style : {PdfTranscriptStyle::Conversational, PdfTranscriptStyle::Formal}) {
    const bool conversational = style == PdfTranscriptStyle::Conversational;
    SCOPED_TRACE(conversational ? "conversational" : "formal");
    page.settings.transcript_style = style;
    const fs::path pdf = print_page(*dir, page, conversational ? "conversational" : "formal");
    const std::string text = run({"pdftotext", "-raw", pdf.string(), "-"});
    // Leaves out the summary and statistics, which print the same times and could satisfy the
    // checks in the transcript's place. If the heading isn't found, the start is held at the
    // text's length, since substr throws on a larger one; the result is then empty and the checks
    // fail.
    const std::string transcript = text.substr(std::min(text.find("Conversation Transcript"), text.size()));
    if (conversational) {
      EXPECT_THAT(transcript, HasSubstr("02:05 (ACDT) · #1"));
      EXPECT_THAT(transcript, HasSubstr("02:00 (ACST) · #2"));
      const std::string index = text.substr(text.find("Message Index"));
      const std::size_t first = index.find("Apr 2, 2023, 02:05 (ACDT)");
      const std::size_t second = index.find("Apr 2, 2023, 02:00 (ACST)");
      EXPECT_NE(first, std::string::npos) << index;
      EXPECT_NE(second, std::string::npos) << index;
      // The index lists 02:05 before 02:00, in the order of the instants. Without the zone names
      // that would look like a mistake in the sorting.
      EXPECT_LT(first, second);
    } else {
      // The formal table prints seconds and the bubbles and index don't, so the two styles need
      // different expected texts for the same two messages.
      EXPECT_THAT(transcript, HasSubstr("02:05:00 (ACDT)"));
      EXPECT_THAT(transcript, HasSubstr("02:00:00 (ACST)"));
    }
    EXPECT_THAT(text, HasSubstr("From Apr 2, 2023, 02:04:59 (ACDT)"));
    EXPECT_THAT(text, HasSubstr("Apr 2, 2023, 02:05:00 (ACDT)"));  // first message
    EXPECT_THAT(text, HasSubstr("Apr 2, 2023, 02:00:00 (ACST)"));  // last message
    EXPECT_THAT(text, HasSubstr("Apr 3, 2023, 02:00 (ACST)"));     // backup date
  }
}

}  // namespace
