// The attachment stage inside whole imports of the media fixture: rows, links, flags, files,
// previews and counts, with and without media retention, plain and encrypted alike, and a
// cancellation while files are retained.
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "corvane/common/text.hpp"
#include "corvane/sms_ingest/pipeline.hpp"
#include "corvane/store/library_file.hpp"
#include "encrypted_test_support.hpp"
#include "ingest_test_support.hpp"

namespace corvane::sms_ingest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Cell;
using testing::Row;
using testing::rows;
using testing::scalar;

std::string quoted(const std::string& text) { return corvane::sqlite::quote_literal(text); }

// The attachment rows with every path made relative to `media` (the import's own folder), so two
// imports of the same data compare equal.
std::vector<Row> attachment_rows(corvane::sqlite::Connection& db, const std::string& import_id, const fs::path& media) {
  auto out = rows(db,
                  "SELECT source_attachment_id, guid, original_filename, backup_relative_path, resolved_disk_path, "
                  "preview_disk_path, preview_mime_type, extracted_text, mime_type, transfer_name, total_bytes, "
                  "sha256, created_at_ms, retention, backup_holds_file FROM attachments WHERE import_id = " +
                      quoted(import_id) + " ORDER BY id");
  for (auto& row : out) {
    for (int i : {4, 5}) {
      if (row[i]) row[i] = fs::path(*row[i]).lexically_relative(media).string();
    }
  }
  return out;
}

class MediaImport : public ::testing::Test {
 protected:
  IngestRequest request_for(const fs::path& backup, bool video, bool retain = true) {
    return IngestRequest{
        backup.string(), library_path_, data_ / "retained-media", std::string(testing::kLibraryKey), retain, video};
  }

  IngestResult<IngestSummary> run(IngestRequest request, CancelFlag cancel = nullptr) {
    return ingest_backup_with_password_and_progress_cancellable(std::move(request), std::nullopt, std::move(cancel),
                                                                [this](const IngestProgress& p) {
                                                                  if (p.stage == "importing_attachments")
                                                                    details_.push_back(p.detail.value_or("(none)"));
                                                                  if (on_record_) on_record_(p);
                                                                });
  }

  corvane::sqlite::Connection open_library() {
    auto db = store::open_encrypted_connection(library_path_, testing::kLibraryKey);
    EXPECT_TRUE(db.has_value()) << db.error().display();
    return std::move(*db);
  }

  corvane::TempDir dir_ = testing::make_temp_dir();
  fs::path data_ = dir_ / "data";
  fs::path library_path_ = data_ / "library.sqlite3";
  std::vector<std::string> details_;
  std::function<void(const IngestProgress&)> on_record_;
};

struct MediaMode {
  bool retain;
  bool video;
  const char* name;
  bool snapshot = false;  // the backup is a snapshot that kept only the files to be kept
};

class MediaImportOfMode : public MediaImport, public ::testing::WithParamInterface<MediaMode> {};

// Every attachment gets its row, whatever the media choice; the files not kept say whether the
// backup holds them.
TEST_P(MediaImportOfMode, KeepsWhatTheRuleSelectsAndRecordsEveryAttachment) {
  const bool retain = GetParam().retain;
  const bool video = GetParam().video;
  const testing::IngestFixture f = testing::generate_ingest_fixture(dir_ / "fixtures", "media");
  ::testing::internal::CaptureStderr();
  IngestRequest request = request_for(f.backup, video, retain);
  request.backup_files_trimmed = GetParam().snapshot;
  auto summary = run(std::move(request));
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  auto db = open_library();
  const std::string id = summary->import_id;
  const fs::path media = data_ / "retained-media" / id;
  EXPECT_EQ(rows(db, "PRAGMA foreign_key_check"), std::vector<Row>{});  // written with the checks off
  EXPECT_NE(scalar(db, "SELECT COUNT(*) FROM chats WHERE has_attachments = 1"), "0");  // with or without media
  EXPECT_EQ(testing::chats_with_wrong_flags(db, id), std::vector<Row>{});

  std::vector<Row> expected;
  std::set<std::pair<std::string, std::string>> links;
  std::set<std::string> linked_messages;
  std::map<std::string, std::string> kept_files;  // relative path -> SHA-256
  std::uint64_t kept_bytes = 0, not_kept = 0, jobs = 0;
  for (const json& a : f.expected["media"]["attachments"]) {
    const bool wanted = retain && a["wanted"][video ? "with_video" : "without_video"].get<bool>();
    const bool kept = wanted && a["source_found"].get<bool>();
    jobs += kept;
    not_kept += wanted && !kept;
    Cell resolved, preview, sha;
    if (kept) {
      const fs::path destination = a["destination"].get<std::string>();
      resolved = destination.string();
      sha = a["sha256"].get<std::string>();
      if (!kept_files.contains(*resolved)) kept_bytes += a["size"].get<std::uint64_t>();
      kept_files[*resolved] = *sha;
      if (a["preview"].get<bool>()) {
        preview = (destination.parent_path() / (destination.stem().string() + ".preview.jpg")).string();
        kept_files[*preview] = "preview";
      }
    }
    const json& created = a["created_at_ms"];
    expected.push_back({testing::cell(a["rowid"]), testing::cell(a["guid"]), testing::cell(a["original_filename"]),
                        testing::cell(a["backup_relative_path"]), resolved, preview,
                        // Without retention no file is read, a payload for its links neither.
                        preview ? Cell("image/jpeg") : Cell(), retain ? testing::cell(a["extracted_text"]) : Cell(),
                        testing::cell(a["mime_type"]), testing::cell(a["transfer_name"]),
                        testing::cell(a["total_bytes"]), sha,
                        created.is_string() ? std::to_string(summary->imported_at_ms) : testing::cell(created),
                        // Not kept by choice, missing from the backup, or kept: the reports tell them apart.
                        Cell(kept ? "kept" : !wanted ? "not_selected" : "missing_from_backup"),
                        // Looked up for every file not kept: listed and present, or not. A snapshot's
                        // lack of a file it was not to keep says nothing of the phone's backup.
                        kept || (GetParam().snapshot && !wanted) ? Cell() : testing::cell(a["source_found"])});
    for (const json& m : a["messages"]) {
      links.insert({testing::cell(m).value(), testing::cell(a["rowid"]).value()});
      linked_messages.insert(testing::cell(m).value());
    }
  }

  const auto actual = attachment_rows(db, id, media);
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i], expected[i]) << "\n  actual:   " << testing::show(actual[i])
                                      << "\n  expected: " << testing::show(expected[i]);
  }

  // The folder holds exactly the kept files (shared ones once) and the previews; without retention
  // there is none.
  std::map<std::string, std::string> on_disk;
  if (fs::exists(media)) {
    for (const auto& [file, what] : testing::tree_snapshot(media)) {
      if (what == "folder") continue;
      on_disk[file] = kept_files[file] == "preview" ? "preview" : corvane::sha256_file_hex(media / file).value_or("?");
    }
  }
  EXPECT_EQ(on_disk, kept_files);
  EXPECT_EQ(fs::exists(media), retain);

  std::set<std::pair<std::string, std::string>> actual_links;
  for (const auto& row : rows(db,
                              "SELECT m.source_message_id, a.source_attachment_id FROM message_attachments ma "
                              "JOIN messages m ON m.id = ma.message_id JOIN attachments a ON a.id = ma.attachment_id "
                              "WHERE a.import_id = " +
                                  quoted(id))) {
    actual_links.insert({*row[0], *row[1]});
  }
  EXPECT_EQ(actual_links, links);
  std::set<std::string> flagged;
  for (const auto& row :
       rows(db, "SELECT source_message_id FROM messages WHERE has_attachments = 1 AND import_id = " + quoted(id))) {
    flagged.insert(*row[0]);
  }
  EXPECT_EQ(flagged, linked_messages);

  EXPECT_EQ(scalar(db, "SELECT attachment_bytes FROM imports WHERE id = " + quoted(id)), std::to_string(kept_bytes));
  EXPECT_EQ(summary->attachments_not_retained, not_kept);
  if (!retain) {
    // Nothing to copy: no report of the media stage, and nothing to warn about.
    EXPECT_EQ(details_, std::vector<std::string>{});
    EXPECT_EQ(warnings, "");
    return;
  }
  EXPECT_EQ(not_kept, 2u);  // a file missing from the backup, a row without a filename
  // Two attachments share one copy job, so the collector reports one result fewer than there are jobs.
  ASSERT_EQ(details_.size(), jobs + 2);
  EXPECT_EQ(details_[0], "Preparing media retention. Please be patient.");
  EXPECT_EQ(details_[1], fmt::format("0 of {} attachments", jobs));
  EXPECT_EQ(details_[jobs], fmt::format("{0} of {0} attachments", jobs));
  EXPECT_EQ(details_.back(), fmt::format("{0} of {0} attachments; 2 could not be kept", jobs));
  // The file that the backup lists but lacks is warned about once, the undecodable HEIC's preview too.
  EXPECT_EQ(std::ranges::count(warnings, '\n'), 2) << warnings;
  EXPECT_NE(warnings.find("warning: could not resolve attachment 8 from Library/SMS/Attachments/08/08/"),
            std::string::npos)
      << warnings;
  EXPECT_NE(warnings.find("warning: could not make a preview of " + (media / "Library").string()), std::string::npos)
      << warnings;
}

INSTANTIATE_TEST_SUITE_P(Media, MediaImportOfMode,
                         ::testing::Values(MediaMode{true, false, "WithoutVideo"}, MediaMode{true, true, "WithVideo"},
                                           MediaMode{false, true, "NotRetained"},
                                           MediaMode{true, false, "WithoutVideoFromASnapshot", true},
                                           MediaMode{false, true, "NotRetainedFromASnapshot", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MediaImport, CancelledWhileRetainingLeavesNoRowsAndNoFiles) {
  const testing::IngestFixture f = testing::generate_ingest_fixture(dir_ / "fixtures", "media");
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  on_record_ = [&](const IngestProgress& p) {
    if (p.stage == "importing_attachments" && p.detail && p.detail->starts_with("1 of ")) cancel->store(true);
  };
  ::testing::internal::CaptureStderr();
  auto result = run(request_for(f.backup, true), cancel);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "backup import was cancelled");
  EXPECT_EQ(details_.back().substr(0, 5), "1 of ");
  auto db = open_library();
  for (const char* table : {"imports", "attachments", "message_attachments", "messages", "handles"}) {
    EXPECT_EQ(scalar(db, std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  }
  EXPECT_TRUE(fs::is_empty(data_ / "retained-media"));
  EXPECT_FALSE(fs::exists(data_ / "contact-avatars") && !fs::is_empty(data_ / "contact-avatars"));
}

// An encrypted backup and its plain twin give the same attachments, files, names and pictures; no
// decrypted temporary file outlives the import.
class EncryptedMediaImport : public encrypted_backup::testing::EncryptedBackupTest {};

TEST_F(EncryptedMediaImport, MatchesThePlainTwin) {
  const json expected = generate_twin("twin", {"--only-sms", "--media"});
  struct Imported {
    IngestSummary summary;
    fs::path data;
  };
  std::map<std::string, Imported> imports;
  for (const std::string kind : {"plain", "encrypted"}) {
    const fs::path data = root_ / (kind + "-data");
    IngestRequest request{
        (root_ / "twin" / kind).string(), data / "library.sqlite3", data / "retained-media", std::nullopt, true, true};
    ::testing::internal::CaptureStderr();
    auto summary =
        ingest_backup_with_password_and_progress_cancellable(std::move(request), " Pässwort 1 ", nullptr, nullptr);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(summary.has_value()) << kind << ": " << summary.error().display();
    imports[kind] = {*summary, data};
  }

  std::map<std::string, std::vector<Row>> attachments, handles, owner;
  std::map<std::string, std::map<std::string, std::string>> files;
  for (const auto& [kind, imported] : imports) {
    auto db = corvane::sqlite::Connection::open_read_write(imported.data / "library.sqlite3");
    ASSERT_TRUE(db.has_value());
    const std::string id = imported.summary.import_id;
    const fs::path media = imported.data / "retained-media" / id;
    const fs::path avatars = imported.data / "contact-avatars" / id;
    attachments[kind] = attachment_rows(*db, id, media);
    for (auto& row : attachments[kind]) {
      if (row[12] == std::to_string(imported.summary.imported_at_ms)) row[12] = "import time";
    }
    handles[kind] = rows(*db, "SELECT source_handle_id, display_name, avatar_disk_path FROM handles ORDER BY 1");
    owner[kind] = rows(*db, "SELECT owner_display_name, owner_avatar_disk_path, attachment_bytes FROM imports");
    for (auto* table : {&handles[kind], &owner[kind]}) {
      for (auto& row : *table) {
        for (auto& cell : row) {
          if (cell && cell->starts_with(avatars.string())) cell = fs::path(*cell).lexically_relative(avatars).string();
        }
      }
    }
    files[kind] = testing::tree_snapshot(imported.data / "retained-media" / id);
    for (const auto& [name, what] : testing::tree_snapshot(avatars)) files[kind]["avatar/" + name] = what;
  }
  EXPECT_EQ(attachments["encrypted"], attachments["plain"]);
  EXPECT_EQ(handles["encrypted"], handles["plain"]);
  EXPECT_EQ(owner["encrypted"], owner["plain"]);
  EXPECT_EQ(imports["encrypted"].summary.attachments_not_retained, imports["plain"].summary.attachments_not_retained);
  // Previews are encoded from the same pixels by the same encoder: byte for byte equal too.
  EXPECT_EQ(files["encrypted"], files["plain"]);

  // The contacts came through although the first address-book file is listed but missing.
  const json& contacts = expected["media"]["contacts"];
  ASSERT_EQ(owner["encrypted"].size(), 1u);
  EXPECT_EQ(owner["encrypted"][0][0], contacts["owner_display_name"].get<std::string>());
  EXPECT_EQ(handles["encrypted"][0][1], contacts["handles"]["1"]["display_name"].get<std::string>());
  // A payload of the encrypted backup gave its links.
  EXPECT_NE(std::ranges::find_if(attachments["encrypted"], [](const Row& r) { return r[7].has_value(); }),
            attachments["encrypted"].end());
}

}  // namespace
}  // namespace corvane::sms_ingest
