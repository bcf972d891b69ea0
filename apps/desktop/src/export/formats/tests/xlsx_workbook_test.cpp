/*
 * Writes workbooks into a temporary folder and reads them back to compare sheet names, cell texts,
 * styles and links with literal expectations. Most workbook tests change a Fixture, pass it
 * through written() and address cells by 0-based row and column, so a column or metadata line that
 * moves breaks several tests at once. The cell-size guard is called directly, without a workbook.
 * Message sources of the tests' own stand in for the fixture's messages where a test needs many
 * rows, a failing walk or a folder that disappears. The last tests look at what is left on disk
 * and which kind of error comes back.
 */
#include "corvane/export_formats/xlsx_workbook.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../src/xlsx_workbook_detail.hpp"
#include "corvane/common/temp_dir.hpp"
#include "corvane/export_formats_test_support/xlsx_package_reader.hpp"
#include "corvane/test_support/files.hpp"

namespace corvane::exports {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::folder_entries;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::read_package_entry;
using testing::read_sheet;
using testing::read_sheet_names;
using testing::SheetContent;

constexpr std::int64_t kMarchFirstNoonUtc = 1'709'294'709'000;  // 2024-03-01 12:05:09 UTC, 13:05:09 in Warsaw
constexpr std::int64_t kHourMs = 3'600'000;

// Counts the lead bytes and skips continuation bytes (10xxxxxx). A lead byte from 0xF0 up starts a
// four-byte character, which UTF-16 stores as a surrogate pair, hence 2. Expects well-formed
// UTF-8.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char byte : text) {
    if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
  }
  return units;
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

store::ExportMessageRecord message(std::int64_t id, std::int64_t timestamp_ms, bool from_me, std::string text) {
  store::ExportMessageRecord record;
  record.id = id;
  // The offset keeps the two id columns apart: message 101 must show source id 1001, so a swapped
  // column fails the test.
  record.source_message_id = id + 900;
  record.timestamp_utc_ms = timestamp_ms;
  record.from_me = from_me;
  record.text = std::move(text);
  return record;
}

// Sets no flags, paths or sizes; each test adds the ones its case is about.
RenderAttachment attachment(std::int64_t id, std::int64_t message_id, std::string filename) {
  RenderAttachment shown;
  shown.attachment.id = id;
  shown.attachment.message_id = message_id;
  shown.filename = std::move(filename);
  return shown;
}

// A group chat of Ann (the owner), Bob and Carol: Bob writes, Ann answers, a link preview
// follows; the attachments include one of a message outside the export.
struct Fixture {
  store::ExportChatScopeSummary scope;
  StartHtmlExportRequest request;
  std::vector<store::ExportMessageRecord> messages;
  std::vector<store::ExportParticipantRecord> participants;
  RenderAttachmentsByMessage attachments;
  std::int64_t generated_at_ms = kMarchFirstNoonUtc;
  // The counts are handed to the report as they stand, not derived from the attachments below, so
  // a test that adds files must adjust them. Here 5 is every attachment in the map, 2 the photo
  // and the clip, and 1 the lost contract.
  std::uint64_t attachment_count = 5;
  std::uint64_t copied_count = 2;
  std::uint64_t missing_count = 1;
  std::uint64_t not_kept_count = 0;
  std::uint64_t retained_copy_unavailable_count = 0;

  Fixture() {
    scope.import_id = "import-1";
    scope.backup_id = "backup-9";
    scope.backup_path = "/backups/00008110-AB";
    scope.device_name = "Ann's iPhone";
    scope.serial_number = "F2LXK0ABC";
    scope.device_guid = "0F1E2D3C";
    scope.imei = "356789012345678";
    scope.product_name = "iPhone 13";
    scope.product_type = "iPhone14,5";
    scope.ios_version = "17.4";
    scope.owner_phone_number = "+48600100200";
    scope.owner_display_name = "Ann";
    // The blanks around the address are deliberate: the sheets must show it trimmed.
    scope.owner_apple_id = "  ann@example.com ";
    scope.chat_id = 7;
    scope.source_chat_id = 70;
    scope.title = "Bob & Carol";
    scope.participant_summary = "Bob, Carol";

    request.import_id = "import-1";
    request.chat_id = 7;
    request.time_zone = "Europe/Warsaw";
    request.app_language = "en";
    request.date_from_utc_ms = 1'709'251'200'000;  // 2024-03-01 00:00 UTC
    // The end of the range is exclusive. This instant is 01:00:00 in Warsaw, and the metadata
    // sheet must name 00:59:59 as the last second covered.
    request.date_to_utc_ms = 1'709'337'600'000;    // 2024-03-02 00:00 UTC
    request.include_media = true;
    request.include_attachment_appendix = true;
    request.include_technical_appendix = true;
    request.create_zip_package = true;
    // A password of white space alone counts as none, so the metadata sheet must say "No" for the
    // password protection.
    request.zip_password = " \t ";

    // Holds U+FFFC before `<here>` and U+FFFD before `there`. The transcript must show the first
    // as a line break and drop the second, while `<`, `>` and `&` come through the XML unchanged.
    auto from_bob = message(101, kMarchFirstNoonUtc, false, "Look \xEF\xBF\xBC<here> & \xEF\xBF\xBDthere");
    from_bob.service_name = "iMessage";
    from_bob.sender_value = "+48600100300";
    auto from_ann = message(102, kMarchFirstNoonUtc + kHourMs, true, "Nice");
    from_ann.service_name = "SMS";
    // Has no service name, so its Service cell must stay empty.
    auto preview_only = message(103, kMarchFirstNoonUtc + 2 * kHourMs, false, "https://example.com");
    preview_only.sender_value = "carol@example.com";
    messages = {from_bob, from_ann, preview_only};

    // Bob has a name and a number, Carol just an address. The fixture does not turn contact names
    // on, so the sender cells are expected to show Bob's number.
    participants = {{std::string("Bob"), std::string("+48600100300"), std::nullopt},
                    {std::nullopt, std::string("carol@example.com"), std::nullopt}};

    auto photo = attachment(42, 101, "photo.jpg");
    photo.attachment.mime_type = "image/jpeg";
    photo.attachment.total_bytes = 2048;
    photo.attachment.sha256 = "ab12";
    photo.attachment.extracted_text = "A sunny day";
    // The backslash is deliberate: path cells must show it as given, while the hyperlink must use
    // a slash.
    photo.relative_path = "media\\000042-photo.jpg";
    photo.preview_path = "media/000042-photo.preview.jpg";
    photo.copied_to_export = true;
    auto lost = attachment(43, 101, "contract.pdf");
    lost.missing_from_backup = true;
    auto clip = attachment(46, 102, "clip.mov");
    // The clip has a preview but no relative path. Its path cells and its link must therefore fall
    // back to the preview's path.
    clip.preview_path = "media/000046-clip.preview.jpg";
    clip.copied_to_export = true;
    // A link preview is no file of its own: it must not appear on the attachments sheet or in its
    // message's attachment count.
    auto preview = attachment(44, 103, "link.pluginPayloadAttachment");
    preview.is_link_preview = true;
    preview.link_urls = {"https://example.com"};
    // Message 999 is not among `messages`, so this file must be on no row although it is in the
    // map and in the count.
    auto elsewhere = attachment(45, 999, "other.jpg");
    elsewhere.relative_path = "media/000045-other.jpg";
    attachments = {{101, {photo, lost}}, {102, {clip}}, {103, {preview}}, {999, {elsewhere}}};
  }

  // The message count comes from `messages`, so tests may replace the list freely, while the other
  // counts are taken as set. ReportInput is filled by position, so the order here has to follow
  // its members.
  ExportResult<void> write(const fs::path& path) const {
    const MemoryMessageSource source(messages);
    const ReportInput input{scope,        request,       source,          messages.size(),
                            participants, attachments,   generated_at_ms, attachment_count,
                            copied_count, missing_count, not_kept_count,  retained_copy_unavailable_count};
    return write_xlsx_document(path, input);
  }
};

class XlsxWorkbookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::create("corvane-xlsx-");
    // A fatal failure in SetUp keeps the test body from running, so no test works with an unset
    // folder.
    ASSERT_TRUE(dir.has_value());
    dir_ = std::move(*dir);
  }

  // Writes the fixture and expects success.
  fs::path written(const Fixture& fixture) {
    // The name is the same on each call, so writing twice in one test replaces the first workbook.
    const fs::path path = dir_ / "report.xlsx";
    auto result = fixture.write(path);
    // The message is evaluated on failure alone, so error() is not asked of a successful result.
    EXPECT_TRUE(result.has_value()) << result.error().display();
    return path;
  }

  TempDir dir_;
};

// ---- The cell-size guard ----

TEST(XlsxCellText, KeepsTextsUpToTheLimitAndCutsLongerOnesWithAMark) {
  // 32,767 units is the most a cell may hold; a text of exactly that length must come back
  // untouched and without the mark.
  const std::string at_limit = repeated("a", 32'767);
  EXPECT_EQ(xlsx_cell_text(at_limit), at_limit);
  EXPECT_EQ(xlsx_cell_text(""), "");

  // The cut keeps 32,753 units and the mark adds 12, so the result has 32,765 units and stays
  // under the limit.
  EXPECT_EQ(xlsx_cell_text(repeated("a", 32'768)), repeated("a", 32'753) + " [truncated]");
  // Two-byte characters count once.
  EXPECT_EQ(xlsx_cell_text(repeated("\xC5\xBC", 32'767)), repeated("\xC5\xBC", 32'767));
  // These are 65,536 bytes but 32,768 units, so the cut must fall at the same character as for
  // plain letters. A count in bytes would cut much earlier.
  EXPECT_EQ(xlsx_cell_text(repeated("\xC5\xBC", 32'768)), repeated("\xC5\xBC", 32'753) + " [truncated]");
}

TEST(XlsxCellText, TextsXmlCannotHoldAreRepaired) {
  // Bytes that are not UTF-8 and the two non-characters become U+FFFD; U+FFFD itself and the
  // neighbouring U+FFEF stay.
  EXPECT_EQ(xlsx_cell_text("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(xlsx_cell_text("x\xEF\xBF\xBEy\xEF\xBF\xBFz"), "x\xEF\xBF\xBDy\xEF\xBF\xBDz");
  // U+FFEF, U+FFFD and the two non-characters all start with the bytes EF BF, so the third byte
  // alone tells what has to be replaced.
  EXPECT_EQ(xlsx_cell_text("\xEF\xBF\xBD\xEF\xBF\xAF"), "\xEF\xBF\xBD\xEF\xBF\xAF");
}

TEST(XlsxCellText, CountsAsTheSpreadsheetDoesInUtf16Units) {
  // 16,384 emoji are 32,768 UTF-16 units: one too many, though only 16,384 characters.
  const std::string emoji = "\xF0\x9F\x98\x80";
  const std::string cut = xlsx_cell_text(repeated(emoji, 16'384));
  // 16,376 emoji fill 32,752 units. One more would reach 32,754, past the 32,753 kept before the
  // mark.
  EXPECT_EQ(cut, repeated(emoji, 16'376) + " [truncated]");
  // Checks the length with a count of the test's own, apart from the literal expected above.
  EXPECT_LE(utf16_units(cut), kXlsxMaxCellUnits);
  // 16,383 pairs and one letter make 32,766 + 1 = 32,767 units, exactly the limit, so nothing is
  // cut.
  EXPECT_EQ(xlsx_cell_text(repeated(emoji, 16'383) + "a"), repeated(emoji, 16'383) + "a");

  // A character that does not fit whole is dropped, never split: 32,752 units then an emoji.
  const std::string edge = repeated("a", 32'752) + emoji + repeated("b", 20);
  EXPECT_EQ(xlsx_cell_text(edge), repeated("a", 32'752) + " [truncated]");
}

TEST(XlsxCellText, RepairsIllFormedUtf8) {
  // The literal is split because `b` is a hex digit: written together, `\xFFb` would be read as
  // one escape.
  EXPECT_EQ(xlsx_cell_text("a\xFF"
                           "b"),
            "a\xEF\xBF\xBD"
            "b");
}

// ---- Sheets, headings and word values per language ----

struct LanguageCase {
  std::string language;
  std::vector<std::string> sheet_names;
  std::vector<std::string> metadata_headings;
  std::string incoming, outgoing, yes, no, open_file;
};

TEST_F(XlsxWorkbookTest, SheetNamesHeadingsAndWordsFollowTheReportLanguage) {
  // The Polish case gives the code as " PL ", which also shows that neither surrounding blanks nor
  // letter case may change the language chosen.
  const LanguageCase cases[] = {
      {"en",
       {"Transcript", "Attachments", "Metadata"},
       {"Field", "Value"},
       "Incoming",
       "Outgoing",
       "Yes",
       "No",
       "Open file"},
      {" PL ",
       {"Transkrypt", "Załączniki", "Metadane"},
       {"Pole", "Wartość"},
       "Przychodząca",
       "Wychodząca",
       "Tak",
       "Nie",
       "Otwórz plik"},
      {"nl",
       {"Transcript", "Bijlagen", "Metadata"},
       {"Veld", "Waarde"},
       "Inkomend",
       "Uitgaand",
       "Ja",
       "Nee",
       "Bestand openen"},
  };
  for (const LanguageCase& expected : cases) {
    SCOPED_TRACE(expected.language);
    Fixture fixture;
    fixture.request.app_language = expected.language;
    const fs::path path = written(fixture);

    EXPECT_EQ(read_sheet_names(path), expected.sheet_names);
    const SheetContent transcript = read_sheet(path, 0);
    // Column 5 is the direction and column 12 tells whether the message has attachments. Row 1 is
    // Bob's message with two files, row 2 Ann's answer, and row 3 the message whose link preview
    // does not count.
    EXPECT_EQ(transcript.at(1, 5), expected.incoming);
    EXPECT_EQ(transcript.at(2, 5), expected.outgoing);
    EXPECT_EQ(transcript.at(1, 12), expected.yes);
    EXPECT_EQ(transcript.at(3, 12), expected.no);

    const SheetContent attachments = read_sheet(path, 1);
    EXPECT_EQ(attachments.at(1, 7), expected.yes);  // copied
    EXPECT_EQ(attachments.at(1, 8), expected.no);   // missing
    EXPECT_EQ(attachments.at(1, 10), expected.open_file);

    const SheetContent metadata = read_sheet(path, 2);
    EXPECT_EQ(metadata.row(0), expected.metadata_headings);
    // Metadata rows are addressed by number here and in other tests.
    // MetadataSheetDescribesTheExport fixes their order, so a line added in the middle shifts the
    // numbers used here.
    EXPECT_EQ(metadata.at(30, 1), expected.yes);  // media included
    EXPECT_EQ(metadata.at(31, 1), expected.no);   // no message index
  }
}

TEST_F(XlsxWorkbookTest, TranscriptRowsShowEachMessageAsText) {
  const fs::path path = written(Fixture());
  const SheetContent sheet = read_sheet(path, 0);

  EXPECT_THAT(sheet.row(0), ElementsAre("Message #", "Date", "Time", "Date (UTC)", "Time (UTC)", "Direction",
                                        "Sender name", "Sender phone", "Sender Apple ID", "Receiver phone numbers",
                                        "Service", "Text", "Has attachments", "Attachment count", "Source message ID",
                                        "Message ID", "Attachment filenames", "Attachment paths",
                                        "Deleted (best effort)", "Deleted at", "Edited at", "Unsent at"));
  // A message as it was sent: not deleted, and none of the three times.
  EXPECT_THAT(sheet.row(1),
              ElementsAre("1", "2024-03-01", "13:05:09", "2024-03-01", "12:05:09", "Incoming", "+48600100300",
                          "+48600100300", "", "+48600100200; carol@example.com", "iMessage", "Look \n<here> & there",
                          "Yes", "2", "1001", "101", "photo.jpg; contract.pdf",
                          // The copy's path as the media step gave it; the lost file has none.
                          "media\\000042-photo.jpg", "No"));
  // An outgoing message takes its sender cells from the owner's details and lists the participants
  // as receivers. For an incoming one the owner comes first, followed by the participants other
  // than the sender. The row ends at the "Deleted" column because the three times after it have no
  // cell.
  EXPECT_THAT(sheet.row(2),
              ElementsAre("2", "2024-03-01", "14:05:09", "2024-03-01", "13:05:09", "Outgoing", "+48600100200",
                          "+48600100200", "ann@example.com", "+48600100300; carol@example.com", "SMS", "Nice", "Yes",
                          "1", "1002", "102", "clip.mov", "media/000046-clip.preview.jpg", "No"));
  // A message whose only attachment is a link preview has none here; empty texts write no cell.
  EXPECT_THAT(sheet.row(3), ElementsAre("3", "2024-03-01", "15:05:09", "2024-03-01", "14:05:09", "Incoming",
                                        "carol@example.com", "carol@example.com", "", "+48600100200; +48600100300", "",
                                        "https://example.com", "No", "0", "1003", "103", "", "", "No"));
  EXPECT_EQ(sheet.row_count(), 4u);
  EXPECT_TRUE(sheet.styled.empty()) << "transcript cells carry no format";
  EXPECT_TRUE(sheet.links.empty());
}

// Without media the two attachment columns, names and paths, go away: 22 headings become 20 and
// "Deleted" moves from column 18 to 16. Whether a message has attachments, and how many, is still
// shown.
TEST_F(XlsxWorkbookTest, WithoutMediaTheMarksFollowTheMessageId) {
  Fixture fixture;
  fixture.request.include_media = false;
  // One second after sending, so the edit time must read 13:05:10. It sits after the empty
  // "Deleted at" column, and row() fills that gap with an empty text.
  fixture.messages[0].edited_at_ms = kMarchFirstNoonUtc + 1000;
  const SheetContent sheet = read_sheet(written(fixture), 0);
  ASSERT_EQ(sheet.row(0).size(), 20u);
  EXPECT_EQ(sheet.row(0)[15], "Message ID");
  EXPECT_EQ(sheet.row(0)[16], "Deleted (best effort)");
  EXPECT_THAT(sheet.row(1),
              ElementsAre("1", "2024-03-01", "13:05:09", "2024-03-01", "12:05:09", "Incoming", "+48600100300",
                          "+48600100300", "", "+48600100200; carol@example.com", "iMessage", "Look \n<here> & there",
                          "Yes", "2", "1001", "101", "No", "", "2024-03-01 13:05:10 (CET)"));
}

TEST_F(XlsxWorkbookTest, TextsKeepWhiteSpaceAndControlCharacters) {
  Fixture fixture;
  fixture.messages = {message(1, kMarchFirstNoonUtc, false, "  tab\there\x01 \x0b end\n")};
  // The length is given because a NUL would otherwise end the literal after `a`.
  fixture.messages[0].text += std::string("a\0b", 3);  // a NUL cannot reach the sheet; the rest does
  const SheetContent sheet = read_sheet(written(fixture), 0);
  EXPECT_EQ(sheet.at(1, 11), std::string("  tab\there\x01 \x0b end\n") + "ab");
}

// A spreadsheet prints an override as it is: "+1 555 <U+202E>3210 010" would read "+1 555 010 0123",
// and one participant's override would turn round the next one in the same cell.
TEST_F(XlsxWorkbookTest, IdentifierAndFileNameCellsShowDirectionControlsNamesAndTextsKeepThem) {
  const std::string rlo = "\u202E";
  Fixture fixture;
  fixture.scope.participant_summary = "+1 555 " + rlo + "3210 010, Carol";
  fixture.scope.owner_phone_number = "+48" + rlo + "600";
  fixture.scope.serial_number = "F2L" + rlo + "XK0";
  // With names on, the second message shows its display name as the sender. The first has none, so
  // its number stands in that column and must be written the way numbers are.
  fixture.request.include_contact_names = true;
  auto from_bob = message(101, kMarchFirstNoonUtc, false, "abc" + rlo + "def");
  from_bob.sender_value = "+1 555 " + rlo + "3210 010";
  auto named = message(102, kMarchFirstNoonUtc + 1, false, "hi");
  named.sender_value = "+1 555 0100";
  named.sender_display_name = "Bo" + rlo + "b";
  fixture.messages = {from_bob, named};
  fixture.attachments = {{101, {attachment(42, 101, "report" + rlo + "gnp.exe")}}};
  const fs::path path = written(fixture);

  const SheetContent transcript = read_sheet(path, 0);
  EXPECT_EQ(transcript.at(1, 6), "+1 555 [U+202E]3210 010");  // the sender is the number
  EXPECT_EQ(transcript.at(1, 7), "+1 555 [U+202E]3210 010");
  // The sender's number matches no participant, so the owner and both participants are listed as
  // receivers. This column keeps numbers and addresses even with contact names on.
  EXPECT_EQ(transcript.at(1, 9), "+48[U+202E]600; +48600100300; carol@example.com");
  EXPECT_EQ(transcript.at(1, 11), "abc" + rlo + "def");
  EXPECT_EQ(transcript.at(1, 16), "report[U+202E]gnp.exe");
  // A name keeps the control character as it is, as the message text does; numbers and file names
  // show it in brackets.
  EXPECT_EQ(transcript.at(2, 6), "Bo" + rlo + "b");
  EXPECT_EQ(read_sheet(path, 1).at(1, 3), "report[U+202E]gnp.exe");
  std::string metadata;
  // Joins all metadata cells into one text, so the last check covers the whole sheet and not just
  // the cells named here.
  for (const auto& [cell, text] : read_sheet(path, 2).cells) metadata += text + "\n";
  EXPECT_THAT(metadata, ::testing::HasSubstr("+1 555 [U+202E]3210 010, Carol"));
  EXPECT_THAT(metadata, ::testing::HasSubstr("F2L[U+202E]XK0"));
  EXPECT_EQ(metadata.find(rlo), std::string::npos);
}

TEST_F(XlsxWorkbookTest, InstantsOutsideTheUtcCalendarLeaveTheUtcCellsEmpty) {
  Fixture fixture;
  fixture.messages = {message(1, 253'402'300'800'000, false, "year 10000")};  // 10000-01-01 UTC
  const SheetContent sheet = read_sheet(written(fixture), 0);
  // Asks for the cell itself, because at() gives "" both for an empty cell and for one never
  // written.
  EXPECT_EQ(sheet.cells.count({1, 3}), 0u);
  EXPECT_EQ(sheet.cells.count({1, 4}), 0u);
  EXPECT_EQ(sheet.at(1, 11), "year 10000");
}

TEST_F(XlsxWorkbookTest, WithoutMessagesThereIsNoTranscriptSheet) {
  Fixture fixture;
  fixture.messages.clear();
  const fs::path path = written(fixture);
  // No exported message owns an attachment: the inventory holds its headings alone.
  EXPECT_THAT(read_sheet_names(path), ElementsAre("Attachments", "Metadata"));
  // With no transcript sheet the others move up: the attachments are sheet 0 and the metadata
  // sheet 1. One row means the headings alone.
  EXPECT_EQ(read_sheet(path, 0).row_count(), 1u);
  // Row 26 is the message count.
  EXPECT_EQ(read_sheet(path, 1).at(26, 1), "0");
}

// ---- Attachments ----

TEST_F(XlsxWorkbookTest, AttachmentsSheetListsTheExportedMessagesFilesWithRelativeLinks) {
  const fs::path path = written(Fixture());
  const SheetContent sheet = read_sheet(path, 1);

  EXPECT_THAT(sheet.row(0), ElementsAre("Attachment ID", "Message ID", "Source message ID", "Filename", "MIME type",
                                        "Size (bytes)", "SHA-256", "Copied to export", "Missing from backup",
                                        "Relative path", "Open link", "Preview path", "Extracted text",
                                        "Not kept at import", "Retained copy unavailable", "Backup holds file"));
  // By message id; the link preview (103) and the attachment of an unexported message (999) are
  // on no row.
  EXPECT_THAT(sheet.row(1), ElementsAre("42", "101", "1001", "photo.jpg", "image/jpeg", "2048", "ab12", "Yes", "No",
                                        "media\\000042-photo.jpg", "Open file", "media/000042-photo.preview.jpg",
                                        "A sunny day", "No", "No"));
  // The lost file has neither a path nor a link. The row ends at column 14, since nothing is
  // written under the last heading, "Backup holds file".
  EXPECT_THAT(sheet.row(2),
              ElementsAre("43", "101", "1001", "contract.pdf", "", "", "", "No", "Yes", "", "", "", "", "No", "No"));
  // The relative path shown is the preview's, as the clip has no path of its own, and the link
  // below goes to the same file.
  EXPECT_THAT(sheet.row(3),
              ElementsAre("46", "102", "1002", "clip.mov", "", "", "", "Yes", "No", "media/000046-clip.preview.jpg",
                          "Open file", "media/000046-clip.preview.jpg", "", "No", "No"));
  EXPECT_EQ(sheet.row_count(), 4u);

  // Links point beside the workbook, never at an absolute file:/// path; the writer shows them in
  // its hyperlink style, and only them.
  ASSERT_EQ(sheet.links.size(), 2u);
  for (const auto& [cell, target] : sheet.links) {
    EXPECT_EQ(sheet.link_modes.at(cell), "External");
    EXPECT_FALSE(target.starts_with("file:")) << target;
    EXPECT_FALSE(target.starts_with("/")) << target;
  }
  // Relative URLs with "/" separators, whatever separator the path was given with.
  EXPECT_EQ(sheet.links.at({1, 10}), "media/000042-photo.jpg");
  EXPECT_EQ(sheet.links.at({3, 10}), "media/000046-clip.preview.jpg");
  // Column 10 is "Open link". Comparing the whole set shows that no other cell has a format; row
  // 2, the lost file, is not in it.
  EXPECT_EQ(sheet.styled, (std::set<testing::CellRef>{{1, 10}, {3, 10}}));
}

// A file the backup held but the import did not keep, and one it kept whose retained copy could
// not be read now, are no files missing from the backup.
TEST_F(XlsxWorkbookTest, AFileTheBackupHeldIsNotMissingFromTheBackup) {
  Fixture fixture;
  auto voice = attachment(47, 102, "voice.caf");
  voice.not_kept_at_import = true;
  auto scan = attachment(48, 102, "scan.png");
  scan.retained_copy_unavailable = true;
  // Both go behind the clip of message 102, which is on row 3, so they are expected on rows 4 and
  // 5.
  fixture.attachments[102].push_back(voice);
  fixture.attachments[102].push_back(scan);
  fixture.not_kept_count = 1;
  fixture.retained_copy_unavailable_count = 1;
  const fs::path path = written(fixture);
  const SheetContent sheet = read_sheet(path, 1);
  // "Missing from backup" in column 8 must say "No"; the reason stands in column 13 for a file not
  // kept, or in column 14 for a copy that could not be read.
  EXPECT_THAT(sheet.row(4),
              ElementsAre("47", "102", "1002", "voice.caf", "", "", "", "No", "No", "", "", "", "", "Yes", "No"));
  EXPECT_THAT(sheet.row(5),
              ElementsAre("48", "102", "1002", "scan.png", "", "", "", "No", "No", "", "", "", "", "No", "Yes"));
  const SheetContent metadata = read_sheet(path, 2);
  EXPECT_EQ(metadata.at(29, 1), "1");  // the missing count is the missing one alone
  EXPECT_EQ(metadata.at(36, 0), "Not kept attachment count");
  EXPECT_EQ(metadata.at(36, 1), "1");
  EXPECT_EQ(metadata.at(37, 0), "Retained copy unavailable count");
  EXPECT_EQ(metadata.at(37, 1), "1");
}

TEST_F(XlsxWorkbookTest, AttachmentsSheetAppearsOnlyWhenAskedForAndThereAreAttachments) {
  struct Case {
    const char* name;
    bool appendix;
    std::uint64_t attachment_count;
    bool only_link_previews;
    std::vector<std::string> sheets;
    // Counts the heading row, so 4 means three files. 0 means that no attachments sheet is
    // expected and its rows are not read.
    unsigned attachment_rows;
  };
  const Case cases[] = {
      {"asked, with attachments", true, 5, false, {"Transcript", "Attachments", "Metadata"}, 4},
      {"asked, only link previews", true, 1, true, {"Transcript", "Attachments", "Metadata"}, 1},
      {"asked, none", true, 0, false, {"Transcript", "Metadata"}, 0},
      {"not asked", false, 5, false, {"Transcript", "Metadata"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fixture;
    fixture.request.include_attachment_appendix = c.appendix;
    // The count given here decides whether the sheet appears, not the rows it would have. A link
    // preview alone counts as 1, so the sheet is there with just its headings.
    fixture.attachment_count = c.attachment_count;
    // The right side copies the list out before the assignment replaces the map.
    if (c.only_link_previews) fixture.attachments = {{103, fixture.attachments.at(103)}};
    const fs::path path = written(fixture);
    EXPECT_EQ(read_sheet_names(path), c.sheets);
    if (c.attachment_rows > 0) {
      EXPECT_EQ(read_sheet(path, 1).row_count(), c.attachment_rows);
    }
  }
}

TEST_F(XlsxWorkbookTest, LinksBeyondTheSheetsLimitShowThePathAsText) {
  // More files than a sheet may have links, so the test sees both sides of the limit.
  constexpr int kAttachments = 70'000;
  Fixture fixture;
  // Drops the columns that would join all 70,000 file names in one transcript cell; the
  // attachments sheet still lists and links the files.
  fixture.request.include_media = false;
  fixture.request.include_technical_appendix = false;
  fixture.messages = {message(1, kMarchFirstNoonUtc, false, "many files")};
  std::vector<RenderAttachment> files;
  files.reserve(kAttachments);
  for (int i = 1; i <= kAttachments; ++i) {
    auto file = attachment(i, 1, "f.jpg");
    file.relative_path = "media/" + std::to_string(i) + "-f.jpg";
    files.push_back(std::move(file));
  }
  fixture.attachments = {{1, std::move(files)}};
  fixture.attachment_count = kAttachments;
  const fs::path path = written(fixture);

  // The headings take row 0, so the file with id n is on row n, and the last permitted link is on
  // the row numbered like the limit.
  const auto last_link = static_cast<unsigned>(kXlsxMaxLinksPerSheet);  // the row of the last link
  const SheetContent sheet = read_sheet(path, 1, [&](unsigned row) { return row >= last_link; });
  // `links` is not narrowed by the row filter, so this is the count for the whole sheet.
  EXPECT_EQ(sheet.links.size(), kXlsxMaxLinksPerSheet);
  EXPECT_EQ(sheet.at(last_link, 10), "Open file");
  EXPECT_EQ(sheet.links.count({last_link, 10}), 1u);
  // Past the limit the cell shows the file's path in place of "Open file", so the reader still
  // learns where the file is.
  EXPECT_EQ(sheet.at(last_link + 1, 10), "media/" + std::to_string(last_link + 1) + "-f.jpg");
  EXPECT_EQ(sheet.links.count({last_link + 1, 10}), 0u);
  EXPECT_EQ(sheet.at(kAttachments, 10), "media/70000-f.jpg");
  EXPECT_EQ(sheet.at(kAttachments, 9), "media/70000-f.jpg");
  // The highest row decides the count, so the rows filtered out do not lower it: 70,000 files and
  // the headings.
  EXPECT_EQ(sheet.row_count(), static_cast<unsigned>(kAttachments + 1));
}

// ---- Metadata ----

TEST_F(XlsxWorkbookTest, MetadataSheetDescribesTheExport) {
  Fixture fixture;
  fixture.request.owner_label = "Ann";
  fixture.request.order = HtmlExportOrder::NewestFirst;
  const SheetContent sheet = read_sheet(written(fixture), 2);

  // The order is part of the expectation, as other tests read single lines by number, such as 26
  // for the message count and 35 for the password. The empty values of "IMEI 2" and "MEID" match
  // whether or not a cell was written, because at() gives "" for both.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Field", "Value"},
      {"Export format", "XLSX"},
      {"Export generated", "2024-03-01 13:05:09 (CET)"},
      {"Export generated (UTC)", "2024-03-01 12:05:09 UTC"},
      {"Timestamp timezone", "Europe/Warsaw"},
      {"Conversation title", "Bob & Carol"},
      {"Participants", "Bob, Carol"},
      {"Owner phone", "+48600100200"},
      {"Owner display", "Ann"},
      {"Owner Apple ID", "ann@example.com"},
      {"Import ID", "import-1"},
      {"Backup ID", "backup-9"},
      {"Backup path", "/backups/00008110-AB"},
      {"Source device", "Ann's iPhone"},
      {"Serial number", "F2LXK0ABC"},
      {"Device GUID", "0F1E2D3C"},
      {"IMEI", "356789012345678"},
      {"IMEI 2", ""},
      {"MEID", ""},
      {"Product name", "iPhone 13"},
      {"Product type", "iPhone14,5"},
      {"iOS version", "17.4"},
      {"Chat ID", "7"},
      {"Source chat ID", "70"},
      {"Order", "Newest first"},
      {"Date range", "2024-03-01 01:00:00 (CET) – 2024-03-02 00:59:59 (CET)"},
      {"Message count", "3"},
      {"Attachment count", "5"},
      {"Copied attachment count", "2"},
      {"Missing attachment count", "1"},
      {"Include media files", "Yes"},
      {"Include message index", "No"},
      {"Include attachments sheet", "Yes"},
      {"Include metadata sheet", "Yes"},
      {"Create ZIP package", "Yes"},
      {"ZIP password protected", "No"},  // the password is blank
      {"Not kept attachment count", "0"},
      {"Retained copy unavailable count", "0"},
  };
  // Fails on an additional line too, which the loop over the expected lines would not notice.
  ASSERT_EQ(sheet.row_count(), expected.size());
  for (unsigned row = 0; row < expected.size(); ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(sheet.at(row, 0), expected[row].first);
    EXPECT_EQ(sheet.at(row, 1), expected[row].second);
  }
  EXPECT_TRUE(sheet.styled.empty());
}

TEST_F(XlsxWorkbookTest, MetadataSheetFollowsTheOptionAndThePassword) {
  Fixture fixture;
  // Blanks around a real password do not make it blank, unlike the fixture's own, so row 35 must
  // now say "Yes".
  fixture.request.zip_password = " secret ";
  EXPECT_EQ(read_sheet(written(fixture), 2).at(35, 1), "Yes");

  // The same fixture is written again over the first workbook, now without the metadata sheet.
  fixture.request.include_technical_appendix = false;
  EXPECT_THAT(read_sheet_names(written(fixture)), ElementsAre("Transcript", "Attachments"));
}

// ---- Cell limit ----

TEST_F(XlsxWorkbookTest, LongTextsAreCutInEveryCellInsteadOfFailingTheExport) {
  Fixture fixture;
  // One text exactly at the limit and one a single unit over it, so the two transcript rows show
  // both outcomes.
  fixture.messages[0].text = repeated("a", 32'767);
  fixture.messages[1].text = repeated("b", 32'768);
  // Cells the cut was not first meant for: a huge group's title and an attachment name.
  fixture.scope.title = repeated("t", 40'000);
  // The clip's name goes into two sheets, transcript row 2 and attachments row 3, and both must
  // cut it alike.
  fixture.attachments.at(102)[0].filename = repeated("n", 33'000);
  const fs::path path = written(fixture);

  const SheetContent transcript = read_sheet(path, 0);
  EXPECT_EQ(transcript.at(1, 11), repeated("a", 32'767));
  EXPECT_EQ(transcript.at(2, 11), repeated("b", 32'753) + " [truncated]");
  EXPECT_EQ(transcript.at(2, 16), repeated("n", 32'753) + " [truncated]");
  EXPECT_EQ(read_sheet(path, 1).at(3, 3), repeated("n", 32'753) + " [truncated]");
  EXPECT_EQ(read_sheet(path, 2).at(5, 1), repeated("t", 32'753) + " [truncated]");
}

// ---- Splitting the transcript ----

// Hands over `count` small messages made on the fly.
class CountingSource : public ExportMessageSource {
 public:
  explicit CountingSource(std::uint64_t count) : count_(count) {}
  ExportResult<void> for_each_message(const ExportVisitor<store::ExportMessageRecord>& visit) const override {
    // Ids start at 1 and follow the order of the walk, so each message's id is also its position
    // in the transcript. The split test relies on that.
    for (std::uint64_t i = 1; i <= count_; ++i) {
      const auto id = static_cast<std::int64_t>(i);
      // A visitor's error ends the walk and is passed on, as the writer must be able to stop it.
      if (auto visited = visit(message(id, kMarchFirstNoonUtc + id, i % 2 == 0, "m")); !visited) return visited;
    }
    return {};
  }
  ExportResult<void> for_each_reaction(const ExportVisitor<store::ExportReactionRecord>&) const override { return {}; }

 private:
  std::uint64_t count_;
};

// The real sheet holds 1,048,575 rows; writing 1,048,576 messages takes minutes under the
// sanitizers, so the split is shown here with sheets of three rows. The full-size case belongs
// to the benchmarks.
TEST_F(XlsxWorkbookTest, FullTranscriptSheetsContinueOnNumberedSheets) {
  struct Case {
    std::uint64_t messages;
    std::vector<std::string> sheets;
  };
  // Three messages fill one sheet exactly and must not open an empty second one. The fourth starts
  // Transcript_2, and the seventh Transcript_3.
  const Case cases[] = {
      {3, {"Transcript", "Metadata"}},
      {4, {"Transcript", "Transcript_2", "Metadata"}},
      {7, {"Transcript", "Transcript_2", "Transcript_3", "Metadata"}},
  };
  Fixture fixture;
  // Without the attachments sheet, the metadata sheet is last and all the sheets before it are
  // transcripts, which the loop below counts on.
  fixture.request.include_attachment_appendix = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.messages);
    const CountingSource source(c.messages);
    // The generation time and the attachment counts are left at their defaults, as this test does
    // not look at them.
    const ReportInput input{fixture.scope, fixture.request,      source,
                            c.messages,    fixture.participants, fixture.attachments};
    const fs::path path = dir_ / "report.xlsx";
    // The third argument is the number of message rows per sheet, not counting the headings.
    auto result = detail::write_xlsx_document(path, input, 3);
    ASSERT_TRUE(result.has_value()) << result.error().display();

    const std::vector<std::string> names = read_sheet_names(path);
    EXPECT_EQ(names, c.sheets);
    std::uint64_t position = 0;
    // Stops before the last sheet, the metadata. `position` runs on from one sheet to the next.
    for (std::size_t index = 0; index + 1 < names.size(); ++index) {
      const SheetContent sheet = read_sheet(path, index);
      EXPECT_EQ(sheet.at(0, 0), "Message #");
      // Each continuation sheet must repeat the full set of 22 headings.
      EXPECT_EQ(sheet.row(0).size(), 22u);
      for (unsigned row = 1; row < sheet.row_count(); ++row) {
        ++position;
        EXPECT_EQ(sheet.at(row, 0), std::to_string(position));  // counts on across sheets
        // Column 15 is the message id, which equals the position here, so a message lost or
        // written twice at a sheet border shows up.
        EXPECT_EQ(sheet.at(row, 15), std::to_string(position));
      }
    }
    EXPECT_EQ(position, c.messages);
    EXPECT_EQ(read_sheet(path, names.size() - 1).at(26, 1), std::to_string(c.messages));
  }
}

// ---- The file ----

class FailingSource : public ExportMessageSource {
 public:
  ExportResult<void> for_each_message(const ExportVisitor<store::ExportMessageRecord>& visit) const override {
    // Hands over three rows before the error, so the failure comes when the writer has already
    // taken in messages.
    for (int i = 1; i <= 3; ++i) {
      if (auto visited = visit(message(i, kMarchFirstNoonUtc, false, "row")); !visited) return visited;
    }
    return std::unexpected(ExportError::store(store::StoreError::filesystem("disk I/O error")));
  }
  ExportResult<void> for_each_reaction(const ExportVisitor<store::ExportReactionRecord>&) const override { return {}; }
};

TEST_F(XlsxWorkbookTest, AFailedWalkLeavesTheEarlierFileWholeAndNoTemporary) {
  const fs::path path = dir_ / "report.xlsx";
  // The stream is a temporary object, so the file is flushed and closed before the report is
  // written.
  std::ofstream(path) << "earlier report";
  const Fixture fixture;
  const FailingSource source;
  const ReportInput input{fixture.scope, fixture.request, source, 3, fixture.participants, fixture.attachments};

  auto result = write_xlsx_document(path, input);
  ASSERT_FALSE(result.has_value());
  // The source's error must come through with its own kind, not as a failure of the workbook
  // writer.
  EXPECT_EQ(result.error().kind, ExportError::Kind::Store);
  EXPECT_EQ(read_file(path), "earlier report");
  // The folder may hold the earlier report and nothing else, so whatever the failed write made on
  // the side has to be gone.
  EXPECT_THAT(folder_entries(dir_.path()), ElementsAre("report.xlsx"));
}

// Takes the export folder away while the sheets are being filled, so the save has nowhere to go.
class FolderRemovingSource : public ExportMessageSource {
 public:
  explicit FolderRemovingSource(fs::path folder) : folder_(std::move(folder)) {}
  ExportResult<void> for_each_message(const ExportVisitor<store::ExportMessageRecord>& visit) const override {
    // The row is handed over first, while the folder still exists, so it is the later save that
    // fails and not the start of the write.
    if (auto visited = visit(message(1, kMarchFirstNoonUtc, false, "row")); !visited) return visited;
    fs::remove_all(folder_);
    return {};
  }
  ExportResult<void> for_each_reaction(const ExportVisitor<store::ExportReactionRecord>&) const override { return {}; }

 private:
  fs::path folder_;
};

TEST_F(XlsxWorkbookTest, AWriterFailureIsAnXlsxErrorWithTheWritersMessage) {
  // A folder of its own, so that removing it leaves the test's folder in place.
  const fs::path folder = dir_ / "export-1";
  fs::create_directory(folder);
  const Fixture fixture;
  const FolderRemovingSource source(folder);
  const ReportInput input{fixture.scope, fixture.request, source, 1, fixture.participants, fixture.attachments};

  auto result = write_xlsx_document(folder / "report.xlsx", input);
  ASSERT_FALSE(result.has_value());
  // The folder was there when the write began, so the failure is the writer's. A folder missing
  // from the start gives a Filesystem error instead, as the last test shows.
  EXPECT_EQ(result.error().kind, ExportError::Kind::Xlsx);
  EXPECT_EQ(result.error().display(),
            "xlsx generation error: Error creating output xlsx file. Usually a permissions error.");
}

// A full disk while the package is written: the error says so rather than only the writer's
// "Zip generic error ZIP_ERRNO". The small disk is a tmpfs in a mount namespace of a child
// process of its own, which needs root (CI runs as root); elsewhere the test is skipped.
TEST_F(XlsxWorkbookTest, AFullDiskSaysNoSpaceIsLeft) {
  const fs::path small = dir_ / "small";
  fs::create_directory(small);
  // Carries the child's result text to the parent; the exit status tells only whether the small
  // disk could be set up.
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(channel[0]);
    // The mounts are made private first, so that the tmpfs does not spread back to the parent's
    // namespace. Each failed step ends the child with 77, which the parent takes as a skip.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
      ::_exit(77);
    }
    // Text that does not compress: the package cannot fit in 64 KiB.
    Fixture fixture;
    // The generator shifts and XORs its own state, so it must start from a value other than zero
    // or it would give zeros for ever. A fixed start makes each run write the same text.
    std::uint64_t state = 88172645463325252ull;
    // Each message holds four numbers of 16 hex digits, so 2,000 of them bring 128,000 characters
    // of text on top of the ids and times.
    for (std::int64_t id = 1; id <= 2000; ++id) {
      std::string text;
      for (int i = 0; i < 4; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        text += fmt::format("{:016x}", state);
      }
      fixture.messages.push_back(message(id, kMarchFirstNoonUtc + id, false, std::move(text)));
    }
    auto result = fixture.write(small / "report.xlsx");
    // Success is sent as a text too, so that an unexpected success shows up in the parent's
    // comparison.
    const std::string answer = result ? std::string("written") : result.error().display();
    (void)!::write(channel[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(channel[1]);
  // The parent has closed its own write end, so read() returns 0 once the child is gone; with that
  // end open the loop would never finish. Reading before waitpid() also keeps the child from
  // blocking on a full pipe.
  std::string answer;
  char buffer[512];
  for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, got);
  ::close(channel[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // False when a signal ended the child, so a crash is reported as such and not as a wrong text.
  ASSERT_TRUE(WIFEXITED(status));
  // Checked before the text, because a child that could not mount the disk has sent none.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private tmpfs here (needs root)";
  EXPECT_EQ(answer, "xlsx generation error: No space left on device");
}

TEST_F(XlsxWorkbookTest, ASuccessfulWriteReplacesTheEarlierFileAndLeavesNothingElse) {
  const fs::path path = dir_ / "report.xlsx";
  std::ofstream(path) << "earlier report";
  // Writes to the same report.xlsx in the test's folder, so the returned path is not needed.
  written(Fixture());
  // The earlier text was no zip archive, so finding an entry shows that the file was replaced.
  EXPECT_TRUE(read_package_entry(path, "xl/workbook.xml").has_value());
  EXPECT_THAT(folder_entries(dir_.path()), ElementsAre("report.xlsx"));
}

TEST_F(XlsxWorkbookTest, AMissingFolderIsAFilesystemError) {
  // No messages are needed: the folder is missing before the write begins.
  const MemoryMessageSource source({});
  const Fixture fixture;
  const ReportInput input{fixture.scope, fixture.request, source, 0, fixture.participants, fixture.attachments};
  auto result = write_xlsx_document(dir_ / "missing" / "report.xlsx", input);
  ASSERT_FALSE(result.has_value());
  // Differs from the folder that vanishes during the walk, which is reported as an Xlsx error.
  EXPECT_EQ(result.error().kind, ExportError::Kind::Filesystem);
}

}  // namespace
}  // namespace corvane::exports
