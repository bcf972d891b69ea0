/*
 * Checks the JSON manifest of an export, both its exact bytes and the notes it carries.
 * small_manifest builds one filled-in value and kSmallManifestText is the text it must become, so
 * a change to a field, key or default has to be made in both. The writing tests send a manifest
 * through write_json_manifest into a temporary folder and read it back from disk. The notes tests
 * hand build_manifest_notes tables of counts and compare whole sentences, so wording and plurals
 * are fixed too.
 */
#include "corvane/export_package/manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/common/temp_dir.hpp"
#include "corvane/test_support/files.hpp"

namespace corvane::exports {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using ::testing::ElementsAre;

// A JSON export of a small conversation: one copied photo, one missing attachment, a backup
// without serial number, no ZIP.
ExportManifest small_manifest() {
  // Fields left unset matter too: the expected text shows them as null or as defaults such as
  // "oldestFirst" and "medium", so a changed default breaks the exact comparison.
  ExportManifest m;
  m.export_id = "export-1767225600000";
  m.format = "json";
  m.generated_at_utc_ms = 1767225600000;
  m.scope.import_id = "imp-1";
  m.scope.backup_id = "00008110-000A1B2C3D4E5F60";
  m.scope.backup_path = "/backups/00008110-000A1B2C3D4E5F60";
  m.scope.device_name = "Anna\xE2\x80\xA8's iPhone";  // a line separator inside a string
  m.scope.ios_version = "17.4.1";
  m.scope.backup_created_at_utc_ms = 1710428966000;
  m.scope.imported_at_utc_ms = 1710500000000;
  m.scope.owner_phone_number = "+1 555 0100";
  m.scope.chat_id = 10;
  m.scope.source_chat_id = 110;
  m.scope.conversation_title = "Family \"group\"";
  m.scope.participant_count = 2;
  m.scope.message_count = 6;
  // Five milliseconds before 1970: the value has to be written signed, not refused or turned into
  // null.
  m.scope.first_message_at_utc_ms = -5;
  m.scope.selected_date_to_utc_ms = 1767225600000;
  m.options.show_service_type = true;
  m.options.include_media = true;
  m.options.timestamp_timezone = "Europe/Warsaw";
  // Positional, in the order of the "counts" keys of the expected text. The 4 messages here and
  // the scope's message_count of 6 are separate values, and each must land under its own
  // messageCount.
  m.counts = ManifestCounts{4, 2, 1, 1, 2, 3};
  m.notes = {"This JSON export is scoped to a single selected conversation.",
             "1 retained attachment copied into the package."};
  // The first entry passes through manifest_artifact, and of its two paths only the relative one
  // shows up in the expected text. The second has no size or hash, and both keys must then be
  // written as null rather than dropped.
  m.artifacts = {
      manifest_artifact(ArtifactFile{"media", "/x/export-1767225600000/media/000042-IMG.jpg", "media/000042-IMG.jpg", 3,
                                     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}),
      ManifestArtifact{"json_document", "report.json", std::nullopt, std::nullopt},
  };
  return m;
}

constexpr std::string_view kSmallManifestText = R"({
  "exportId": "export-1767225600000",
  "format": "json",
  "generatedAtUtcMs": 1767225600000,
  "scope": {
    "importId": "imp-1",
    "backupId": "00008110-000A1B2C3D4E5F60",
    "backupPath": "/backups/00008110-000A1B2C3D4E5F60",
    "deviceName": "Anna\u2028's iPhone",
    "serialNumber": null,
    "deviceGuid": null,
    "imei": null,
    "imei2": null,
    "meid": null,
    "productName": null,
    "productType": null,
    "iosVersion": "17.4.1",
    "backupCreatedAtUtcMs": 1710428966000,
    "importedAtUtcMs": 1710500000000,
    "ownerPhoneNumber": "+1 555 0100",
    "ownerDisplayName": null,
    "ownerAppleId": null,
    "chatId": 10,
    "sourceChatId": 110,
    "conversationTitle": "Family \"group\"",
    "participantSummary": null,
    "conversationService": null,
    "participantCount": 2,
    "messageCount": 6,
    "firstMessageAtUtcMs": -5,
    "lastMessageAtUtcMs": null,
    "selectedDateFromUtcMs": null,
    "selectedDateToUtcMs": 1767225600000
  },
  "options": {
    "order": "oldestFirst",
    "printerFriendly": false,
    "paperSize": null,
    "includeMedia": true,
    "inlineImages": false,
    "imageSize": "medium",
    "showServiceType": true,
    "includeContactNames": false,
    "includeTechnicalAppendix": false,
    "includeAttachmentAppendix": false,
    "createZipPackage": false,
    "zipPasswordProtected": false,
    "timestampTimezone": "Europe/Warsaw"
  },
  "counts": {
    "messageCount": 4,
    "attachmentCount": 2,
    "copiedAttachmentCount": 1,
    "missingAttachmentCount": 1,
    "notKeptAttachmentCount": 2,
    "retainedCopyUnavailableCount": 3
  },
  "notes": [
    "This JSON export is scoped to a single selected conversation.",
    "1 retained attachment copied into the package."
  ],
  "artifacts": [
    {
      "artifactType": "media",
      "relativePath": "media/000042-IMG.jpg",
      "totalBytes": 3,
      "sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"
    },
    {
      "artifactType": "json_document",
      "relativePath": "report.json",
      "totalBytes": null,
      "sha256": null
    }
  ]
}
)";

TEST(ManifestWriting, WritesTheExactDocumentWithEveryKeyPresent) {
  auto dir = TempDir::create().value();
  const fs::path path = dir / "manifest.json";
  ASSERT_TRUE(write_json_manifest(path, small_manifest()));
  const std::string text = read_file(path);
  EXPECT_EQ(text, kSmallManifestText);
  // The same bytes as nlohmann's pretty form of the parsed document (with the separator escaped).
  const auto parsed = nlohmann::ordered_json::parse(text);
  // dump leaves U+2028 as raw UTF-8 and adds no final newline, so both are adjusted by hand.
  // ordered_json keeps the keys in file order, where plain json would sort them. The separator
  // occurs once, so replacing the first match is enough.
  std::string reference = parsed.dump(2) + "\n";
  reference.replace(reference.find("\xE2\x80\xA8"), 3, "\\u2028");
  EXPECT_EQ(text, reference);
}

TEST(ManifestWriting, EmptyListsAndPdfOptions) {
  auto dir = TempDir::create().value();
  ExportManifest m;
  m.export_id = "export-1";
  m.format = "pdf";
  m.options.order = HtmlExportOrder::NewestFirst;
  m.options.paper_size = PdfExportPaperSize::Letter;
  m.options.image_size = HtmlExportImageSize::Large;
  m.options.create_zip_package = true;
  m.options.zip_password_protected = true;
  ASSERT_TRUE(write_json_manifest(dir / "manifest.json", m));
  const auto parsed = nlohmann::ordered_json::parse(read_file(dir / "manifest.json"));
  EXPECT_EQ(parsed["notes"], nlohmann::ordered_json::array());
  EXPECT_EQ(parsed["artifacts"], nlohmann::ordered_json::array());
  EXPECT_EQ(parsed["options"]["order"], "newestFirst");
  EXPECT_EQ(parsed["options"]["paperSize"], "letter");
  EXPECT_EQ(parsed["options"]["imageSize"], "large");
  EXPECT_EQ(parsed["options"]["zipPasswordProtected"], true);
  // No scope field was set above, yet all 28 keys must be there: an unset value is still written
  // under its key. The same goes for the 13 options.
  EXPECT_EQ(parsed["scope"].size(), 28u);
  EXPECT_EQ(parsed["options"].size(), 13u);
  // Parsing discards layout, so the raw text is searched to fix that an empty list is written as
  // [] on one line and that artifacts is the last key.
  EXPECT_NE(read_file(dir / "manifest.json").find("\"notes\": [],\n  \"artifacts\": []\n}\n"), std::string::npos);
}

TEST(ManifestWriting, ReplacesAnOldManifestAndFailsCleanly) {
  auto dir = TempDir::create().value();
  const fs::path path = dir / "manifest.json";
  std::ofstream(path) << "old";
  ASSERT_TRUE(write_json_manifest(path, small_manifest()));
  EXPECT_EQ(read_file(path), kSmallManifestText);

  // The folder "gone" does not exist, and the writer must report that rather than create it,
  // unlike create_zip_package, which makes missing folders.
  auto failed = write_json_manifest(dir / "gone" / "manifest.json", small_manifest());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "filesystem error: No such file or directory");
  EXPECT_FALSE(fs::exists(dir / "gone"));
  // Listed after one successful and one failed write, so a temporary left by either would show up
  // as a second entry.
  std::vector<fs::path> entries(fs::directory_iterator(dir.path()), fs::directory_iterator{});
  EXPECT_THAT(entries, ElementsAre(path));
}

TEST(ManifestNotes, PluralsAndMediaChoice) {
  struct Case {
    ExportFormat format;
    bool include_media;
    std::uint64_t copied, missing, not_kept, retained_copy_unavailable;
    std::vector<std::string> notes;
  };
  // The rows fix these rules: the scope note comes first and the copied note second, even for 0
  // copied. Each of the other three counts adds a note only when above zero, so the row with 0, 1,
  // 1, 2 gives five notes. With include_media false the second note says instead that bundling was
  // disabled.
  const Case cases[] = {
      {ExportFormat::Html,
       true,
       0,
       0,
       0,
       0,
       {"This HTML export is scoped to a single selected conversation.",
        "0 retained attachments copied into the package."}},
      {ExportFormat::Json,
       true,
       1,
       1,
       0,
       0,
       {"This JSON export is scoped to a single selected conversation.",
        "1 retained attachment copied into the package.",
        "1 attachment referenced in the transcript could not be copied because no retained file was available."}},
      {ExportFormat::Pdf,
       true,
       3,
       2,
       0,
       0,
       {"This PDF export is scoped to a single selected conversation.",
        "3 retained attachments copied into the package.",
        "2 attachments referenced in the transcript could not be copied because no retained file was available."}},
      // Not kept at import: told apart from the missing ones, never counted with them.
      {ExportFormat::Json,
       true,
       1,
       0,
       1,
       0,
       {"This JSON export is scoped to a single selected conversation.",
        "1 retained attachment copied into the package.",
        "1 attachment referenced in the transcript was not kept when the backup was imported, so its file could not "
        "be copied."}},
      {ExportFormat::Html,
       true,
       0,
       1,
       3,
       0,
       {"This HTML export is scoped to a single selected conversation.",
        "0 retained attachments copied into the package.",
        "1 attachment referenced in the transcript could not be copied because no retained file was available.",
        "3 attachments referenced in the transcript were not kept when the backup was imported, so their files could "
        "not be copied."}},
      // Kept at import, but the retained copy was unavailable: neither missing from the backup nor
      // not kept.
      {ExportFormat::Pdf,
       true,
       2,
       0,
       0,
       1,
       {"This PDF export is scoped to a single selected conversation.",
        "2 retained attachments copied into the package.",
        "1 attachment referenced in the transcript was kept when the backup was imported, but its retained copy was "
        "unavailable when this export was made, so its file could not be copied."}},
      {ExportFormat::Json,
       true,
       0,
       1,
       1,
       2,
       {"This JSON export is scoped to a single selected conversation.",
        "0 retained attachments copied into the package.",
        "1 attachment referenced in the transcript could not be copied because no retained file was available.",
        "1 attachment referenced in the transcript was not kept when the backup was imported, so its file could not "
        "be copied.",
        "2 attachments referenced in the transcript were kept when the backup was imported, but their retained "
        "copies were unavailable when this export was made, so their files could not be copied."}},
      {ExportFormat::Xlsx,
       false,
       0,
       0,
       0,
       0,
       {"This XLSX export is scoped to a single selected conversation.",
        "Media bundling was disabled for this export request."}},
  };
  for (const auto& c : cases) {
    StartHtmlExportRequest request;
    request.include_media = c.include_media;
    EXPECT_EQ(build_manifest_notes(c.format, request, c.copied, c.missing, c.not_kept, c.retained_copy_unavailable),
              c.notes);
  }
}

// Where the import looked a file it did not keep up in the backup's file list, the not-kept note
// says how many of those files the backup holds and how many it lacks.
TEST(ManifestNotes, TheNotKeptNoteSaysWhatTheBackupHolds) {
  const auto not_kept = [](std::optional<bool> held) {
    RenderAttachment attachment;
    attachment.not_kept_at_import = true;
    attachment.attachment.backup_holds_file = held;
    return attachment;
  };
  RenderAttachment copied;
  copied.copied_to_export = true;
  RenderAttachment missing;  // the import meant to keep it, and the backup had no file
  missing.missing_from_backup = true;
  missing.attachment.backup_holds_file = false;
  // Key 1 adds one held file and skips the copied one and the one never looked up. Key 2 adds one
  // missing and one held, and skips the last, which lacks the not-kept flag although the backup
  // has no such file. Together: held 2, missing 1.
  const std::map<std::int64_t, std::vector<RenderAttachment>> attachments = {
      {1, {not_kept(true), copied, not_kept(std::nullopt)}}, {2, {not_kept(false), not_kept(true), missing}}};
  // The parentheses around the braced value are needed: braces do not group for the preprocessor,
  // so the comma inside would split the macro argument.
  EXPECT_EQ(count_not_kept_in_backup(attachments), (NotKeptInBackupCounts{.held = 2, .missing = 1}));

  struct Case {
    std::uint64_t not_kept;
    NotKeptInBackupCounts in_backup;
    std::string note;
  };
  const std::string one =
      "1 attachment referenced in the transcript was not kept when the backup was imported, so its "
      "file could not be copied.";
  const std::string four =
      "4 attachments referenced in the transcript were not kept when the backup was imported, so "
      "their files could not be copied.";
  // With 4 not kept, 2 held and 1 missing, the numbers add up to 3: the remaining file is one
  // whose presence is unknown, and the note does not mention it. A side with zero adds no
  // sentence, and a lone file is called "this file" instead of being numbered.
  const Case cases[] = {
      {1, {.held = 1, .missing = 0}, one + " The backup holds this file."},
      {1, {.held = 0, .missing = 1}, one + " This file is missing from the backup."},
      {1, {}, one},
      {4,
       {.held = 2, .missing = 1},
       four + " The backup holds 2 of these files. 1 of these files is missing from the backup."},
      {4, {.held = 0, .missing = 4}, four + " 4 of these files are missing from the backup."},
      {4, {.held = 4, .missing = 0}, four + " The backup holds 4 of these files."},
  };
  StartHtmlExportRequest request;
  request.include_media = true;
  for (const Case& c : cases) {
    // With 0 copied, 0 missing and 0 unavailable, the list is the scope note, the copied note and
    // the not-kept note, so the one under test is at index 2. The ASSERT on the size keeps that
    // index within the list.
    const auto notes = build_manifest_notes(ExportFormat::Html, request, 0, 0, c.not_kept, 0, c.in_backup);
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[2], c.note);
  }
}

}  // namespace
}  // namespace corvane::exports
