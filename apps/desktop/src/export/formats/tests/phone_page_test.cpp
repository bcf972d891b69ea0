// The phone-style page (index.html) as written for small conversations: its frame and header, the
// message stream, the appendices, and what a failed write leaves behind.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/common/temp_dir.hpp"
#include "corvane/export_formats/html_document.hpp"
#include "corvane/export_model/report_input.hpp"
#include "corvane/test_support/files.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::test_support::read_file;
using namespace corvane::report;
using corvane::exports::ExportError;
using corvane::exports::ExportMessageSource;
using corvane::exports::ExportResult;
using corvane::exports::ExportVisitor;
using corvane::exports::MemoryMessageSource;
using corvane::exports::RenderAttachment;
using corvane::exports::RenderAttachmentsByMessage;
using corvane::exports::ReportInput;
using corvane::exports::StartHtmlExportRequest;
using corvane::store::ExportChatScopeSummary;
using corvane::store::ExportMessageRecord;
using corvane::store::ExportParticipantRecord;
using ::testing::HasSubstr;
using ::testing::Not;

// 24 x 60 x 60 x 1000 milliseconds. Adding it moves a UTC time by one calendar day, since UTC as
// counted here has no clock changes.
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kMarchFirst = 1709251200000;  // 2024-03-01 00:00:00 UTC
constexpr std::int64_t kGenerated = 1710000000000;   // 2024-03-09 16:00:00 UTC

// The text between the first `start` and the next `end` after it ("" when either is missing).
std::string between(const std::string& text, const std::string& start, const std::string& end) {
  const auto from = text.find(start);
  if (from == std::string::npos) return {};
  // The search starts behind the whole start marker, so an end marker that overlaps it or comes
  // earlier is not taken. Neither marker is part of the result.
  const auto to = text.find(end, from + start.size());
  // An empty result makes a positive HasSubstr on it fail, which is how a renamed marker in the
  // page comes to light.
  if (to == std::string::npos) return {};
  return text.substr(from + start.size(), to - from - start.size());
}

// Counts matches that do not overlap: "aa" is found once in "aaa". The part must not be empty,
// because the search would then never move on.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The sender stays unset unless given, as for messages of the owner. The source number is 1000
// above the id, so message 2 shows as 1002 in the index and cannot be mistaken for its position.
ExportMessageRecord message(std::int64_t id, std::int64_t utc_ms, std::string text, bool from_me,
                            std::optional<std::string> sender = std::nullopt) {
  ExportMessageRecord m;
  m.id = id;
  m.source_message_id = 1000 + id;
  m.timestamp_utc_ms = utc_ms;
  m.text = std::move(text);
  m.from_me = from_me;
  m.sender_value = std::move(sender);
  return m;
}

// The original's path follows the name while the preview's path is fixed. For "p.jpg" they are
// media/000001-p.jpg and media/000001-photo.preview.jpg, so a test can tell which of the two the
// page used.
RenderAttachment photo(std::string name) {
  RenderAttachment a;
  a.filename = std::move(name);
  a.attachment.mime_type = "image/jpeg";
  // 1536 bytes is one and a half times 1024, which the page prints as "1.5 KB".
  a.attachment.total_bytes = 1536;
  a.is_image = true;
  a.copied_to_export = true;
  // Reads the name back from a.filename, because the parameter was moved from above.
  a.relative_path = "media/000001-" + a.filename;
  a.preview_path = "media/000001-photo.preview.jpg";
  return a;
}

// Collects what a page is made from, with the fields open for a test to change between renders.
// The counters are not worked out from the attachments: a test that wants a total or a reason
// shown has to set it.
struct PageFixture {
  ExportChatScopeSummary scope;
  StartHtmlExportRequest request;
  std::vector<ExportMessageRecord> messages;
  std::vector<ExportParticipantRecord> participants;
  RenderAttachmentsByMessage attachments;
  std::uint64_t attachment_records = 0;
  std::uint64_t copied = 0;
  std::uint64_t missing = 0;
  std::uint64_t not_kept = 0;
  std::uint64_t retained_copy_unavailable = 0;

  // The starting page is bare on purpose. Its title is the placeholder the page replaces by an
  // identifier or by "Conversation", and two participants besides the owner make it a group, so
  // sender labels appear.
  PageFixture() {
    scope.import_id = "import-1";
    scope.backup_path = "/backups/0000";
    scope.imported_at_ms = kMarchFirst;
    scope.title = "Unknown conversation";
    scope.participant_count = 2;
    scope.source_chat_id = 42;
    request.time_zone = "UTC";
  }

  // The source is passed in so that a test can hand over one that fails. The message count still
  // comes from the messages vector, whatever the source delivers, and the order of the values must
  // match the fields of ReportInput.
  ReportInput input(const ExportMessageSource& source) const {
    return ReportInput{scope,        request,     source,     messages.size(),
                       participants, attachments, kGenerated, attachment_records,
                       copied,       missing,     not_kept,   retained_copy_unavailable};
  }

  // Writes the whole document into a fresh folder on every call and reads it back, so a field
  // changed after an earlier render counts in the next one. The earlier string stays as it was.
  std::string render() const {
    auto dir = corvane::TempDir::create();
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and do not compile
    // in a function that returns a string.
    EXPECT_TRUE(dir);
    MemoryMessageSource source(messages);
    const fs::path path = *dir / "index.html";
    auto written = write_html_document(path, input(source), PageSettings{});
    EXPECT_TRUE(written) << written.error().display();
    return read_file(path);
  }

  // Cuts the rows out of a new render, from behind the container's opening line up to the footer.
  // The text starts with the first day separator or row, which lets a test use starts_with.
  std::string stream() const {
    return between(render(), "<div class=\"messages\">\n", "</div><div class=\"report-footer\">");
  }
  // The start marker leaves the tag open, so the rest of the header's own attributes come first in
  // the result.
  std::string header() const { return between(render(), "<div class=\"report-header\"", "<div class=\"messages\">"); }
};

// ---- Frame ----

TEST(PhonePageFrame, PiecesComeInOrderAndTheDocumentEndsWithTheScript) {
  PageFixture page;
  // Large is the size that gives the 540px width checked below, and the zone set next is the one
  // the script constant must repeat.
  page.request.image_size = corvane::exports::HtmlExportImageSize::Large;
  page.request.time_zone = "Europe/Warsaw";
  page.messages = {message(1, kMarchFirst, "hi", false, "+1555")};
  const std::string html = page.render();

  ASSERT_TRUE(html.starts_with("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n"));
  EXPECT_THAT(html, HasSubstr("<title>Corvane Report</title>"));
  EXPECT_THAT(html, HasSubstr("</head>\n<body>\n<style>:root { --inline-image-width: 540px; }</style>\n"));
  std::vector<std::string> pieces = {R"(<div class="toolbar">)",     R"(<div class="report-card"><div class="report">)",
                                     R"(id="report-header")",        R"(<div class="messages">)",
                                     R"(<div class="report-footer">)", R"(<div class="lightbox" id="lightbox")",
                                     "<script>\nconst reportTimeZone = \"Europe/Warsaw\";\nconst reportLocale = \"en-US\";\n"};
  std::size_t at = 0;
  for (const std::string& piece : pieces) {
    // Searching from the last find makes the order count: a piece that stands only before the
    // previous one is reported like a missing one.
    const auto found = html.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece;
    at = found;
  }
  // Together with starts_with above this pins both ends of the file, so nothing may follow the
  // closing html tag but one line break.
  EXPECT_TRUE(html.ends_with("</script>\n</body>\n</html>\n"));
  // The tag is left open in the pattern so that a script element with attributes would be counted
  // too.
  EXPECT_EQ(count(html, "<script"), 1u);
  EXPECT_THAT(html, HasSubstr("<div class=\"lightbox\" id=\"lightbox\" onclick=\"closeLightbox()\">\n  "
                              "<img id=\"lightbox-img\" src=\"\" alt=\"Full-size image\">\n</div>\n<script>"));
  // Only our script may run: the element and the three handlers by their hashes.
  const std::string policy = between(html, "<meta http-equiv=\"Content-Security-Policy\" content=\"", "\">");
  // 43 characters and one "=" are the base64 form of the 32 bytes of a SHA-256. The first hash is
  // for the script element and the three behind 'unsafe-hashes' for the handlers. MatchesRegex
  // compares the whole policy, so an added source or directive fails the test.
  EXPECT_THAT(policy, ::testing::MatchesRegex("script-src 'sha256-[A-Za-z0-9+/]{43}=' 'unsafe-hashes'( 'sha256-[A-Za-z0-9+/]{43}='){3}; "
                                              "object-src 'none'; base-uri 'none'; form-action 'none'"));
  // Every opened element of the card is closed before the viewer.
  const std::string cards = between(html, "<div class=\"report-card\">", "<div class=\"lightbox\"");
  // The cut begins behind the opening tag of the report card but still holds its closing tag. A
  // balanced card therefore has one closing tag more than it has opening ones, hence the minus
  // one.
  EXPECT_EQ(count(cards, "<div"), count(cards, "</div>") - 1);
}

TEST(PhonePageFrame, LanguageSetsTheCodeTitleToolbarAndLabels) {
  struct Case {
    std::string language;
    std::string head;
    std::string toolbar;
    std::string footer;
  };
  // Shows how the code is read and what stays untranslated: " PL " is trimmed and lowered, the
  // unknown "xx" falls back to English, and French and Spanish keep the English button words given
  // here. French uses the singular for zero, "0 pièce jointe", where English has "0 attachments".
  const std::vector<Case> cases = {
      {"de", "<html lang=\"de\">\n<head>", ">Corvane Report</div>", "Erstellt mit <strong>Corvane</strong>"},
      {" PL ", "<html lang=\"pl\">\n<head>", ">Raport Corvane</div>", "Wygenerowano przez"},
      {"fr", "<title>Rapport Corvane</title>", ">Header</button>", "2 messages · 0 pièce jointe"},
      {"es", "<title>Informe de Corvane</title>", ">Print</button>", "Generado por"},
      {"nl", "<title>Corvane-rapport</title>", ">Corvane Report</div>", "Gegenereerd door"},
      {"xx", "<title>Corvane Report</title>", ">Corvane Report</div>", "2 messages · 0 attachments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    PageFixture page;
    page.request.app_language = c.language;
    // Two messages bring out the plural of the counted word, as in "2 messages".
    page.messages = {message(1, kMarchFirst, "a", true), message(2, kMarchFirst + 1, "b", true)};
    const std::string html = page.render();
    EXPECT_THAT(html, HasSubstr(c.head));
    EXPECT_THAT(html, HasSubstr(c.toolbar));
    EXPECT_THAT(html, HasSubstr(c.footer));
  }
  // Polish gets its own render because a row of the table holds a single toolbar text, while both
  // button words and the script's locale are checked here.
  PageFixture polish;
  polish.request.app_language = "pl";
  const std::string html = polish.render();
  EXPECT_THAT(html, HasSubstr(">Nagłówek</button>"));
  EXPECT_THAT(html, HasSubstr(">Drukuj</button>"));
  EXPECT_THAT(html, HasSubstr("const reportLocale = \"pl-PL\";"));
}

TEST(PhonePageFrame, FooterCountsAndExportTime) {
  PageFixture page;
  page.messages = {message(1, kMarchFirst, "a", true)};
  // There are no attachments in the list, yet the footer has to say 3: it prints the count it is
  // given and does not count for itself.
  page.attachment_records = 3;
  const std::string html = page.render();
  EXPECT_THAT(html, HasSubstr(R"(</div><div class="report-footer">Generated by <strong>Corvane</strong> · corvane.app )"
                              R"(&nbsp;·&nbsp; 1 message · 3 attachments &nbsp;·&nbsp; Exported <span )"
                              R"(data-utc-ms="1710000000000" data-ts-kind="datetime">2024-03-09 16:00:00 (UTC)</span>)"
                              "</div></div></div>\n"));

  // The counted words take each language's plural form.
  struct Case {
    std::string language;
    std::uint64_t attachments;
    std::string counts;
  };
  // The message count stays at 1 while the attachment count varies. Polish needs one form for 1
  // and another for 5, so a plain singular and plural pair would not do.
  const Case cases[] = {
      {"pl", 1, "1 wiadomość · 1 załącznik"},
      {"pl", 5, "1 wiadomość · 5 załączników"},
      {"de", 1, "1 Nachricht · 1 Anhang"},
      {"es", 2, "1 mensaje · 2 adjuntos"},
  };
  for (const Case& c : cases) {
    page.request.app_language = c.language;
    page.attachment_records = c.attachments;
    // The separators on both sides close the match off. Without the one behind, "1 załącznik"
    // would also be found in "1 załączników".
    EXPECT_THAT(page.render(), HasSubstr("&nbsp;·&nbsp; " + c.counts + " &nbsp;·&nbsp;")) << c.counts;
  }
}

// ---- Header ----

TEST(PhonePageHeader, NameSecondaryLineAndConversationItemFollowTheTitle) {
  // The name is expected twice, as the headline and as the Conversation item. In these rows the
  // item is in the mono style exactly when there is no second line.
  struct Case {
    std::string what;
    bool contact_names;
    std::string title;
    std::optional<std::string> raw_summary;
    std::optional<std::string> summary;
    std::string name;
    std::optional<std::string> secondary;
    bool mono;
  };
  // The title is trimmed before use. An identifier equal to the title is not repeated below it,
  // and the placeholder title gives way to the raw list, or to "Conversation" when there is none.
  // A summary of blanks counts as absent; a real one is the second line when the raw list is
  // missing.
  const std::vector<Case> cases = {
      {"contact name with its number", true, " Alice Martin ", "+1 555 0100", std::nullopt, "Alice Martin",
       "+1 555 0100", false},
      {"title equal to the raw list", true, "+1 555 0100", "+1 555 0100", std::nullopt, "+1 555 0100", std::nullopt,
       true},
      {"no contact names", false, "Alice Martin", "+1 555 0100", std::nullopt, "Alice Martin", std::nullopt, true},
      {"unknown conversation", true, " Unknown conversation ", "+1 555 0100", std::nullopt, "+1 555 0100",
       std::nullopt, true},
      {"unknown without identifier", true, "Unknown conversation", std::nullopt, "  ", "Conversation", std::nullopt,
       true},
      {"participants as the second line", true, "Team", std::nullopt, " Bob, Carol ", "Team", "Bob, Carol", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PageFixture page;
    page.request.include_contact_names = c.contact_names;
    page.scope.title = c.title;
    page.scope.raw_participant_summary = c.raw_summary;
    page.scope.participant_summary = c.summary;
    const std::string header = page.header();
    EXPECT_THAT(header, HasSubstr(R"(<div class="report-contact-name">)" + c.name + "</div>"));
    if (c.secondary) {
      EXPECT_THAT(header, HasSubstr(R"(<div class="report-contact-number">)" + *c.secondary + "</div>"));
    } else {
      EXPECT_THAT(header, Not(HasSubstr("report-contact-number")));
    }
    // The quote and bracket that end the class sit in the next literal, so a "mono" that should
    // not be there breaks the match as surely as a missing one.
    EXPECT_THAT(header, HasSubstr(std::string(R"(<div class="scope-label">Conversation</div><div class="scope-value)") +
                                  (c.mono ? " mono" : "") + "\">" + c.name + "</div>"));
  }
}

TEST(PhonePageHeader, AvatarHoldsTheEscapedInitials) {
  PageFixture page;
  // The expected initials are "éB". The é takes two bytes in UTF-8 and must stay whole, and it
  // keeps its case while b becomes B. In the second word the "<" is passed over for the first
  // letter.
  page.scope.title = "élodie <b>martin</b>";
  page.scope.raw_participant_summary = "+1";
  page.request.include_contact_names = true;
  const std::string header = page.header();
  EXPECT_THAT(header, HasSubstr(R"(<div class="report-contact-avatar">éB</div>)"));
  EXPECT_THAT(header, HasSubstr(R"(<div class="report-contact-name">élodie &lt;b&gt;martin&lt;/b&gt;</div>)"));
}

TEST(PhonePageHeader, ScopeItemsFallBackWhenValuesAreMissing) {
  PageFixture page;
  // A name of blanks must count as missing and give "Unknown device", not an empty item.
  page.scope.device_name = "  ";
  // Taken while no backup date is set. The checks on `bare` further down still look at this
  // render, even after the fixture has been changed.
  const std::string bare = page.header();
  EXPECT_THAT(bare, HasSubstr(R"(Source device</div><div class="scope-value">Unknown device</div>)"));
  EXPECT_THAT(bare, HasSubstr(R"(Backup date</div><div class="scope-value">Unavailable</div>)"));
  EXPECT_THAT(bare, HasSubstr(R"(Date range</div><div class="scope-value">Full conversation</div>)"));
  // The backup date names its zone like every other time.
  page.scope.backup_created_at_ms = 1709251200000;
  EXPECT_THAT(page.header(), HasSubstr(R"(Backup date</div><div class="scope-value"><span data-utc-ms="1709251200000" )"
                                       R"(data-ts-kind="datetime">2024-03-01 00:00:00 (UTC)</span>)"));
  // Cleared again so that the German render at the end finds no backup date.
  page.scope.backup_created_at_ms.reset();
  EXPECT_THAT(bare, HasSubstr(R"(Imported</div><div class="scope-value"><span data-utc-ms="1709251200000" )"
                              R"(data-ts-kind="datetime">)"));
  EXPECT_THAT(bare, HasSubstr(R"(Exported</div><div class="scope-value"><span data-utc-ms="1710000000000" )"));
  EXPECT_THAT(bare, HasSubstr(R"(Messages</div><div class="scope-value">0</div>)"));
  EXPECT_THAT(bare, Not(HasSubstr("Device model")));
  // With no owner value stored the item is left out altogether, unlike the device and the backup
  // date, which show a fallback.
  for (const char* owner : {"Owner number", "Owner Apple ID", "Device owner"}) EXPECT_THAT(bare, Not(HasSubstr(owner)));

  page.request.app_language = "de";
  // Unavailable stays English in every language.
  EXPECT_THAT(page.header(), HasSubstr(R"(Backup-Datum</div><div class="scope-value">Unavailable</div>)"));
}

TEST(PhonePageHeader, DeviceModelAndTheFirstOwnerValuePresent) {
  PageFixture page;
  page.scope.device_name = "Ann's <iPhone>";
  // The blanks around model and type have to go before they are joined: the result is "iPhone 15
  // (iPhone15,4)".
  page.scope.product_name = " iPhone 15 ";
  page.scope.product_type = " iPhone15,4 ";
  // Apple ID and name are both set, and only the Apple ID may show. The steps below add a number,
  // which wins over both, and then remove number and Apple ID, which leaves the name: the order is
  // number, Apple ID, name.
  page.scope.owner_apple_id = "ann@example.com";
  page.scope.owner_display_name = "Ann";
  page.request.include_contact_names = true;
  std::string header = page.header();
  EXPECT_THAT(header, HasSubstr(R"(Source device</div><div class="scope-value">Ann&#39;s &lt;iPhone&gt;</div>)"));
  EXPECT_THAT(header, HasSubstr(R"(Device model</div><div class="scope-value">iPhone 15 (iPhone15,4)</div>)"));
  EXPECT_THAT(header, HasSubstr(R"(Owner Apple ID</div><div class="scope-value mono">ann@example.com</div>)"));

  // A blank type counts as none, so the brackets go too and "iPhone 15" stands alone.
  page.scope.product_type = " ";
  page.scope.owner_phone_number = "+48 600";
  header = page.header();
  EXPECT_THAT(header, HasSubstr(R"(Device model</div><div class="scope-value">iPhone 15</div>)"));
  EXPECT_THAT(header, HasSubstr(R"(Owner number</div><div class="scope-value mono">+48 600</div>)"));
  EXPECT_THAT(header, Not(HasSubstr("Owner Apple ID")));

  page.scope.owner_phone_number.reset();
  page.scope.owner_apple_id.reset();
  EXPECT_THAT(page.header(), HasSubstr(R"(Device owner</div><div class="scope-value">Ann</div>)"));
}

// Each bound to the second with its zone: the exclusive end shows as the last moment before it.
TEST(PhonePageHeader, DateRangeShowsTheExclusiveEndAsThePreviousDay) {
  // Builds the element the page puts around a time: the exact milliseconds for the script, the
  // text in the export's zone as content. Checking both catches a time whose text is right but
  // whose number is not.
  auto span = [](std::int64_t ms, const std::string& text) {
    return "<span data-utc-ms=\"" + std::to_string(ms) + "\" data-ts-kind=\"datetime\">" + text + "</span>";
  };
  PageFixture page;
  // The end is the first moment no longer included. Midnight on 1 March minus one millisecond
  // reads 23:59:59 on 29 February, as 2024 is a leap year. With no start set, the line begins with
  // "Through".
  page.request.date_to_utc_ms = kMarchFirst;
  EXPECT_THAT(page.header(), HasSubstr("Date range</div><div class=\"scope-value\">Through " +
                                       span(kMarchFirst - 1, "2024-02-29 23:59:59 (UTC)") + "</div>"));
  // Two days before 1 March is 28 February in this leap year. The start is included, so it is
  // shown unchanged.
  page.request.date_from_utc_ms = kMarchFirst - 2 * kDay;
  EXPECT_THAT(page.header(), HasSubstr(span(kMarchFirst - 2 * kDay, "2024-02-28 00:00:00 (UTC)") + " – " +
                                       span(kMarchFirst - 1, "2024-02-29 23:59:59 (UTC)")));
  // Now only the start is left, which asks for the "from" wording, checked here in French.
  page.request.date_to_utc_ms.reset();
  page.request.app_language = "fr";
  EXPECT_THAT(page.header(), HasSubstr(">À partir de " + span(kMarchFirst - 2 * kDay, "2024-02-28 00:00:00 (UTC)")));
  page.request.date_from_utc_ms.reset();
  // Without bounds in the request, the range comes from the first and last message. Those are real
  // moments, so the last one is shown as it is, without the millisecond taken off.
  page.scope.first_message_at_ms = kMarchFirst;
  page.scope.last_message_at_ms = kMarchFirst + kDay;
  EXPECT_THAT(page.header(), HasSubstr(span(kMarchFirst, "2024-03-01 00:00:00 (UTC)") + " – " +
                                       span(kMarchFirst + kDay, "2024-03-02 00:00:00 (UTC)")));
}

// ---- Message stream ----

// The class lists of the rows, in order.
std::vector<std::string> row_classes(const std::string& stream) {
  std::vector<std::string> rows;
  const std::string open = "<div class=\"msg-row ";
  for (auto at = stream.find(open); at != std::string::npos; at = stream.find(open, at + 1)) {
    // Takes what lies between the prefix and the quote that closes the attribute, so a row with
    // the classes "msg-row in tail" gives "in tail". The exact list is compared, and a class too
    // many fails as well.
    rows.push_back(stream.substr(at + open.size(), stream.find('"', at + open.size()) - at - open.size()));
  }
  return rows;
}

TEST(PhoneMessageStream, RunsTailsAndServiceClasses) {
  PageFixture page;
  page.messages = {message(1, kMarchFirst, "a", false, "Alice@x.com"),
                   message(2, kMarchFirst + 1, "b", false, " alice@X.com "),
                   message(3, kMarchFirst + 2, "c", true),
                   message(4, kMarchFirst + 3, "d", true),
                   message(5, kMarchFirst + 4, "e", false, "bob@x.com"),
                   message(6, kMarchFirst + 5, "f", false, "bob@x.com")};
  // Outgoing rows carry a service class: "SMS" and "SMS-relay" both give sms. The incoming message
  // 5 is SMS too, but its row has no service class.
  page.messages[2].service_name = "SMS";
  page.messages[3].service_name = "SMS-relay";
  page.messages[4].service_name = "SMS";
  EXPECT_THAT(row_classes(page.stream()),
              ::testing::ElementsAre("in", "in tail", "out sms run-break", "out sms tail", "in run-break", "in tail"));

  // A single message is the end of its own run and has none before it: a tail but no break. With
  // no service name it is classed as imessage.
  page.messages = {message(1, kMarchFirst, "only", true)};
  EXPECT_THAT(row_classes(page.stream()), ::testing::ElementsAre("out imessage tail"));
}

TEST(PhoneMessageStream, SenderLabelsAboveEachIncomingRunOfAGroupOrOfAStranger) {
  // The messages form two incoming runs, "+1" twice and then "+2 <x>" after a reply. What varies
  // below is the number of participants and whether a sender belongs to the chat.
  PageFixture page;
  page.messages = {message(1, kMarchFirst, "a", false, "+1"), message(2, kMarchFirst + 1, "b", false, "+1"),
                   message(3, kMarchFirst + 2, "c", true), message(4, kMarchFirst + 3, "d", false, "+2 <x>")};
  // The owner and one other: the bubbles need no names.
  page.scope.participant_count = 1;
  EXPECT_THAT(page.stream(), Not(HasSubstr("msg-sender-label")));

  // The owner and two others (the owner is not counted among the participants).
  page.scope.participant_count = 2;
  const std::string stream = page.stream();
  // Two labels for three incoming messages: the second "+1" continues its run and needs none.
  EXPECT_EQ(count(stream, "msg-sender-label"), 2u);
  EXPECT_THAT(stream, HasSubstr(R"(<div class="msg-row in"><div class="msg-sender-label">+1</div>)"));
  EXPECT_THAT(stream, HasSubstr(R"(<div class="msg-row in run-break tail"><div class="msg-sender-label">+2 &lt;x&gt;</div>)"));

  // A one-to-one chat with a message from a handle that is not its participant names that sender only.
  page.scope.participant_count = 1;
  page.messages[3].sender_outside_chat = true;
  const std::string stranger = page.stream();
  // "+1" belongs to the chat and stays unnamed, although it is incoming as well, so the mark on
  // one message must not switch on labels for the others.
  EXPECT_EQ(count(stranger, "msg-sender-label"), 1u);
  EXPECT_THAT(stranger, HasSubstr(R"(<div class="msg-row in run-break tail"><div class="msg-sender-label">+2 &lt;x&gt;</div>)"));
}

TEST(PhoneMessageStream, DaySeparatorsFollowTheZoneAndTheOrder) {
  PageFixture page;
  // New York is five hours behind UTC on these days. The three times read 19:00 on 1 March, 22:00
  // on 29 February and 20:00 on 29 February, so the last two share a separator.
  page.request.time_zone = "America/New_York";
  // 03:00 UTC on 1 March is still 29 February in New York.
  page.messages = {message(3, kMarchFirst + kDay, "c", true), message(2, kMarchFirst + 3 * 3'600'000, "b", true),
                   message(1, kMarchFirst + 3'600'000, "a", true)};
  const std::string stream = page.stream();
  EXPECT_EQ(count(stream, "date-sep-text"), 2u);
  // Newest first: each day's separator stands above its newest message; the oldest ends the run.
  EXPECT_TRUE(stream.starts_with(R"(<div class="date-sep"><span class="date-sep-text"><span data-utc-ms="1709337600000" )"
                                 R"(data-ts-kind="day">2024-03-01</span></span></div>)"));
  EXPECT_THAT(stream, HasSubstr(R"(data-ts-kind="day">2024-02-29</span></span></div>)"
                                R"(<div class="msg-row out imessage">)"));
  // The day change in between does not end the run, as the sender stays the same. The tail goes to
  // the last row on the page, here the oldest message.
  EXPECT_THAT(row_classes(stream), ::testing::ElementsAre("out imessage", "out imessage", "out imessage tail"));
}

TEST(PhoneMessageStream, BubbleTextNotesAndDeletedMarkers) {
  // The four messages cover a text with markup and breaks, a blank text, an empty deleted one and
  // a deleted one whose text is still there. The three bytes at the end of the first are U+FFFC,
  // the attachment placeholder, and must vanish.
  PageFixture page;
  page.messages = {message(1, kMarchFirst, "a<b\nc\r&amp;\xEF\xBF\xBC", false, "+1"),
                   message(2, kMarchFirst + 1, "  ", false, "+1"), message(3, kMarchFirst + 2, "", true),
                   message(4, kMarchFirst + 3, "gone", true)};
  page.messages[2].deleted_best_effort = true;
  page.messages[3].deleted_best_effort = true;
  std::string stream = page.stream();
  EXPECT_THAT(stream, HasSubstr(R"(<div class="bubble">a&lt;b<br />c<br />)"
                                R"(&amp;amp;</div><span class="msg-time"><span data-utc-ms="1709251200000" )"
                                R"(data-ts-kind="time">00:00:00 (UTC)</span></span></div>)"));
  // Two blanks count as no text, so the note stands in for them.
  EXPECT_THAT(stream, HasSubstr(R"(<div class="bubble tail">[No text content]</div>)"));
  // An empty deleted message shows the marker alone, without the "[No text content]" note; the one
  // that still has text, checked next, shows the marker and then the text.
  EXPECT_THAT(stream, HasSubstr(R"(<div class="bubble deleted"><div class="deleted-inline">This message was deleted</div></div>)"));
  EXPECT_THAT(stream, HasSubstr(R"(<div class="bubble tail deleted"><div class="deleted-inline">This message was deleted)"
                                R"(</div>gone</div>)"));
  EXPECT_EQ(count(stream, R"(<div class="msg-note">Best-effort deleted/recovered marker present.</div>)"), 2u);

  // With markers off the word "deleted" must be gone from the whole stream, class names included.
  // This works because no message text contains it. The empty message falls back to the ordinary
  // note.
  page.request.show_deleted_markers = false;
  stream = page.stream();
  EXPECT_THAT(stream, Not(HasSubstr("deleted")));
  EXPECT_THAT(stream, Not(HasSubstr("msg-note")));
  EXPECT_THAT(stream, HasSubstr(R"(<div class="bubble">[No text content]</div>)"));
}

TEST(PhoneMessageStream, PhotosInlineWithTheViewerButtonAndNoEmptyBubble) {
  PageFixture page;
  page.request.include_media = true;
  page.request.inline_images = true;
  // The first text is nothing but the attachment placeholder, so once that is dropped there is no
  // text left and no bubble may be drawn.
  page.messages = {message(1, kMarchFirst, "\xEF\xBF\xBC", true), message(2, kMarchFirst + 1, "look", true)};
  page.attachments[1] = {photo("a\"b.jpg")};
  page.attachments[2] = {photo("c.jpg")};
  std::string stream = page.stream();
  // The time follows the media block directly, which proves that no empty bubble stands between
  // them. Picture and viewer both use the preview, and the quote in the name is escaped in each
  // attribute.
  EXPECT_THAT(stream, HasSubstr(R"(<div class="msg-row out imessage"><div class="msg-media"><button type="button" )"
                                R"(class="att-image-button" data-lightbox-src="./media/000001-photo.preview.jpg" )"
                                R"(data-lightbox-alt="a&quot;b.jpg"><img src="./media/000001-photo.preview.jpg" )"
                                R"(alt="a&quot;b.jpg" /></button></div><span class="msg-time">)"));
  EXPECT_THAT(stream, HasSubstr(R"(</button></div><div class="bubble tail below-attachments">look</div>)"));

  // Without inline images, and for a photo that was not copied, a file card.
  page.request.inline_images = false;
  stream = page.stream();
  EXPECT_THAT(stream, Not(HasSubstr("att-image-button")));
  // The card links to the original, not to the preview, and its name reaches the href as well, so
  // the quote has to be escaped there too.
  EXPECT_THAT(stream, HasSubstr(R"(<a class="file-card" href="./media/000001-a&quot;b.jpg" download="a&quot;b.jpg">)"
                                R"(<div class="file-card-icon">IMG</div>)"));
  // The photo of message 1 is now missing, and is doubled on purpose. The one button left is that
  // of message 2, and the note about unavailable files has to appear once for the message, not
  // once per file.
  page.request.inline_images = true;
  page.attachments[1][0].copied_to_export = false;
  page.attachments[1][0].missing_from_backup = true;
  page.attachments[1].push_back(page.attachments[1][0]);
  stream = page.stream();
  EXPECT_EQ(count(stream, "att-image-button"), 1u);
  EXPECT_EQ(count(stream, "unavailable during export packaging"), 1u);
}

TEST(PhoneMessageStream, WithoutMediaEveryFileIsACardWithoutLink) {
  PageFixture page;
  page.messages = {message(1, kMarchFirst, "", false, "+1")};
  RenderAttachment video;
  video.filename = "clip.mov";
  video.is_video = true;
  page.attachments[1] = {photo("p.jpg"), video};
  // Takes away what photo() filled in, so that the file looks as it does when no media was
  // exported: known by name, type and size, but without a path.
  page.attachments[1][0].relative_path.reset();
  page.attachments[1][0].preview_path.reset();
  page.attachments[1][0].copied_to_export = false;
  const std::string stream = page.stream();
  // Covers the whole stream: without packaged files there is nothing a card could link to.
  EXPECT_THAT(stream, Not(HasSubstr("href")));
  EXPECT_THAT(stream, HasSubstr(R"(<div class="file-card"><div class="file-card-icon">IMG</div><div class="file-card-info">)"
                                R"(<div class="file-card-name">p.jpg</div><div class="file-card-size">image/jpeg · image file · )"
                                R"(1.5 KB · Metadata only</div></div></div>)"));
  EXPECT_THAT(stream, HasSubstr(R"(<div class="file-card-icon">VID</div>)"));
  // The attribute is left open in the pattern, so a bubble with further classes is caught too. The
  // cards stand in for the empty text.
  EXPECT_THAT(stream, Not(HasSubstr("class=\"bubble")));
}

TEST(PhoneMessageStream, PlayersForCopiedVideoAndAudio) {
  // One message carries three files: a copied video, a copied sound, and a video of which just the
  // preview was copied.
  PageFixture page;
  page.request.include_media = true;
  page.messages = {message(1, kMarchFirst, "", true)};
  RenderAttachment video;
  video.filename = "clip.mov";
  video.is_video = true;
  video.copied_to_export = true;
  video.relative_path = "media/000002-clip.mov";
  RenderAttachment audio;
  audio.filename = "voice.m4a";
  audio.is_audio = true;
  audio.copied_to_export = true;
  audio.relative_path = "media/000003-voice.m4a";
  RenderAttachment preview_only = video;  // the file was gone, only its preview was copied
  preview_only.relative_path.reset();
  preview_only.preview_path = "media/000004-clip.preview.jpg";
  page.attachments[1] = {video, audio, preview_only};
  const std::string stream = page.stream();
  // The two players differ in form: the video names its file in a source element, the sound in its
  // own src attribute.
  EXPECT_THAT(stream, HasSubstr(R"(<video controls preload="metadata" playsinline><source src="./media/000002-clip.mov">)"));
  EXPECT_THAT(stream, HasSubstr(R"(<audio controls preload="metadata" src="./media/000003-voice.m4a"></audio>)"));
  // A preview picture cannot be played, so this video becomes a card. The link leads to the
  // preview, while the download name is still the one of the video.
  EXPECT_THAT(stream, HasSubstr(R"(<a class="file-card" href="./media/000004-clip.preview.jpg" download="clip.mov">)"));
}

TEST(PhoneMessageStream, LinkCardsOnlyWhenTheTextHasNoLink) {
  PageFixture page;
  RenderAttachment preview;
  preview.filename = "link";
  preview.is_link_preview = true;
  // The first address holds an ampersand that must be escaped in the href. The second has a script
  // scheme, for which a card is expected but no link.
  preview.link_urls = {"https://a.example/x?y=1&z=2", "javascript:alert(1)"};
  page.messages = {message(1, kMarchFirst, "see https://a.example/x", false, "+1"),
                   message(2, kMarchFirst + 1, "", false, "+1")};
  page.attachments[1] = {preview};
  page.attachments[2] = {preview};
  const std::string stream = page.stream();
  // Both messages have the same preview with two addresses. Two cards in all, not four, show that
  // message 1 has none because its text already holds a link.
  EXPECT_EQ(count(stream, "file-card-icon\">LINK"), 2u);
  EXPECT_EQ(count(stream, R"(<a class="file-card" href="https://a.example/x?y=1&amp;z=2" target="_blank" rel="noreferrer">)"),
            1u);
  // The script address may appear as text on its card but not as a target.
  EXPECT_THAT(stream, Not(HasSubstr("href=\"javascript")));
  EXPECT_THAT(stream, HasSubstr(R"(<div class="bubble">see https://a.example/x</div>)"));
  // The text holds no link: the cards stand in for it and the empty bubble is left out.
  EXPECT_THAT(stream, Not(HasSubstr("No text content")));
}

// ---- Appendices ----

TEST(PhoneAppendices, CaptionListsTheEnabledAppendices) {
  struct Case {
    bool technical, index, inventory;
    std::string language;
    std::string caption;
  };
  // One name stands alone, two are joined by "and", and three take commas as well. English puts a
  // comma before the last "and", German does not, so the joining belongs to the language and
  // cannot be shared.
  const std::vector<Case> cases = {
      {false, true, false, "en", "message index"},
      {true, true, false, "en", "supporting metadata and message index"},
      {true, true, true, "en", "supporting metadata, message index, and attachment inventory"},
      {true, false, true, "pl", "metadane pomocnicze i wykaz załączników"},
      {true, true, true, "de", "ergänzende Metadaten, Nachrichtenindex und Anhangsverzeichnis"},
  };
  for (const Case& c : cases) {
    PageFixture page;
    page.request.app_language = c.language;
    page.request.include_technical_appendix = c.technical;
    page.request.include_message_index_appendix = c.index;
    page.request.include_attachment_appendix = c.inventory;
    const std::string html = page.render();
    EXPECT_THAT(html, HasSubstr(R"(<div class="appendix-break-sub">)" + c.caption +
                                R"(</div></div><div class="report-card" style="border-radius: 16px;"><div class="appendix">)"))
        << c.caption;
    // The number of sections must equal the number of switches set. For technical and index
    // without inventory that is 1 + 1 + 0 = 2, so a caption that names a section the page does not
    // draw is caught.
    EXPECT_EQ(count(html, "<div class=\"appendix-section\">"), int{c.technical} + int{c.index} + int{c.inventory});
  }
  // A request with no appendix switched on must leave no trace of one. The open pattern also
  // covers the break and its caption, and the exact closing tags show that the viewer follows the
  // footer directly.
  PageFixture none;
  const std::string html = none.render();
  EXPECT_THAT(html, Not(HasSubstr("<div class=\"appendix")));
  EXPECT_THAT(html, HasSubstr("</div></div></div>\n<div class=\"lightbox\""));
}

TEST(PhoneAppendices, TechnicalGridShowsStoredValuesAndFallbacks) {
  PageFixture page;
  page.request.include_technical_appendix = true;
  page.scope.title = "Tom & Jerry";
  page.scope.imei = "35-209900-176148-1";
  page.scope.backup_path = "/backups/<0000>";
  page.scope.owner_apple_id = "me@example.com";
  // Cuts out the grid alone. Device, owner and title also appear in the header, and a search of
  // the whole page could find them there.
  const std::string grid = between(page.render(), "Supporting metadata and provenance</p></div></div>", "</div></div>\n");
  EXPECT_THAT(grid, HasSubstr(R"(Conversation title</div><div class="scope-value">Tom &amp; Jerry</div>)"));
  // Two kinds of absence meet here: service and device keep their place with a fallback, while an
  // identifier that is not stored, such as the MEID, has no item at all.
  EXPECT_THAT(grid, HasSubstr(R"(Service</div><div class="scope-value">Unavailable</div>)"));
  EXPECT_THAT(grid, HasSubstr(R"(Source device</div><div class="scope-value">Unknown device</div>)"));
  EXPECT_THAT(grid, HasSubstr(R"(IMEI</div><div class="scope-value mono">35-209900-176148-1</div>)"));
  EXPECT_THAT(grid, HasSubstr(R"(Owner Apple ID</div><div class="scope-value mono">me@example.com</div>)"));
  EXPECT_THAT(grid, Not(HasSubstr("MEID")));
  EXPECT_THAT(grid, HasSubstr(R"(Source chat ID</div><div class="scope-value">42</div>)"));
  EXPECT_THAT(grid, HasSubstr(R"(<div class="scope-item full"><div class="scope-label">Backup path</div>)"
                              R"(<div class="scope-value mono">/backups/&lt;0000&gt;</div></div>)"));
  // The kind is "iso", unlike the "datetime" of the header, so the script can treat this time in
  // its own way.
  EXPECT_THAT(grid, HasSubstr(R"(Export generated</div><div class="scope-value mono"><span data-utc-ms="1710000000000" )"
                              R"(data-ts-kind="iso">)"));
  EXPECT_THAT(grid, HasSubstr(R"(Timestamp timezone</div><div class="scope-value">UTC</div>)"));

  // A stored but blank service name is shown as it is; the English-only labels stay English.
  page.scope.service_name = "";
  page.request.app_language = "fr";
  const std::string french = page.render();
  EXPECT_THAT(french, HasSubstr(R"(Service</div><div class="scope-value"></div>)"));
  EXPECT_THAT(french, HasSubstr(R"(<div class="scope-label">Titre de la conversation</div>)"));
  // This label has no translation, so it has to read the same on a French page.
  EXPECT_THAT(french, HasSubstr(R"(<div class="scope-label">Import ID</div>)"));
}

TEST(PhoneAppendices, MessageIndexListsEveryMessageInPageOrder) {
  PageFixture page;
  page.request.include_message_index_appendix = true;
  page.request.include_contact_names = true;
  page.scope.owner_phone_number = "+48 600";
  page.request.owner_label = "Me";
  // The newer message comes first in the list. The index has to keep that order and number by
  // position: row 1 is message 2, with source ID 1002.
  page.messages = {message(2, kMarchFirst + 1, "b", true), message(1, kMarchFirst, "a", false, "+1 555")};
  page.messages[1].sender_display_name = "Alice";
  // Rendered before the order and language change; the checks of the rows further down use this
  // string. The subtitle says "chronological" though the newer message is first, because the
  // wording comes from the request and the messages are not compared.
  const std::string html = page.render();
  EXPECT_THAT(html, HasSubstr("<h3>Message Index</h3><p>2 messages · chronological order</p>"));
  // The subtitle names the order the list is in.
  page.request.order = corvane::exports::HtmlExportOrder::NewestFirst;
  EXPECT_THAT(page.render(), HasSubstr("<h3>Message Index</h3><p>2 messages · reverse chronological order</p>"));
  page.request.app_language = "pl";
  EXPECT_THAT(page.render(), HasSubstr("<p>2 wiadomości · odwrotny porządek chronologiczny</p>"));
  page.request.order = corvane::exports::HtmlExportOrder::OldestFirst;
  // The rows are English and come from the first render, so the Polish setting above does not
  // touch them.
  EXPECT_THAT(html, HasSubstr(R"(<div class="idx-list"><div class="idx-header"><span>#</span><span>Timestamp</span>)"
                              R"(<span>Direction</span><span>Sender</span><span>Source ID</span></div>)"));
  EXPECT_THAT(html, HasSubstr(R"(<div class="idx-row"><span class="idx-num">1</span><span><span data-utc-ms="1709251200001" )"
                              R"(data-ts-kind="datetime">2024-03-01 00:00:00 (UTC)</span></span><span class="idx-dir out">)"
                              R"(Outgoing</span><span><bdi>Me</bdi> (<bdi>+48 600</bdi>)</span><span class="idx-id">1002</span></div>)"));
  EXPECT_THAT(html, HasSubstr(R"(<span class="idx-num">2</span>)"));
  // An incoming message has its sender's name and handle, where an outgoing one has the owner's
  // label and number. Name and handle stand in separate bdi elements.
  EXPECT_THAT(html, HasSubstr(R"(<span class="idx-dir in">Incoming</span><span><bdi>Alice</bdi> (<bdi>+1 555</bdi>)</span>)"
                              R"(<span class="idx-id">1001</span>)"));
}

// One row of the summary test. A size may be unknown, which adds nothing to a total. `copied` is
// used twice, to mark the first files as packaged and as the page's counter.
struct InventoryCase {
  std::string language;
  std::vector<std::optional<std::uint64_t>> sizes;
  std::uint64_t copied, missing, not_kept, retained_copy_unavailable;
  std::string summary;
};

// Each kind of unavailable file is named by its own reason, and only when there is one. The size
// is the size of the packaged files; the declared size of the others is given apart.
TEST(PhoneAppendices, InventorySummaryCountsFilesSizesAndPackaging) {
  // The first `copied` files are the packaged ones.
  const std::vector<InventoryCase> cases = {
      {"en", {1536}, 1, 0, 0, 0, "1 file · 1.5 KB in the package · all packaged"},
      {"fr", {1024, 2048}, 1, 1, 0, 0,
       "2 fichiers · 1.0 KB dans le paquet · 1 empaqueté · 1 absent de la sauvegarde · "
       "2.0 KB déclarés, hors du paquet"},
      {"es", {1, 2, 3}, 0, 3, 0, 0,
       "3 archivos · 0 B en el paquete · 0 empaquetados · 3 ausentes en la copia · 6 B declarados, fuera del paquete"},
      {"pl", {2048, 2048, 2048, 2048, 2048}, 5, 0, 0, 0, "5 plików · 10.0 KB w pakiecie · wszystko spakowano"},
      {"pl", {1, 2}, 2, 0, 0, 0, "2 pliki · 3 B w pakiecie · wszystko spakowano"},
      // Without media nothing was packaged, and nothing is unavailable.
      {"de", {std::nullopt, 512}, 0, 0, 0, 0,
       "2 Dateien · 0 B im Paket · 0 verpackt · 512 B angegeben, nicht im Paket"},
      // The total stops at the largest count instead of wrapping round.
      {"en", {UINT64_MAX, 5}, 2, 0, 0, 0, "2 files · 16777216.0 TB in the package · all packaged"},
      // Files the backup held are never counted as missing from it.
      {"en", {10, 20, 30, 40}, 1, 0, 2, 1,
       "4 files · 10 B in the package · 1 packaged · 2 not kept at import · 1 retained copy unavailable · "
       "90 B declared, not in the package"},
      {"pl", {1, 1, 1, 1, 1}, 0, 1, 2, 2,
       "5 plików · 0 B w pakiecie · spakowano 0 · 1 brakujący w kopii · 2 niezachowane przy imporcie · "
       "2 zachowane pliki niedostępne · 5 B deklarowane, poza pakietem"},
      {"nl", {1, 1, 1}, 2, 0, 0, 1,
       "3 bestanden · 2 B in het pakket · 2 verpakt · 1 bewaard bestand niet beschikbaar · "
       "1 B opgegeven, niet in het pakket"},
  };
  // The French row packages 1024 of 3072 bytes, so 1.0 KB is in the package and 2.0 KB declared
  // outside. The English row with four files packages 10 and leaves 20 + 30 + 40 = 90. In the
  // overflow row the total stays at the largest 64-bit count, 2^64 - 1, which divided by 2^40
  // prints as 16777216.0 TB.
  for (const InventoryCase& c : cases) {
    PageFixture page;
    page.request.app_language = c.language;
    page.request.include_attachment_appendix = true;
    page.messages = {message(1, kMarchFirst, "x", true)};
    for (const auto& size : c.sizes) {
      RenderAttachment a;
      a.filename = "f";
      a.attachment.total_bytes = size;
      // The length of the list before the push is the index of this file. With `copied` at 1, file
      // 0 is marked and file 1 is not.
      a.copied_to_export = page.attachments[1].size() < c.copied;
      page.attachments[1].push_back(a);
    }
    // The reasons in the summary come from these counters. The files themselves carry no reason
    // flags here, so the summary must not depend on them.
    page.copied = c.copied;
    page.missing = c.missing;
    page.not_kept = c.not_kept;
    page.retained_copy_unavailable = c.retained_copy_unavailable;
    // The tags on both sides pin the whole sentence, so a reason with a count of zero that was
    // printed anyway would fail.
    EXPECT_THAT(page.render(), HasSubstr("</h3><p>" + c.summary + "</p>")) << c.summary;
  }
}

TEST(PhoneAppendices, InventoryCardsNumberMessagesAndSkipLinkPreviews) {
  PageFixture page;
  page.request.include_attachment_appendix = true;
  page.request.include_media = true;
  // Files hang on messages 1 and 3 but none on 2, so that "Message #3" below can only be the
  // message's number and not a count of the messages with files.
  page.messages = {message(1, kMarchFirst, "x", true), message(2, kMarchFirst + 1, "y", true),
                   message(3, kMarchFirst + 2, "z", true)};
  RenderAttachment link;
  link.is_link_preview = true;
  link.link_urls = {"https://x.example"};
  RenderAttachment document;
  // The long type of a Word file has to end up as the short DOC icon, and the brackets in the name
  // must be escaped.
  document.filename = "cv <final>.docx";
  document.attachment.mime_type = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  document.missing_from_backup = true;
  page.attachments[1] = {link};
  page.attachments[3] = {photo("p.jpg"), document};
  const std::string html = page.render();
  const std::string list = between(html, "<div class=\"attachment-list\">", "</div></div>\n<div class=\"lightbox\"");
  // Three attachments but two cards: the link preview is not a file and gets none.
  EXPECT_EQ(count(list, "<div class=\"att-card\">"), 2u);
  EXPECT_THAT(list, HasSubstr(R"(<div class="att-card"><div class="att-icon image">IMG</div><div class="att-info">)"
                              R"(<div class="att-name">p.jpg</div><div class="att-detail">image/jpeg · image file · bundled · )"
                              R"(Message #3</div></div><div class="att-meta"><div class="att-size">1.5 KB</div>)"
                              R"(<span class="att-badge">Packaged</span></div></div>)"));
  EXPECT_THAT(list, HasSubstr(R"(<div class="att-icon doc">DOC</div>)"));
  EXPECT_THAT(list, HasSubstr(R"(<div class="att-name">cv &lt;final&gt;.docx</div>)"));
  // A missing file's badge is the stylesheet's warning colour, not the green of a packaged one.
  EXPECT_THAT(list, HasSubstr(R"(<div class="att-size">Unknown</div><span class="att-badge missing">Missing</span>)"));
  EXPECT_THAT(html, HasSubstr(".att-badge.missing { background: #fff2ee; color: #a23f2d; }"));

  // Only link previews: no files at all.
  page.attachments.erase(3);
  const std::string empty = page.render();
  EXPECT_THAT(empty, HasSubstr("<p>No attachment files packaged</p>"));
  EXPECT_THAT(empty, HasSubstr(R"(<div class="attachment-list"><div class="att-card"><div class="att-icon file">FILE</div>)"
                               R"(<div class="att-info"><div class="att-name">No retained attachments</div>)"
                               R"(<div class="att-detail">This export did not package any attachment files.</div></div></div></div>)"));
}

// A file the backup held but the import did not keep: "Not kept"; one the import kept whose
// retained copy could not be read: "Copy unavailable". Neither is missing from the backup, and both
// badges carry the warning colour.
TEST(PhoneAppendices, AFileTheBackupHeldIsNeverShownAsMissing) {
  // `kept` chooses between the two flags on the file and between the two matching counters of the
  // page; the other fields are the texts expected for that reason.
  struct Case {
    bool kept;
    std::string_view line, badge, summary;
  };
  const Case cases[] = {
      {false, "Not kept at import", "Not kept", "1 file · 0 B in the package · 0 packaged · 1 not kept at import"},
      {true, "Retained copy unavailable", "Copy unavailable",
       "1 file · 0 B in the package · 0 packaged · 1 retained copy unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.badge);
    PageFixture page;
    page.request.include_attachment_appendix = true;
    page.request.include_media = true;
    page.messages = {message(1, kMarchFirst, "listen", true)};
    RenderAttachment voice;
    voice.filename = "voice.caf";
    voice.is_audio = true;
    (c.kept ? voice.retained_copy_unavailable : voice.not_kept_at_import) = true;
    page.attachments[1] = {voice};
    // The badge and the line under the card follow the flag on the file, the summary follows the
    // counter, so a case has to set both in step.
    page.attachment_records = 1;
    (c.kept ? page.retained_copy_unavailable : page.not_kept) = 1;
    const std::string html = page.render();
    EXPECT_THAT(html, HasSubstr(std::string(c.line)));  // where the file is, under its card
    EXPECT_THAT(html, HasSubstr(R"(<span class="att-badge missing">)" + std::string(c.badge) + "</span>"));
    EXPECT_THAT(html, HasSubstr("</h3><p>" + std::string(c.summary) + "</p>"));
    // This general note belongs to both reasons; the specific line checked above tells them apart.
    EXPECT_THAT(html, HasSubstr("unavailable during export packaging"));
    // Three wordings that belong to a file missing from the backup: on its card, on its badge and
    // in the summary. None may appear for either reason.
    EXPECT_THAT(html, Not(HasSubstr("Unavailable in backup")));
    EXPECT_THAT(html, Not(HasSubstr(">Missing</span>")));
    EXPECT_THAT(html, Not(HasSubstr("missing from backup")));
  }
}

// ---- Text from the backup ----

TEST(PhonePageBidi, BackupTextsStandIsolatedAndFileNamesAndIdentifiersShowTheirControls) {
  const std::string rlo = "\u202E";
  PageFixture page;
  // Three participants make it a group, so the incoming message has a label and the sender's name
  // can be checked there.
  page.scope.participant_count = 3;
  page.scope.owner_phone_number = "+48" + rlo + "600";
  page.scope.serial_number = "F2L" + rlo + "XK0";
  page.request.include_contact_names = true;
  page.request.include_technical_appendix = true;
  page.request.include_message_index_appendix = true;
  page.request.include_attachment_appendix = true;
  // The same control is put in text, name, handle, number, serial and file name, because the page
  // treats them in two ways: words of people stay as written, identifiers and file names print it
  // as [U+202E].
  page.messages = {message(1, kMarchFirst, "abc" + rlo + "def", false, "+1" + rlo + "555")};
  page.messages[0].sender_display_name = "Al" + rlo + "ice";
  RenderAttachment file;
  file.filename = "report" + rlo + "gnp.exe";
  page.attachments[1] = {file};
  const std::string html = page.render();

  // The message text and the name are as the sender wrote them, each alone in its block.
  EXPECT_THAT(html, HasSubstr("<div class=\"bubble tail below-attachments\">abc" + rlo + "def</div>"));
  EXPECT_THAT(html, HasSubstr("<div class=\"msg-sender-label\">Al" + rlo + "ice</div>"));
  // A file name shows its control wherever it is printed, and so do identifiers.
  EXPECT_THAT(html, HasSubstr(R"(<div class="file-card-name">report[U+202E]gnp.exe</div>)"));
  EXPECT_THAT(html, HasSubstr(R"(<div class="att-name">report[U+202E]gnp.exe</div>)"));
  EXPECT_THAT(html, HasSubstr(R"(<div class="scope-value mono">+48[U+202E]600</div>)"));
  EXPECT_THAT(html, HasSubstr(R"(<div class="scope-value mono">F2L[U+202E]XK0</div>)"));
  // On a line of the index, the name cannot turn round the identifier after it.
  EXPECT_THAT(html, HasSubstr("<span><bdi>Al" + rlo + "ice</bdi> (<bdi>+1[U+202E]555</bdi>)</span>"));
  // Looks for the raw control behind "report" in the whole page, so attributes such as a download
  // name are covered as well as visible text.
  EXPECT_EQ(count(html, "report" + rlo), 0u);
}

// ---- Writing ----

// Hands over two messages, then fails, as a library read may.
class FailingSource : public ExportMessageSource {
 public:
  // The first error from the visitor ends the walk and is handed on unchanged, as a source must
  // do. When both messages are accepted it reports its own error, so the page is already partly
  // written when the failure arrives.
  ExportResult<void> for_each_message(const ExportVisitor<ExportMessageRecord>& visit) const override {
    for (std::int64_t id : {1, 2}) {
      if (auto visited = visit(message(id, kMarchFirst + id, "x", true)); !visited) return visited;
    }
    return std::unexpected(ExportError::serialization("read failed"));
  }
  // Reports success without calling the visitor, so a failure in the test can only come from the
  // messages.
  ExportResult<void> for_each_reaction(const ExportVisitor<corvane::store::ExportReactionRecord>&) const override {
    return {};
  }
};

TEST(PhonePageWriting, AFailureLeavesTheEarlierFileAndNoTemporary) {
  auto dir = corvane::TempDir::create();
  ASSERT_TRUE(dir);
  const fs::path path = *dir / "index.html";
  // The temporary stream closes at the end of the statement, so the earlier content is on disk
  // before the writer starts.
  std::ofstream(path) << "earlier";
  PageFixture page;
  FailingSource source;
  auto written = write_html_document(path, page.input(source), PageSettings{});
  // Has to be ASSERT: error() may only be asked of a result that failed.
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "serialization error: read failed");
  EXPECT_EQ(read_file(path), "earlier");
  // The folder may hold one entry, index.html itself. A temporary left beside it under whatever
  // name would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir->path()), fs::directory_iterator()), 1);

  // A folder that does not exist is a filesystem error.
  MemoryMessageSource empty({});
  // The parent folder "absent" is never created, so the writer is expected to report this and not
  // to make the folder itself.
  auto missing = write_html_document(*dir / "absent" / "index.html", page.input(empty), PageSettings{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ExportError::Kind::Filesystem);
}

TEST(PhonePageWriting, TheScriptConstantsMustBeValidJson) {
  auto dir = corvane::TempDir::create();
  ASSERT_TRUE(dir);
  PageFixture page;
  // The byte 0xff cannot occur in UTF-8, so the zone name cannot be written as a JSON string for
  // the script's reportTimeZone.
  page.request.time_zone = "Bad\xff";
  MemoryMessageSource source({});
  auto written = write_html_document(*dir / "index.html", page.input(source), PageSettings{});
  ASSERT_FALSE(written);
  // The folder exists and could be written to, so the kind has to tell bad data from a disk
  // problem, in contrast to the case of the absent folder.
  EXPECT_EQ(written.error().kind, ExportError::Kind::Serialization);
  // No earlier file was there, so nothing at all may stand under the final name, not even a page
  // cut off before its script.
  EXPECT_FALSE(fs::exists(*dir / "index.html"));
}

}  // namespace
