// A backup imported with the default media choice (video, audio and contact cards not kept) and
// exported in all four formats: a file the backup held but the import did not keep is reported as
// not kept, and one it kept whose retained copy was removed afterwards as a retained copy
// unavailable, never as missing from the backup, while a file the backup really lacked still is.
// The expected state of every attachment comes from the fixture generator, not from the import.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane/common/process.hpp"
#include "corvane/common/temp_dir.hpp"
#include "corvane/export_formats_test_support/xlsx_package_reader.hpp"
#include "corvane/export_job/runner.hpp"
#include "corvane/export_printing/browser_search.hpp"
#include "corvane/sms_ingest/pipeline.hpp"
#include "corvane/store/library_file.hpp"
#include "corvane/test_support/fake_app.hpp"
#include "corvane/test_support/files.hpp"
#include "corvane/test_support/fixtures.hpp"

namespace corvane::exports {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::read_file;
using ::testing::HasSubstr;

constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

enum class State { Copied, Missing, NotKept, RetainedCopyUnavailable };

// The kept file whose retained copy the test removes after the import.
constexpr const char* kRemovedCopy = "report.pdf";

const char* name_of(State state) {
  switch (state) {
    case State::Copied:
      return "copied";
    case State::Missing:
      return "missing";
    case State::NotKept:
      return "not kept";
    case State::RetainedCopyUnavailable:
      return "retained copy unavailable";
  }
  return "?";
}

class NotKeptAttachments : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir(TempDir::create("not-kept-").value());
    auto made = test_support::generate_fixture("make_ingest_fixtures.py", *dir_ / "fixtures", {"media"});
    ASSERT_TRUE(made.has_value()) << made.error();
    std::ifstream in(*dir_ / "fixtures" / "media" / "expected.json");
    const json expected = json::parse(in);
    // What the import must make of each file with the default choice (no video or audio).
    for (const json& a : expected["media"]["attachments"]) {
      const bool wanted = a["wanted"]["without_video"].get<bool>();
      const State state = !wanted                           ? State::NotKept
                          : !a["source_found"].get<bool>() ? State::Missing
                                                           : State::Copied;
      const std::string name = a["original_filename"].is_string() ? a["original_filename"].get<std::string>()
                                                                   : a["transfer_name"].get<std::string>();
      states_->emplace(name, state);
    }

    sms_ingest::IngestRequest request{(*dir_ / "fixtures" / "media" / "backup").string(), library_path(),
                                      *dir_ / "retained-media", std::string(kKey), true, false};
    auto imported = sms_ingest::ingest_backup_with_password_and_progress_cancellable(
        std::move(request), std::nullopt, nullptr, [](const sms_ingest::IngestProgress&) {});
    ASSERT_TRUE(imported.has_value()) << imported.error().display();
    *import_id_ = imported->import_id;

    // The import kept this one; its copy in the library's folder goes missing afterwards.
    auto db = store::open_library_encrypted(library_path(), kKey).value();
    auto kept =
        db.prepare("SELECT resolved_disk_path FROM attachments WHERE import_id = ?1 AND transfer_name = ?2").value();
    kept.bind(1, *import_id_);
    kept.bind(2, std::string(kRemovedCopy));
    ASSERT_TRUE(kept.step().value());
    ASSERT_TRUE(fs::remove(kept.column_text(0)));
    const auto removed = states_->find(kRemovedCopy);
    ASSERT_NE(removed, states_->end());
    ASSERT_EQ(removed->second, State::Copied);
    removed->second = State::RetainedCopyUnavailable;
  }

  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static fs::path library_path() { return *dir_ / "library.sqlite3"; }

  // The library's chats that hold an attachment of each kind: not kept, missing and copied.
  std::vector<std::int64_t> chats_with_attachments() {
    auto db = store::open_library_encrypted(library_path(), kKey).value();
    auto statement = db.prepare(
                           "SELECT DISTINCT m.chat_id FROM messages m JOIN message_attachments ma ON ma.message_id = "
                           "m.id WHERE m.import_id = ?1 AND m.chat_id IS NOT NULL ORDER BY m.chat_id")
                         .value();
    statement.bind(1, *import_id_);
    std::vector<std::int64_t> chats;
    while (statement.step().value()) chats.push_back(statement.column_int64(0));
    return chats;
  }

  ExportJobEnvironment environment() {
    ++clock_;
    return ExportJobEnvironment{.library_path = library_path(),
                                .library_key = kKey,
                                .default_export_root = *dir_ / "exports",
                                .log_path = *dir_ / "logs" / "export.log",
                                .app = app_,
                                .clock = [ms = clock_]() -> ExportResult<std::int64_t> { return ms; }};
  }

  template <class Request>
  Request request(std::int64_t chat_id) {
    Request r;
    r.import_id = *import_id_;
    r.chat_id = chat_id;
    r.owner_label = "Device owner";
    r.time_zone = "UTC";
    r.app_language = "en";
    r.include_media = true;
    r.include_attachment_appendix = true;
    return r;
  }

  static State expected_state(const std::string& filename) {
    const auto found = states_->find(filename);
    EXPECT_NE(found, states_->end()) << filename;
    return found == states_->end() ? State::Copied : found->second;
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::string* import_id_ = new std::string;
  static inline std::multimap<std::string, State>* states_ = new std::multimap<std::string, State>;
  std::int64_t clock_ = 1'709'294'709'000;
  app::testing::FakeApp app_;
};

TEST_F(NotKeptAttachments, NoFormatCallsAFileTheBackupHeldMissingFromTheBackup) {
  std::map<State, int> seen;
  for (const std::int64_t chat : chats_with_attachments()) {
    SCOPED_TRACE(::testing::Message() << "chat " << chat);

    // JSON: the flags of every attachment row, and the manifest's counts and notes.
    StartJsonExportRequest json_request = request<StartJsonExportRequest>(chat);
    json_request.include_technical_appendix = true;
    auto json_export = generate_json_export(environment(), json_request);
    ASSERT_TRUE(json_export.has_value()) << json_export.error().display();
    const json report = json::parse(read_file(json_export->report_path));
    std::map<State, std::uint64_t> counts;
    for (const json& row : report["attachments"]) {
      const std::string name = row["filename"];
      const State state = expected_state(name);
      ++counts[state];
      ++seen[state];
      SCOPED_TRACE(name + " should be " + name_of(state));
      EXPECT_EQ(row["missingFromBackup"], state == State::Missing);
      EXPECT_EQ(row["notKeptAtImport"], state == State::NotKept);
      EXPECT_EQ(row["retainedCopyUnavailable"], state == State::RetainedCopyUnavailable);
      EXPECT_EQ(row["copiedToExport"], state == State::Copied);
    }
    const json manifest = json::parse(read_file(json_export->manifest_path));
    EXPECT_EQ(manifest["counts"]["missingAttachmentCount"], counts[State::Missing]);
    EXPECT_EQ(manifest["counts"]["notKeptAttachmentCount"], counts[State::NotKept]);
    EXPECT_EQ(manifest["counts"]["retainedCopyUnavailableCount"], counts[State::RetainedCopyUnavailable]);
    EXPECT_EQ(report["metadata"]["notKeptAttachmentCount"], counts[State::NotKept]);
    EXPECT_EQ(report["metadata"]["retainedCopyUnavailableCount"], counts[State::RetainedCopyUnavailable]);
    const std::string notes = manifest["notes"].dump();
    EXPECT_EQ(notes.find("no retained file was available") != std::string::npos, counts[State::Missing] > 0);
    EXPECT_EQ(notes.find("not kept when the backup was imported") != std::string::npos, counts[State::NotKept] > 0);
    EXPECT_EQ(notes.find("unavailable when this export was made") != std::string::npos,
              counts[State::RetainedCopyUnavailable] > 0);
    // The export panel's result names each kind apart, as the report does.
    EXPECT_EQ(json_export->copied_attachment_count, counts[State::Copied]);
    EXPECT_EQ(json_export->missing_attachment_count, counts[State::Missing]);
    EXPECT_EQ(json_export->not_kept_attachment_count, counts[State::NotKept]);
    EXPECT_EQ(json_export->retained_copy_unavailable_count, counts[State::RetainedCopyUnavailable]);

    // XLSX: "Missing from backup", "Not kept at import" and "Retained copy unavailable" of every
    // row of the Attachments sheet.
    StartXlsxExportRequest xlsx_request{request<StartJsonExportRequest>(chat)};
    auto xlsx_export = generate_xlsx_export(environment(), xlsx_request);
    ASSERT_TRUE(xlsx_export.has_value()) << xlsx_export.error().display();
    const testing::SheetContent sheet = testing::read_sheet(xlsx_export->report_path, 1);
    ASSERT_EQ(sheet.at(0, 8), "Missing from backup");
    ASSERT_EQ(sheet.at(0, 13), "Not kept at import");
    ASSERT_EQ(sheet.at(0, 14), "Retained copy unavailable");
    for (unsigned row = 1; row < sheet.row_count(); ++row) {
      const State state = expected_state(sheet.at(row, 3));
      EXPECT_EQ(sheet.at(row, 8), state == State::Missing ? "Yes" : "No") << sheet.at(row, 3);
      EXPECT_EQ(sheet.at(row, 13), state == State::NotKept ? "Yes" : "No") << sheet.at(row, 3);
      EXPECT_EQ(sheet.at(row, 14), state == State::RetainedCopyUnavailable ? "Yes" : "No") << sheet.at(row, 3);
    }

    // HTML: the badge of every inventory card.
    auto html_export = generate_html_export(environment(), request<StartHtmlExportRequest>(chat));
    ASSERT_TRUE(html_export.has_value()) << html_export.error().display();
    const std::string page = read_file(html_export->report_path);
    for (std::size_t at = page.find(R"(<div class="att-name">)"); at != std::string::npos;
         at = page.find(R"(<div class="att-name">)", at + 1)) {
      const std::size_t name_start = at + std::string_view(R"(<div class="att-name">)").size();
      const std::string name = page.substr(name_start, page.find("</div>", name_start) - name_start);
      const std::size_t badge = page.find(R"(<span class="att-badge)", name_start);
      const std::size_t text_start = page.find('>', badge) + 1;
      const std::string text = page.substr(text_start, page.find("</span>", text_start) - text_start);
      const State state = expected_state(name);
      EXPECT_EQ(text, state == State::Missing                   ? "Missing"
                      // Every file this import left behind is still in the backup, and the badge says so.
                      : state == State::NotKept                 ? "Not kept at import (the backup holds it)"
                      : state == State::RetainedCopyUnavailable ? "Copy unavailable"
                                                                : "Packaged")
          << name;
    }
    EXPECT_EQ(page.find("Unavailable in backup") != std::string::npos, counts[State::Missing] > 0);
    // The inventory's subtitle names each kind there is, and no other.
    EXPECT_EQ(page.find(" missing from backup") != std::string::npos, counts[State::Missing] > 0);
    EXPECT_EQ(page.find(" not kept at import") != std::string::npos, counts[State::NotKept] > 0);
    EXPECT_EQ(page.find(" retained copy unavailable") != std::string::npos, counts[State::RetainedCopyUnavailable] > 0);

    // PDF, when a browser is there to print it: the inventory's statuses.
    if (!report::find_pdf_browser(report::BrowserSearchInputs::from_environment())) continue;
    StartPdfExportRequest pdf_request = request<StartPdfExportRequest>(chat);
    auto pdf_export = generate_pdf_export(environment(), pdf_request, nullptr);
    ASSERT_TRUE(pdf_export.has_value()) << pdf_export.error().display();
    auto text = run_process({"pdftotext", "-layout", pdf_export->report_path, "-"});
    ASSERT_TRUE(text && text->succeeded());
    std::string words;
    for (const char c : text->stdout_text) {
      if (c != ' ' && c != '\n') words += c;
    }
    auto occurrences = [&](std::string_view what) {
      std::uint64_t n = 0;
      for (std::size_t at = words.find(what); at != std::string::npos; at = words.find(what, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(occurrences("Missing"), counts[State::Missing]);
    EXPECT_EQ(occurrences("Notkept"), counts[State::NotKept]);
    EXPECT_EQ(occurrences("Copyunavailable"), counts[State::RetainedCopyUnavailable]);
  }
  // The fixture holds all four, or the test proves nothing.
  EXPECT_GE(seen[State::RetainedCopyUnavailable], 1);
  EXPECT_GE(seen[State::NotKept], 3);
  EXPECT_GE(seen[State::Missing], 2);
  EXPECT_GE(seen[State::Copied], 1);
}

}  // namespace
}  // namespace corvane::exports
