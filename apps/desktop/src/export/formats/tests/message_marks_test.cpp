// What the phone shows of a message changed after it was sent (deleted by the owner, edited,
// unsent) and of a file the import did not keep (whether the backup holds it), as each of the four
// formats writes it: the phone page, the printable page in both transcript styles, the JSON report
// and the workbook.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/common/temp_dir.hpp"
#include "corvane/export_formats/html_document.hpp"
#include "corvane/export_formats/json_report.hpp"
#include "corvane/export_formats/xlsx_workbook.hpp"
#include "corvane/export_formats_test_support/xlsx_package_reader.hpp"
#include "corvane/export_model/report_input.hpp"
#include "corvane/test_support/files.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::TempDir;
using corvane::exports::ExportFormat;
using corvane::exports::MemoryMessageSource;
using corvane::exports::PdfTranscriptStyle;
using corvane::exports::RenderAttachment;
using corvane::exports::RenderAttachmentsByMessage;
using corvane::exports::ReportInput;
using corvane::exports::StartHtmlExportRequest;
using corvane::exports::write_json_document;
using corvane::exports::write_xlsx_document;
using corvane::exports::testing::read_sheet;
using corvane::report::PageSettings;
using corvane::report::write_html_document;
using corvane::store::ExportChatScopeSummary;
using corvane::store::ExportMessageRecord;
using corvane::test_support::read_file;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::int64_t kSent = 1709287200000;     // 2024-03-01 10:00:00 UTC
constexpr std::int64_t kChanged = 1709380800000;  // 2024-03-02 12:00:00 UTC

// One conversation of a single message (and its attachments), written in every format.
struct Report {
  // Tests change these fields first and then ask for output: page, json and sheet build the report
  // anew from the values the fields hold at that moment.
  ExportChatScopeSummary scope;
  StartHtmlExportRequest request;
  ExportMessageRecord message;
  RenderAttachmentsByMessage attachments;
  // Each Report creates its own directory; page, json and sheet write their files there and read
  // them back at once.
  TempDir dir = *TempDir::create("corvane-marks-");

  Report() {
    scope.import_id = "import-1";
    scope.backup_path = "/backups/0000";
    scope.title = "Bob";
    scope.participant_count = 1;
    request.time_zone = "UTC";
    request.app_language = "en";
    request.show_deleted_markers = true;
    // The column positions the tests check on the transcript sheet, 18 to 21, hold for a report
    // with media, so switching this off would move them.
    request.include_media = true;
    request.include_attachment_appendix = true;
    // Attachments are filed under this id: the file test fills attachments[7] and sets message_id
    // to 7. The source id differs, so a lookup by 1007 would find nothing.
    message.id = 7;
    message.source_message_id = 1007;
    message.timestamp_utc_ms = kSent;
    message.sender_value = "+48600100300";
  }

  // Derives the two totals from the attachments map, so that they agree with the list the writer
  // gets, then passes the finished input to the given writer. Three files that were not kept give
  // 3 and 3; a report without attachments gives 0 and 0.
  template <class Write>
  fs::path written(const std::string& name, const Write& write) const {
    std::uint64_t records = 0;
    std::uint64_t not_kept = 0;
    for (const auto& [id, list] : attachments) {
      records += list.size();
      for (const RenderAttachment& attachment : list) not_kept += attachment.not_kept_at_import ? 1 : 0;
    }
    const MemoryMessageSource source({message});
    const std::vector<corvane::store::ExportParticipantRecord> participants;
    // The values are matched to ReportInput by position. Several neighbours are plain integers, so
    // two of them swapped would still compile and show up only as wrong totals.
    const ReportInput input{scope, request, source, 1, participants, attachments, kChanged, records, 0, 0, not_kept, 0};
    const fs::path path = dir.path() / name;
    auto result = write(path, input);
    // EXPECT and not ASSERT, because ASSERT works only in functions that return void. The error
    // text is evaluated only when the check fails.
    EXPECT_TRUE(result) << result.error().display();
    return path;
  }

  // Returns the text and not the path, since every call writes to the same page.html and the next
  // call replaces it.
  std::string page(ExportFormat format, std::optional<PdfTranscriptStyle> style = std::nullopt) const {
    PageSettings settings;
    settings.format = format;
    settings.transcript_style = style;
    return read_file(written("page.html", [&](const fs::path& path, const ReportInput& input) {
      return write_html_document(path, input, settings);
    }));
  }
  // The message stream or transcript of each page, without the inventory and the scripts.
  std::vector<std::pair<std::string, std::string>> transcripts() const {
    // The search for the end starts at the opening marker, so the same closing tag earlier in the
    // page is passed over. The end marker itself is left out, and without one the piece runs to
    // the end of the page.
    const auto cut = [](const std::string& page, const std::string& from, const std::string& to) {
      const auto start = page.find(from);
      const auto end = page.find(to, start);
      EXPECT_NE(start, std::string::npos) << from;
      return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
    };
    // The tests also check that words are absent, and a word such as "Edited" elsewhere on the
    // page would spoil that. The formal piece ends at the first closing table tag, so a table
    // nested in the transcript would cut it short.
    return {
        {"phone page", cut(page(ExportFormat::Html), R"(<div class="messages">)", R"(<div class="report-footer">)")},
        {"formal PDF",
         cut(page(ExportFormat::Pdf, PdfTranscriptStyle::Formal), R"(<table class="formal-table">)", "</table>")},
        {"conversational PDF", cut(page(ExportFormat::Pdf, PdfTranscriptStyle::Conversational),
                                   R"(<div class="conversation-card">)", "</section>")},
    };
  }

  nlohmann::ordered_json json() const {
    return nlohmann::ordered_json::parse(read_file(written("report.json", write_json_document)));
  }
  // Index 0 is the transcript and index 1 the list of attachments. In both, row 0 holds the
  // headings and the data begins at row 1.
  corvane::exports::testing::SheetContent sheet(std::size_t index) const {
    return read_sheet(written("report.xlsx", write_xlsx_document), index);
  }
};

// The mark as the pages write it: the text, and the time as a span the page script re-renders.
std::string page_mark(const std::string& words, std::int64_t utc_ms, const std::string& shown) {
  // For "Edited" and kChanged the span carries 1709380800000 in data-utc-ms and shows 2024-03-02
  // 12:00:00 (UTC). One space separates the words from the span.
  return words + R"( <span data-utc-ms=")" + std::to_string(utc_ms) + R"(" data-ts-kind="datetime">)" + shown +
         "</span>";
}

// ---- Changed messages ----

struct MarkCase {
  std::string name;
  // A plain function pointer suffices while the lambdas in the table capture nothing; one with a
  // capture would not convert to it.
  void (*change)(ExportMessageRecord&);
  std::vector<std::string> page_has;  // in every page's transcript
  std::vector<std::string> page_lacks;
  std::vector<std::pair<std::string, std::string>> json_members;  // besides the existing ones
  // Compared in this order with columns 18 to 21 of the message's row; an empty string demands an
  // empty cell.
  std::vector<std::string> xlsx_marks;  // Deleted (best effort), Deleted at, Edited at, Unsent at
};

// Must stay above kMarkCases, which copies it while it is built: within one source file such
// constants are initialised in the order they are defined.
const std::string kChangedText = "2024-03-02 12:00:00 (UTC)";

const MarkCase kMarkCases[] = {
    {"as sent",
     [](ExportMessageRecord& m) { m.text = "Hello"; },
     {"Hello"},
     {"msg-mark", "unsent-inline", "Unsent", "Edited", "deleted"},
     {},
     {"No", "", "", ""}},
    {"deleted, with the time the phone kept",
     [](ExportMessageRecord& m) {
       m.text = "Gone";
       // The flag and the time are separate facts. The flag brings the sentence "This message was
       // deleted" and the "Yes" in the workbook; the time adds the "Deleted" mark with its date.
       m.deleted_best_effort = true;
       m.deleted_at_ms = kChanged;
     },
     {"This message was deleted", page_mark("Deleted", kChanged, kChangedText), "Gone"},
     {"Unsent"},
     {{"deletedAt", kChangedText}, {"deletedAtUtc", "2024-03-02 12:00:00 UTC"}},
     {"Yes", kChangedText, "", ""}},
    {"deleted, the time unknown",
     [](ExportMessageRecord& m) {
       m.text = "Gone";
       // With the flag alone the sentence stays, but no mark is written, the JSON has no deletion
       // time and the "Deleted at" cell is empty.
       m.deleted_best_effort = true;
     },
     {"This message was deleted"},
     {"msg-mark"},
     {},
     {"Yes", "", "", ""}},
    {"edited",
     [](ExportMessageRecord& m) {
       m.text = "Fixed text";
       // An edit leaves the deletion flag alone, so the workbook still says "No" in the first mark
       // column.
       m.edited_at_ms = kChanged;
     },
     {"Fixed text", R"(<div class="msg-mark">)" + page_mark("Edited", kChanged, kChangedText) + "</div>"},
     {"deleted", "Unsent"},
     {{"editedAt", kChangedText}, {"editedAtUtc", "2024-03-02 12:00:00 UTC"}},
     {"No", "", kChangedText, ""}},
    {"unsent: said instead of an empty text",
     [](ExportMessageRecord& m) { m.retracted_at_ms = kChanged; },
     {R"(<div class="unsent-inline">)" + page_mark("Unsent", kChanged, kChangedText) + "</div>"},
     {"[No text content]", "msg-mark"},
     {{"unsentAt", kChangedText}, {"unsentAtUtc", "2024-03-02 12:00:00 UTC"}},
     {"No", "", "", kChangedText}},
};

TEST(MessageMarks, EveryFormatShowsWhatThePhoneShows) {
  for (const MarkCase& c : kMarkCases) {
    SCOPED_TRACE(c.name);
    Report report;
    c.change(report.message);

    for (const auto& [page, transcript] : report.transcripts()) {
      SCOPED_TRACE(page);
      for (const std::string& part : c.page_has) EXPECT_THAT(transcript, HasSubstr(part));
      for (const std::string& part : c.page_lacks) EXPECT_THAT(transcript, Not(HasSubstr(part)));
    }

    // Copied into a value, because the parsed document is a temporary that is gone after this
    // statement.
    const nlohmann::ordered_json row = report.json()["messages"][0];
    // Goes through all six possible names and not just the expected ones, so a time written for
    // the wrong kind of change fails too.
    for (const std::string name : {"deletedAt", "deletedAtUtc", "editedAt", "editedAtUtc", "unsentAt", "unsentAtUtc"}) {
      const auto expected = std::find_if(c.json_members.begin(), c.json_members.end(),
                                         [&](const auto& member) { return member.first == name; });
      if (expected == c.json_members.end()) {
        // A time that is not known is left out of the row; a member with the value null would fail
        // here.
        EXPECT_FALSE(row.contains(name)) << name;
      } else {
        EXPECT_EQ(row.value(name, ""), expected->second) << name;
      }
    }
    // Unlike the times, this flag is written for every message, false included.
    EXPECT_EQ(row["deletedBestEffort"], report.message.deleted_best_effort);

    // With media the marks follow the two media columns; their headings name them.
    const auto transcript = report.sheet(0);
    EXPECT_EQ(transcript.row(0).size(), 22U);
    EXPECT_EQ(transcript.at(0, 18), "Deleted (best effort)");
    EXPECT_EQ(transcript.at(0, 21), "Unsent at");
    // For the edited case the third entry, i = 2, is compared with column 20, "Edited at".
    for (unsigned i = 0; i < c.xlsx_marks.size(); ++i) EXPECT_EQ(transcript.at(1, 18 + i), c.xlsx_marks[i]) << i;
  }
}

TEST(MessageMarks, HiddenDeletedMarkersHideTheDeletionTimeButNotTheEdit) {
  Report report;
  // The setting governs the deletion alone. The record carries both times, so the edit has to
  // survive while the deletion time disappears.
  report.request.show_deleted_markers = false;
  report.message.text = "Gone";
  report.message.deleted_best_effort = true;
  report.message.deleted_at_ms = kChanged;
  report.message.edited_at_ms = kChanged;
  for (const auto& [page, transcript] : report.transcripts()) {
    SCOPED_TRACE(page);
    EXPECT_THAT(transcript, Not(HasSubstr("Deleted")));
    EXPECT_THAT(transcript, HasSubstr(page_mark("Edited", kChanged, kChangedText)));
  }
}

TEST(MessageMarks, TheMarksSpeakTheReportLanguage) {
  Report report;
  report.request.app_language = "de";
  report.message.retracted_at_ms = kChanged;
  for (const auto& [page, transcript] : report.transcripts()) {
    SCOPED_TRACE(page);
    EXPECT_THAT(transcript, HasSubstr(page_mark("Senden widerrufen am", kChanged, kChangedText)));
    EXPECT_THAT(transcript, Not(HasSubstr("[Kein Textinhalt]")));
  }
  // Row 0 is the heading row: the column heading uses the same words as the mark on the pages. The
  // time itself keeps its format in German.
  EXPECT_EQ(report.sheet(0).at(0, 21), "Senden widerrufen am");
}

// ---- Files the import did not keep ----

RenderAttachment not_kept(std::int64_t id, std::string name, std::optional<bool> backup_holds_file) {
  RenderAttachment a;
  a.attachment.id = id;
  a.attachment.message_id = 7;
  // Three answers are possible: true, false, and nullopt when the import did not look the file up.
  a.attachment.backup_holds_file = backup_holds_file;
  a.filename = std::move(name);
  a.not_kept_at_import = true;
  return a;
}

TEST(NotKeptFileFacts, EveryFormatSaysWhetherTheBackupHoldsTheFile) {
  Report report;
  report.message.text = "Files";
  report.request.include_technical_appendix = false;
  // The order matters below: it is the order of the JSON list and of rows 1 to 3 in the workbook.
  report.attachments[7] = {not_kept(1, "held.jpg", true), not_kept(2, "absent.jpg", false),
                           not_kept(3, "unknown.jpg", std::nullopt)};

  const std::string held = "Not kept at import (the backup holds it)";
  const std::string absent = "Not kept at import — missing from the backup";
  const std::string phone = report.page(ExportFormat::Html);
  const std::string formal = report.page(ExportFormat::Pdf, PdfTranscriptStyle::Formal);
  const std::string conversational = report.page(ExportFormat::Pdf, PdfTranscriptStyle::Conversational);
  for (const std::string* page : {&phone, &formal, &conversational}) {
    // The inventory of every page, and the file cards of the pages that show them.
    EXPECT_THAT(*page, HasSubstr(held));
    EXPECT_THAT(*page, HasSubstr(absent));
  }
  // A file the import did not look up stays "not kept", never "missing".
  EXPECT_THAT(phone, HasSubstr("Attachment · Not kept at import</div>"));
  EXPECT_THAT(phone, HasSubstr(R"(<span class="att-badge missing">Not kept</span>)"));
  EXPECT_THAT(formal, HasSubstr(R"(<div class="inventory-type-sub">jpg · Not kept</div>)"));
  // The closing tag right after "import" singles out unknown.jpg, since the notes for the other
  // two files go on after that word.
  EXPECT_THAT(conversational, HasSubstr("Attachment · Not kept at import</div>"));

  const nlohmann::ordered_json files = report.json()["attachments"];
  // ASSERT stops the test here if the list has another length, so that the indexes below never
  // reach past its end.
  ASSERT_EQ(files.size(), 3U);
  EXPECT_EQ(files[0]["backupHoldsFile"], true);
  EXPECT_EQ(files[1]["backupHoldsFile"], false);
  // Not known means no member at all, which keeps it apart from the false of absent.jpg. The
  // workbook says the same with an empty cell.
  EXPECT_FALSE(files[2].contains("backupHoldsFile"));
  for (const auto& file : files) EXPECT_EQ(file["notKeptAtImport"], true);

  const auto sheet = report.sheet(1);
  EXPECT_EQ(sheet.at(0, 15), "Backup holds file");
  EXPECT_EQ(sheet.at(1, 15), "Yes");
  EXPECT_EQ(sheet.at(2, 15), "No");
  EXPECT_EQ(sheet.at(3, 15), "");
}

}  // namespace
