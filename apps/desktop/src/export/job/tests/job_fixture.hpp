// A library with one conversation worth exporting, its retained media on disk, and a stand-in
// application that records the progress events. Ids, texts and times are fixed so that the
// written reports can be compared byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "corvane/common/temp_dir.hpp"
#include "corvane/export_job/runner.hpp"
#include "corvane/store/library_file.hpp"
#include "corvane/test_support/fake_app.hpp"

namespace corvane::exports::testing {

// Sets up a fresh encrypted library for each test and hands out the pieces an export job needs to
// run against it. SetUp makes the temporary folder, writes the media files and runs the SQL of
// fixture_sql, which points its attachment rows at those files. A test then passes environment()
// and json_request() to a runner and checks the outcome through library(), export_root() and app_.
// Writing, exporting and checking all open the same file with kKey, so the three must keep using
// one key.
inline constexpr const char* kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// In Europe/Warsaw, the zone json_request asks for, this moment is 13:05:09, so a report's local
// time and its UTC time differ by one hour.
inline constexpr std::int64_t kStartedAtMs = 1709294709000;  // 2024-03-01 12:05:09 UTC

// Conversation 10 of imp-1 ("Family", three participants), messages at 1 000 000 000 000 ms on
// (2001-09-09) one minute apart:
//   100  in  Anna   "Hello <b>there</b>"           reaction: owner likes it
//   101  out owner  "<script>alert(1)</script>"    a JPEG (retained) and a PDF (retained file gone)
//   102  in  Bob    "line one\u2028line two"       a HEIC with its JPEG preview
//   103  in  Anna   "a\xFF\xFEb" (not UTF-8)       a link preview
//   104  in  -      "\uFFFC"                       deleted, no handle
// Conversation 11 has no messages; conversation 12 belongs to an import still being written.
inline std::string fixture_sql(const std::filesystem::path& media) {
  // The path goes into SQL string literals as it stands, so it must contain no single quote.
  const std::string m = media.string();
  // Rows are inserted parents first: imports, handles and chats before the messages, attachments
  // and links that name their ids. Escapes have no effect in a raw string, so SQL builds the
  // unusual texts: char(8232) gives U+2028, char(65532) gives U+FFFC, and CAST(X'61FFFE62' AS
  // TEXT) keeps the four bytes without checking that they are UTF-8. Handle 3 carries the owner's
  // own number, which makes the owner one of the three participants of chat 10.
  return R"sql(
INSERT INTO imports (id, backup_path, backup_id, device_name, serial_number, device_guid, imei, imei_2, meid,
  owner_phone_number, owner_display_name, owner_apple_id, product_name, product_type, ios_version,
  backup_created_at_ms, encrypted, manifest_db_path, sms_db_path, sms_db_size_bytes, source_schema_variant,
  ingest_status, message_count, chat_count, handle_count, imported_at_ms) VALUES
 ('imp-1', '/backups/phone-1', 'BK-1', 'Ruri''s iPhone', 'SER-1', 'GUID-1', '350000000000001', NULL, NULL,
  '+48 600 100 200', 'Ruri Dezid', 'ruri@example.com', 'iPhone 14', 'iPhone14,7', '17.4', 999000000000, 0,
  '/backups/phone-1/Manifest.db', '/backups/phone-1/3d/3d0d', 1, 'ios17', 'ready', 5, 2, 2, 1700000000000),
 ('imp-2', '/backups/phone-2', 'BK-2', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
  NULL, 0, NULL, '/backups/phone-2/sms.db', NULL, 'ios17', 'ingesting', 0, 0, 0, 1700000000000);

INSERT INTO handles (id, import_id, source_handle_id, value, normalized_value, display_name) VALUES
 (1, 'imp-1', 11, '+48 601 000 001', '+48601000001', 'Anna'),
 (2, 'imp-1', 12, 'bob@example.com', 'bob@example.com', NULL),
 (3, 'imp-1', 13, '+48 600 100 200', '+48600100200', NULL);

INSERT INTO chats (id, import_id, source_chat_id, display_name, service_name, participant_count, message_count,
  first_message_at_ms, last_message_at_ms) VALUES
 (10, 'imp-1', 110, 'Family', 'iMessage', 3, 5, 1000000000000, 1000000240000),
 (11, 'imp-1', 111, 'Nobody', 'SMS', 0, 0, NULL, NULL),
 (12, 'imp-2', 112, 'Pending', NULL, 0, 0, NULL, NULL);

INSERT INTO chat_handles (chat_id, handle_id) VALUES (10, 1), (10, 2), (10, 3);

INSERT INTO messages (id, import_id, source_message_id, chat_id, handle_id, guid, text, body_source, service_name,
  from_me, is_read, has_attachments, deleted_best_effort, timestamp_utc_ms, created_at_ms) VALUES
 (100, 'imp-1', 1100, 10, 1, 'G-100', 'Hello <b>there</b>', 'text', 'iMessage', 0, 1, 0, 0, 1000000000000, 1),
 (101, 'imp-1', 1101, 10, NULL, 'G-101', '<script>alert(1)</script>', 'text', 'iMessage', 1, 1, 1, 0,
  1000000060000, 1),
 (102, 'imp-1', 1102, 10, 2, 'G-102', 'line one' || char(8232) || 'line two', 'text', 'iMessage', 0, 1, 1, 0,
  1000000120000, 1),
 (103, 'imp-1', 1103, 10, 1, 'G-103', CAST(X'61FFFE62' AS TEXT), 'text', 'SMS', 0, 0, 1, 0, 1000000180000, 1),
 (104, 'imp-1', 1104, 10, NULL, NULL, char(65532), NULL, NULL, 0, 0, 0, 1, 1000000240000, 1);

INSERT INTO attachments (id, import_id, source_attachment_id, guid, original_filename, backup_relative_path,
  resolved_disk_path, preview_disk_path, extracted_text, mime_type, transfer_name, total_bytes, sha256,
  created_at_ms) VALUES
 (7, 'imp-1', 57, 'AG-7', 'IMG 0001.jpg', 'Library/SMS/Attachments/7/IMG 0001.jpg', ')sql" +
         m + R"sql(/photo.jpg', NULL, NULL, 'image/jpeg', 'IMG 0001.jpg', 11, 'aa07', 1),
 (8, 'imp-1', 58, 'AG-8', 'notes.pdf', 'Library/SMS/Attachments/8/notes.pdf', ')sql" +
         m + R"sql(/gone.pdf', NULL, NULL, 'application/pdf', 'notes.pdf', 2048, 'bb08', 1),
 (9, 'imp-1', 59, 'AG-9', 'IMG_0002.HEIC', 'Library/SMS/Attachments/9/IMG_0002.HEIC', ')sql" +
         m + R"sql(/image.heic', ')sql" + m + R"sql(/image.preview.jpg', NULL, 'image/heic', 'IMG_0002.HEIC',
  12, 'cc09', 1),
 (10, 'imp-1', 60, 'AG-10', NULL, NULL, NULL, NULL, 'https://example.com/page see https://example.org/x',
  NULL, 'link.pluginPayloadAttachment', NULL, NULL, 1);

INSERT INTO message_attachments (message_id, attachment_id) VALUES (101, 7), (101, 8), (102, 9), (103, 10);

INSERT INTO reactions (id, import_id, source_message_id, message_id, actor_handle_id, actor_from_me, reaction_type,
  created_at_ms) VALUES
 (1, 'imp-1', 2100, 100, NULL, 1, 'like', 1000000030000);
)sql";
}

class ExportJobTest : public ::testing::Test {
 protected:
  // The media folder must exist before write_file runs, because an ofstream creates no folders.
  // File sizes match total_bytes in the SQL: "jpeg-bytes!" is 11 bytes and "heic-bytes!!" is 12,
  // so change both together. No gone.pdf is written, which leaves attachment 8 with a path but no
  // file. A failed ASSERT here also keeps the test body from running.
  void SetUp() override {
    dir_ = TempDir::create().value();
    std::filesystem::create_directories(media_dir());
    write_file(media_dir() / "photo.jpg", "jpeg-bytes!");
    write_file(media_dir() / "image.heic", "heic-bytes!!");
    write_file(media_dir() / "image.preview.jpg", "preview-jpeg");
    auto opened = store::open_library_encrypted(library_path(), kKey);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    auto seeded = opened->exec(fixture_sql(media_dir()));
    ASSERT_TRUE(seeded.has_value()) << seeded.error().message;
  }

  // Binary mode keeps the bytes on disk equal to the string on every platform, so its length is
  // the file's size.
  static void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }

  // These paths are computed from dir_ on each call, so they are meaningful only once SetUp has
  // assigned it.
  std::filesystem::path library_path() const { return dir_ / "library.sqlite3"; }
  std::filesystem::path media_dir() const { return dir_ / "retained"; }
  // SetUp creates neither this folder nor the log's, so a test body starts with both absent.
  std::filesystem::path export_root() const { return dir_ / "Corvane Exports"; }
  std::filesystem::path log_path() const { return dir_ / "logs" / "export-1.log"; }

  // The clock captures fixed_ms by value, so it stays valid after this call returns, and each
  // reading gives the same time. Pass another value to place a second export at a different
  // moment.
  ExportJobEnvironment environment(std::int64_t fixed_ms = kStartedAtMs) {
    return ExportJobEnvironment{.library_path = library_path(),
                                .library_key = kKey,
                                .default_export_root = export_root(),
                                .log_path = log_path(),
                                .app = app_,
                                .clock = [fixed_ms]() -> ExportResult<std::int64_t> { return fixed_ms; }};
  }

  // Returns a new request each time, so a test can change one field without affecting others.
  // Fields not set here, create_zip_package among them, keep the defaults of the type.
  static StartJsonExportRequest json_request() {
    StartJsonExportRequest request;
    request.import_id = "imp-1";
    request.chat_id = 10;
    request.owner_label = "Device owner";
    request.time_zone = "Europe/Warsaw";
    request.app_language = "en";
    request.include_media = true;
    request.include_technical_appendix = true;
    request.include_attachment_appendix = true;
    return request;
  }

  // EXPECT is used because ASSERT works only in functions returning void. The move hands the
  // connection to the caller; a plain return of *opened would ask for a copy.
  store::Connection library() {
    auto opened = store::open_library_encrypted(library_path(), kKey);
    EXPECT_TRUE(opened.has_value());
    return std::move(*opened);
  }

  TempDir dir_;
  app::testing::FakeApp app_;
};

}  // namespace corvane::exports::testing
