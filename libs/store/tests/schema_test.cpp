#include "corvane/store/schema.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "corvane/store/library_file.hpp"
#include "store_test_support.hpp"

namespace fs = std::filesystem;
using corvane::TempDir;
using corvane::sqlite::Connection;
using namespace corvane::store;
using namespace corvane::store::testing;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// What PRAGMA table_info answers, one "name|type|notnull|default|pk" text per column, in order.
const std::map<std::string, std::vector<std::string>> kColumns = {
    {"imports",
     {"id|TEXT|0|NULL|1", "backup_path|TEXT|1|NULL|0", "backup_id|TEXT|0|NULL|0", "device_name|TEXT|0|NULL|0",
      "serial_number|TEXT|0|NULL|0", "device_guid|TEXT|0|NULL|0", "imei|TEXT|0|NULL|0", "imei_2|TEXT|0|NULL|0",
      "meid|TEXT|0|NULL|0", "owner_phone_number|TEXT|0|NULL|0", "owner_display_name|TEXT|0|NULL|0",
      "owner_apple_id|TEXT|0|NULL|0", "owner_avatar_disk_path|TEXT|0|NULL|0", "product_name|TEXT|0|NULL|0",
      "product_type|TEXT|0|NULL|0", "ios_version|TEXT|0|NULL|0", "backup_created_at_ms|INTEGER|0|NULL|0",
      "encrypted|INTEGER|1|0|0", "manifest_db_path|TEXT|0|NULL|0", "sms_db_path|TEXT|1|NULL|0",
      "sms_db_size_bytes|INTEGER|0|NULL|0", "attachment_bytes|INTEGER|0|NULL|0",
      "text_bytes_estimate|INTEGER|0|NULL|0", "normalized_db_estimate_bytes|INTEGER|0|NULL|0",
      "source_schema_variant|TEXT|1|NULL|0", "ingest_status|TEXT|1|NULL|0", "message_count|INTEGER|1|0|0",
      "chat_count|INTEGER|1|0|0", "handle_count|INTEGER|1|0|0", "imported_at_ms|INTEGER|1|NULL|0",
      "chatless_message_count|INTEGER|0|NULL|0"}},
    {"chats",
     {"id|INTEGER|0|NULL|1", "import_id|TEXT|1|NULL|0", "source_chat_id|INTEGER|1|NULL|0",
      "display_name|TEXT|0|NULL|0", "service_name|TEXT|0|NULL|0", "participant_count|INTEGER|1|0|0",
      "message_count|INTEGER|1|0|0", "first_message_at_ms|INTEGER|0|NULL|0", "last_message_at_ms|INTEGER|0|NULL|0",
      "has_attachments|INTEGER|1|0|0", "has_reactions|INTEGER|1|0|0", "has_deleted_best_effort|INTEGER|1|0|0",
      "search_name|TEXT|0|NULL|0", "search_members|TEXT|0|NULL|0", "search_last|TEXT|0|NULL|0"}},
    {"handles",
     {"id|INTEGER|0|NULL|1", "import_id|TEXT|1|NULL|0", "source_handle_id|INTEGER|1|NULL|0", "value|TEXT|1|NULL|0",
      "normalized_value|TEXT|0|NULL|0", "display_name|TEXT|0|NULL|0", "avatar_disk_path|TEXT|0|NULL|0",
      "country_code|TEXT|0|NULL|0"}},
    {"chat_handles", {"chat_id|INTEGER|1|NULL|1", "handle_id|INTEGER|1|NULL|2", "role|TEXT|0|NULL|0"}},
    {"messages",
     {"id|INTEGER|0|NULL|1",
      "import_id|TEXT|1|NULL|0",
      "source_message_id|INTEGER|1|NULL|0",
      "chat_id|INTEGER|0|NULL|0",
      "handle_id|INTEGER|0|NULL|0",
      "guid|TEXT|0|NULL|0",
      "text|TEXT|0|NULL|0",
      "subject|TEXT|0|NULL|0",
      "body_fallback_text|TEXT|0|NULL|0",
      "body_source|TEXT|0|NULL|0",
      "service_name|TEXT|0|NULL|0",
      "item_type|TEXT|0|NULL|0",
      "associated_message_guid|TEXT|0|NULL|0",
      "associated_message_type|TEXT|0|NULL|0",
      "thread_originator_guid|TEXT|0|NULL|0",
      "reply_to_guid|TEXT|0|NULL|0",
      "balloon_bundle_id|TEXT|0|NULL|0",
      "destination_caller_id|TEXT|0|NULL|0",
      "account|TEXT|0|NULL|0",
      "from_me|INTEGER|1|0|0",
      "is_read|INTEGER|1|0|0",
      "has_attachments|INTEGER|1|0|0",
      "has_reactions|INTEGER|1|0|0",
      "deleted_best_effort|INTEGER|1|0|0",
      "timestamp_utc_ms|INTEGER|1|NULL|0",
      "sort_key_ns|INTEGER|0|NULL|0",
      "date_only_key|TEXT|0|NULL|0",
      "hour_of_day|INTEGER|0|NULL|0",
      "created_at_ms|INTEGER|1|NULL|0",
      "deleted_at_ms|INTEGER|0|NULL|0",
      "edited_at_ms|INTEGER|0|NULL|0",
      "retracted_at_ms|INTEGER|0|NULL|0"}},
    {"chat_message_links",
     {"chat_id|INTEGER|1|NULL|1", "message_id|INTEGER|1|NULL|2", "timestamp_utc_ms|INTEGER|1|NULL|0",
      "deleted_best_effort|INTEGER|1|0|0", "deleted_at_ms|INTEGER|0|NULL|0"}},
    {"message_search", {"text||0|NULL|0"}},
    {"attachments",
     {"id|INTEGER|0|NULL|1", "import_id|TEXT|1|NULL|0", "source_attachment_id|INTEGER|0|NULL|0", "guid|TEXT|0|NULL|0",
      "original_filename|TEXT|0|NULL|0", "backup_relative_path|TEXT|0|NULL|0", "resolved_disk_path|TEXT|0|NULL|0",
      "preview_disk_path|TEXT|0|NULL|0", "preview_mime_type|TEXT|0|NULL|0", "extracted_text|TEXT|0|NULL|0",
      "mime_type|TEXT|0|NULL|0", "transfer_name|TEXT|0|NULL|0", "total_bytes|INTEGER|0|NULL|0", "sha256|TEXT|0|NULL|0",
      "created_at_ms|INTEGER|1|NULL|0", "retention|TEXT|0|NULL|0", "backup_holds_file|INTEGER|0|NULL|0"}},
    {"message_attachments", {"message_id|INTEGER|1|NULL|1", "attachment_id|INTEGER|1|NULL|2"}},
    {"reactions",
     {"id|INTEGER|0|NULL|1", "import_id|TEXT|1|NULL|0", "source_message_id|INTEGER|0|NULL|0",
      "message_id|INTEGER|1|NULL|0", "actor_handle_id|INTEGER|0|NULL|0", "actor_from_me|INTEGER|1|0|0",
      "reaction_type|TEXT|1|NULL|0", "created_at_ms|INTEGER|1|NULL|0"}},
    {"export_jobs",
     {"id|TEXT|0|NULL|1", "import_id|TEXT|1|NULL|0", "status|TEXT|1|NULL|0", "format|TEXT|1|NULL|0",
      "scope_json|TEXT|1|NULL|0", "output_dir|TEXT|1|NULL|0", "created_at_ms|INTEGER|1|NULL|0",
      "started_at_ms|INTEGER|0|NULL|0", "finished_at_ms|INTEGER|0|NULL|0", "error_text|TEXT|0|NULL|0",
      "message_count|INTEGER|0|NULL|0"}},
    {"export_artifacts",
     {"id|INTEGER|0|NULL|1", "export_job_id|TEXT|1|NULL|0", "artifact_type|TEXT|1|NULL|0", "file_path|TEXT|1|NULL|0",
      "total_bytes|INTEGER|0|NULL|0", "sha256|TEXT|0|NULL|0"}},
    {"app_settings", {"key|TEXT|0|NULL|1", "value_json|TEXT|1|NULL|0"}},
};

// Foreign keys as "from->table.to on delete ACTION", sorted.
const std::map<std::string, std::vector<std::string>> kForeignKeys = {
    {"imports", {}},
    {"chats", {"import_id->imports.id CASCADE"}},
    {"handles", {"import_id->imports.id CASCADE"}},
    {"chat_handles", {"chat_id->chats.id CASCADE", "handle_id->handles.id CASCADE"}},
    {"messages",
     {"chat_id->chats.id SET NULL", "handle_id->handles.id SET NULL", "import_id->imports.id CASCADE"}},
    {"chat_message_links", {"chat_id->chats.id CASCADE", "message_id->messages.id CASCADE"}},
    {"attachments", {"import_id->imports.id CASCADE"}},
    {"message_attachments", {"attachment_id->attachments.id CASCADE", "message_id->messages.id CASCADE"}},
    {"reactions",
     {"actor_handle_id->handles.id SET NULL", "import_id->imports.id CASCADE", "message_id->messages.id CASCADE"}},
    {"export_jobs", {}},
    {"export_artifacts", {"export_job_id->export_jobs.id CASCADE"}},
    {"app_settings", {}},
};

// Indexes as "origin unique columns" where created ones also carry their name and DESC marks;
// constraint indexes are named by the engine, so only their origin and columns are compared.
const std::map<std::string, std::vector<std::string>> kIndexes = {
    {"imports", {"pk unique id"}},
    {"chats",
     {"c idx_chats_import_last_message import_id,last_message_at_ms DESC",
      "c idx_chats_import_recent import_id,NULL DESC,id DESC",  // NULL: the expression COALESCE(...)
      "c idx_chats_import_recent_search import_id,NULL DESC,id DESC,search_name,search_members,search_last",
      "u unique import_id,source_chat_id"}},
    {"handles", {"c idx_handles_import_normalized import_id,normalized_value", "u unique import_id,source_handle_id"}},
    {"chat_handles", {"c idx_chat_handles_handle handle_id", "pk unique chat_id,handle_id"}},
    {"messages",
     {"c idx_messages_chat chat_id", "c idx_messages_handle handle_id",
      "c idx_messages_import_chat_time import_id,chat_id,timestamp_utc_ms DESC,id DESC",
      "c idx_messages_import_flags_time import_id,has_attachments,has_reactions,deleted_best_effort,timestamp_utc_ms "
      "DESC",
      "c idx_messages_import_handle_time import_id,handle_id,timestamp_utc_ms DESC,id DESC",
      "u unique import_id,source_message_id"}},
    {"chat_message_links",
     {"c idx_chat_message_links_chat_time chat_id,timestamp_utc_ms DESC,message_id DESC",
      "c idx_chat_message_links_message message_id", "pk unique chat_id,message_id"}},
    {"attachments", {"c idx_attachments_import_path import_id,backup_relative_path"}},
    {"message_attachments",
     {"c idx_message_attachments_attachment attachment_id", "pk unique message_id,attachment_id"}},
    {"reactions", {"c idx_reactions_actor actor_handle_id", "c idx_reactions_message message_id,created_at_ms DESC"}},
    {"export_jobs", {"pk unique id"}},
    {"export_artifacts", {"c idx_export_artifacts_job export_job_id"}},
    {"app_settings", {"pk unique key"}},
};

std::vector<std::string> columns_of(Connection& db, const std::string& table) {
  std::vector<std::string> out;
  for (const auto& r : rows(db, "PRAGMA table_info(" + table + ")")) {
    out.push_back(r[1] + "|" + r[2] + "|" + r[3] + "|" + r[4] + "|" + r[5]);
  }
  return out;
}

// Builds each text from the child column (field 3), the parent table (2), the parent column (4)
// and the ON DELETE action (6), for example "chat_id->chats.id SET NULL". The ON UPDATE action in
// field 5 is not part of the comparison.
std::vector<std::string> foreign_keys_of(Connection& db, const std::string& table) {
  std::vector<std::string> out;
  for (const auto& r : rows(db, "PRAGMA foreign_key_list(" + table + ")")) {
    out.push_back(r[3] + "->" + r[2] + "." + r[4] + " " + r[6]);
  }
  // SQLite numbers the keys in an order of its own, so both sides are compared in alphabetical
  // order. Entries in kForeignKeys must be written sorted for the same reason.
  std::sort(out.begin(), out.end());
  return out;
}

// Works in two steps: index_list names the indexes of the table, then index_xinfo gives the
// columns of each. The expected lists must be in sorted order, which puts created indexes ("c")
// before the primary key ("pk") and UNIQUE constraints ("u").
std::vector<std::string> indexes_of(Connection& db, const std::string& table) {
  std::vector<std::string> out;
  for (const auto& index : rows(db, "PRAGMA index_list(" + table + ")")) {
    const std::string& name = index[1];
    const std::string& origin = index[3];
    // Origin "c" marks an index made by CREATE INDEX, which is shown by name, as in "c
    // idx_messages_chat chat_id". For the others the name is generated by SQLite, so the unique
    // mark takes its place, as in "u unique import_id,source_chat_id".
    std::string text = origin + " " + (origin == "c" ? name : std::string(index[2] == "1" ? "unique" : "plain")) + " ";
    bool first = true;
    // index_xinfo is needed here because the simpler index_info reports neither the sort direction
    // nor whether a column belongs to the key. The name is quoted since it comes from the database
    // and may be a generated one.
    for (const auto& key : rows(db, "PRAGMA index_xinfo(" + corvane::sqlite::quote_identifier(name) + ")")) {
      if (key[5] != "1") continue;  // only the key columns, not the row id
      // Field 2 is the column name and field 3 is 1 for descending order. The columns stay in
      // index order, because that order decides which queries the index can serve; only the
      // finished texts are sorted.
      text += (first ? "" : ",") + key[2] + (key[3] == "1" ? " DESC" : "");
      first = false;
    }
    out.push_back(text);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Takes a snapshot for before-and-after comparison. The query on sqlite_master has no filter, so
// it also covers triggers, indexes and the tables that the full-text index keeps for itself, each
// with its SQL text. The columns of the tables in kColumns are added behind it as pairs of table
// and column text. Both parts come in a fixed order, so two snapshots of an unchanged schema are
// equal.
Rows whole_schema(Connection& db) {
  Rows all = rows(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  for (const auto& [table, unused] : kColumns) {
    for (const auto& c : columns_of(db, table)) all.push_back({table, c});
  }
  return all;
}

// Fills the columns that are NOT NULL without a default, plus the id, so that other rows have a
// parent to refer to. The id is pasted into the SQL and must not contain a quote. ASSERT_TRUE
// leaves only this function on failure; the calling test carries on and fails later at its own
// checks.
void insert_import(Connection& db, const std::string& id) {
  ASSERT_TRUE(db.exec("INSERT INTO imports (id, backup_path, sms_db_path, source_schema_variant, ingest_status, "
                      "imported_at_ms) VALUES ('" +
                      id + "', '/b', '/b/sms.db', 'modern', 'ready', 1)")
                  .has_value());
}

// Gives each test its own directory and its own new library, so rows and schema changes of one
// test cannot reach another.
class SchemaTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp makes GoogleTest skip the test body, so the tests can use db_ without
  // checking that the library opened.
  void SetUp() override {
    dir_ = TempDir::create().value();
    auto opened = open_library_encrypted(dir_ / "library.sqlite3", kKey);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    db_ = std::move(*opened);
  }
  TempDir dir_;
  // Declared after dir_ so that it is destroyed before it: the connection goes first, and only
  // then the object that holds the directory with the database file.
  Connection db_;
};

}  // namespace

// Goes through the maps and asks the database about each table named there, so a new table is
// checked here only once it has been added to them. message_search is a virtual table and appears
// in kColumns alone. SCOPED_TRACE puts the table name into the message of a failed comparison.
TEST_F(SchemaTest, NewLibraryHasEveryTableColumnKeyAndIndex) {
  for (const auto& [table, expected] : kColumns) {
    SCOPED_TRACE(table);
    EXPECT_EQ(columns_of(db_, table), expected);
  }
  for (const auto& [table, expected] : kForeignKeys) {
    SCOPED_TRACE(table);
    EXPECT_EQ(foreign_keys_of(db_, table), expected);
  }
  for (const auto& [table, expected] : kIndexes) {
    SCOPED_TRACE(table);
    EXPECT_EQ(indexes_of(db_, table), expected);
  }
  // The triggers are compared as one whole list, so an additional one fails the test just as a
  // missing one does.
  const Rows triggers = rows(db_, "SELECT name, tbl_name FROM sqlite_master WHERE type = 'trigger' ORDER BY name");
  EXPECT_EQ(triggers, (Rows{{"messages_ad", "messages"}, {"messages_ai", "messages"}, {"messages_au", "messages"}}));
  // The options of a full-text table can be seen only in its CREATE statement, hence the search in
  // the SQL text. With content='messages' the index keeps no copy of the text and refers to rows
  // by messages.id, so it is right only as long as the triggers pass on every change. The last
  // option decides that accented and plain letters match each other.
  const std::string fts = scalar(db_, "SELECT sql FROM sqlite_master WHERE name = 'message_search'");
  EXPECT_NE(fts.find("content='messages'"), std::string::npos);
  EXPECT_NE(fts.find("content_rowid='id'"), std::string::npos);
  EXPECT_NE(fts.find("unicode61 remove_diacritics 2"), std::string::npos);
}

// Every opening of an existing library meets tables that are already there, so setting up the
// schema must be repeatable. This is tried twice: directly on the open connection, and by closing
// the file and opening it again.
TEST_F(SchemaTest, RunningItAgainChangesNothing) {
  const Rows before = whole_schema(db_);
  ASSERT_TRUE(initialize_schema(db_).has_value());
  EXPECT_EQ(whole_schema(db_), before);
  // The first connection is closed so that the second one reads the schema from the file itself.
  db_.close();
  auto reopened = open_library_encrypted(dir_ / "library.sqlite3", kKey);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(whole_schema(*reopened), before);
}

// Three messages cover the choice of what gets indexed: row 1 has text and a fallback, row 2 has
// an empty text and a fallback, and row 3 has neither and must still insert without an error. The
// test then updates row 2 and deletes row 1, so the insert, update and delete triggers each have
// to act.
TEST_F(SchemaTest, SearchIndexFollowsTextOrFallbackThroughEveryTrigger) {
  insert_import(db_, "imp");
  ASSERT_TRUE(db_.exec("INSERT INTO messages (id, import_id, source_message_id, text, body_fallback_text, "
                       "timestamp_utc_ms, created_at_ms) VALUES "
                       "(1, 'imp', 1, 'Crème brûlée', 'ignored', 1, 1),"
                       "(2, 'imp', 2, '', 'fallback only', 2, 2),"
                       "(3, 'imp', 3, NULL, NULL, 3, 3)")
                   .has_value());
  // The rowids returned are message ids, because the index takes its row ids from messages.id. The
  // search term is pasted between quotes, so it has to be a simple word.
  auto match = [&](const std::string& q) {
    return rows(db_, "SELECT rowid FROM message_search WHERE message_search MATCH '" + q + "' ORDER BY rowid");
  };
  EXPECT_EQ(match("creme"), (Rows{{"1"}}));  // diacritics removed
  // Row 1 has a text that is not empty, so its fallback must stay out of the index.
  EXPECT_EQ(match("ignored"), Rows{});
  EXPECT_EQ(match("fallback"), (Rows{{"2"}}));
  // Row 2 now has a text, which displaces its fallback. The trigger has to take the old words out
  // as well as put the new ones in; otherwise "fallback" would still lead to row 2.
  ASSERT_TRUE(db_.exec("UPDATE messages SET text = 'now plain' WHERE id = 2").has_value());
  EXPECT_EQ(match("fallback"), Rows{});
  EXPECT_EQ(match("plain"), (Rows{{"2"}}));
  ASSERT_TRUE(db_.exec("DELETE FROM messages WHERE id = 1").has_value());
  // The index would go on answering with rowid 1 if the delete trigger had not removed the words
  // of the deleted message.
  EXPECT_EQ(match("creme"), Rows{});
}

// Builds two imports with the same set of rows and deletes one of them. The second import shows
// that the deletion does not spread beyond its own import.
TEST_F(SchemaTest, DeletingAnImportRemovesEverythingItOwns) {
  insert_import(db_, "gone");
  insert_import(db_, "kept");
  for (const std::string id : {"gone", "kept"}) {
    // The digit is followed by a 0 in the SQL, so the rows with explicit numeric ids get 10 for
    // "gone" and 20 for "kept". Using the same number across tables keeps the references easy to
    // follow.
    const std::string base = id == "gone" ? "1" : "2";
    ASSERT_TRUE(db_.exec(
                       "INSERT INTO chats (id, import_id, source_chat_id) VALUES (" + base + "0, '" + id + "', 1);"
                       "INSERT INTO handles (id, import_id, source_handle_id, value) VALUES (" + base + "0, '" + id +
                       "', 1, '+1555');"
                       "INSERT INTO chat_handles (chat_id, handle_id) VALUES (" + base + "0, " + base + "0);"
                       "INSERT INTO messages (id, import_id, source_message_id, chat_id, handle_id, text, "
                       "timestamp_utc_ms, created_at_ms) VALUES (" + base + "0, '" + id + "', 1, " + base + "0, " +
                       base + "0, 'word" + id + "', 1, 1);"
                       "INSERT INTO attachments (id, import_id, created_at_ms) VALUES (" + base + "0, '" + id +
                       "', 1);"
                       "INSERT INTO message_attachments VALUES (" + base + "0, " + base + "0);"
                       "INSERT INTO reactions (import_id, message_id, actor_handle_id, reaction_type, created_at_ms) "
                       "VALUES ('" + id + "', " + base + "0, " + base + "0, 'like', 1);"
                       "INSERT INTO export_jobs (id, import_id, status, format, scope_json, output_dir, "
                       "created_at_ms) VALUES ('job-" + id + "', '" + id + "', 'completed', 'pdf', '{}', '/o', 1);"
                       "INSERT INTO export_artifacts (export_job_id, artifact_type, file_path) VALUES ('job-" + id +
                       "', 'pdf', '/o/r.pdf');")
                    .has_value());
  }
  ASSERT_TRUE(db_.exec("DELETE FROM imports WHERE id = 'gone'").has_value());
  for (const std::string table : {"imports", "chats", "handles", "chat_handles", "messages", "attachments",
                                  "message_attachments", "reactions"}) {
    // Each table held two rows, so a count of 1 rules out both a row left behind and one deleted
    // too many. chat_handles and message_attachments have no import_id; their rows go because the
    // chats, handles, messages and attachments they point to are deleted.
    EXPECT_EQ(scalar(db_, "SELECT count(*) FROM " + table), "1") << table;
  }
  // The export history is not the import's: it stays as the record of what was produced.
  EXPECT_EQ(rows(db_, "SELECT j.id, j.import_id, count(a.id) FROM export_jobs j "
                      "LEFT JOIN export_artifacts a ON a.export_job_id = j.id GROUP BY j.id ORDER BY j.id"),
            (Rows{{"job-gone", "gone", "1"}, {"job-kept", "kept", "1"}}));
  // The message was removed by a cascade and not by a DELETE on messages, so this also shows that
  // the delete trigger runs for rows removed that way.
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM message_search WHERE message_search MATCH 'wordgone'"), "0");
  EXPECT_EQ(scalar(db_, "SELECT count(*) FROM message_search WHERE message_search MATCH 'wordkept'"), "1");
}

// A message outlives its chat and its sender, and a reaction outlives its actor: these keys are ON
// DELETE SET NULL, unlike the cascades from an import. Code that reads messages must therefore
// expect chat_id and handle_id to be NULL.
TEST_F(SchemaTest, DeletingAChatOrHandleOnlyClearsTheReference) {
  insert_import(db_, "imp");
  ASSERT_TRUE(db_.exec("INSERT INTO chats (id, import_id, source_chat_id) VALUES (1, 'imp', 1);"
                       "INSERT INTO handles (id, import_id, source_handle_id, value) VALUES (1, 'imp', 1, 'a');"
                       "INSERT INTO messages (id, import_id, source_message_id, chat_id, handle_id, "
                       "timestamp_utc_ms, created_at_ms) VALUES (1, 'imp', 1, 1, 1, 1, 1);"
                       "INSERT INTO reactions (import_id, message_id, actor_handle_id, reaction_type, created_at_ms) "
                       "VALUES ('imp', 1, 1, 'love', 1);"
                       "DELETE FROM chats; DELETE FROM handles;")
                  .has_value());
  EXPECT_EQ(rows(db_, "SELECT chat_id, handle_id FROM messages"), (Rows{{"NULL", "NULL"}}));
  EXPECT_EQ(rows(db_, "SELECT actor_handle_id FROM reactions"), (Rows{{"NULL"}}));
}

// Source ids are unique only together with the import id, as two imports may well number their
// rows alike. Each case inserts source id 7 for import a, then for import b, and then for a again,
// and only the third insert may fail.
TEST_F(SchemaTest, DuplicateSourceIdsWithinAnImportAreRefused) {
  insert_import(db_, "a");
  insert_import(db_, "b");
  struct Case {
    const char* table;
    const char* insert;  // %s stands for the import id
  };
  const Case cases[] = {
      {"chats", "INSERT INTO chats (import_id, source_chat_id) VALUES ('%s', 7)"},
      {"handles", "INSERT INTO handles (import_id, source_handle_id, value) VALUES ('%s', 7, 'x')"},
      {"messages",
       "INSERT INTO messages (import_id, source_message_id, timestamp_utc_ms, created_at_ms) VALUES ('%s', 7, 1, 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    // Replaces the first %s only, so each statement must contain exactly one. Without any, find
    // returns npos and replace throws std::out_of_range.
    auto sql = [&](const char* id) {
      std::string s = c.insert;
      s.replace(s.find("%s"), 2, id);
      return s;
    };
    ASSERT_TRUE(db_.exec(sql("a")).has_value());
    ASSERT_TRUE(db_.exec(sql("b")).has_value()) << "the same source id in another import is fine";
    auto duplicate = db_.exec(sql("a"));
    ASSERT_FALSE(duplicate.has_value());
    // The wording is checked as well, since a statement refused for another reason, such as a
    // missing NOT NULL value, would also come back as an error.
    EXPECT_NE(duplicate.error().message.find("UNIQUE constraint failed"), std::string::npos);
  }
}

// Writes an old library by hand and opens it the normal way. The first connection is made with
// open_encrypted_connection, so the old tables are in place before open_library_encrypted sees the
// file.
TEST(SchemaMigration, OldLibraryGainsTheMissingColumnsInOrder) {
  auto dir = TempDir::create().value();
  const fs::path path = dir / "library.sqlite3";
  {
    // The tables as an early version wrote them: none of the later columns.
    auto old = open_encrypted_connection(path, kKey).value();
    // Several tables, among them chats and export_artifacts, are left out so that opening has to
    // create them, while the others lack columns. The import, the message and the two reactions
    // are there because adding a column must also work on tables that already hold rows, and must
    // keep those rows.
    ASSERT_TRUE(old.exec(R"sql(
      CREATE TABLE imports (id TEXT PRIMARY KEY, backup_path TEXT NOT NULL, backup_id TEXT, device_name TEXT,
        ios_version TEXT, backup_created_at_ms INTEGER, encrypted INTEGER NOT NULL DEFAULT 0, manifest_db_path TEXT,
        sms_db_path TEXT NOT NULL, sms_db_size_bytes INTEGER, attachment_bytes INTEGER, text_bytes_estimate INTEGER,
        normalized_db_estimate_bytes INTEGER, source_schema_variant TEXT NOT NULL, ingest_status TEXT NOT NULL,
        message_count INTEGER NOT NULL DEFAULT 0, chat_count INTEGER NOT NULL DEFAULT 0,
        handle_count INTEGER NOT NULL DEFAULT 0, imported_at_ms INTEGER NOT NULL);
      CREATE TABLE handles (id INTEGER PRIMARY KEY, import_id TEXT NOT NULL REFERENCES imports(id) ON DELETE CASCADE,
        source_handle_id INTEGER NOT NULL, value TEXT NOT NULL, normalized_value TEXT, display_name TEXT,
        country_code TEXT, UNIQUE(import_id, source_handle_id));
      CREATE TABLE messages (id INTEGER PRIMARY KEY, import_id TEXT NOT NULL REFERENCES imports(id) ON DELETE CASCADE,
        source_message_id INTEGER NOT NULL, chat_id INTEGER, handle_id INTEGER, guid TEXT, text TEXT,
        service_name TEXT, item_type TEXT, from_me INTEGER NOT NULL DEFAULT 0, is_read INTEGER NOT NULL DEFAULT 0,
        has_attachments INTEGER NOT NULL DEFAULT 0, has_reactions INTEGER NOT NULL DEFAULT 0,
        deleted_best_effort INTEGER NOT NULL DEFAULT 0, timestamp_utc_ms INTEGER NOT NULL, sort_key_ns INTEGER,
        date_only_key TEXT, hour_of_day INTEGER, created_at_ms INTEGER NOT NULL,
        UNIQUE(import_id, source_message_id));
      CREATE TABLE reactions (id INTEGER PRIMARY KEY, import_id TEXT NOT NULL, message_id INTEGER NOT NULL,
        actor_handle_id INTEGER, reaction_type TEXT NOT NULL, created_at_ms INTEGER NOT NULL);
      CREATE TABLE attachments (id INTEGER PRIMARY KEY, import_id TEXT NOT NULL, source_attachment_id INTEGER,
        guid TEXT, original_filename TEXT, backup_relative_path TEXT, resolved_disk_path TEXT, mime_type TEXT,
        transfer_name TEXT, total_bytes INTEGER, sha256 TEXT, created_at_ms INTEGER NOT NULL);
      CREATE TABLE export_jobs (id TEXT PRIMARY KEY, import_id TEXT NOT NULL REFERENCES imports(id) ON DELETE CASCADE,
        status TEXT NOT NULL, format TEXT NOT NULL, scope_json TEXT NOT NULL, output_dir TEXT NOT NULL,
        created_at_ms INTEGER NOT NULL, started_at_ms INTEGER, finished_at_ms INTEGER, error_text TEXT);
      INSERT INTO imports (id, backup_path, sms_db_path, source_schema_variant, ingest_status, imported_at_ms)
        VALUES ('old', '/b', '/b/sms.db', 'legacy', 'ready', 5);
      INSERT INTO messages (id, import_id, source_message_id, text, timestamp_utc_ms, created_at_ms)
        VALUES (1, 'old', 1, 'hello', 1, 1);
      INSERT INTO reactions (import_id, message_id, reaction_type, created_at_ms) VALUES ('old', 1, 'like', 2);
      INSERT INTO reactions (import_id, message_id, reaction_type, created_at_ms) VALUES ('old', 1, 'love', 3);
    )sql")
                    .has_value());
  }
  auto db = open_library_encrypted(path, kKey);
  ASSERT_TRUE(db.has_value()) << db.error().display();

  // ALTER TABLE ADD COLUMN puts a new column at the end, so the last n columns are the added ones
  // in the order they were added. A migrated table thus differs in column order from a new one,
  // and kColumns cannot be used for it. n must not be greater than the number of columns.
  auto tail = [&](const std::string& table, size_t n) {
    auto all = columns_of(*db, table);
    return std::vector<std::string>(all.end() - static_cast<std::ptrdiff_t>(n), all.end());
  };
  // The old table has 19 columns and the 12 added ones make up the 31 of a new library. There
  // serial_number follows device_name, whereas here it comes after imported_at_ms, so queries on a
  // migrated library should name their columns and not count on positions.
  EXPECT_EQ(tail("imports", 12),
            (std::vector<std::string>{
                "serial_number|TEXT|0|NULL|0", "device_guid|TEXT|0|NULL|0", "imei|TEXT|0|NULL|0",
                "imei_2|TEXT|0|NULL|0", "meid|TEXT|0|NULL|0", "owner_phone_number|TEXT|0|NULL|0",
                "owner_display_name|TEXT|0|NULL|0", "owner_apple_id|TEXT|0|NULL|0",
                "owner_avatar_disk_path|TEXT|0|NULL|0", "product_name|TEXT|0|NULL|0", "product_type|TEXT|0|NULL|0",
                "chatless_message_count|INTEGER|0|NULL|0"}));
  EXPECT_EQ(tail("handles", 1), (std::vector<std::string>{"avatar_disk_path|TEXT|0|NULL|0"}));
  EXPECT_EQ(tail("messages", 13),
            (std::vector<std::string>{"subject|TEXT|0|NULL|0", "body_fallback_text|TEXT|0|NULL|0",
                                      "body_source|TEXT|0|NULL|0", "associated_message_guid|TEXT|0|NULL|0",
                                      "associated_message_type|TEXT|0|NULL|0", "thread_originator_guid|TEXT|0|NULL|0",
                                      "reply_to_guid|TEXT|0|NULL|0", "balloon_bundle_id|TEXT|0|NULL|0",
                                      "destination_caller_id|TEXT|0|NULL|0", "account|TEXT|0|NULL|0",
                                      "deleted_at_ms|INTEGER|0|NULL|0", "edited_at_ms|INTEGER|0|NULL|0",
                                      "retracted_at_ms|INTEGER|0|NULL|0"}));
  // SQLite accepts a new NOT NULL column only with a default that is not NULL, which is why
  // actor_from_me comes with 0.
  EXPECT_EQ(tail("reactions", 2),
            (std::vector<std::string>{"source_message_id|INTEGER|0|NULL|0", "actor_from_me|INTEGER|1|0|0"}));
  EXPECT_EQ(tail("attachments", 5),
            (std::vector<std::string>{"preview_disk_path|TEXT|0|NULL|0", "preview_mime_type|TEXT|0|NULL|0",
                                      "extracted_text|TEXT|0|NULL|0", "retention|TEXT|0|NULL|0",
                                      "backup_holds_file|INTEGER|0|NULL|0"}));
  // Rows from before the migration read the default for actor_from_me, and NULL for
  // source_message_id, which was never recorded for them.
  EXPECT_EQ(rows(*db, "SELECT actor_from_me, source_message_id FROM reactions ORDER BY id"),
            (Rows{{"0", "NULL"}, {"0", "NULL"}}));
  EXPECT_EQ(rows(*db, "SELECT id, text FROM messages"), (Rows{{"1", "hello"}}));
  // This export_jobs also began with the foreign key to imports, so message_count has to be
  // present after the table has been both extended and freed of that key.
  EXPECT_EQ(tail("export_jobs", 1), (std::vector<std::string>{"message_count|INTEGER|0|NULL|0"}));
  // The tables the early version lacked are created whole.
  EXPECT_EQ(columns_of(*db, "export_artifacts"), kColumns.at("export_artifacts"));
  // And the search triggers work on the migrated messages table.
  ASSERT_TRUE(db->exec("INSERT INTO messages (import_id, source_message_id, body_fallback_text, timestamp_utc_ms, "
                       "created_at_ms) VALUES ('old', 2, 'migrated fallback', 1, 1)")
                  .has_value());
  // The inserted message has no text, so it can be found only if the trigger reads
  // body_fallback_text, a column the old file did not have.
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM message_search WHERE message_search MATCH 'migrated'"), "1");
}

// Earlier versions deleted an import's export history with it. Opening such a library rebuilds
// export_jobs without that key and keeps every job, every artifact and the artifacts' own key.
TEST(SchemaMigration, ExportHistoryOfAnOldLibraryOutlivesItsImports) {
  // Covers the rebuild with data in place: jobs from two imports, one job without artifacts, and
  // NULL in several optional columns.
  auto dir = TempDir::create().value();
  const fs::path path = dir / "library.sqlite3";
  {
    // Starts from a current library and replaces only the two export tables, so whatever changes
    // on the next opening concerns them alone.
    auto old = open_library_encrypted(path, kKey).value();
    // Foreign keys are switched off while the tables are replaced and on again before the inserts,
    // so the test data is itself checked against the old keys. That is why imports are inserted
    // before jobs and jobs before artifacts. The INSERTs into export_jobs name no columns and
    // depend on the order in the CREATE TABLE above them.
    ASSERT_TRUE(old.exec(R"sql(
      PRAGMA foreign_keys = OFF;
      DROP TABLE export_artifacts;
      DROP TABLE export_jobs;
      CREATE TABLE export_jobs (id TEXT PRIMARY KEY, import_id TEXT NOT NULL REFERENCES imports(id) ON DELETE CASCADE,
        status TEXT NOT NULL, format TEXT NOT NULL, scope_json TEXT NOT NULL, output_dir TEXT NOT NULL,
        created_at_ms INTEGER NOT NULL, started_at_ms INTEGER, finished_at_ms INTEGER, error_text TEXT,
        message_count INTEGER);
      CREATE TABLE export_artifacts (id INTEGER PRIMARY KEY,
        export_job_id TEXT NOT NULL REFERENCES export_jobs(id) ON DELETE CASCADE, artifact_type TEXT NOT NULL,
        file_path TEXT NOT NULL, total_bytes INTEGER, sha256 TEXT);
      CREATE INDEX idx_export_artifacts_job ON export_artifacts(export_job_id);
      PRAGMA foreign_keys = ON;
      INSERT INTO imports (id, backup_path, sms_db_path, source_schema_variant, ingest_status, imported_at_ms)
        VALUES ('a', '/b', '/b/sms.db', 'modern', 'ready', 1), ('b', '/c', '/c/sms.db', 'modern', 'ready', 2);
      INSERT INTO export_jobs VALUES ('job-1', 'a', 'completed', 'pdf', '{"conversationTitle":"Ania"}', '/o/job-1',
        10, 11, 12, NULL, 361);
      INSERT INTO export_jobs VALUES ('job-2', 'a', 'failed', 'json', '{}', '/o/job-2', 20, 21, 22, 'no disk', NULL);
      INSERT INTO export_jobs VALUES ('job-3', 'b', 'completed', 'xlsx', '{}', '/o/job-3', 30, 31, 32, NULL, 5);
      INSERT INTO export_artifacts (id, export_job_id, artifact_type, file_path, total_bytes, sha256) VALUES
        (7, 'job-1', 'pdf_document', '/o/job-1/r.pdf', 100, 'ab'), (8, 'job-1', 'manifest', '/o/job-1/m.json', 9, NULL),
        (9, 'job-3', 'xlsx_document', '/o/job-3/r.xlsx', 50, 'cd');
    )sql")
                    .has_value());
    // Makes sure the file really has the old key. Without it there would be nothing to rebuild,
    // and the checks below could pass without testing the migration.
    ASSERT_EQ(foreign_keys_of(old, "export_jobs"), (std::vector<std::string>{"import_id->imports.id CASCADE"}));
  }
  // SELECT * is used on purpose here: a rebuild that swapped two columns while copying would show
  // up as values in the wrong places.
  const std::string all_jobs = "SELECT * FROM export_jobs ORDER BY id";
  const std::string all_artifacts = "SELECT * FROM export_artifacts ORDER BY id";
  const Rows jobs = {
      {"job-1", "a", "completed", "pdf", R"({"conversationTitle":"Ania"})", "/o/job-1", "10", "11", "12", "NULL", "361"},
      {"job-2", "a", "failed", "json", "{}", "/o/job-2", "20", "21", "22", "no disk", "NULL"},
      {"job-3", "b", "completed", "xlsx", "{}", "/o/job-3", "30", "31", "32", "NULL", "5"}};
  // The ids start at 7 so that artifacts numbered afresh from 1 could not pass for the original
  // rows.
  const Rows artifacts = {{"7", "job-1", "pdf_document", "/o/job-1/r.pdf", "100", "ab"},
                          {"8", "job-1", "manifest", "/o/job-1/m.json", "9", "NULL"},
                          {"9", "job-3", "xlsx_document", "/o/job-3/r.xlsx", "50", "cd"}};

  auto db = open_library_encrypted(path, kKey);
  ASSERT_TRUE(db.has_value()) << db.error().display();
  EXPECT_EQ(columns_of(*db, "export_jobs"), kColumns.at("export_jobs"));
  EXPECT_EQ(foreign_keys_of(*db, "export_jobs"), kForeignKeys.at("export_jobs"));
  // In SQLite, renaming a table can rewrite the references that other tables hold to it. The
  // artifacts' key must still name export_jobs after the rebuild, and must still cascade.
  EXPECT_EQ(foreign_keys_of(*db, "export_artifacts"), kForeignKeys.at("export_artifacts"));
  EXPECT_EQ(indexes_of(*db, "export_artifacts"), kIndexes.at("export_artifacts"));
  // The setting belongs to the connection, so a rebuild that turned it off has to turn it on
  // again. If it stayed off, the deletions below would not cascade.
  EXPECT_EQ(scalar(*db, "PRAGMA foreign_keys"), "1");
  // The rebuild must not leave its intermediate table behind in the file.
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM sqlite_master WHERE name = 'export_jobs_rebuilt'"), "0");
  EXPECT_EQ(rows(*db, all_jobs), jobs);
  // Dropping a parent table while foreign keys are enforced deletes its rows first and so sets off
  // their cascades. A rebuild that dropped the old export_jobs in that state would lose these
  // artifacts.
  EXPECT_EQ(rows(*db, all_artifacts), artifacts);
  // foreign_key_check reports each row whose parent is missing, so an empty answer means that no
  // reference was left dangling.
  EXPECT_TRUE(rows(*db, "PRAGMA foreign_key_check").empty());

  // Deleting an import keeps its history; the artifacts still follow their job.
  ASSERT_TRUE(db->exec("DELETE FROM imports WHERE id = 'a'").has_value());
  // Import a owned job-1 and job-2. Both stay, with import_id still "a", which from now on is a
  // plain value without a matching imports row.
  EXPECT_EQ(rows(*db, all_jobs), jobs);
  EXPECT_EQ(rows(*db, all_artifacts), artifacts);
  ASSERT_TRUE(db->exec("DELETE FROM export_jobs WHERE id = 'job-1'").has_value());
  // Artifacts 7 and 8 belonged to job-1 and go with it, while 9 belongs to job-3 and stays.
  EXPECT_EQ(rows(*db, "SELECT id FROM export_artifacts ORDER BY id"), (Rows{{"9"}}));

  // Opened again, the rebuilt library is left as it is.
  db = Connection();
  auto again = open_library_encrypted(path, kKey);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  // job-1 was deleted above, so exactly the other two must come back.
  EXPECT_EQ(rows(*again, "SELECT id FROM export_jobs ORDER BY id"), (Rows{{"job-2"}, {"job-3"}}));
}

// Covers the two outcomes that a successful migration does not show: a column that is already
// there, and a table that does not exist.
TEST(SchemaMigration, AddColumnIfMissingReportsEngineErrors) {
  auto dir = TempDir::create().value();
  auto db = open_library_encrypted(dir / "library.sqlite3", kKey).value();
  // An existing column counts as success. A bare ALTER TABLE ADD COLUMN would fail here with a
  // duplicate column error, and so would every later opening of the library.
  EXPECT_TRUE(add_column_if_missing(db, "imports", "meid", "TEXT").has_value());
  auto missing_table = add_column_if_missing(db, "no_such_table", "x", "TEXT");
  ASSERT_FALSE(missing_table.has_value());
  EXPECT_EQ(missing_table.error().display(), "sqlite error: no such table: no_such_table");
}
