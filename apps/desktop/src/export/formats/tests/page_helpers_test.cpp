// The pieces both report pages share: escaping, hrefs, timestamp spans, scope items, initials,
// runs of messages, day separators and the attachment cards.
#include "corvane/export_formats/page_helpers.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/export_model/report_input.hpp"

namespace {

using namespace corvane::report;
using corvane::exports::ExportError;
using corvane::exports::ExportResult;
using corvane::exports::MemoryMessageSource;
using corvane::exports::RenderAttachment;
using corvane::exports::ReportInput;
using corvane::exports::StartHtmlExportRequest;
using corvane::store::ExportChatScopeSummary;
using corvane::store::ExportMessageRecord;
using ::testing::HasSubstr;
using ::testing::Not;

// 2024-03-01 12:05:09 UTC.
constexpr std::int64_t kMarchFirstNoon = 1709294709000;

// from_me keeps its default, which makes the message an incoming one. Both the identifier and the
// name may be absent, and the label and run tests use each combination they need.
ExportMessageRecord incoming(std::optional<std::string> value, std::optional<std::string> name = std::nullopt) {
  ExportMessageRecord message;
  message.sender_value = std::move(value);
  message.sender_display_name = std::move(name);
  return message;
}

// Carries no sender at all: the owner's label and number come from the request and the scope.
ExportMessageRecord outgoing() {
  ExportMessageRecord message;
  message.from_me = true;
  return message;
}

TEST(EscapeHtml, ReplacesTheFiveCharactersAndRecognisesNoEntity) {
  EXPECT_EQ(escape_html(R"(<a href="x">Tom & Jerry's</a>)"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
  // An entity in the input is plain text, so its ampersand is escaped again. Escaping the same
  // text twice would therefore show entities to the reader.
  EXPECT_EQ(escape_html("&amp;"), "&amp;amp;");
  EXPECT_EQ(escape_html("żółw ✓"), "żółw ✓");
  std::string out = "x";
  // The append form adds to what the buffer already holds, here the "x", and does not replace it.
  append_escaped_html(out, "<");
  EXPECT_EQ(out, "x&lt;");
}

TEST(BidiControls, EachControlIsShownByItsCodePointAndNothingElseChanges) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // The twelve replaced code points are U+202A to U+202E, U+2066 to U+2069, U+200E, U+200F and
  // U+061C. The last row holds the first two bytes of such a three-byte sequence; it must come
  // back unchanged, without a read past the end.
  const Case cases[] = {
      {"report\u202Egnp.exe", "report[U+202E]gnp.exe"},
      {"\u202A+972 50 123 4567\u202C", "[U+202A]+972 50 123 4567[U+202C]"},
      {"\u202B\u202D", "[U+202B][U+202D]"},
      {"a\u200Eb\u200Fc\u061Cd", "a[U+200E]b[U+200F]c[U+061C]d"},
      {"\u2066x\u2067y\u2068z\u2069", "[U+2066]x[U+2067]y[U+2068]z[U+2069]"},
      // Their neighbours in the same blocks, right-to-left letters and other text stay.
      {"\u061B \u200D \u2028 \u2029 \u202F \u2065 \u206A \u0645\u0631\u062D\u0628\u0627",
       "\u061B \u200D \u2028 \u2029 \u202F \u2065 \u206A \u0645\u0631\u062D\u0628\u0627"},
      {"", ""},
      {"\xE2\x80", "\xE2\x80"},  // a sequence cut short
  };
  for (const Case& c : cases) EXPECT_EQ(visible_bidi_controls(c.text), c.shown) << c.shown;

  std::string out;
  // An identifier has its controls written out, while a name keeps them, since U+200F can belong
  // to right-to-left text. Both are escaped and wrapped in bdi, so their direction cannot affect
  // the text around them.
  append_isolated_identifier(out, "a<\u202Eb");
  append_isolated_name(out, "\u05D3\u05E0\u05D9\u200F & co");
  EXPECT_EQ(out, "<bdi>a&lt;[U+202E]b</bdi><bdi>\u05D3\u05E0\u05D9\u200F &amp; co</bdi>");
}

TEST(MessageText, EveryLineBreakBecomesABreakAndTheRestStaysEscaped) {
  struct Case {
    std::string text;
    std::string markup;
  };
  // A carriage return followed by a line feed counts as one break, but two carriage returns count
  // as two. Spaces are left as they are, doubled ones included.
  const Case cases[] = {
      {"a\nb", "a<br />b"},
      {"a\rb", "a<br />b"},
      {"a\r\nb", "a<br />b"},
      {"a\r\rb", "a<br /><br />b"},
      {"a\u2028b\u2029c", "a<br />b<br />c"},
      {"\ntwo  spaces\n", "<br />two  spaces<br />"},
      {"<b>&amp;</b>\r", "&lt;b&gt;&amp;amp;&lt;/b&gt;<br />"},
      {"\u2027\u202A", "\u2027\u202A"},  // neighbours of the separators are text
  };
  for (const Case& c : cases) {
    std::string out;
    append_message_text(out, c.text);
    EXPECT_EQ(out, c.markup) << c.text;
  }
}

TEST(PrintedTextPieces, CutAFullPieceAtALineBreakElseASpaceElseBetweenCharacters) {
  struct Case {
    const char* name;
    std::string text;
    PrintedPieceSize size;
    std::vector<std::string> pieces;
  };
  // With {4, 2} a piece has room for two lines of four. "abc defgh ij" would be full after "abc
  // defg", so it is cut after the last space before that, and the remaining "defgh ij" fills
  // exactly two lines. A space stays at the end of its piece, whereas the line break at a cut is
  // dropped.
  const Case cases[] = {
      {"fits", "ab\ncd", {4, 2}, {"ab\ncd"}},
      {"empty", "", {4, 2}, {""}},
      {"at the line break, dropped", "ab\ncd\r\nef", {4, 2}, {"ab\ncd", "ef"}},
      {"at the last break of the piece", "ab\ncdefghij", {4, 2}, {"ab", "cdefghij"}},
      {"after the last space of a long line", "abc defgh ij", {4, 2}, {"abc ", "defgh ij"}},
      {"between characters, never inside one",
       "\u00e9\u00e9\u00e9\u00e9\u00e9",
       {3, 1},
       {"\u00e9", "\u00e9", "\u00e9", "\u00e9", "\u00e9"}},
      {"a separator counts as a break", "a\u2028b\u2029c", {4, 1}, {"a", "b", "c"}},
      {"a break at the end leaves no empty piece", "ab\ncd\n", {4, 2}, {"ab\ncd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The size is measured in bytes: with {3, 1} one two-byte "é" fits and a second would make
    // four, so five letters give five pieces. The pieces are views, hence the copy into strings
    // for the comparison.
    const std::vector<std::string_view> pieces = printed_text_pieces(c.text, c.size);
    EXPECT_EQ(std::vector<std::string>(pieces.begin(), pieces.end()), c.pieces);
  }
}

TEST(HtmlExportHref, PrefixesOnlyPathsWithoutAKnownStart) {
  // A path with a known start comes back unchanged, even if it leads out of the folder, such as
  // "../x" or "/tmp/x". This function shapes the link and does not decide whether it may be one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"media/000012-photo.jpg", "./media/000012-photo.jpg"},
      {"./media/a.jpg", "./media/a.jpg"},
      {"../x", "../x"},
      {"/tmp/x", "/tmp/x"},
      {"data:image/png;base64,AA", "data:image/png;base64,AA"},
      {"https://example.com", "https://example.com"},
      {"mailto:a@b.c", "mailto:a@b.c"},
      // The test is case-sensitive.
      {"HTTP://example.com", "./HTTP://example.com"},
      {"", "./"},
  };
  for (const auto& [path, href] : cases) EXPECT_EQ(html_export_href(path), href) << path;
}

TEST(ExportFileHref, LinksOnlyFilesInsideTheExportFolder) {
  // Stricter than html_export_href: an empty, absolute or parent path and the schemes that
  // function knows give nullopt, where html_export_href would return a link. A step up is refused
  // in the middle of a path and with backslashes too.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"media/000012-photo.jpg", "./media/000012-photo.jpg"},
      {"./media/a b.jpg", "./media/a b.jpg"},
      // A scheme html_export_href does not know becomes part of a relative file name.
      {"javascript:alert(1)", "./javascript:alert(1)"},
      {"", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"../outside.jpg", std::nullopt},
      {"media/../../outside.jpg", std::nullopt},
      {"media\\..\\x", std::nullopt},
      {"data:text/html,<script>alert(1)</script>", std::nullopt},
      {"https://example.com/a.jpg", std::nullopt},
      {"mailto:a@b.c", std::nullopt},
  };
  for (const auto& [path, href] : cases) EXPECT_EQ(export_file_href(path), href) << path;
}

TEST(WebLinkHref, AcceptsOnlyHttpAndHttps) {
  // The result is the address as given, with its ampersand unescaped, so whoever writes it into an
  // attribute has to escape it, as the link card does.
  EXPECT_EQ(web_link_href("https://example.com/?a=1&b=2"), "https://example.com/?a=1&b=2");
  // The scheme is recognised in any case, unlike in html_export_href, and the address keeps its
  // spelling.
  EXPECT_EQ(web_link_href("HTTP://EXAMPLE.COM"), "HTTP://EXAMPLE.COM");
  // Nothing is trimmed, so a leading space is enough to be refused, and "http:/x" fails for want
  // of the second slash.
  for (const std::string url : {"javascript:alert(1)", " https://example.com", "data:text/html,x", "ftp://x", "//x",
                                "http:/x", ""}) {
    EXPECT_EQ(web_link_href(url), std::nullopt) << url;
  }
}

TEST(TimestampSpan, CarriesTheMillisecondsAndTheZoneTextOrUnavailable) {
  // The attribute holds the same milliseconds whatever the zone; only the visible text is
  // converted. Here 12:05:09 UTC becomes 13:05:09 in Warsaw, and the date kind leaves out the zone
  // name that the others add.
  EXPECT_EQ(timestamp_span_html("date", kMarchFirstNoon, "Europe/Warsaw"),
            R"(<span data-utc-ms="1709294709000" data-ts-kind="date">2024-03-01</span>)");
  EXPECT_EQ(timestamp_span_html("datetime", kMarchFirstNoon, "Europe/Warsaw"),
            R"(<span data-utc-ms="1709294709000" data-ts-kind="datetime">2024-03-01 13:05:09 (CET)</span>)");
  // The night Adelaide's clock goes back (2023-04-02 03:00 ACDT -> 02:00 ACST): two instants 55
  // minutes apart whose clock readings differ only in the zone's name.
  EXPECT_EQ(timestamp_span_html("time", 1680363300000, "Australia/Adelaide"),
            R"(<span data-utc-ms="1680363300000" data-ts-kind="time">02:05:00 (ACDT)</span>)");
  EXPECT_EQ(timestamp_span_html("time", 1680366600000, "Australia/Adelaide"),
            R"(<span data-utc-ms="1680366600000" data-ts-kind="time">02:00:00 (ACST)</span>)");
  // Times before 1970 are negative: -1000 is one second before the epoch and so falls on the last
  // day of 1969.
  EXPECT_EQ(timestamp_span_html("iso", -1000, "UTC"),
            R"(<span data-utc-ms="-1000" data-ts-kind="iso">1969-12-31 23:59:59 (UTC)</span>)");
  // English in every language, and no span for the script to touch.
  EXPECT_EQ(timestamp_span_html("date", std::nullopt, "UTC"), "Unavailable");
}

TEST(PhoneScopeItem, EscapesTheLabelAndWritesTheValueAsGiven) {
  std::string out;
  // The value goes in as markup, so the caller has to escape any text in it first; the label is
  // escaped here.
  write_phone_scope_item(out, "A & B", "<span>v</span>", false, false);
  EXPECT_EQ(out, R"(<div class="scope-item"><div class="scope-label">A &amp; B</div>)"
                 R"(<div class="scope-value"><span>v</span></div></div>)");
  out.clear();
  write_phone_scope_item(out, "Path", "x", true, true);
  EXPECT_EQ(out, R"(<div class="scope-item full"><div class="scope-label">Path</div>)"
                 R"(<div class="scope-value mono">x</div></div>)");
}

TEST(ContactInitials, TakesTheFirstLetterOrDigitOfTwoWords) {
  // In "+1 555 0100" the first two words give 1 and 5, and the third is not looked at. If no word
  // has a letter or digit, the result is the fixed "CV", so it is never empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Alice Martin", "AM"},
      {"alice", "A"},
      {"+1 555 0100", "15"},
      {"élodie martin", "éM"},  // only ASCII letters are upper-cased
      {"  (Bob)   the builder  ", "BT"},
      {"-- Carol", "C"},         // a word without a letter uses up nothing
      {"Ann Bo Cy", "AB"},
      {"Ωmega ßeta", "Ωß"},
      {"!!! ???", "CV"},
      {"", "CV"},
      {"\xff\xfe", "CV"},  // ill-formed bytes are no letters
  };
  for (const auto& [name, initials] : cases) EXPECT_EQ(contact_initials(name), initials) << name;
}

TEST(RunKey, GroupsTheOwnerTogetherAndIncomingBySenderIgnoringCaseAndBlanks) {
  ExportChatScopeSummary scope;
  StartHtmlExportRequest request;
  // All outgoing messages share one key. The prefixes keep it apart from the incoming ones,
  // whatever a sender's identifier may be.
  EXPECT_EQ(html_message_run_key(outgoing(), scope, request), "outgoing:owner");
  // The identifier is trimmed and lowercased, so this spelling and the one in the next check, with
  // its blanks, give the same key and stay in one run.
  EXPECT_EQ(html_message_run_key(incoming("Alice@Example.COM"), scope, request), "incoming:alice@example.com");
  EXPECT_EQ(html_message_run_key(incoming(" alice@example.com "), scope, request), "incoming:alice@example.com");
  // Without an identifier the label groups.
  EXPECT_EQ(html_message_run_key(incoming(std::nullopt), scope, request), "incoming:unknown sender");
  // With contact names the identifier, not the name, groups.
  request.include_contact_names = true;
  // If the name were the key, two numbers saved under the same name would merge into one run.
  EXPECT_EQ(html_message_run_key(incoming("+1555", "Alice"), scope, request), "incoming:+1555");
}

TEST(RunPlaces, StartAndTailFollowKeyChanges) {
  // The two ends are not symmetrical. A message with none before it does not count as starting a
  // run, while a message with none after it is a tail.
  EXPECT_FALSE(html_message_starts_run(std::nullopt, "a"));
  EXPECT_FALSE(html_message_starts_run("a", "a"));
  EXPECT_TRUE(html_message_starts_run("a", "b"));
  EXPECT_TRUE(html_message_is_tail("a", std::nullopt));
  EXPECT_FALSE(html_message_is_tail("a", "a"));
  EXPECT_TRUE(html_message_is_tail("a", "b"));
}

// Turns a walk into short strings that are easy to compare: the message id, a colon, the index,
// then S if it starts a run and T if it is a tail. "5:4ST" is message 5 at index 4, a run of its
// own.
struct WalkFixture {
  ExportChatScopeSummary scope;
  StartHtmlExportRequest request;
  std::vector<corvane::store::ExportParticipantRecord> participants;
  corvane::exports::RenderAttachmentsByMessage attachments;

  std::vector<std::string> walk(std::vector<ExportMessageRecord> messages) {
    MemoryMessageSource source(std::move(messages));
    // The fourth value stays 0 however many messages there are, so the places expected below must
    // come from the source itself.
    ReportInput input{scope, request, source, 0, participants, attachments};
    std::vector<std::string> places;
    auto walked = for_each_message_in_runs(input, [&](const ExportMessageRecord& message, const MessagePlace& place) {
      places.push_back(std::to_string(message.id) + ":" + std::to_string(place.index) +
                       (place.starts_run ? "S" : "") + (place.is_tail ? "T" : ""));
      // An empty result means success and lets the walk go on to the next message.
      return ExportResult<void>{};
    });
    EXPECT_TRUE(walked);
    return places;
  }
};

TEST(ForEachMessageInRuns, HandsEveryMessageOverInOrderWithItsPlace) {
  WalkFixture fixture;
  auto with_id = [](ExportMessageRecord message, std::int64_t id) {
    message.id = id;
    return message;
  };
  EXPECT_THAT(fixture.walk({}), ::testing::IsEmpty());
  EXPECT_THAT(fixture.walk({with_id(outgoing(), 7)}), ::testing::ElementsAre("7:0T"));
  // "a" and "A " give the same key, so 1 and 2 form a run with its tail at 2. Message 1 has no S
  // because nothing comes before it. The change to outgoing starts a run at 3, which ends at 4,
  // and the last message is both start and tail.
  EXPECT_THAT(fixture.walk({with_id(incoming("a"), 1), with_id(incoming("A "), 2), with_id(outgoing(), 3),
                            with_id(outgoing(), 4), with_id(incoming("b"), 5)}),
              ::testing::ElementsAre("1:0", "2:1T", "3:2S", "4:3T", "5:4ST"));
}

TEST(ForEachMessageInRuns, StopsAtTheVisitorsError) {
  WalkFixture fixture;
  MemoryMessageSource source({incoming("a"), incoming("b"), incoming("c")});
  ReportInput input{fixture.scope, fixture.request, source, 3, fixture.participants, fixture.attachments};
  int visits = 0;
  auto walked = for_each_message_in_runs(input, [&](const ExportMessageRecord&, const MessagePlace&) {
    ++visits;
    // The first visit already fails, so the two remaining messages must not be handed over, and
    // the walk returns this very error to its caller.
    return ExportResult<void>(std::unexpected(ExportError::filesystem("disk full")));
  });
  // ASSERT, because reading the error of a result that succeeded would be undefined behaviour.
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().display(), "filesystem error: disk full");
  EXPECT_EQ(visits, 1);
}

TEST(ServiceBubbleClass, SmsAnywhereInTheTrimmedLowercasedNameElseImessage) {
  // " sms-relay " counts because "sms" is searched for inside the name. Anything else, RCS and an
  // absent name included, falls back to the iMessage style.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"SMS", "sms"}, {" sms-relay ", "sms"}, {"RCS", "imessage"}, {"iMessage", "imessage"}, {"", "imessage"},
      {std::nullopt, "imessage"},
  };
  for (const auto& [service, expected] : cases) {
    ExportMessageRecord message;
    message.service_name = service;
    EXPECT_EQ(message_service_bubble_class(message), expected) << service.value_or("(absent)");
  }
}

TEST(IndexSenderLabel, AddsTheIdentifierUnlessTheLabelHoldsIt) {
  ExportChatScopeSummary scope;
  scope.owner_phone_number = "+48 600 100 200";
  StartHtmlExportRequest request;
  request.owner_label = "Me";
  // The owner's label already ends with the number in parentheses.
  EXPECT_EQ(html_message_index_sender_label(outgoing(), scope, request), "Me (+48 600 100 200)");
  request.include_contact_names = true;
  // The label is now the name, which does not contain the number, so the number is added in
  // parentheses.
  EXPECT_EQ(html_message_index_sender_label(incoming("+1 555", "Alice"), scope, request), "Alice (+1 555)");
  // Without a name the label is the identifier itself, so adding it again would show it twice.
  // Without an identifier, as in the next check, there is nothing to add.
  EXPECT_EQ(html_message_index_sender_label(incoming("+1 555"), scope, request), "+1 555");
  EXPECT_EQ(html_message_index_sender_label(incoming(std::nullopt, "Bob"), scope, request), "Bob");

  // As markup: the same text, each part isolated, the identifiers' bidirectional controls shown.
  struct Case {
    ExportMessageRecord message;
    std::string markup;
  };
  // The bdi elements appear only where two parts stand side by side. In the second row the same
  // control stays in the name but is written out in the number.
  const Case cases[] = {
      {outgoing(), "<bdi>Me</bdi> (<bdi>+48 600 100 200</bdi>)"},
      {incoming("+1\u202E555", "Al\u202Eice"), "<bdi>Al\u202Eice</bdi> (<bdi>+1[U+202E]555</bdi>)"},
      {incoming("+1\u202E555"), "+1[U+202E]555"},
      {incoming(std::nullopt, "Bob"), "Bob"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_message_index_sender_label(out, c.message, scope, request);
    EXPECT_EQ(out, c.markup);
  }
}

TEST(DaySeparator, WrittenWhenTheZoneDayChangesAndAfterAnUnplaceableTime) {
  // Carries the last day written from call to call. The function compares with it and updates it,
  // so a page has to pass the same variable for all its messages, in order.
  std::optional<std::string> previous;
  std::string out;
  // 23:30 UTC on 29 February is already 1 March in Warsaw.
  const std::int64_t late_february = 1709249400000;
  write_day_separator_on_new_day(out, previous, late_february, "Europe/Warsaw");
  EXPECT_EQ(out, R"(<div class="date-sep"><span class="date-sep-text"><span data-utc-ms="1709249400000" )"
                 R"(data-ts-kind="day">2024-03-01</span></span></div>)");
  EXPECT_EQ(previous, "2024-03-01");
  out.clear();
  // 13:05 in Warsaw is still 1 March, the day already stored, so nothing is written.
  write_day_separator_on_new_day(out, previous, kMarchFirstNoon, "Europe/Warsaw");
  EXPECT_EQ(out, "");
  // In UTC the same instant is 29 February, which differs from the stored 1 March. A change of day
  // is enough; it need not be a later one.
  write_day_separator_on_new_day(out, previous, late_february, "UTC");
  EXPECT_THAT(out, HasSubstr("date-sep"));

  // Times the calendar cannot place: one separator after a placed day, none between them.
  const std::int64_t unplaceable = std::numeric_limits<std::int64_t>::max();
  out.clear();
  write_day_separator_on_new_day(out, previous, unplaceable, "UTC");
  EXPECT_THAT(out, HasSubstr("date-sep"));
  EXPECT_EQ(previous, std::nullopt);
  out.clear();
  // The stored day is empty by now and this time has no day either, so the two count as equal and
  // no second separator is written.
  write_day_separator_on_new_day(out, previous, unplaceable, "UTC");
  EXPECT_EQ(out, "");
}

TEST(AttachmentKinds, BadgeAndInventoryTileTakeTheFirstFlagThatApplies) {
  RenderAttachment attachment;
  EXPECT_EQ(attachment_badge(attachment), "FILE");
  EXPECT_EQ(attachment_inventory_kind(attachment).css_class, "file");
  // The capitals show that the MIME type is matched regardless of case.
  attachment.attachment.mime_type = "application/vnd.openxmlformats-OFFICEDOCUMENT.wordprocessingml.document";
  EXPECT_EQ(attachment_inventory_kind(attachment).badge, "DOC");
  attachment.attachment.mime_type = "text/rtf";
  EXPECT_EQ(attachment_inventory_kind(attachment).css_class, "doc");
  // The MIME type is still text/rtf here, so the image flag outranks it: the inventory changes
  // from DOC to IMG.
  attachment.is_image = true;
  EXPECT_EQ(attachment_badge(attachment), "IMG");
  EXPECT_EQ(attachment_inventory_kind(attachment).badge, "IMG");
  // A video with an image flag: the card says video first in the inventory, and video after PDF
  // on a file card.
  attachment.is_video = true;
  attachment.is_pdf = true;
  EXPECT_EQ(attachment_badge(attachment), "PDF");
  EXPECT_EQ(attachment_inventory_kind(attachment).css_class, "video");
  attachment.is_video = false;
  attachment.is_image = false;
  // Now PDF and audio are both set. The card badge still says PDF, while the inventory puts audio
  // first, so the two functions need their own order of checks.
  attachment.is_audio = true;
  EXPECT_EQ(attachment_badge(attachment), "PDF");
  EXPECT_EQ(attachment_inventory_kind(attachment).css_class, "audio");
}

TEST(LinkCard, LinksWebUrlsAndShowsAnythingElseAsText) {
  std::string out;
  // Ampersand and quotes must be escaped in the attribute as well as in the text: an unescaped
  // quote would end the href early.
  write_link_card(out, "https://example.com/?a=1&b=\"2\"");
  EXPECT_EQ(out, R"(<a class="file-card" href="https://example.com/?a=1&amp;b=&quot;2&quot;" target="_blank" )"
                 R"(rel="noreferrer"><div class="file-card-icon">LINK</div><div class="file-card-info">)"
                 R"(<div class="file-card-name">https://example.com/?a=1&amp;b=&quot;2&quot;</div>)"
                 R"(<div class="file-card-size">Linked URL extracted from preview metadata</div></div></a>)");
  out.clear();
  // An address that web_link_href refuses is still shown, but in a div instead of an anchor.
  write_link_card(out, "javascript:alert(1)");
  EXPECT_THAT(out, Not(HasSubstr("href")));
  EXPECT_THAT(out, HasSubstr(R"(<div class="file-card"><div class="file-card-icon">LINK</div>)"));
  EXPECT_THAT(out, HasSubstr("javascript:alert(1)</div>"));
  // The closing tag has to match the opening one, so the plain card ends with a third div where
  // the linked card ends with an anchor.
  EXPECT_TRUE(out.ends_with("</div></div></div>"));
}

TEST(FileCard, DownloadLinkToTheCopiedFileElsePreviewElsePlainCard) {
  StartHtmlExportRequest request;
  request.include_media = true;
  RenderAttachment attachment;
  attachment.filename = R"(a"b<c>.pdf)";
  attachment.is_pdf = true;
  // The copied state, the 2048 bytes and the path come back in the last line of the card as
  // "bundled", "2.0 KB" and the relative path.
  attachment.copied_to_export = true;
  attachment.attachment.mime_type = "application/pdf";
  attachment.attachment.total_bytes = 2048;
  attachment.relative_path = "media/000001-a-b-c-.pdf";
  attachment.preview_path = "media/000001-a.preview.jpg";

  std::string out;
  write_file_card(out, attachment, request);
  EXPECT_EQ(out, R"(<a class="file-card" href="./media/000001-a-b-c-.pdf" download="a&quot;b&lt;c&gt;.pdf">)"
                 R"(<div class="file-card-icon">PDF</div><div class="file-card-info"><div class="file-card-name">)"
                 R"(a&quot;b&lt;c&gt;.pdf</div><div class="file-card-size">application/pdf · PDF document · )"
                 R"(bundled · 2.0 KB · media/000001-a-b-c-.pdf</div></div></a>)");

  // Without the copied file the link goes to the preview image.
  attachment.relative_path.reset();
  out.clear();
  write_file_card(out, attachment, request);
  EXPECT_THAT(out, HasSubstr(R"(href="./media/000001-a.preview.jpg")"));

  // A file name shows its bidirectional controls, in the card and in the name it is saved under,
  // and so does the MIME type on the line below.
  attachment.filename = "report\u202Egnp.exe";
  attachment.attachment.mime_type = "application/\u202Dx";
  out.clear();
  write_file_card(out, attachment, request);
  EXPECT_THAT(out, HasSubstr(R"(download="report[U+202E]gnp.exe">)"));
  EXPECT_THAT(out, HasSubstr(R"(<div class="file-card-name">report[U+202E]gnp.exe</div>)"
                             R"(<div class="file-card-size">application/[U+202D]x · )"));

  // The printable page's cards link nowhere.
  out.clear();
  // The paths are still set, so it is this argument alone that removes the link and the download
  // name.
  write_file_card(out, attachment, request, FileCardLink::None);
  EXPECT_THAT(out, Not(HasSubstr("href")));
  EXPECT_THAT(out, Not(HasSubstr("download")));

  // Paths outside the export are never links.
  attachment.relative_path = "/etc/passwd";
  // Both candidates are refused, so the card falls through to the plain form. The icon still says
  // PDF, because it follows the is_pdf flag and not the name or the MIME type.
  attachment.preview_path = "../x.jpg";
  out.clear();
  write_file_card(out, attachment, request);
  EXPECT_THAT(out, Not(HasSubstr("href")));
  EXPECT_TRUE(out.starts_with(R"(<div class="file-card"><div class="file-card-icon">PDF</div>)"));
  EXPECT_TRUE(out.ends_with("</div></div></div>"));
}

TEST(MediaElements, PlayersForCopiedFilesOnly) {
  RenderAttachment video;
  video.is_video = true;
  std::string out;
  // False means nothing was written, which leaves the caller free to show something else in its
  // place.
  EXPECT_FALSE(write_video_element(out, video));
  EXPECT_EQ(out, "");
  video.relative_path = "media/000002-clip.mov";
  // The path alone decides: no such file exists in this test, and the function does not look for
  // it.
  EXPECT_TRUE(write_video_element(out, video));
  EXPECT_EQ(out, R"(<div class="msg-media"><video controls preload="metadata" playsinline>)"
                 R"(<source src="./media/000002-clip.mov"></video></div>)");
  video.preview_path = "media/000002-clip.preview.jpg";
  out.clear();
  // The preview image becomes the poster; without one the attribute is left out, as in the markup
  // above.
  write_video_element(out, video);
  EXPECT_THAT(out, HasSubstr(R"(playsinline poster="./media/000002-clip.preview.jpg"><source)"));

  RenderAttachment audio;
  // is_audio is not set, and the player is written all the same. Choosing the right element for an
  // attachment is left to the caller.
  audio.relative_path = "media/000003-voice.m4a";
  out.clear();
  EXPECT_TRUE(write_audio_element(out, audio));
  EXPECT_EQ(out, R"(<div class="msg-media msg-audio"><audio controls preload="metadata" )"
                 R"(src="./media/000003-voice.m4a"></audio></div>)");
  // A data address is refused just as export_file_href refuses it, so a player can only point to a
  // file in the export folder.
  audio.relative_path = "data:audio/wav;base64,AA";
  out.clear();
  EXPECT_FALSE(write_audio_element(out, audio));
}

}  // namespace
