/*
 * Runs whole imports of generated phone backups into a library in a temporary folder and compares
 * the outcome with the JSON that comes with each fixture; one last test checks the import folders
 * alone. A test builds a fixture, makes a request from its backup folder, runs it, then opens the
 * library and reads it by SQL or through the store functions. Progress events are gathered on the
 * way, and a hook on them lets a test act while an import is still running. Failed and cancelled
 * imports are judged by what they leave: rows, folders and error texts. The library file is made
 * by the import, so it can be opened only after a run or from within the hook.
 */
#include "corvane/sms_ingest/pipeline.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <map>

#include <fmt/format.h>

#include "corvane/common/clock.hpp"
#include "corvane/sms_ingest/import_folders.hpp"
#include "corvane/store/chat_search.hpp"
#include "corvane/store/export_reads.hpp"
#include "corvane/store/library_file.hpp"
#include "corvane/store/review.hpp"
#include "ingest_test_support.hpp"

namespace corvane::sms_ingest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::cell;
using testing::IngestFixture;
using testing::Row;
using testing::rows;
using testing::scalar;

// An owned copy of one progress event, so that it can be compared after the callback that
// delivered it has returned.
struct Record {
  std::string stage;
  std::string label;
  std::optional<std::string> detail;
  double fraction;
};

// GoogleTest makes a new object of this class for each test, so the temporary folder, the library
// in it and the recorded events are not shared between tests.
class Import : public ::testing::Test {
 protected:
  // The backup is generated below this test's own folder. A test may therefore change it, as the
  // damaged date and the encrypted manifest do, without touching what another test imports.
  IngestFixture fixture(const std::string& name) { return testing::generate_ingest_fixture(dir_ / "fixtures", name); }

  // The default key is the one open_library() uses. Passing std::nullopt asks for a plaintext
  // library, which then has to be opened without open_library().
  IngestRequest request_for(const fs::path& backup, bool retain_media = false,
                            std::optional<std::string> key = std::string(testing::kLibraryKey)) {
    IngestRequest request;
    request.backup_path = backup.string();
    request.library_db_path = library_path_;
    request.retained_media_root = data_ / "retained-media";
    request.library_key = std::move(key);
    request.retain_media = retain_media;
    return request;
  }

  // Events are appended to records_ and not cleared here: a test that imports more than once and
  // compares the whole list clears it between runs. The flag is shared, so a caller that keeps a
  // copy can cancel while this call is running.
  IngestResult<IngestSummary> run(IngestRequest request, std::optional<std::string_view> password = std::nullopt,
                                  CancelFlag cancel = std::make_shared<std::atomic<bool>>(false)) {
    return ingest_backup_with_password_and_progress_cancellable(
        std::move(request), password, std::move(cancel), [this](const IngestProgress& p) {
          // The event is stored before the hook is called, so a hook that looks at records_ finds
          // the current event last.
          records_.push_back({std::string(p.stage), p.label, p.detail, p.fraction});
          if (on_record_) on_record_(p);
        });
  }

  // Gives a connection of its own, separate from the one the import works with. This is what lets
  // a hook see the library as another reader would in the middle of an import.
  corvane::sqlite::Connection open_library() {
    auto db = store::open_encrypted_connection(library_path_, testing::kLibraryKey);
    EXPECT_TRUE(db.has_value()) << db.error().display();
    return std::move(*db);
  }

  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r.stage);
    return out;
  }

  // An event without a detail is shown as "(none)", so that its place in the sequence stays
  // visible in a comparison.
  std::vector<std::string> details(std::string_view stage) const {
    std::vector<std::string> out;
    for (const auto& r : records_) {
      if (r.stage == stage) out.push_back(r.detail.value_or("(none)"));
    }
    return out;
  }

  // Folders an import may leave below the data folder.
  std::vector<fs::path> import_folders() const {
    std::vector<fs::path> out;
    // The error code overload gives an empty range for a parent that does not exist, so an import
    // that made neither parent counts as having left no folders, instead of the test ending in an
    // exception.
    for (const auto& parent : {data_ / "retained-media", data_ / "contact-avatars"}) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(parent, ec)) out.push_back(entry.path());
    }
    return out;
  }

  // Members are initialised in the order they are declared, and the two paths below are built from
  // this one, so it has to stay first.
  corvane::TempDir dir_ = testing::make_temp_dir();
  // Only a path: nothing here creates the folder. The test that cancels before the start relies on
  // that when it checks that the folder is still missing.
  fs::path data_ = dir_ / "data";
  fs::path library_path_ = data_ / "library.sqlite3";
  std::vector<Record> records_;
  // Empty unless a test sets it, and then used for every later run of that test. An import that
  // must not be disturbed has to run before the hook is set.
  std::function<void(const IngestProgress&)> on_record_;
};

// Gives the text as a quoted SQL literal, ready to be joined into a statement.
std::string sql_text(const std::string& text) { return corvane::sqlite::quote_literal(text); }

// Compares cells as optional text: numbers appear as their digits and NULL as an empty optional.
// The sizes are asserted first because the loop indexes the actual rows by the expected count. A
// failed assertion leaves only this helper, and the calling test goes on.
void expect_rows(corvane::sqlite::Connection& db, const std::string& sql, const std::vector<Row>& expected) {
  const auto actual = rows(db, sql);
  ASSERT_EQ(actual.size(), expected.size()) << sql;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i], expected[i]) << "row " << i << "\n  actual:   " << testing::show(actual[i])
                                      << "\n  expected: " << testing::show(expected[i]);
  }
}

// Goes through the library table by table, naming rows by their ids in the source database, since
// the library gives its rows ids of its own. Both sides are matched by position, so a column added
// to a SELECT needs its cell at the same place in the expected row. The last step refreshes the
// search texts and so writes to the library.
void expect_import_matches(corvane::sqlite::Connection& db, const IngestSummary& summary, const IngestFixture& f) {
  const json& e = f.expected;
  const json& b = e["backup"];
  const std::string sms_db_path = b["sms_db_path"].get<std::string>();
  EXPECT_EQ(summary.source_schema_variant, e["schema_variant"].get<std::string>());
  EXPECT_EQ(summary.source_sms_db_path, sms_db_path);
  // The size is that of the database file alone; a "-wal" file beside it is not counted.
  EXPECT_EQ(summary.source_sms_db_size_bytes, fs::file_size(sms_db_path));
  EXPECT_EQ(summary.message_count, e["messages"].size());
  EXPECT_EQ(summary.chat_count, e["chats"].size());
  EXPECT_EQ(summary.handle_count, e["handles"].size());
  EXPECT_EQ(summary.chatless_message_count, e["chatless_message_count"].get<std::uint64_t>());
  // The id is derived from the import time: an import at 1700000000000 ms is
  // "import-1700000000000".
  EXPECT_EQ(summary.import_id, fmt::format("import-{}", summary.imported_at_ms));
  // The clock is read again after the import, so the two times may differ by up to 120,000 ms,
  // which is two minutes.
  EXPECT_NEAR(static_cast<double>(summary.imported_at_ms), static_cast<double>(corvane::current_time_ms()), 120000.0);

  const std::string id = sql_text(summary.import_id);
  // The fixed cells hold for a plain backup imported without media: encrypted is 0, the status is
  // "ready" and attachment bytes are 0, while the owner's display name, the two estimates and the
  // avatar path are NULL.
  expect_rows(db,
              "SELECT backup_path, backup_id, device_name, serial_number, device_guid, imei, imei_2, meid, "
              "owner_phone_number, owner_display_name, owner_apple_id, product_name, product_type, ios_version, "
              "backup_created_at_ms, encrypted, manifest_db_path, sms_db_path, sms_db_size_bytes, "
              "source_schema_variant, ingest_status, message_count, chat_count, handle_count, attachment_bytes, "
              "text_bytes_estimate, normalized_db_estimate_bytes, owner_avatar_disk_path, imported_at_ms, "
              "chatless_message_count FROM imports WHERE id = " +
                  id,
              {{f.backup.string(),
                cell(b["id"]),
                cell(b["device_name"]),
                cell(b["serial_number"]),
                cell(b["device_guid"]),
                cell(b["imei"]),
                cell(b["imei_2"]),
                cell(b["meid"]),
                cell(e["owner_phone_number"]),
                std::nullopt,
                cell(e["owner_apple_id"]),
                cell(b["product_name"]),
                cell(b["product_type"]),
                cell(b["ios_version"]),
                cell(b["backup_created_at_ms"]),
                "0",
                (f.backup / "Manifest.db").string(),
                sms_db_path,
                std::to_string(fs::file_size(sms_db_path)),
                cell(e["schema_variant"]),
                "ready",
                std::to_string(e["messages"].size()),
                std::to_string(e["chats"].size()),
                std::to_string(e["handles"].size()),
                "0",
                std::nullopt,
                std::nullopt,
                std::nullopt,
                std::to_string(summary.imported_at_ms),
                cell(e["chatless_message_count"])}});

  // The query sorts by source id, so the expected list has to name the handles in ascending ROWID
  // order; the comparison does not sort it.
  std::vector<Row> handles;
  for (const auto& h : e["handles"])
    handles.push_back({cell(h["rowid"]), cell(h["value"]), cell(h["normalized_value"])});
  expect_rows(db,
              "SELECT source_handle_id, value, normalized_value FROM handles WHERE import_id = " + id +
                  " ORDER BY source_handle_id",
              handles);

  std::vector<Row> chats;
  for (const auto& c : e["chats"]) {
    // Joined the way GROUP_CONCAT joins: participants 1 and 3 become "1,3". The separator is added
    // only once something stands before it.
    std::string participants;
    for (const auto& p : c["participants"]) participants += (participants.empty() ? "" : ",") + cell(p).value();
    // GROUP_CONCAT over no rows gives NULL and not an empty text, so a chat without participants
    // expects an empty cell. The fixed "0" is has_attachments.
    chats.push_back({cell(c["rowid"]), cell(c["display_name"]), cell(c["service_name"]),
                     std::to_string(c["participants"].size()), participants.empty() ? Row::value_type{} : participants,
                     cell(c["message_count"]), cell(c["first_message_at_ms"]), cell(c["last_message_at_ms"]),
                     cell(c["has_reactions"]), "0", cell(c["has_deleted_best_effort"])});
  }
  // The handles are sorted in an inner SELECT before they are joined, because GROUP_CONCAT by
  // itself promises no order and the text is compared as a whole.
  expect_rows(db,
              "SELECT c.source_chat_id, c.display_name, c.service_name, c.participant_count, "
              "(SELECT GROUP_CONCAT(source_handle_id) FROM (SELECT h.source_handle_id FROM chat_handles ch "
              "JOIN handles h ON h.id = ch.handle_id WHERE ch.chat_id = c.id ORDER BY h.source_handle_id)), "
              "c.message_count, c.first_message_at_ms, c.last_message_at_ms, c.has_reactions, c.has_attachments, "
              "c.has_deleted_best_effort FROM chats c WHERE c.import_id = " +
                  id + " ORDER BY c.source_chat_id",
              chats);

  // In the order the import wrote them: source time order, ties by ROWID.
  std::vector<Row> messages;
  for (const auto& m : e["messages"]) {
    // Three kinds of cells do not come from the expected message: has_attachments is 0,
    // created_at_ms is the time of the import and not of the message, and date_only_key and
    // hour_of_day stay NULL.
    messages.push_back({cell(m["rowid"]),
                        cell(m["chat_rowid"]),
                        cell(m["handle_rowid"]),
                        cell(m["guid"]),
                        cell(m["text"]),
                        cell(m["subject"]),
                        cell(m["body_fallback_text"]),
                        cell(m["body_source"]),
                        cell(m["service_name"]),
                        cell(m["item_type"]),
                        cell(m["associated_message_guid"]),
                        cell(m["associated_message_type"]),
                        cell(m["thread_originator_guid"]),
                        cell(m["reply_to_guid"]),
                        cell(m["balloon_bundle_id"]),
                        cell(m["destination_caller_id"]),
                        cell(m["account"]),
                        cell(m["from_me"]),
                        cell(m["is_read"]),
                        cell(m["timestamp_utc_ms"]),
                        cell(m["sort_key_ns"]),
                        cell(m["has_reactions"]),
                        "0",
                        cell(m["deleted_best_effort"]),
                        std::to_string(summary.imported_at_ms),
                        std::nullopt,
                        std::nullopt,
                        cell(m["deleted_at_ms"]),
                        cell(m["edited_at_ms"]),
                        cell(m["retracted_at_ms"])});
  }
  // The LEFT JOINs keep messages that have no chat or no handle, with NULL in that cell; a plain
  // join would drop them and the row counts would differ. Sorting by the library's own id is what
  // puts the order of writing to the test.
  expect_rows(db,
              "SELECT m.source_message_id, c.source_chat_id, h.source_handle_id, m.guid, m.text, m.subject, "
              "m.body_fallback_text, m.body_source, m.service_name, m.item_type, m.associated_message_guid, "
              "m.associated_message_type, m.thread_originator_guid, m.reply_to_guid, m.balloon_bundle_id, "
              "m.destination_caller_id, m.account, m.from_me, m.is_read, m.timestamp_utc_ms, m.sort_key_ns, "
              "m.has_reactions, m.has_attachments, m.deleted_best_effort, m.created_at_ms, m.date_only_key, "
              "m.hour_of_day, m.deleted_at_ms, m.edited_at_ms, m.retracted_at_ms "
              "FROM messages m LEFT JOIN chats c ON c.id = m.chat_id "
              "LEFT JOIN handles h ON h.id = m.handle_id WHERE m.import_id = " +
                  id + " ORDER BY m.id",
              messages);

  // The further chats of each message, the time being the message's.
  std::vector<Row> links;
  // The last cell is the result of comparing the link's time with the message's, so "1" means
  // equal. If either time were NULL the result would be NULL, and the row would fail too.
  for (const auto& l : e["links"]) {
    links.push_back({cell(l["message_rowid"]), cell(l["chat_rowid"]), cell(l["deleted_best_effort"]),
                     cell(l["deleted_at_ms"]), "1"});
  }
  // Both the message and the chat are held to this import. A link that led to a chat of another
  // import would be missing from the result and show up as a wrong row count.
  expect_rows(
      db,
      "SELECT m.source_message_id, c.source_chat_id, l.deleted_best_effort, l.deleted_at_ms, "
      "l.timestamp_utc_ms = m.timestamp_utc_ms FROM chat_message_links l JOIN messages m ON m.id = l.message_id "
      "JOIN chats c ON c.id = l.chat_id WHERE m.import_id = " +
          id + " AND c.import_id = " + id + " ORDER BY m.source_message_id, c.source_chat_id",
      links);

  std::vector<Row> reactions;
  for (const auto& r : e["reactions"]) {
    // The first cell is the source message that carried the reaction, the second the message it
    // was made on.
    reactions.push_back({cell(r["reaction_rowid"]), cell(r["target_rowid"]), cell(r["reaction_type"]),
                         cell(r["actor_handle_rowid"]), cell(r["actor_from_me"]), cell(r["created_at_ms"])});
  }
  // An actor without a handle still gives a row, with NULL for the handle, because of the LEFT
  // JOIN. Rows come in the order they were written, so the expected list must have that order as
  // well.
  expect_rows(db,
              "SELECT r.source_message_id, t.source_message_id, r.reaction_type, h.source_handle_id, "
              "r.actor_from_me, r.created_at_ms FROM reactions r JOIN messages t ON t.id = r.message_id "
              "LEFT JOIN handles h ON h.id = r.actor_handle_id WHERE r.import_id = " +
                  id + " ORDER BY r.id",
              reactions);

  // The import writes with reference checks off: every reference it wrote must still hold.
  expect_rows(db, "PRAGMA foreign_key_check", {});
  EXPECT_EQ(testing::chats_with_wrong_flags(db, summary.import_id), std::vector<Row>{});

  // Every chat has its search texts, and they are what its rows give now: worked out again, nothing
  // changes.
  const std::string search_texts =
      "SELECT source_chat_id, search_name, search_members, search_last FROM chats WHERE import_id = " + id +
      " ORDER BY source_chat_id";
  // Has to be read before the refresh below, which writes the same columns; otherwise the final
  // comparison would hold the new texts against themselves.
  const std::vector<Row> stored = rows(db, search_texts);
  EXPECT_EQ(stored.size(), e["chats"].size());
  for (const Row& row : stored) {
    // Only NULL fails here. An empty text passes.
    EXPECT_TRUE(row[1] && row[2] && row[3]) << testing::show(row);
  }
  ASSERT_TRUE(store::refresh_chat_search(db, summary.import_id).has_value());
  EXPECT_EQ(rows(db, search_texts), stored);
}

// Joins the import fixture with a parameter, the name of the generated backup, so that one test
// body runs once for each name listed below.
class ImportOfGeneration : public Import, public ::testing::WithParamInterface<const char*> {};

TEST_P(ImportOfGeneration, HoldsWhatTheGeneratorWroteAndLeavesTheBackupUntouched) {
  const IngestFixture f = fixture(GetParam());
  // Taken before the import and compared after it, so a file that appears in the backup folder
  // fails the test as a missing one does.
  const auto before = testing::tree_snapshot(f.backup);
  if (f.expected["wal"].get<bool>()) {
    // The snapshot is keyed by paths relative to the backup folder. A fixture that claims a WAL
    // must really have the "-wal" file at the start, or the comparison at the end would say
    // nothing about opening such a pair.
    ASSERT_TRUE(before.contains(
        fs::relative(f.expected["backup"]["sms_db_path"].get<std::string>(), f.backup).string() + "-wal"));
  }

  // A plain backup ignores any password.
  auto summary = run(request_for(f.backup), "not used");
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  auto db = open_library();
  expect_import_matches(db, *summary, f);

  EXPECT_EQ(testing::tree_snapshot(f.backup), before) << "the import wrote into the backup folder";
  // Media is not retained in this run, so neither the media folder nor the avatar folder may hold
  // an entry for it.
  EXPECT_TRUE(import_folders().empty());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ImportOfGeneration,
                         ::testing::Values("ios16", "ios14", "ios13", "minimal", "owner-vote", "damaged-text",
                                           "recent-changes"),
                         [](const auto& info) {
                           // GoogleTest does not allow hyphens in test names, so they are dropped:
                           // "recent-changes" becomes "recentchanges".
                           std::string name = info.param;
                           std::erase(name, '-');
                           return name;
                         });

// Text cells that are no valid UTF-8 (and a text held as a blob) are stored valid, so the chat
// list and the conversations they are in can be reviewed; what is stored is checked cell by cell
// by ImportOfGeneration above.
TEST_F(Import, DamagedTextIsStoredAsValidUtf8AndCanBeReviewed) {
  const IngestFixture f = fixture("damaged-text");
  auto summary = run(request_for(f.backup));
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  auto db = open_library();
  // SQLite lets a cell of a text column hold a blob, so the storage type is asked for directly;
  // the declared column type would not reveal it.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM messages WHERE typeof(text) = 'blob'"), "0");

  auto chats = store::list_review_chats(db, summary->import_id, std::nullopt, 100);
  ASSERT_TRUE(chats.has_value()) << chats.error().display();
  std::vector<std::string> titles;
  for (const auto& chat : *chats) {
    titles.push_back(chat.title);
    // Every listed chat is read, not just the damaged one, since a single unreadable cell would be
    // enough to fail the call for its conversation.
    auto messages =
        store::list_review_messages(db, summary->import_id, chat.id, std::nullopt, std::nullopt, std::nullopt, 1000);
    ASSERT_TRUE(messages.has_value()) << chat.title << ": " << messages.error().display();
  }
  // The three escaped bytes are U+FFFD in UTF-8, the replacement character, which stands where the
  // damaged text was between "Fam" and "ily".
  EXPECT_NE(std::ranges::find(titles, "Fam\xEF\xBF\xBDily"), titles.end());
  // Searching in capitals finds the title written "Fam", so the search ignores case and still
  // works on a name that had to be repaired. Exactly one chat may match.
  auto found = store::list_review_chats(db, summary->import_id, "FAM", 100);
  ASSERT_TRUE(found.has_value()) << found.error().display();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().source_chat_id, 2);
}

// Every chat shows what the phone files under it: a message in two chats (8: chats 2 and 3), one
// that no chat holds but two keep as recently deleted (70: chats 1 and 3), one live in chat 2 and
// deleted in chat 4. The chat list's count, the conversation view and the export read agree for
// every chat, and each message reads with the deletion mark and time of the chat it is read in.
TEST_F(Import, EveryChatShowsEveryMessageItHoldsMarkedAsThePhoneShowsIt) {
  const IngestFixture f = fixture("recent-changes");
  auto summary = run(request_for(f.backup));
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  auto db = open_library();
  const std::string& id = summary->import_id;

  struct Shown {
    std::int64_t source_message_id;
    bool deleted;
    std::optional<std::int64_t> deleted_at_ms;
  };
  // Keyed by source chat id, because the same message can appear under several chats with a
  // different mark in each.
  std::map<std::int64_t, std::vector<Shown>> by_chat;  // source chat -> its messages, newest first
  const auto chats = store::list_review_chats(db, id, std::nullopt, 100).value();
  ASSERT_EQ(chats.size(), f.expected["chats"].size());
  for (const auto& chat : chats) {
    SCOPED_TRACE(chat.source_chat_id);
    const auto review = store::list_review_messages(db, id, chat.id, std::nullopt, {}, {}, 1000).value();
    const auto exported = store::list_export_messages(db, id, chat.id, {}, {}, true).value();
    // The count in the chat list is the yardstick. The two lists, the two count functions and the
    // export scope all have to reach it, so a reader that overlooked messages linked from
    // elsewhere would fail here.
    EXPECT_EQ(review.size(), chat.message_count);
    EXPECT_EQ(exported.size(), chat.message_count);
    EXPECT_EQ(store::count_review_messages(db, id, chat.id, std::nullopt, {}, {}).value(), chat.message_count);
    EXPECT_EQ(store::count_export_messages(db, id, chat.id, {}, {}).value(), chat.message_count);
    EXPECT_EQ(store::get_export_chat_scope(db, id, chat.id).value()->message_count, chat.message_count);
    // Asserted because the loop below uses one index for both lists. Comparing position by
    // position also requires both reads to give the same order.
    ASSERT_EQ(review.size(), exported.size());
    for (std::size_t i = 0; i < review.size(); ++i) {
      EXPECT_EQ(review[i].message_id, exported[i].id);
      EXPECT_EQ(review[i].deleted_best_effort, exported[i].deleted_best_effort);
      EXPECT_EQ(review[i].deleted_at_ms, exported[i].deleted_at_ms);
      by_chat[chat.source_chat_id].push_back(
          {review[i].source_message_id, review[i].deleted_best_effort, review[i].deleted_at_ms});
    }
  }
  // Looks a message up as one particular chat shows it. No value means the chat does not show it;
  // a chat never seen gets an empty list from the map and gives the same answer.
  const auto shown_in = [&](std::int64_t chat, std::int64_t message) -> std::optional<Shown> {
    for (const Shown& s : by_chat[chat]) {
      if (s.source_message_id == message) return s;
    }
    return std::nullopt;
  };
  // The times below are counted in milliseconds from this one: the mark on message 70 in chat 1 is
  // at 1,700,008,000,000.
  constexpr std::int64_t kBase = 1'700'000'000'000;
  struct Case {
    std::int64_t chat, message;
    bool deleted;
    std::optional<std::int64_t> deleted_at_ms;
  };
  // Message 70 is deleted in both its chats but 1,000,000 ms apart, so a single time per message
  // could not satisfy both cases. Message 71 is live in chat 2 and deleted in chat 4, which asks
  // the same of the mark. Message 75 is marked as deleted without a known time.
  for (const Case c : {Case{2, 8, false, {}}, Case{3, 8, false, {}}, Case{1, 70, true, kBase + 8'000'000},
                       Case{3, 70, true, kBase + 9'000'000}, Case{2, 71, false, {}},
                       Case{4, 71, true, kBase + 8'100'000}, Case{2, 75, true, {}}}) {
    SCOPED_TRACE(::testing::Message() << "message " << c.message << " in chat " << c.chat);
    const auto shown = shown_in(c.chat, c.message);
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->deleted, c.deleted);
    EXPECT_EQ(shown->deleted_at_ms, c.deleted_at_ms);
  }
  // The opposite check: message 71 belongs to chats 2 and 4, so it must not turn up in chat 1.
  EXPECT_FALSE(shown_in(1, 71).has_value());

  // Edited and unsent messages read back with their times.
  const auto chat_1 = std::ranges::find(chats, 1, &store::ReviewChatSummary::source_chat_id);
  ASSERT_NE(chat_1, chats.end());
  // For each source message, the time it was edited comes first and the time it was retracted
  // second.
  std::map<std::int64_t, std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>>> marks;
  const auto in_chat_1 = store::list_review_messages(db, id, chat_1->id, std::nullopt, {}, {}, 1000).value();
  for (const auto& m : in_chat_1) {
    marks[m.source_message_id] = {m.edited_at_ms, m.retracted_at_ms};
  }
  // Each changed message has exactly one of the two times: 72 was edited, 73 and 74 were
  // retracted. Message 1 serves as the unchanged one and has neither.
  EXPECT_EQ(marks[72], std::pair(std::optional<std::int64_t>(kBase + 5'000'000), std::optional<std::int64_t>()));
  EXPECT_EQ(marks[73], std::pair(std::optional<std::int64_t>(), std::optional<std::int64_t>(kBase + 5'100'000)));
  EXPECT_EQ(marks[74], std::pair(std::optional<std::int64_t>(), std::optional<std::int64_t>(kBase + 5'300'000)));
  EXPECT_EQ(marks[1], std::pair(std::optional<std::int64_t>(), std::optional<std::int64_t>()));

  // Message 13 is in no chat and kept by none: counted, and the import says so.
  EXPECT_EQ(summary->chatless_message_count, 1u);
}

// The fixture's WAL pair is only a fair test if an open that is not immutable would have written
// beside it.
TEST_F(Import, TheWalFixtureWouldCatchAnOpenThatWrites) {
  const IngestFixture f = fixture("ios16");
  const fs::path copy = dir_ / "copy.db";
  const fs::path sms = f.expected["backup"]["sms_db_path"].get<std::string>();
  fs::copy_file(sms, copy);
  // SQLite looks for the log under the database's own name with "-wal" added, so the copy has to
  // be renamed together with its database.
  fs::copy_file(sms.string() + "-wal", copy.string() + "-wal");
  {
    // Read-only, but without the immutable option. Reading a database in WAL mode this way needs
    // the shared index, which SQLite creates as a "-shm" file beside it.
    auto db = corvane::sqlite::Connection::open_with_flags(copy.string(), SQLITE_OPEN_READONLY, 0);
    ASSERT_TRUE(db.has_value());
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM message"), std::to_string(f.expected["messages"].size()));
  }
  // The connection was closed at the end of the block and the file is still there. Such an open
  // inside the backup folder would therefore change the tree snapshot that the import tests
  // compare.
  EXPECT_TRUE(fs::exists(copy.string() + "-shm"));
}

TEST_F(Import, ReportsEveryStageInOrderInsideOneTransaction) {
  const IngestFixture f = fixture("ios14");
  const std::size_t n = f.expected["messages"].size();
  std::optional<std::string> seen_by_other_connection;
  // Opens a second connection while the import is still at work, which sees only what has been
  // committed. It fires at each finalizing event, so the value kept is from the last one, just
  // before the commit.
  on_record_ = [&](const IngestProgress& p) {
    if (p.stage == "finalizing") {
      auto other = open_library();
      seen_by_other_connection = scalar(other, "SELECT COUNT(*) FROM imports");
    }
  };
  for (const bool retain_media : {false, true}) {
    SCOPED_TRACE(retain_media ? "retaining media" : "without media");
    // Each round compares the whole list from its first event, so the events of the round before
    // have to go.
    records_.clear();
    auto summary = run(request_for(f.backup, retain_media));
    ASSERT_TRUE(summary.has_value()) << summary.error().display();
    // In the first round the other connection finds 0 imports, as the running one is not committed
    // yet. In the second it finds 1, which is the finished import of the first round.
    EXPECT_EQ(seen_by_other_connection, retain_media ? "1" : "0") << "an unfinished import was visible";

    // The stages up to the messages stand where they always stood; from there on the messages (and
    // the media) share the bar with the finalizing steps.
    std::vector<std::tuple<std::string, std::string, std::string>> expected{
        {"starting", "Analyzing backup",
         "This can take several minutes or longer for large backups, especially when media is included."},
        {"opening_source", "Opening sms.db", "(none)"},
        {"loading_contacts", "Resolving contact names", "(none)"},
        {"importing_handles", "Importing handles", "(none)"},
        {"importing_chats", "Importing chats", "(none)"},
        {"linking_participants", "Linking chat participants", "(none)"},
        {"importing_messages", "Importing messages", fmt::format("0 of {} messages", n)},
        {"importing_messages", "Importing messages", fmt::format("1 of {} messages", n)},
    };
    // Positions of the first seven events, ending with "0 of n messages" at 0.68. Later positions
    // depend on how the rest of the bar is shared out, so they are checked only for their order
    // and limits.
    const double fixed[] = {0.02, 0.58, 0.59, 0.60, 0.63, 0.66, 0.68};
    if (retain_media) {
      expected.push_back(
          {"importing_attachments", "Retaining media locally", "Preparing media retention. Please be patient."});
      // The fixture has no attachments to retain, yet the stage still reports itself: one event
      // for preparing and two with a count of 0 of 0.
      expected.push_back({"importing_attachments", "Retaining media locally", "0 of 0 attachments"});
      expected.push_back({"importing_attachments", "Retaining media locally", "0 of 0 attachments"});
    }
    // Each import brings at least as many messages as the library holds, so the indexes of messages
    // are built again, each announced; then the search entries, the chat details and the commit.
    constexpr int kMessageIndexes = 5;
    for (int i = 0; i < kMessageIndexes; ++i) {
      expected.push_back(
          {"finalizing", "Finalizing import", fmt::format("Building message index {} of {}", i + 1, kMessageIndexes)});
    }
    expected.push_back({"finalizing", "Finalizing import", "Indexing message text"});
    expected.push_back({"finalizing", "Finalizing import", "Updating conversation details"});
    expected.push_back({"finalizing", "Finalizing import", "Saving the import"});

    // That makes 16 events without media (8 up to the messages, 5 indexes, 3 last steps) and 19
    // with the three media events. Asserted first, as the loop reads records_ by the expected
    // index.
    ASSERT_EQ(records_.size(), expected.size()) << ::testing::PrintToString(stages());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto& [stage, label, detail] = expected[i];
      EXPECT_EQ(records_[i].stage, stage);
      EXPECT_EQ(records_[i].label, label);
      EXPECT_EQ(records_[i].detail.value_or("(none)"), detail);
      if (i < std::size(fixed)) {
        EXPECT_NEAR(records_[i].fraction, fixed[i], 1e-9) << stage;
      }
      // The bar never goes back, and each step of the finalizing work moves it.
      if (i > 0) {
        EXPECT_GE(records_[i].fraction, records_[i - 1].fraction) << i;
      }
      // Strict growth is asked only between two neighbouring finalizing events. Elsewhere two
      // events may share a position.
      if (i > 0 && stage == "finalizing" && records_[i - 1].stage == "finalizing") {
        EXPECT_GT(records_[i].fraction, records_[i - 1].fraction) << i;
      }
    }
    // With the indexes built again, the finalizing work takes about twice the time of the message
    // stage: it gets its share of the bar, up to 0.98 at the commit's end.
    const auto finalizing = std::ranges::find(records_, std::string("finalizing"), &Record::stage);
    ASSERT_NE(finalizing, records_.end());
    // With 0.98 as the end, starting below 0.80 leaves the finalizing work more than 0.18 of the
    // bar, or more than 0.13 when media took a part before it.
    EXPECT_LT(finalizing->fraction, retain_media ? 0.85 : 0.80);
    // The last event announces the commit and does not follow it, so it has to stay below the
    // position of the commit's end.
    EXPECT_LT(records_.back().fraction, 0.98);
  }
}

TEST_F(Import, CountsMessagesOnceEveryThousand) {
  const IngestFixture f = fixture("bulk");
  const std::size_t n = f.expected["messages"].size();
  // The expected details below end at 2000, so the fixture must have more than 2000 messages and
  // fewer than 3000. With 2500, for example, the last 500 would bring no event of their own.
  ASSERT_GT(n, 2000u);
  auto summary = run(request_for(f.backup));
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  EXPECT_EQ(details("importing_messages"),
            (std::vector<std::string>{fmt::format("0 of {} messages", n), fmt::format("1 of {} messages", n),
                                      fmt::format("1000 of {} messages", n), fmt::format("2000 of {} messages", n)}));
  EXPECT_EQ(stages().back(), "finalizing");
  const auto finalizing = std::ranges::find(records_, std::string("finalizing"), &Record::stage);
  // Makes sure there is an event before the first finalizing one, which std::prev needs. Without
  // media, that event is the last count of messages.
  ASSERT_NE(finalizing, records_.begin());
  EXPECT_EQ(std::prev(finalizing)->detail, fmt::format("2000 of {} messages", n));
  for (std::size_t i = 1; i < records_.size(); ++i) EXPECT_GE(records_[i].fraction, records_[i - 1].fraction);
}

TEST_F(Import, CancelledBeforeItStartsMakesNothing) {
  const IngestFixture f = fixture("minimal");
  // The flag is set before the call. Media is asked for as well, so a run that went ahead would
  // have more to create.
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  auto result = run(request_for(f.backup, true), std::nullopt, cancel);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, IngestError::Kind::Cancelled);
  EXPECT_EQ(result.error().display(), "backup import was cancelled");
  EXPECT_TRUE(records_.empty());
  // Not even the folder the library would live in was made, so the flag was honoured before the
  // first write.
  EXPECT_FALSE(fs::exists(data_));
}

TEST_F(Import, CancelledDuringMessagesLeavesNoRowsAndNoFolders) {
  const IngestFixture f = fixture("bulk");
  // An earlier import in the same library must survive the cancelled one untouched.
  auto earlier = run(request_for(f.backup));
  // This import ran before the hook below was set, so it could not be cancelled by it.
  ASSERT_TRUE(earlier.has_value()) << earlier.error().display();

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  on_record_ = [&](const IngestProgress& p) {
    // The flag goes up at message 1000 of a fixture that has more than 2000, so the import is
    // stopped with rows already written and others still to come.
    if (p.detail && p.detail->starts_with("1000 of ")) cancel->store(true);
  };
  auto result = run(request_for(f.backup, true), std::nullopt, cancel);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, IngestError::Kind::Cancelled);
  // records_ still holds the events of the earlier import too, so only the last one is looked at:
  // the cancelled run did not get beyond the messages.
  EXPECT_EQ(stages().back(), "importing_messages");

  auto db = open_library();
  // Selects rows that belong to any import but the earlier one, which is what a cancelled run
  // would have left behind.
  const std::string others = " WHERE import_id <> " + sql_text(earlier->import_id);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM imports"), "1");
  for (const char* table : {"handles", "chats", "messages", "reactions"}) {
    EXPECT_EQ(scalar(db, std::string("SELECT COUNT(*) FROM ") + table + others), "0") << table;
  }
  // The total equals the earlier import's count, so the rollback took none of its rows with it.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM messages"), std::to_string(earlier->message_count));
  EXPECT_TRUE(import_folders().empty());
}

TEST_F(Import, AFailureInsideTheTransactionRollsEverythingBack) {
  const IngestFixture f = fixture("ios14");
  {
    // A text date is a damaged row: the message step fails after handles and chats went in.
    auto sms = corvane::sqlite::Connection::open_read_write(f.expected["backup"]["sms_db_path"].get<std::string>());
    ASSERT_TRUE(sms.has_value());
    // SQLite stores a text in a number column when it cannot be read as a number, so the update
    // succeeds and the fault shows only when the import reads the date. The connection closes with
    // the block, before the import opens the file.
    ASSERT_TRUE(sms->exec("UPDATE message SET date = 'yesterday' WHERE ROWID = 7"));
  }
  auto result = run(request_for(f.backup, false, std::nullopt));  // a plaintext library this time
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, IngestError::Kind::Sqlite);
  // Only the prefix is compared, leaving the rest of the message open.
  EXPECT_TRUE(result.error().display().starts_with("sqlite error: ")) << result.error().display();

  auto db = corvane::sqlite::Connection::open_read_write(library_path_);
  ASSERT_TRUE(db.has_value());
  // The tables themselves are there and can be counted, so the schema outlives the rollback and
  // only the rows are gone. Handles and chats matter most here, having been written before the
  // failing step.
  for (const char* table : {"imports", "handles", "chats", "chat_handles", "messages"}) {
    EXPECT_EQ(scalar(*db, std::string("SELECT COUNT(*) FROM ") + table), "0") << table;
  }
}

TEST_F(Import, RefusesWhatIsNoUsableBackup) {
  const IngestFixture f = fixture("minimal");
  fs::create_directories(dir_ / "empty folder");
  // Three ways of being no backup: a file in place of a folder, a folder with nothing in it, and a
  // path that does not exist. Each gives the same text with its own path at the end.
  for (const fs::path& path : {fs::path(f.backup / "Manifest.db"), dir_ / "empty folder", dir_ / "missing"}) {
    records_.clear();
    auto result = run(request_for(path));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "backup directory is not usable: " + path.string());
    // The path is refused before even the "starting" event is sent.
    EXPECT_TRUE(records_.empty());
  }
  EXPECT_FALSE(fs::exists(library_path_));
}

// A Messages database without the tables conversations are made of (an iOS 5 one, a minimal
// backup that keeps only `message` and `handle`) is refused with the text the backups list shows,
// before anything reaches the library: an earlier import stays as it was, the backup untouched.
TEST_F(Import, ADatabaseWithoutConversationTablesIsRefused) {
  const IngestFixture f = fixture("ios14");
  auto earlier = run(request_for(f.backup));
  ASSERT_TRUE(earlier.has_value()) << earlier.error().display();
  // Kept relative to the backup folder, so that the same database can be found in each copy made
  // below.
  const fs::path sms_db_in_backup = fs::relative(f.expected["backup"]["sms_db_path"].get<std::string>(), f.backup);

  struct Case {
    const char* name;
    const char* sql;
  };
  const Case cases[] = {
      {"no chat", "DROP TABLE chat;"},
      {"no handle", "DROP TABLE handle;"},
      {"no chat_message_join", "DROP TABLE chat_message_join;"},
      {"only message and handle",
       "DROP TABLE chat; DROP TABLE chat_message_join; DROP TABLE chat_handle_join; DROP TABLE attachment; "
       "DROP TABLE message_attachment_join;"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on a fresh copy, because the dropped tables would otherwise add up from case
    // to case.
    const fs::path backup = dir_ / ("case-" + std::to_string(n++));
    fs::copy(f.backup, backup, fs::copy_options::recursive);
    // Runs the statements on the copied database that is already there, so the case differs from a
    // good backup only in its missing tables.
    testing::make_database(backup / sms_db_in_backup, c.sql);
    // Taken after the tables were dropped, so that only changes made by the import can make a
    // difference.
    const auto before = testing::tree_snapshot(backup);

    records_.clear();
    auto result = run(request_for(backup));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, IngestError::Kind::UnsupportedDatabase);
    EXPECT_EQ(result.error().display(),
              "This backup's Messages database has no conversation table, so Corvane cannot read it");
    // The run ends right after the source database is opened, before contacts are loaded or
    // handles are imported.
    EXPECT_EQ(stages(), (std::vector<std::string>{"starting", "opening_source"}));
    EXPECT_EQ(testing::tree_snapshot(backup), before) << "the import wrote into the backup folder";
  }
  auto db = open_library();
  // All ids are joined into one text, so it equals the earlier id only if that import is the sole
  // row; a second one would add a comma and its id.
  EXPECT_EQ(scalar(db, "SELECT group_concat(id) FROM imports"), earlier->import_id);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM messages"), std::to_string(earlier->message_count));
  EXPECT_TRUE(import_folders().empty());
}

TEST_F(Import, AnEncryptedBackupNeedsItsPassword) {
  const IngestFixture f = fixture("minimal");
  // Replaces the manifest with one that has nothing in it but the flag for encryption. That is
  // enough to make the import ask for a password, while there is nothing in the file that a
  // password could unlock.
  testing::write_bytes(f.backup / "Manifest.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                       "<key>IsEncrypted</key><true/></dict></plist>\n");
  // No password and an empty one are treated alike: both are reported as missing, not as wrong.
  for (const std::optional<std::string_view> password :
       {std::optional<std::string_view>(), std::optional<std::string_view>("")}) {
    records_.clear();
    auto result = run(request_for(f.backup), password);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "backup password is required to unlock " + f.backup.string());
    EXPECT_EQ(stages(), std::vector<std::string>{"starting"});
  }
  // A password is given this time, so the run gets past the check for a missing one and fails at
  // unlocking, with an error kind of its own. In none of the three runs was a library made.
  auto result = run(request_for(f.backup), "secret");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, IngestError::Kind::UnlockFailed);
  EXPECT_FALSE(fs::exists(library_path_));
}

TEST(ImportFolders, CleanUpRemovesOnlyFoldersThisRunMade) {
  auto dir = testing::make_temp_dir();
  IngestRequest request;
  request.library_db_path = dir / "data" / "library.sqlite3";
  request.retained_media_root = dir / "data" / "retained-media";
  // The media folder is placed below the root named in the request, while the avatars go beside
  // the library file; both end in the import's id.
  ImportFolders folders = ImportFolders::for_import(request, "import-7");
  EXPECT_EQ(folders.retained_media_dir(), dir / "data" / "retained-media" / "import-7");
  EXPECT_EQ(folders.contact_avatars_dir(), dir / "data" / "contact-avatars" / "import-7");

  // Another import's avatars already live where this run would put its own.
  fs::create_directories(folders.contact_avatars_dir());
  testing::write_bytes(folders.contact_avatars_dir() / "theirs.jpg", "jpeg");
  // Succeeds although the folder exists already, but the folder then does not count as made by
  // this run. That difference is what remove_created() has to respect.
  ASSERT_TRUE(folders.create_contact_avatars_dir());
  ASSERT_TRUE(folders.create_retained_media_dir());
  testing::write_bytes(folders.retained_media_dir() / "mine.jpg", "jpeg");
  // The media folder was made by this run and goes together with the file in it. The avatar folder
  // was there before and keeps its contents.
  folders.remove_created();
  EXPECT_FALSE(fs::exists(folders.retained_media_dir()));
  EXPECT_TRUE(fs::exists(folders.contact_avatars_dir() / "theirs.jpg"));

  IngestRequest bare;
  // A bare file name has no parent folder, so the avatar path comes out relative, without a
  // leading slash.
  bare.library_db_path = "library.sqlite3";
  EXPECT_EQ(ImportFolders::for_import(bare, "import-1").contact_avatars_dir(), fs::path("contact-avatars/import-1"));
}

}  // namespace
}  // namespace corvane::sms_ingest
