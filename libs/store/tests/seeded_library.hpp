// One small library with known content, shared by the query tests. Ids are fixed so that the
// tests can name rows; the comments say which case each row is there for.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "corvane/common/temp_dir.hpp"
#include "corvane/store/library_file.hpp"
#include "store_test_support.hpp"

namespace corvane::store::testing {

// Imports, in the order list_ready_imports gives them:
//   imp-nodate  no backup time, imported at 4000          sorts by its import time
//   imp-main    backup 3000, imported 5000                 holds the conversations below
//   imp-tie-b   backup 2000, imported 2000                 equal times: ids descending
//   imp-tie-a   backup 2000, imported 2000
//   imp-old     backup 1000, imported 9000 (BK-1)          imported last, but of the oldest backup
//   imp-pending still being written (BK-1)                 never listed
//
// imp-main: owner phone "+1 555 0100", owner Apple ID "owner@example.com"; empty serial number,
// device name and iOS version; message count stored as -5.
//
// Handles of imp-main (id: value / normalized / name / avatar):
//   1: +15550001 / +15550001 / "Anna Łódź" / /av/anna.jpg
//   2: bob@example.com / bob@example.com / "" / /av/bob.jpg
//   4: +15550001 / +15550001 / "Anna Łódź" / NULL          the same person as handle 1 again
//   5: "" / "" / NULL / NULL                                  an address-less handle
//
// Chats of imp-main (id: name, participants, stored participant count, stored last time):
//   10: "Family", handles 1 2, count 2, last 500            both participants have avatars
//   11: "+15550001", handle 1, count 1, last 400            name equals the address list
//   14: "Work", nobody, count 0, last 400                   ties with 11 on time
//   13: NULL, handles 1 2 4, count 3, last 60
//   12: NULL, nobody, count 0, last NULL                    no messages at all
// Chat 20 belongs to imp-old, chat 30 to imp-pending.
//
// Messages of chat 10 (id: time, from me, handle, text / fallback):
//   100: 100, no,  1, "Hello there"
//   101: 200, yes, 1, "HELLO from me"
//   102: 300, no,  2, "" / "Straße photo"
//   103: 300, no,  -, NULL / NULL
//   104: 400, no,  1, "ÉCOLE demain"
//   105: 500, no,  1, "école, Łódź, hello"
// Chat 11: 110 at 400 "Only Anna here". Chat 13: 130 at 50 (no handle), 131 at 60 (handle 5).
// Chat 20 (imp-old): 200 at 100 "hello elsewhere".
//
// Attachments: 1 on 102; 2 on 102 and 104; 3 on 104 (total_bytes -1); 4 (imp-old) on 200.
// Reactions (id: on message, actor, from me, type, time):
//   1: 104, handle 2, no,  love, 450
//   2: 100, -,        yes, like, 150
//   3: 105, handle 5, yes, laugh, 600
//   4: 105, -,        no,  dislike, 600
inline constexpr const char* kSeedSql = R"sql(
INSERT INTO imports (id, backup_path, backup_id, device_name, serial_number, device_guid, imei, imei_2, meid,
  owner_phone_number, owner_display_name, owner_apple_id, owner_avatar_disk_path, product_name, product_type,
  ios_version, backup_created_at_ms, encrypted, manifest_db_path, sms_db_path, sms_db_size_bytes,
  source_schema_variant, ingest_status, message_count, chat_count, handle_count, imported_at_ms) VALUES
 ('imp-main', '/b/one', 'BK-1', '', '', 'GUID-1', 'IMEI-1', '', 'MEID-1', '+1 555 0100', 'Owner Name',
  'owner@example.com', '/av/owner.jpg', 'iPhone', 'iPhone15,2', '', 3000, 1, '/b/one/Manifest.db',
  '/b/one/3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28', 4096, 'ios16', 'ready', -5, 5, 4, 5000),
 ('imp-old', '/b/one-before-move', 'BK-1', 'Old phone', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
  NULL, NULL, '15.0', 1000, 0, NULL, '/b/one-before-move/sms.db', -1, 'ios15', 'ready', 1, 1, 0, 9000),
 ('imp-nodate', '/b/two', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
  NULL, 0, NULL, '/b/two/sms.db', NULL, 'ios17', 'ready', 0, 0, 0, 4000),
 ('imp-tie-a', '/b/tie', 'BK-T', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
  2000, 0, NULL, '/b/tie/sms.db', NULL, 'ios17', 'ready', 0, 0, 0, 2000),
 ('imp-tie-b', '/b/tie', 'BK-T', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
  2000, 0, NULL, '/b/tie/sms.db', NULL, 'ios17', 'ready', 0, 0, 0, 2000),
 ('imp-pending', '/b/one', 'BK-1', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
  3000, 0, NULL, '/b/one/sms.db', NULL, 'ios16', 'ingesting', 0, 0, 0, 9500);

INSERT INTO handles (id, import_id, source_handle_id, value, normalized_value, display_name, avatar_disk_path) VALUES
 (1, 'imp-main', 11, '+15550001', '+15550001', 'Anna Łódź', '/av/anna.jpg'),
 (2, 'imp-main', 12, 'bob@example.com', 'bob@example.com', '', '/av/bob.jpg'),
 (4, 'imp-main', 14, '+15550001', '+15550001', 'Anna Łódź', NULL),
 (5, 'imp-main', 15, '', '', NULL, NULL),
 (6, 'imp-old', 11, '+15550001', '+15550001', 'Anna', NULL);

INSERT INTO chats (id, import_id, source_chat_id, display_name, service_name, participant_count, message_count,
  first_message_at_ms, last_message_at_ms) VALUES
 (10, 'imp-main', 110, 'Family', 'iMessage', 2, 6, 100, 500),
 (11, 'imp-main', 111, '+15550001', 'SMS', 1, 1, 400, 400),
 (12, 'imp-main', 112, NULL, NULL, 0, 0, NULL, NULL),
 (13, 'imp-main', 113, NULL, 'iMessage', 3, -2, 50, 60),
 (14, 'imp-main', 114, 'Work', NULL, 0, 0, 400, 400),
 (20, 'imp-old', 110, 'Family', 'iMessage', 1, 1, 100, 100),
 (30, 'imp-pending', 110, 'Family', 'iMessage', 0, 0, NULL, NULL);

INSERT INTO chat_handles (chat_id, handle_id) VALUES (10, 2), (10, 1), (11, 1), (13, 4), (13, 2), (13, 1), (20, 6);

INSERT INTO messages (id, import_id, source_message_id, chat_id, handle_id, guid, text, body_fallback_text,
  body_source, service_name, from_me, is_read, has_attachments, deleted_best_effort, timestamp_utc_ms,
  created_at_ms) VALUES
 (100, 'imp-main', 1100, 10, 1, 'G-100', 'Hello there', NULL, 'text', 'iMessage', 0, 1, 0, 0, 100, 1),
 (101, 'imp-main', 1101, 10, 1, 'G-101', 'HELLO from me', NULL, 'text', 'iMessage', 1, 1, 0, 0, 200, 1),
 (102, 'imp-main', 1102, 10, 2, 'G-102', '', 'Straße photo', 'attachment', 'iMessage', 0, 0, 1, 0, 300, 1),
 (103, 'imp-main', 1103, 10, NULL, NULL, NULL, NULL, NULL, NULL, 0, 0, 0, 1, 300, 1),
 (104, 'imp-main', 1104, 10, 1, 'G-104', 'ÉCOLE demain', NULL, 'text', 'iMessage', 0, 0, 1, 0, 400, 1),
 (105, 'imp-main', 1105, 10, 1, 'G-105', 'école, Łódź, hello', NULL, 'text', 'iMessage', 0, 0, 0, 0, 500, 1),
 (110, 'imp-main', 1110, 11, 1, 'G-110', 'Only Anna here', NULL, 'text', 'SMS', 0, 0, 0, 0, 400, 1),
 (130, 'imp-main', 1130, 13, NULL, 'G-130', 'no sender', NULL, 'text', NULL, 0, 0, 0, 0, 50, 1),
 (131, 'imp-main', 1131, 13, 5, 'G-131', 'empty sender', NULL, 'text', NULL, 0, 0, 0, 0, 60, 1),
 (200, 'imp-old', 1100, 20, 6, 'G-100', 'hello elsewhere', NULL, 'text', 'iMessage', 0, 0, 1, 0, 100, 1);

INSERT INTO attachments (id, import_id, source_attachment_id, guid, original_filename, backup_relative_path,
  resolved_disk_path, preview_disk_path, preview_mime_type, extracted_text, mime_type, transfer_name, total_bytes,
  sha256, created_at_ms, retention) VALUES
 (1, 'imp-main', 51, 'AG-1', 'IMG_1.HEIC', 'Library/SMS/Attachments/1/IMG_1.HEIC', '/rm/1.heic', '/rm/1.jpg',
  'image/jpeg', NULL, 'image/heic', 'IMG_1.HEIC', 2048, 'aa11', 1, 'kept'),
 (2, 'imp-main', 52, 'AG-2', 'doc.pdf', 'Library/SMS/Attachments/2/doc.pdf', '/rm/2.pdf', NULL, NULL, NULL,
  'application/pdf', 'doc.pdf', 10, 'bb22', 1, NULL),
 (3, 'imp-main', 53, 'AG-3', NULL, NULL, NULL, NULL, NULL, 'https://example.com', NULL, 'link.pluginPayload', -1,
  NULL, 1, 'not_selected'),
 (4, 'imp-old', 51, 'AG-1', 'IMG_1.HEIC', NULL, NULL, NULL, NULL, NULL, NULL, NULL, 1, NULL, 1, 'bogus');

INSERT INTO message_attachments (message_id, attachment_id) VALUES (102, 1), (102, 2), (104, 2), (104, 3), (200, 4);

INSERT INTO reactions (id, import_id, source_message_id, message_id, actor_handle_id, actor_from_me, reaction_type,
  created_at_ms) VALUES
 (1, 'imp-main', 901, 104, 2, 0, 'love', 450),
 (2, 'imp-main', 902, 100, NULL, 1, 'like', 150),
 (3, 'imp-main', NULL, 105, 5, 1, 'laugh', 600),
 (4, 'imp-main', 904, 105, NULL, 0, 'dislike', 600);
)sql";

class SeededLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = corvane::TempDir::create().value();
    auto opened = open_library_encrypted(path(), kKey);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    db_ = std::move(*opened);
    auto seeded = db_.exec(kSeedSql);
    ASSERT_TRUE(seeded.has_value()) << seeded.error().message;
  }

  std::filesystem::path path() const { return dir_ / "library.sqlite3"; }

  void exec(const std::string& sql) {
    auto done = db_.exec(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message;
  }

  corvane::TempDir dir_;
  corvane::sqlite::Connection db_;
};

}  // namespace corvane::store::testing
