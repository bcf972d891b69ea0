/*
 * Checks the JSON report writer by running it on small in-memory conversations and reading the
 * resulting file back. A Fixture owns the scope, request, messages, reactions, participants and
 * attachments; its write() binds them into a ReportInput and calls write_json_document, and the
 * test class parses the text again so that a test can change one input and look at the keys and
 * values that follow. One test compares the unchanged fixture with a golden file byte for byte.
 * The failure and size tests bypass the Fixture's in-memory source and pass message sources of
 * their own. Counts, message order and request order are set by hand in the fixture, so a test
 * that changes one has to change the others with it.
 */
#include "corvane/export_formats/json_report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane/common/temp_dir.hpp"
#include "corvane/export_model/json_writing.hpp"
#include "corvane/test_support/files.hpp"

namespace corvane::exports {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using nlohmann::ordered_json;
using store::ExportAttachmentRecord;
using store::ExportChatScopeSummary;
using store::ExportMessageRecord;
using store::ExportParticipantRecord;
using store::ExportReactionRecord;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Points into the source tree rather than the build folder, so the golden test can rewrite the
// checked-in file as well as read it.
const fs::path kGoldenPath = fs::path(CORVANE_SOURCE_DIR) / "apps/desktop/src/export/formats/tests/golden/json_report.json";

// ---- The small conversation of the golden file ----
// Anna (the owner) and Bartek, with Carol in the chat; six messages written newest first.

ExportChatScopeSummary small_scope() {
  ExportChatScopeSummary s;
  s.import_id = "imp-1";
  s.backup_id = "00008110-000A1B2C3D4E5F60";
  s.backup_path = "/backups/00008110-000A1B2C3D4E5F60";
  s.device_name = "Anna's iPhone";
  s.serial_number = "F2LXK0AAHG7F";
  s.product_type = "iPhone15,2";
  s.ios_version = "";  // stored empty: left out like a missing value
  s.imported_at_ms = 1710500000000;
  // The spaces around the owner's phone, name and Apple ID are deliberate input: the participants
  // test expects the identifiers to come out trimmed.
  s.owner_phone_number = " +48 600 100 200 ";
  s.owner_display_name = " Anna Nowak ";
  s.owner_apple_id = " anna@example.com ";
  s.chat_id = 10;
  s.source_chat_id = 110;
  s.title = "Bartek, Carol";
  s.participant_summary = "Bartek, carol@example.com";
  s.raw_participant_summary = "+48 600 300 400, carol@example.com";
  s.service_name = "iMessage";
  s.participant_count = 2;
  // Count and time span agree with the six messages below: the first time is that of message 101,
  // the last that of message 106.
  s.message_count = 6;
  s.first_message_at_ms = 1709294709000;
  s.last_message_at_ms = 1709305509000;
  return s;
}

StartHtmlExportRequest small_request() {
  StartHtmlExportRequest r;
  r.import_id = "imp-1";
  r.chat_id = 10;
  r.owner_label = "Anna";
  r.time_zone = "Europe/Warsaw";
  // Must agree with the order of Fixture::messages, because the source hands its rows over as
  // stored; changing one without the other gives a fixture that contradicts itself.
  r.order = HtmlExportOrder::NewestFirst;
  r.include_media = true;
  r.include_technical_appendix = true;
  r.include_attachment_appendix = true;
  r.create_zip_package = true;
  r.zip_password = "   ";  // blank: the package is not protected
  return r;
}

std::vector<ExportParticipantRecord> small_participants() {
  return {
      {"Bartek", "+48 600 300 400", "+48600300400"},
      {"Bartek K.", " +48 600 300 400 ", "+48600300400"},  // the same handle again: no second row
      {std::nullopt, "carol@example.com", "carol@example.com"},
  };
}

// Builds a plain message without sender or attachments. The source id is the id plus 1000, so 101
// becomes 1101; the reactions below and the attachment order test rely on that offset.
ExportMessageRecord message(std::int64_t id, std::int64_t at_ms, bool from_me, std::string text) {
  ExportMessageRecord m;
  m.id = id;
  m.source_message_id = id + 1000;
  m.timestamp_utc_ms = at_ms;
  m.guid = fmt::format("GUID-{}", id);
  m.text = std::move(text);
  m.from_me = from_me;
  m.is_read = true;
  m.service_name = "iMessage";
  return m;
}

// Adds the sender to a message taken by value. The handle is the one in the first participant
// record, in its written and its normalized form.
ExportMessageRecord from_bartek(ExportMessageRecord m) {
  m.sender_display_name = "Bartek";
  m.sender_value = "+48 600 300 400";
  m.sender_normalized_value = "+48600300400";
  return m;
}

// Oldest first; the source hands them over newest first.
std::vector<ExportMessageRecord> small_messages_oldest_first() {
  std::vector<ExportMessageRecord> m;
  m.push_back(from_bartek(message(101, 1709294709000, false, "<script>alert(\"hi\")</script>")));
  m.back().account = "e:bartek@example.com";
  // Set on 101 alone, although 103 and 106 have attachments too. The media test expects
  // hasAttachments to be true for all three, so the report's value has to come from the attachment
  // map and not from this flag.
  m.back().has_attachments = true;
  // The three bytes are U+2028, the line separator, in UTF-8. The golden test expects it as an
  // escape in the file, and the text test expects the character itself after parsing.
  ExportMessageRecord line = message(102, 1709296509123, true, "Line\xE2\x80\xA8separated");
  line.reply_to_guid = "GUID-101";
  line.subject = "Re: plans";
  m.push_back(std::move(line));
  m.push_back(from_bartek(message(103, 1709298309000, false, "\xEF\xBF\xBC")));  // only the attachment placeholder
  m.back().is_read = false;
  // C3 opens a two-byte sequence, but 28 is a plain "(", so the C3 is ill-formed and the bracket
  // is not. Together with the real U+FFFD before the "!", the text comes out as "bad ( bytes!".
  ExportMessageRecord broken = message(104, 1709300109000, false, "bad \xC3\x28 bytes\xEF\xBF\xBD!");
  broken.service_name.reset();
  broken.deleted_best_effort = true;
  m.push_back(std::move(broken));  // no sender handle
  m.push_back(message(105, 1709301909000, true, "https://example.com/trip"));
  m.back().balloon_bundle_id = "com.apple.messages.URLBalloonProvider";
  ExportMessageRecord carol = message(106, 1709305509000, false, "Photo from the trip");
  carol.sender_value = "carol@example.com";
  carol.sender_normalized_value = "carol@example.com";
  m.push_back(std::move(carol));
  return m;
}

// Only reverses the list and looks at no timestamp, so the input has to be sorted oldest first.
std::vector<ExportMessageRecord> newest_first(std::vector<ExportMessageRecord> messages) {
  std::reverse(messages.begin(), messages.end());
  return messages;
}

// Message 101 has two reactions, the second with nothing known about who reacted, and 102 has one.
// The second number in each row is the source id, the message id plus 1000.
std::vector<ExportReactionRecord> small_reactions() {
  return {
      {101, 1101, 2001, 7, "+48 600 100 200", "+48600100200", "love", 1709294800000},
      {101, 1101, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "laugh", 1709294900000},
      {102, 1102, 2002, 5, "+48 600 300 400", "+48600300400", "like", 1709296600000},
  };
}

// Sets only the ids and the name. Every flag, path and type keeps its default, so a caller
// switches on just what its case is about.
RenderAttachment render_attachment(std::int64_t id, std::int64_t message_id, std::string filename) {
  RenderAttachment a;
  a.attachment.id = id;
  a.attachment.message_id = message_id;
  a.filename = std::move(filename);
  return a;
}

// Covers one kind of attachment per message: copied, missing, link preview, preview only, and one
// whose message is not in the conversation. Of the five, the report is expected to list 501, 502
// and 504.
RenderAttachmentsByMessage small_attachments() {
  RenderAttachmentsByMessage by_message;
  RenderAttachment photo = render_attachment(501, 101, "IMG_0001.JPG");
  photo.attachment.mime_type = "image/jpeg";
  photo.attachment.total_bytes = 2048;
  photo.attachment.sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  photo.relative_path = "media/000501-IMG_0001.JPG";
  photo.preview_path = "media/000501-IMG_0001.JPG";
  photo.is_image = true;
  photo.copied_to_export = true;
  by_message[101].push_back(photo);
  RenderAttachment voice = render_attachment(502, 103, "Audio Message.caf");  // media asked for, file gone
  voice.attachment.mime_type = "audio/x-caf";
  voice.is_audio = true;
  voice.missing_from_backup = true;
  by_message[103].push_back(voice);
  RenderAttachment preview = render_attachment(503, 105, "example.com");  // a link preview only
  preview.attachment.extracted_text = "https://example.com/trip";
  preview.link_urls = {"https://example.com/trip"};
  // This flag keeps 503 out of the attachment rows and out of the message's count: message 105 is
  // expected to report zero attachments.
  preview.is_link_preview = true;
  by_message[105].push_back(preview);
  RenderAttachment heic = render_attachment(504, 106, "IMG_0002.HEIC");  // only its preview was copied
  heic.attachment.mime_type = "image/heic";
  heic.attachment.extracted_text = "Beach";
  // relative_path stays unset here, so the path listed for message 106 has to be this preview
  // path.
  heic.preview_path = "media/000504-IMG_0002-preview.jpg";
  heic.is_image = true;
  heic.copied_to_export = true;
  by_message[106].push_back(heic);
  // A message outside the export: its attachment is listed nowhere.
  by_message[999].push_back(render_attachment(599, 999, "elsewhere.png"));
  return by_message;
}

// Everything a writer receives, owned in one place.
struct Fixture {
  ExportChatScopeSummary scope = small_scope();
  StartHtmlExportRequest request = small_request();
  // Stored newest first to match the request. A test that asks for the other order has to replace
  // this list too.
  std::vector<ExportMessageRecord> messages = newest_first(small_messages_oldest_first());
  std::vector<ExportReactionRecord> reactions = small_reactions();
  std::vector<ExportParticipantRecord> participants = small_participants();
  RenderAttachmentsByMessage attachments = small_attachments();
  // These counters are not worked out from the map: five entries, two copied (501 and 504), one
  // missing (502). A test that edits the attachments has to adjust them, or the report's counts
  // and rows disagree.
  std::uint64_t attachment_record_count = 5;
  std::uint64_t copied = 2;
  std::uint64_t missing = 1;
  std::uint64_t not_kept = 0;
  std::uint64_t retained_copy_unavailable = 0;

  // Writes the report for the fixture as it stands now. The message count is taken from the list,
  // so removing a message changes it, while scope.message_count stays at 6.
  ExportResult<void> write(const fs::path& path) const {
    const MemoryMessageSource source(messages, reactions);
    // The values are matched by position. After the attachments come the generation time and then
    // the five counters, so swapping two of the counters would still compile.
    const ReportInput input{scope,        request,     source,        messages.size(),
                            participants, attachments, 1709306000000, attachment_record_count,
                            copied,       missing,     not_kept,      retained_copy_unavailable};
    return write_json_document(path, input);
  }
};

class JsonReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::create("corvane-json-report-");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an unset
    // folder.
    ASSERT_TRUE(dir.has_value());
    dir_ = std::move(*dir);
  }

  // Writes the fixture's report and answers its text.
  std::string written(const Fixture& fixture) {
    // Each call writes to the same path in the test's own folder, so tests that loop over cases
    // read the report written last.
    const fs::path path = dir_ / "report.json";
    auto result = fixture.write(path);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().display());
    return read_file(path);
  }

  // ordered_json keeps the keys in file order, which the key list checks depend on; the plain json
  // type would sort them. Text that is not valid JSON throws and so fails the test.
  ordered_json parsed(const Fixture& fixture) { return ordered_json::parse(written(fixture)); }

  TempDir dir_;
};

// Answers the names in the order they stand in the document, so comparing the result checks order
// as well as presence.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [name, value] : object.items()) keys.push_back(name);
  return keys;
}

// Searches depth first through arrays and objects; iterating over an object yields its values. An
// empty array or object holds no null.
bool contains_null(const ordered_json& value) {
  if (value.is_null()) return true;
  if (value.is_structured()) {
    for (const auto& element : value) {
      if (contains_null(element)) return true;
    }
  }
  return false;
}

// ---- The whole document ----

TEST_F(JsonReportTest, SmallConversationMatchesTheGoldenFileByteForByte) {
  const std::string text = written(Fixture{});
  // Only the presence of the variable counts, not its value. The run then ends as skipped and not
  // as passed, since nothing has been compared.
  if (std::getenv("CORVANE_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(kGoldenPath, std::ios::binary) << text;
    GTEST_SKIP() << "golden file rewritten: " << kGoldenPath;
  }
  EXPECT_EQ(text, read_file(kGoldenPath));

  // The writing form is the common one: the parsed document dumps back to the same bytes.
  EXPECT_EQ(pretty_json_text(ordered_json::parse(text)) + "\n", text);
  // The raw character must not occur in the file, only its six-character escape. In JSON both
  // spell the same string, so a parsed document could not show the difference.
  EXPECT_EQ(text.find("\xE2\x80\xA8"), std::string::npos);
  EXPECT_NE(text.find("Line\\u2028separated"), std::string::npos);
}

TEST_F(JsonReportTest, NoKeyIsEverNullWhateverIsMissing) {
  Fixture bare;
  bare.scope = ExportChatScopeSummary{};
  // The title is filled in again because conversationTitle is among the keys expected below even
  // for an empty scope.
  bare.scope.title = "Unknown conversation";
  bare.request = StartHtmlExportRequest{};
  // The default request is given back both appendices and media, so that the optional sections are
  // written and searched for nulls too.
  bare.request.include_technical_appendix = true;
  bare.request.include_attachment_appendix = true;
  bare.request.include_media = true;
  bare.participants = {{}, {std::nullopt, "  ", std::nullopt}};
  for (ExportMessageRecord& m : bare.messages) {
    // Keeps only the id, which ties reactions and attachments to the message, and the direction;
    // everything else falls back to its default.
    ExportMessageRecord stripped;
    stripped.id = m.id;
    stripped.from_me = m.from_me;
    m = stripped;
  }
  bare.reactions = {ExportReactionRecord{101, 1101, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "", 0}};
  // One attachment with an empty name on message 101, with the record count set to match, so the
  // attachment section is still written.
  bare.attachments = {{101, {render_attachment(1, 101, "")}}};
  bare.attachment_record_count = 1;
  const ordered_json document = parsed(bare);
  EXPECT_FALSE(contains_null(document)) << document.dump(2);
  // Two blank participant records are one row without any key.
  EXPECT_EQ(document["participants"], ordered_json::parse("[{}]"));
  // ElementsAre checks the order and allows no extra key, so a new metadata key has to be added
  // here at its place. Scope values that are missing have no key at all.
  EXPECT_THAT(
      keys_of(document["metadata"]),
      ElementsAre("exportFormat", "generatedAt", "generatedAtUtc", "timeZone", "conversationTitle", "importId",
                  "backupPath", "chatId", "sourceChatId", "order", "selectedDateRange", "messageCount",
                  "attachmentCount", "copiedAttachmentCount", "missingAttachmentCount", "notKeptAttachmentCount",
                  "retainedCopyUnavailableCount", "includeMedia", "includeMessageIndexSection",
                  "includeAttachmentsSection", "includeMetadataSection", "createZipPackage", "zipPasswordProtected"));
}

// A file the backup held but the import did not keep, or kept in a copy that could not be read
// now: each said so, and neither missing from the backup.
TEST_F(JsonReportTest, AFileTheBackupHeldIsNotMissingFromTheBackup) {
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "retained copy unavailable" : "not kept");
    Fixture fixture;
    // This is the voice message, 502, which the fixture marks as missing. Its flag is cleared and
    // one of the other two is set, and the counters below move the same way.
    RenderAttachment& voice = fixture.attachments.at(103).front();
    voice.missing_from_backup = false;
    (kept ? voice.retained_copy_unavailable : voice.not_kept_at_import) = true;
    fixture.missing = 0;
    (kept ? fixture.retained_copy_unavailable : fixture.not_kept) = 1;
    const ordered_json document = parsed(fixture);
    // Rows follow the message ids 101, 103 and 106, so index 1 is the attachment of message 103.
    const ordered_json& row = document["attachments"][1];
    EXPECT_EQ(row["filename"], "Audio Message.caf");
    EXPECT_EQ(row["missingFromBackup"], false);
    EXPECT_EQ(row["notKeptAtImport"], !kept);
    EXPECT_EQ(row["retainedCopyUnavailable"], kept);
    EXPECT_EQ(document["metadata"]["missingAttachmentCount"], 0);
    EXPECT_EQ(document["metadata"]["notKeptAttachmentCount"], kept ? 0 : 1);
    EXPECT_EQ(document["metadata"]["retainedCopyUnavailableCount"], kept ? 1 : 0);
  }
}

// Each case changes a fresh fixture and names the exact top-level keys expected, in order. The
// participants, reactions and messages sections are there in every case.
TEST_F(JsonReportTest, OptionalSectionsFollowTheRequestAndTheAttachmentRecords) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> change;
    std::vector<std::string> top_level_keys;
    std::size_t attachment_rows;
  };
  const std::vector<std::string> base = {"schemaVersion", "format",       "generatedAtUtcMs", "generatedAt",
                                         "timeZone",      "participants", "reactions",        "messages"};
  // Copies the base keys and appends the optional ones, so the optional sections are expected
  // last, attachments before metadata.
  auto with = [&base](std::initializer_list<std::string> extra) {
    std::vector<std::string> keys = base;
    keys.insert(keys.end(), extra);
    return keys;
  };
  // "everything" gives three rows and not five, because the link preview and the attachment of a
  // message outside the export are left out. The last two cases set the rule for the section
  // itself: it depends on the record count and not on the rows, so zero records leave it out while
  // one link preview gives an empty list.
  const Case cases[] = {
      {"everything", [](Fixture&) {}, with({"attachments", "metadata"}), 3},
      {"no technical appendix", [](Fixture& f) { f.request.include_technical_appendix = false; }, with({"attachments"}),
       3},
      {"no appendices",
       [](Fixture& f) {
         f.request.include_technical_appendix = false;
         f.request.include_attachment_appendix = false;
       },
       base, 0},
      {"appendix asked for without attachment records",
       [](Fixture& f) {
         f.attachments.clear();
         f.attachment_record_count = 0;
       },
       with({"metadata"}), 0},
      {"records that are all link previews",
       [](Fixture& f) {
         RenderAttachmentsByMessage previews;
         // Copied out before the map is replaced, which leaves message 105's link preview as the
         // only attachment.
         previews[105] = f.attachments[105];
         f.attachments = previews;
         f.attachment_record_count = 1;
       },
       with({"attachments", "metadata"}), 0},
  };
  for (const Case& c : cases) {
    Fixture fixture;
    c.change(fixture);
    const ordered_json document = parsed(fixture);
    EXPECT_EQ(keys_of(document), c.top_level_keys) << c.name;
    // The row count is compared only when the section exists; for the cases without it, the key
    // list above is the check.
    if (document.contains("attachments")) {
      EXPECT_EQ(document["attachments"].size(), c.attachment_rows) << c.name;
    }
  }
}

TEST_F(JsonReportTest, AttachmentListKeepsLibraryOrderWhateverTheMessageOrder) {
  for (const HtmlExportOrder order : {HtmlExportOrder::OldestFirst, HtmlExportOrder::NewestFirst}) {
    Fixture fixture;
    fixture.request.order = order;
    // The fixture's list is newest first, so the other order needs the messages replaced as well
    // as the request changed.
    if (order == HtmlExportOrder::OldestFirst) fixture.messages = small_messages_oldest_first();
    const ordered_json document = parsed(fixture);
    std::vector<std::int64_t> listed;
    for (const auto& row : document["attachments"]) {
      listed.push_back(row["attachmentId"].get<std::int64_t>());
      // render_attachment sets no source id, so the offset of 1000 shows that this value was taken
      // from the message record.
      EXPECT_EQ(row["sourceMessageId"], row["messageId"].get<std::int64_t>() + 1000);
    }
    EXPECT_THAT(listed, ElementsAre(501, 502, 504)) << order_key(order);
    const auto& first = document["messages"][0];
    // messageIndex numbers the rows as written, so 1 belongs to message 106 when newest comes
    // first and to 101 when oldest does.
    EXPECT_EQ(first["messageIndex"], 1);
    EXPECT_EQ(first["messageId"], order == HtmlExportOrder::NewestFirst ? 106 : 101);
  }
}

TEST_F(JsonReportTest, MediaListsAppearOnlyWithMediaWhileTheCountsStay) {
  for (const bool include_media : {true, false}) {
    Fixture fixture;
    fixture.request.include_media = include_media;
    const ordered_json document = parsed(fixture);
    for (const auto& row : document["messages"]) {
      const std::int64_t id = row["messageId"].get<std::int64_t>();
      EXPECT_EQ(row.contains("attachmentFilenames"), include_media) << id;
      EXPECT_EQ(row.contains("attachmentPaths"), include_media) << id;
      // The counts are expected to be the same with and without media; only the two lists of names
      // and paths come and go.
      const std::size_t expected_count = (id == 101 || id == 103 || id == 106) ? 1 : 0;  // 105: a link preview
      EXPECT_EQ(row["attachmentCount"], expected_count) << id;
      EXPECT_EQ(row["hasAttachments"], expected_count > 0) << id;
      // Needed before the lists are read: on a const document, operator[] with an absent key is
      // undefined behaviour.
      if (!include_media) continue;
      EXPECT_EQ(row["attachmentFilenames"].size(), expected_count) << id;
      if (id == 103) {
        EXPECT_THAT(row["attachmentPaths"], IsEmpty());  // missing: a name but no path
      }
      if (id == 106) {
        EXPECT_EQ(row["attachmentPaths"], ordered_json::parse(R"(["media/000504-IMG_0002-preview.jpg"])"));
      }
    }
  }
}

// A blank password counts as none, and a real one is reported as protecting even when no package
// is asked for.
TEST_F(JsonReportTest, MetadataReportsTheZipRequestAsAskedAndTheRowsWritten) {
  struct Case {
    bool create_zip;
    std::optional<std::string> password;
    bool protected_;
  };
  for (const Case& c : {Case{true, std::nullopt, false}, Case{true, " \t", false}, Case{false, " s3cret ", true}}) {
    Fixture fixture;
    fixture.request.create_zip_package = c.create_zip;
    fixture.request.zip_password = c.password;
    // Removes message 101, the last in a newest-first list. The expected count is then 5 although
    // the scope still says 6, so it has to follow the input and not the scope.
    fixture.messages.pop_back();
    const ordered_json metadata = parsed(fixture)["metadata"];
    EXPECT_EQ(metadata["createZipPackage"], c.create_zip);
    EXPECT_EQ(metadata["zipPasswordProtected"], c.protected_) << c.password.value_or("(none)");
    EXPECT_EQ(metadata["messageCount"], 5);
    // The fixture's time 1709306000000 is 15:13:20 UTC, and Warsaw is one hour ahead in winter.
    EXPECT_EQ(metadata["generatedAt"], "2024-03-01 16:13:20 (CET)");
  }
}

// ---- Participants ----

TEST_F(JsonReportTest, ParticipantsStartWithTheOwnerAndDropRepeatedIdentifiers) {
  struct Case {
    std::string name;
    std::optional<std::string> owner_phone, owner_name, owner_apple_id;
    std::vector<ExportParticipantRecord> records;
    std::string expected;
  };
  // The owner's row takes the trimmed phone, or else the Apple ID, as both raw and normalized
  // value. Later records are dropped when that trimmed pair has been seen: "Me" repeats the
  // owner's pair, while "Me again" differs in the normalized value and stays. A name-only owner
  // has an empty pair, so a record without a handle counts as a repeat. The first record wins, so
  // "bob" stays without the name that the later record carries.
  const Case cases[] = {
      {"phone and name",
       " +1 555 0100 ",
       "Ann",
       "ann@example.com",
       {},
       R"([{"displayName":"Ann","rawValue":"+1 555 0100","normalizedValue":"+1 555 0100"}])"},
      {"Apple ID when no phone",
       "  ",
       std::nullopt,
       " ann@example.com ",
       {},
       R"([{"rawValue":"ann@example.com","normalizedValue":"ann@example.com"}])"},
      {"name alone", std::nullopt, "Ann", std::nullopt, {}, R"([{"displayName":"Ann"}])"},
      {"nothing known of the owner",
       std::nullopt,
       " ",
       std::nullopt,
       {{"Bob", "bob", "bob"}},
       R"([{"displayName":"Bob","rawValue":"bob","normalizedValue":"bob"}])"},
      {"the owner's own handle with the same pair",
       "+1 555 0100",
       std::nullopt,
       std::nullopt,
       {{"Me", "+1 555 0100", " +1 555 0100"}, {"Me again", "+1 555 0100", "+15550100"}},
       R"([{"rawValue":"+1 555 0100","normalizedValue":"+1 555 0100"},
           {"displayName":"Me again","rawValue":"+1 555 0100","normalizedValue":"+15550100"}])"},
      {"a name-only owner swallows handle-less records",
       std::nullopt,
       "Ann",
       std::nullopt,
       {{"Nameless", std::nullopt, " "}, {std::nullopt, "bob", std::nullopt}, {"Bob", "bob", std::nullopt}},
       R"([{"displayName":"Ann"},{"rawValue":"bob"}])"},
  };
  for (const Case& c : cases) {
    Fixture fixture;
    fixture.scope.owner_phone_number = c.owner_phone;
    fixture.scope.owner_display_name = c.owner_name;
    fixture.scope.owner_apple_id = c.owner_apple_id;
    fixture.participants = c.records;
    // The request's own number and label never make an owner row.
    fixture.request.owner_phone_number = "+1 999 9999";
    fixture.request.owner_label = "Requested label";
    // Comparing ordered_json objects takes key order into account, so the expected texts also fix
    // the order displayName, rawValue, normalizedValue.
    EXPECT_EQ(parsed(fixture)["participants"], ordered_json::parse(c.expected)) << c.name;
  }
}

// ---- Messages ----

TEST_F(JsonReportTest, MessageTextLosesPlaceholdersAndUndecodableBytesOnly) {
  const ordered_json document = parsed(Fixture{});
  std::map<std::int64_t, std::string> texts;
  // Collected by message id, so the checks below do not depend on the order of the rows.
  for (const auto& row : document["messages"]) texts[row["messageId"].get<std::int64_t>()] = row["text"];
  EXPECT_EQ(texts[101], "<script>alert(\"hi\")</script>");
  EXPECT_EQ(texts[102], "Line\xE2\x80\xA8separated");
  EXPECT_EQ(texts[103], "");
  // An ill-formed sequence is dropped like the U+FFFD it stands for; the rest stays untrimmed.
  EXPECT_EQ(texts[104], "bad ( bytes!");
}

TEST_F(JsonReportTest, TimesOutsideTheCalendarGiveEmptyDateAndTimeTexts) {
  Fixture fixture;
  // The two ends of the 64-bit range, about 292 million years before and after 1970 in
  // milliseconds.
  fixture.messages = {message(1, std::numeric_limits<std::int64_t>::min(), true, "x"),
                      message(2, std::numeric_limits<std::int64_t>::max(), false, "y")};
  fixture.attachments.clear();
  fixture.attachment_record_count = 0;
  const ordered_json document = parsed(fixture);
  for (const auto& row : document["messages"]) {
    // The keys stay in the row with an empty text, unlike missing values elsewhere, whose keys are
    // left out.
    for (const char* key : {"date", "time", "dateUtc", "timeUtc"}) EXPECT_EQ(row[key], "") << key;
  }
}

// ---- Failures ----

// A source whose message walk fails after some rows.
class FailingSource : public ExportMessageSource {
 public:
  ExportResult<void> for_each_message(const ExportVisitor<ExportMessageRecord>& visit) const override {
    // One row is accepted before the error, so the writer is already at work when the walk fails.
    // A failure of the visitor itself is passed on unchanged.
    if (auto visited = visit(message(1, 0, true, "first")); !visited) return visited;
    return std::unexpected(ExportError::store(store::StoreError::filesystem("disk I/O error")));
  }
  // Succeeds without rows, so the failure can only come from the message walk.
  ExportResult<void> for_each_reaction(const ExportVisitor<ExportReactionRecord>&) const override { return {}; }
};

TEST_F(JsonReportTest, FailuresLeaveNoReportBehind) {
  const fs::path path = dir_ / "report.json";
  const Fixture fixture;
  const FailingSource source;
  // The source promises two messages and delivers one. The last two counters are not given and
  // take their defaults.
  const ReportInput input{
      fixture.scope, fixture.request, source, 2, fixture.participants, fixture.attachments, 0, 0, 0, 0};
  auto failed = write_json_document(path, input);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, ExportError::Kind::Store);
  // The whole folder has to be empty, so a partial or temporary file under another name fails the
  // test too.
  EXPECT_THAT(std::vector<fs::directory_entry>(fs::directory_iterator(dir_.path()), {}), IsEmpty());

  // The parent folder does not exist and the writer is expected not to create it; the error kind
  // tells this apart from a failing source.
  auto no_folder = fixture.write(dir_ / "missing" / "report.json");
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().kind, ExportError::Kind::Filesystem);
}

// ---- Size ----

// Makes its messages as they are walked, so the test holds none of them.
class GeneratedSource : public ExportMessageSource {
 public:
  explicit GeneratedSource(std::int64_t count) : count_(count) {}
  ExportResult<void> for_each_message(const ExportVisitor<ExportMessageRecord>& visit) const override {
    // Counts the walks so that the size test can require exactly one.
    ++message_walks;
    for (std::int64_t id = 1; id <= count_; ++id) {
      // Times rise by one second per message, and every third message is the owner's.
      ExportMessageRecord m = message(id, 1700000000000 + id * 1000, id % 3 == 0, fmt::format("message {}", id));
      m.guid.reset();
      if (!m.from_me) m.sender_value = "+48 600 300 400";
      if (auto visited = visit(m); !visited) return visited;
    }
    return {};
  }
  ExportResult<void> for_each_reaction(const ExportVisitor<ExportReactionRecord>& visit) const override {
    // Reactions fall on messages 10, 1010, 2010 and so on: for 40,000 messages the last is 39010,
    // which makes 40.
    for (std::int64_t id = 10; id <= count_; id += 1000) {
      if (auto visited = visit(
              ExportReactionRecord{id, id + 1000, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "like", id});
          !visited) {
        return visited;
      }
    }
    return {};
  }
  // Mutable because for_each_message is const but still has to count its calls.
  mutable int message_walks = 0;

 private:
  std::int64_t count_;
};

// Counts what the file holds without building it in memory.
struct CountingSax : nlohmann::json_sax<ordered_json> {
  std::uint64_t message_rows = 0, reaction_objects = 0, nulls = 0;
  std::uint64_t last_index = 0;
  // Set by the messageIndex key and cleared by the next unsigned number, so last_index takes that
  // key's value and no other number. The parser reports non-negative integers through
  // number_unsigned, so that is the only handler needing the flag.
  bool next_is_index = false;
  bool null() override {
    // Counts and returns true so that the parse goes on to the end; returning false would stop it
    // at the first null.
    ++nulls;
    return true;
  }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t value) override {
    if (next_is_index) last_index = value;
    next_is_index = false;
    return true;
  }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t& name) override {
    if (name == "messageIndex") {
      ++message_rows;
      next_is_index = true;
    }
    // Counts the key at any depth, so a reaction is counted in the top-level list and again under
    // its message.
    if (name == "reactionType") ++reaction_objects;
    return true;
  }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // Returning false makes sax_parse report failure, which the test's ASSERT turns into a failed
  // test.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

TEST_F(JsonReportTest, ALargeConversationIsWrittenInOneWalkAndParses) {
  constexpr std::int64_t kMessages = 40'000;
  Fixture fixture;
  fixture.request.include_media = false;
  const GeneratedSource source(kMessages);
  // The only attachment belongs to the last message, so its message turns up only at the very end
  // of the walk.
  const RenderAttachmentsByMessage attachments = {{kMessages, {render_attachment(1, kMessages, "last.jpg")}}};
  const ReportInput input{
      fixture.scope, fixture.request, source, kMessages, fixture.participants, attachments, 0, 1, 0, 0};
  const fs::path path = dir_ / "report.json";
  ASSERT_TRUE(write_json_document(path, input).has_value());
  // The source can be walked again, so only this check would notice a writer that goes through the
  // messages twice.
  EXPECT_EQ(source.message_walks, 1);

  std::ifstream in(path, std::ios::binary);
  CountingSax counts;
  // Parses straight from the stream into the counters, so the document is not built in memory.
  ASSERT_TRUE(ordered_json::sax_parse(in, &counts));
  EXPECT_EQ(counts.message_rows, static_cast<std::uint64_t>(kMessages));
  // Together with the row count this shows that the numbering reached 40,000 without restarting at
  // the end.
  EXPECT_EQ(counts.last_index, static_cast<std::uint64_t>(kMessages));
  EXPECT_EQ(counts.reaction_objects, 2u * (kMessages / 1000));  // the top-level list and under each message
  EXPECT_EQ(counts.nulls, 0u);
}

}  // namespace
}  // namespace corvane::exports
