// corvane-bench review [folder]: the conversation views' queries on a large library.
//
// The library holds 1,000,000 messages in 20,000 chats of one import; one chat holds 100,000 of
// them. Each query is timed against a bare SELECT of the same rows run in the same process: plain
// SQL over the same tables, the engine's own lower() for matching, rows stepped through without
// building records. Times are medians of several runs, in milliseconds.
//
// The conversation search is timed three more ways against its bare indexed SELECT: the whole
// command as the bridge runs it (opening the library with the application's key, the query, the
// rows as JSON text), the statement the search ran before the chats kept their search texts
// (everything worked out and folded for every chat at every search), and the one-time cost of
// working out the search texts of the import's chats, which an import now pays instead.
//
// "Load older" is timed as the 20th older page of the big chat against its first page
// (older_page_20_to_first_ratio).
//
// Last, deleting one of two imports of 100,000 messages each is timed against removing the same
// rows table by table with the foreign keys off.
//
// The library is written to a temporary folder, or kept in [folder] when one is given (an existing
// library there is reused, which saves the minute it takes to write). The folder serves as the
// application-data folder of the command, with an app-install.json of its own.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench.hpp"
#include "corvane/commands/review.hpp"
#include "corvane/common/temp_dir.hpp"
#include "corvane/core/dispatcher.hpp"
#include "corvane/common/json.hpp"
#include "corvane/core/library_key.hpp"
#include "corvane/store/chat_search.hpp"
#include "corvane/store/export_reads.hpp"
#include "corvane/store/imports.hpp"
#include "corvane/store/library_file.hpp"
#include "corvane/store/review.hpp"

namespace {

using corvane::sqlite::Connection;
namespace fs = std::filesystem;

constexpr const char* kKey = "6b6579206f66207468652062656e63686d61726b206c696272617279206b6579";
constexpr const char* kInstallId = "6f0c2a9e-5b1d-4c7e-9a3f-2d8b7e61c405";
constexpr const char* kImport = "bench-import";
constexpr int kChats = 20000;
constexpr int kMessages = 1000000;
constexpr int kBigChatMessages = 100000;
constexpr std::int64_t kBigChat = 1;
constexpr std::int64_t kStartMs = 1600000000000;
constexpr const char* kSearch = "zebra";  // in one message of a hundred

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "review bench: {}\n", what);
  std::exit(1);
}

std::string describe(const corvane::store::StoreError& error) { return error.display(); }
std::string describe(const corvane::sqlite::Error& error) { return error.message; }
std::string describe(const std::error_code& error) { return error.message(); }

template <class T, class E>
T must(std::expected<T, E>&& result, const char* what) {
  if (!result) die(fmt::format("{}: {}", what, describe(result.error())));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

void exec(Connection& db, const std::string& sql) { must(db.exec(sql), sql.c_str()); }

std::string message_text(int i) {
  static const char* const words[] = {"hello",     "see you soon", "ok",      "running late", "call me",
                                      "Łódź trip", "école demain", "thanks!", "photo",        "lunch?",
                                      "on my way", "Straße 5",     "sure",    "love it",      "tomorrow"};
  std::string text = fmt::format("{} {} #{}", words[i % 15], words[(i / 15) % 15], i);
  if (i % 100 == 7) text += " zebra crossing";
  return text;
}

void write_library(Connection& db) {
  exec(db, "BEGIN");
  exec(db, fmt::format("INSERT INTO imports (id, backup_path, backup_id, sms_db_path, source_schema_variant, "
                       "ingest_status, imported_at_ms, backup_created_at_ms) VALUES ('{}', '/b', 'BK', '/b/sms.db', "
                       "'ios17', 'ready', {}, {})",
                       kImport, kStartMs, kStartMs));
  {
    auto handle = must(db.prepare("INSERT INTO handles (id, import_id, source_handle_id, value, normalized_value, "
                                  "display_name, avatar_disk_path) VALUES (?1, ?2, ?1, ?3, ?3, ?4, ?5)"),
                       "prepare handles");
    auto chat = must(db.prepare("INSERT INTO chats (id, import_id, source_chat_id, display_name, service_name, "
                                "participant_count) VALUES (?1, ?2, ?1, ?3, 'iMessage', ?4)"),
                     "prepare chats");
    auto link = must(db.prepare("INSERT INTO chat_handles (chat_id, handle_id) VALUES (?1, ?2)"), "prepare links");
    for (int k = 1; k <= kChats; ++k) {
      handle.reset();
      handle.bind(1, std::int64_t{k}).bind(2, kImport).bind(3, fmt::format("+1555{:07}", k));
      if (k % 10 < 7) {
        handle.bind(4, fmt::format("Contact {}", k)).bind(5, fmt::format("/avatars/{}.jpg", k));
      } else {
        handle.bind(4, "").bind(5, std::nullopt);
      }
      must(handle.run(), "insert handle");
    }
    for (int k = 1; k <= kChats; ++k) {
      const bool group = k % 10 == 0;
      chat.reset();
      chat.bind(1, std::int64_t{k}).bind(2, kImport);
      if (group) {
        chat.bind(3, fmt::format("Group {}", k)).bind(4, 3);
      } else {
        chat.bind(3, std::nullopt).bind(4, 1);
      }
      must(chat.run(), "insert chat");
      for (int p = 0; p < (group ? 3 : 1); ++p) {
        link.reset();
        link.bind(1, std::int64_t{k}).bind(2, std::int64_t{(k - 1 + p) % kChats + 1});
        must(link.run(), "insert link");
      }
    }
  }
  {
    auto message = must(db.prepare("INSERT INTO messages (id, import_id, source_message_id, chat_id, handle_id, guid, "
                                   "text, service_name, from_me, is_read, has_attachments, timestamp_utc_ms, "
                                   "created_at_ms) VALUES (?1, ?2, ?1, ?3, ?4, ?5, ?6, 'iMessage', ?7, 1, ?8, ?9, ?9)"),
                        "prepare messages");
    for (int i = 1; i <= kMessages; ++i) {
      std::int64_t chat;
      std::int64_t time;
      if (i <= kBigChatMessages) {
        chat = kBigChat;
        time = kStartMs + std::int64_t{i} * 60000;  // one a minute
      } else {
        chat = 2 + (i % (kChats - 1));
        time = kStartMs + std::int64_t{(i * 7919) % kMessages} * 6000;
      }
      message.reset();
      message.bind(1, std::int64_t{i})
          .bind(2, kImport)
          .bind(3, chat)
          .bind(4, chat)
          .bind(5, fmt::format("GUID-{}", i))
          .bind(6, message_text(i))
          .bind(7, i % 3 == 0)
          .bind(8, i % 20 == 0)
          .bind(9, time);
      must(message.run(), "insert message");
    }
  }
  // Every twentieth message of the big chat has an attachment, every tenth a reaction.
  exec(db, fmt::format("INSERT INTO attachments (id, import_id, original_filename, mime_type, total_bytes, "
                       "created_at_ms) SELECT id, '{0}', 'IMG_' || id || '.jpg', 'image/jpeg', 1000, 1 FROM messages "
                       "WHERE chat_id = {1} AND id % 20 = 0;"
                       "INSERT INTO message_attachments (message_id, attachment_id) SELECT id, id FROM attachments;"
                       "INSERT INTO reactions (import_id, message_id, actor_handle_id, reaction_type, created_at_ms) "
                       "SELECT '{0}', id, handle_id, 'like', timestamp_utc_ms + 1000 FROM messages "
                       "WHERE chat_id = {1} AND id % 10 = 0;",
                       kImport, kBigChat));
  exec(db,
       "UPDATE chats SET (message_count, first_message_at_ms, last_message_at_ms) = "
       "(SELECT count(*), min(timestamp_utc_ms), max(timestamp_utc_ms) FROM messages m "
       "WHERE m.import_id = chats.import_id AND m.chat_id = chats.id)");
  exec(db, fmt::format("UPDATE imports SET message_count = {}, chat_count = {}, handle_count = {}", kMessages, kChats,
                       kChats));
  exec(db, "COMMIT");
}

double median_ms(const std::function<void()>& run, int repeats = 7) {
  run();  // warm the page cache
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    corvane::bench::Stopwatch watch;
    run();
    times.push_back(watch.seconds() * 1000.0);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Steps through every row of `sql`, touching each column, and answers the row count.
size_t bare_select(Connection& db, const std::string& sql, const std::vector<std::optional<std::int64_t>>& ints,
                   const std::vector<std::string>& texts) {
  auto statement = must(db.prepare(sql), sql.c_str());
  int index = 1;
  for (const auto& t : texts) statement.bind(index++, t);
  for (const auto& v : ints) statement.bind(index++, v);
  size_t rows = 0;
  while (must(statement.step(), "bare select")) {
    for (int c = 0; c < statement.column_count(); ++c) {
      (void)sqlite3_column_text(statement.handle(), c);
    }
    ++rows;
  }
  return rows;
}

struct Measure {
  std::string name;
  std::function<size_t()> query;
  std::function<size_t()> bare;
  bool reference = false;  // shown beside its floor for comparison, left out of the worst ratio
};

// Two imports of 2,000 chats and 100,000 messages each, with participants, attachments and
// reactions, for timing the deletion of one of them beside the other.
void write_two_imports(Connection& db) {
  exec(db, "BEGIN");
  for (int k = 0; k < 2; ++k) {
    const std::string id = k == 0 ? "keep" : "gone";
    const int base = k * 1000000;
    exec(db, fmt::format(
                 "INSERT INTO imports (id, backup_path, backup_id, sms_db_path, source_schema_variant, ingest_status, "
                 "imported_at_ms) VALUES ('{0}', '/b', 'BK', '/b/sms.db', 'ios17', 'ready', 1);"
                 "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 2000) "
                 "INSERT INTO chats (id, import_id, source_chat_id) SELECT {1} + n, '{0}', n FROM s;"
                 "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 2000) "
                 "INSERT INTO handles (id, import_id, source_handle_id, value) SELECT {1} + n, '{0}', n, 'v' || n "
                 "FROM s;"
                 "INSERT INTO chat_handles (chat_id, handle_id) SELECT id, id FROM chats WHERE import_id = '{0}';"
                 "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 100000) "
                 "INSERT INTO messages (id, import_id, source_message_id, chat_id, handle_id, text, timestamp_utc_ms, "
                 "created_at_ms) SELECT {1} + n, '{0}', n, {1} + 1 + n % 2000, {1} + 1 + n % 2000, 'text ' || n, n, n "
                 "FROM s;"
                 "INSERT INTO attachments (id, import_id, created_at_ms) SELECT id, '{0}', 1 FROM messages "
                 "WHERE import_id = '{0}' AND id % 20 = 0;"
                 "INSERT INTO message_attachments (message_id, attachment_id) SELECT id, id FROM attachments "
                 "WHERE import_id = '{0}';"
                 "INSERT INTO reactions (import_id, message_id, actor_handle_id, reaction_type, created_at_ms) "
                 "SELECT '{0}', id, handle_id, 'like', 1 FROM messages WHERE import_id = '{0}' AND id % 10 = 0;",
                 id, base));
  }
  exec(db, "COMMIT");
}

// delete_import_by_id against removing the same rows table by table with foreign keys off.
void measure_import_deletion(const fs::path& folder, double& worst_ratio) {
  auto timed = [&](const char* name, const std::function<void(Connection&)>& remove) {
    const fs::path path = folder / name;
    fs::remove(path);
    auto db = must(corvane::store::open_library_encrypted(path, kKey), "open deletion library");
    write_two_imports(db);
    corvane::bench::Stopwatch watch;
    remove(db);
    const double ms = watch.seconds() * 1000.0;
    db.close();
    fs::remove(path);
    fs::remove(corvane::store::sqlite_sidecar_path(path, "wal"));
    fs::remove(corvane::store::sqlite_sidecar_path(path, "shm"));
    return ms;
  };
  const double query_ms = timed("delete.sqlite3", [](Connection& db) {
    if (!must(corvane::store::delete_import_by_id(db, "gone"), "delete import")) die("nothing deleted");
  });
  const double bare_ms = timed("delete-bare.sqlite3", [](Connection& db) {
    exec(db,
         "PRAGMA foreign_keys = OFF; BEGIN;"
         "DELETE FROM message_attachments WHERE attachment_id IN (SELECT id FROM attachments WHERE import_id = 'gone');"
         "DELETE FROM chat_handles WHERE chat_id IN (SELECT id FROM chats WHERE import_id = 'gone');"
         "DELETE FROM reactions WHERE import_id = 'gone'; DELETE FROM attachments WHERE import_id = 'gone';"
         "DELETE FROM messages WHERE import_id = 'gone'; DELETE FROM handles WHERE import_id = 'gone';"
         "DELETE FROM chats WHERE import_id = 'gone'; DELETE FROM imports WHERE id = 'gone';"
         "COMMIT; PRAGMA foreign_keys = ON;");
  });
  const double ratio = query_ms / bare_ms;
  worst_ratio = std::max(worst_ratio, ratio);
  corvane::bench::figure("delete_import_by_id_ms", query_ms);
  corvane::bench::figure("delete_import_by_id_bare_ms", bare_ms);
  corvane::bench::figure("delete_import_by_id_ratio", ratio);
}

// The application as the review command sees it: its data folder is the benchmark's folder.
class BenchApp : public corvane::app::AppHandle {
 public:
  explicit BenchApp(fs::path folder) : folder_(std::move(folder)) {}
  std::expected<fs::path, std::string> app_data_dir() const override { return folder_; }
  std::expected<fs::path, std::string> resource_dir() const override { return folder_; }
  bool emit(std::string_view, const corvane::Json&) override { return true; }
  bool show_and_focus_window(std::string_view) override { return false; }
  void request_restart() override {}

 private:
  fs::path folder_;
};

// The conversation search as it ran before the chats kept their search texts: the participant
// lists, the newest message and the folding worked out for every chat at every search.
const std::string kSearchBeforeStoredTexts = R"sql(
SELECT id, source_chat_id, display_name, preferred_list, raw_list, avatar, service_name, participant_count,
       message_count, first_message_at_ms, last_message_at_ms, last_text
FROM (
  SELECT c.id, c.source_chat_id, c.display_name, c.service_name, c.participant_count, c.message_count,
         c.first_message_at_ms, c.last_message_at_ms,
         (SELECT GROUP_CONCAT(COALESCE(NULLIF(ph.display_name, ''), ph.value), ', ' ORDER BY ph.id)
          FROM chat_handles pch JOIN handles ph ON ph.id = pch.handle_id WHERE pch.chat_id = c.id) AS preferred_list,
         (SELECT GROUP_CONCAT(rh.value, ', ' ORDER BY rh.id)
          FROM chat_handles rch JOIN handles rh ON rh.id = rch.handle_id WHERE rch.chat_id = c.id) AS raw_list,
         CASE WHEN COALESCE(c.participant_count, 0) = 1 THEN
           (SELECT MIN(NULLIF(ah.avatar_disk_path, '')) FROM chat_handles ach JOIN handles ah ON ah.id = ach.handle_id
            WHERE ach.chat_id = c.id) END AS avatar,
         (SELECT COALESCE(NULLIF(m.text, ''), NULLIF(m.body_fallback_text, ''), '') FROM messages m
          WHERE m.import_id = c.import_id AND m.chat_id = c.id
          ORDER BY m.timestamp_utc_ms DESC, m.id DESC LIMIT 1) AS last_text
  FROM chats c
  WHERE c.import_id = ?1
)
WHERE ?2 = ''
   OR instr(casefold(COALESCE(display_name, '')), ?2) > 0
   OR instr(casefold(COALESCE(preferred_list, raw_list, '')), ?2) > 0
   OR instr(casefold(COALESCE(last_text, '')), ?2) > 0
ORDER BY COALESCE(last_message_at_ms, 0) DESC, id DESC
LIMIT 250
)sql";

}  // namespace

CORVANE_BENCHMARK(review) {
  std::optional<corvane::TempDir> temp;
  fs::path folder;
  if (!args.empty()) {
    folder = args[0];
    fs::create_directories(folder);
  } else {
    temp = must(corvane::TempDir::create("corvane-review-bench-"), "temporary folder");
    folder = temp->path();
  }
  namespace store = corvane::store;
  // The library is keyed as the application keys it, so that the command opens it as it is.
  corvane::Json install{{std::string(corvane::app::kInstallIdKey), kInstallId}};
  std::ofstream(folder / corvane::app::kInstallFileName) << install.dump();
  const std::string key = corvane::app::library_key_for_install_id(kInstallId);
  const fs::path path = folder / corvane::app::kLibraryFileName;
  const bool existed = fs::exists(path);
  auto db = must(store::open_library_encrypted(path, key), "open library");
  if (!existed) {
    corvane::bench::Stopwatch watch;
    write_library(db);
    corvane::bench::figure("write_library_s", watch.seconds());
  }
  {
    // What the import does last for its chats; a library kept from before has them already.
    corvane::bench::Stopwatch watch;
    exec(db, "BEGIN");
    must(store::refresh_chat_search(db, kImport), "chat search texts");
    exec(db, "COMMIT");
    corvane::bench::figure("refresh_chat_search_ms", watch.seconds() * 1000.0);
  }

  const std::int64_t window_from = kStartMs + 40000LL * 60000;
  const std::int64_t window_to = kStartMs + 60000LL * 60000;
  const std::string chat_columns =
      "c.id, c.source_chat_id, c.display_name, c.service_name, c.participant_count, c.message_count, "
      "c.first_message_at_ms, c.last_message_at_ms";
  const std::string chat_lists =
      "(SELECT GROUP_CONCAT(COALESCE(NULLIF(h.display_name, ''), h.value), ', ') FROM chat_handles ch "
      "JOIN handles h ON h.id = ch.handle_id WHERE ch.chat_id = c.id)";
  const std::string chat_last_text =
      "(SELECT m.text FROM messages m WHERE m.import_id = c.import_id AND m.chat_id = c.id "
      "ORDER BY m.timestamp_utc_ms DESC, m.id DESC LIMIT 1)";
  const std::string message_columns =
      "SELECT m.id, m.source_message_id, h.display_name, m.timestamp_utc_ms, m.text, m.from_me, m.has_attachments, "
      "m.deleted_best_effort FROM messages m LEFT JOIN handles h ON h.id = m.handle_id "
      "WHERE m.import_id = ?1 AND m.chat_id = ?2 ";
  const std::string big = std::to_string(kBigChat);

  // The search's floor: the stored search texts read in the order of the recency index, and the
  // lists and newest message of the chats found, in plain SQL.
  const auto search_bare = [&] {
    return bare_select(db,
                       "SELECT " + chat_columns + ", " + chat_lists + ", " + chat_last_text +
                           " FROM chats c WHERE c.import_id = ?1 AND (instr(c.search_name, ?2) > 0 OR "
                           "instr(c.search_members, ?2) > 0 OR instr(c.search_last, ?2) > 0) "
                           "ORDER BY COALESCE(c.last_message_at_ms, 0) DESC, c.id DESC LIMIT 250",
                       {}, {kImport, kSearch});
  };
  // The command as the bridge runs it, on this thread instead of a pool thread.
  BenchApp app(folder);
  corvane::app::Dispatcher dispatcher(app, [](std::function<void()> task) { task(); });
  dispatcher.set_body("list_review_chats", corvane::commands::list_review_chats_command);
  const corvane::Json search_args{{"importId", kImport}, {"search", kSearch}, {"limit", 250u}};
  const auto search_command = [&] {
    size_t rows = 0;
    dispatcher.dispatch_invoke("list_review_chats", search_args, [&](corvane::app::CommandResult result) {
      if (!result) die("list_review_chats command: " + result.error());
      rows = result->size();
      (void)corvane::to_json_text(*result);
    });
    return rows;
  };

  std::vector<std::int64_t> big_chat_ids;
  for (const auto& m : must(store::list_export_messages(db, kImport, kBigChat, {}, {}, false), "ids")) {
    big_chat_ids.push_back(m.id);
  }

  const std::vector<Measure> measures = {
      {"list_review_chats",
       [&] { return must(store::list_review_chats(db, kImport, std::nullopt, 250), "chats").size(); },
       [&] {
         return bare_select(db,
                            "SELECT " + chat_columns + ", " + chat_lists + ", " + chat_last_text +
                                " FROM chats c WHERE c.import_id = ?1 "
                                "ORDER BY COALESCE(c.last_message_at_ms, 0) DESC, c.id DESC LIMIT 250",
                            {}, {kImport});
       }},
      {"list_review_chats_search",
       [&] { return must(store::list_review_chats(db, kImport, kSearch, 250), "chats").size(); }, search_bare},
      {"list_review_chats_search_command", search_command, search_bare},
      {"list_review_chats_search_before",
       [&] {
         return bare_select(db, kSearchBeforeStoredTexts, {}, {kImport, kSearch});
       },
       search_bare, true},
      {"list_review_messages",
       [&] {
         return must(store::list_review_messages(db, kImport, kBigChat, std::nullopt, {}, {}, 150), "messages").size();
       },
       [&] {
         return bare_select(db, message_columns + "ORDER BY m.timestamp_utc_ms DESC, m.id DESC LIMIT 150", {},
                            {kImport, big});
       }},
      {"list_review_messages_window",
       [&] {
         return must(store::list_review_messages(db, kImport, kBigChat, std::nullopt, window_from, window_to, 150),
                     "messages")
             .size();
       },
       [&] {
         return bare_select(db,
                            message_columns +
                                "AND m.timestamp_utc_ms >= ?3 AND m.timestamp_utc_ms < ?4 "
                                "ORDER BY m.timestamp_utc_ms DESC, m.id DESC LIMIT 150",
                            {window_from, window_to}, {kImport, big});
       }},
      {"list_review_messages_search",
       [&] {
         return must(store::list_review_messages(db, kImport, kBigChat, kSearch, {}, {}, 150), "messages").size();
       },
       [&] {
         return bare_select(
             db,
             message_columns + "AND instr(lower(m.text), ?3) > 0 ORDER BY m.timestamp_utc_ms DESC, m.id DESC LIMIT 150",
             {}, {kImport, big, kSearch});
       }},
      {"count_review_messages",
       [&] { return must(store::count_review_messages(db, kImport, kBigChat, std::nullopt, {}, {}), "count"); },
       [&] {
         return bare_select(db, "SELECT COUNT(*) FROM messages WHERE import_id = ?1 AND chat_id = ?2", {},
                            {kImport, big});
       }},
      {"count_review_messages_search",
       [&] { return must(store::count_review_messages(db, kImport, kBigChat, kSearch, {}, {}), "count"); },
       [&] {
         return bare_select(db,
                            "SELECT COUNT(*) FROM messages WHERE import_id = ?1 AND chat_id = ?2 "
                            "AND instr(lower(text), ?3) > 0",
                            {}, {kImport, big, kSearch});
       }},
      {"list_export_messages",
       [&] { return must(store::list_export_messages(db, kImport, kBigChat, {}, {}, false), "export").size(); },
       [&] {
         return bare_select(db,
                            "SELECT m.id, m.source_message_id, m.timestamp_utc_ms, m.guid, m.text, m.subject, "
                            "m.body_source, m.item_type, m.associated_message_guid, m.associated_message_type, "
                            "m.thread_originator_guid, m.reply_to_guid, m.balloon_bundle_id, "
                            "m.destination_caller_id, m.account, m.from_me, m.is_read, m.has_attachments, "
                            "m.deleted_best_effort, m.service_name, h.display_name, h.value, h.normalized_value "
                            "FROM messages m LEFT JOIN handles h ON h.id = m.handle_id "
                            "WHERE m.import_id = ?1 AND m.chat_id = ?2 ORDER BY m.timestamp_utc_ms, m.id",
                            {}, {kImport, big});
       }},
      {"list_export_reactions",
       [&] { return must(store::list_export_reactions(db, kImport, big_chat_ids), "reactions").size(); },
       [&] {
         return bare_select(db,
                            "SELECT r.message_id, m.source_message_id, r.source_message_id, h.source_handle_id, "
                            "h.value, h.normalized_value, r.reaction_type, r.created_at_ms FROM reactions r "
                            "JOIN messages m ON m.id = r.message_id LEFT JOIN handles h ON h.id = r.actor_handle_id "
                            "WHERE r.import_id = ?1 AND m.chat_id = ?2 ORDER BY r.created_at_ms, r.id",
                            {}, {kImport, big});
       }},
      {"list_export_attachments",
       [&] { return must(store::list_export_attachments(db, kImport, big_chat_ids), "attachments").size(); },
       [&] {
         return bare_select(db,
                            "SELECT a.id, ma.message_id, a.backup_relative_path, a.original_filename, "
                            "a.transfer_name, a.mime_type, a.extracted_text, a.total_bytes, a.sha256, "
                            "a.resolved_disk_path, a.preview_disk_path FROM messages m "
                            "JOIN message_attachments ma ON ma.message_id = m.id "
                            "JOIN attachments a ON a.id = ma.attachment_id "
                            "WHERE m.import_id = ?1 AND m.chat_id = ?2 ORDER BY ma.message_id, a.id",
                            {}, {kImport, big});
       }},
  };

  double worst_ratio = 0;
  for (const auto& m : measures) {
    size_t rows = 0, bare_rows = 0;
    const double query_ms = median_ms([&] { rows = m.query(); });
    const double bare_ms = median_ms([&] { bare_rows = m.bare(); });
    const double ratio = bare_ms > 0 ? query_ms / bare_ms : 0;
    if (!m.reference) worst_ratio = std::max(worst_ratio, ratio);
    corvane::bench::figure(m.name + "_rows", static_cast<double>(rows));
    corvane::bench::figure(m.name + "_ms", query_ms);
    corvane::bench::figure(m.name + "_bare_ms", bare_ms);
    corvane::bench::figure(m.name + "_ratio", ratio);
    if (rows != bare_rows && m.name.find("count") == std::string::npos) {
      corvane::bench::figure(m.name + "_bare_rows", static_cast<double>(bare_rows));
    }
  }
  {
    // "Load older" in the big chat: the 20th older page, read on from where the 19th ended, against
    // the first page. Each page goes on from the previous page's last message, so its cost should
    // not grow with the pages before it. The view used to read all the pages again with a larger
    // limit each time; that is timed too, for reference.
    constexpr std::uint64_t kPage = 200;
    const auto page = [&](std::optional<store::ReviewMessageCursor> before) {
      return must(store::list_review_messages(db, kImport, kBigChat, std::nullopt, {}, {}, kPage, before), "page");
    };
    std::optional<store::ReviewMessageCursor> cursor;
    for (int i = 1; i < 20; ++i) {
      const auto rows = page(cursor);
      if (rows.empty()) die("the big chat ended before its 20th page");
      cursor = store::ReviewMessageCursor{rows.back().timestamp_utc_ms, rows.back().message_id};
    }
    size_t first_rows = 0, older_rows = 0;
    const double first_ms = median_ms([&] { first_rows = page(std::nullopt).size(); });
    const double older_ms = median_ms([&] { older_rows = page(cursor).size(); });
    const double reload_ms = median_ms([&] {
      (void)must(store::list_review_messages(db, kImport, kBigChat, std::nullopt, {}, {}, 20 * kPage), "reload");
    });
    corvane::bench::figure("older_page_first_ms", first_ms);
    corvane::bench::figure("older_page_20_ms", older_ms);
    corvane::bench::figure("older_page_20_rows", static_cast<double>(older_rows));
    corvane::bench::figure("older_page_20_reload_all_ms", reload_ms);
    const double ratio = first_ms > 0 ? older_ms / first_ms : 0;
    corvane::bench::figure("older_page_20_to_first_ratio", ratio);
    if (first_rows != kPage || older_rows != kPage) die("a page of the big chat came back short");
  }
  measure_import_deletion(folder, worst_ratio);
  corvane::bench::figure("worst_ratio", worst_ratio);
  return 0;
}
