#include "corvane/store/schema.hpp"

#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvane/store/chat_search.hpp"
#include "query_parts.hpp"

namespace corvane::store {
namespace {

// Every statement is IF NOT EXISTS: on an existing library the script adds only what is missing.
constexpr std::string_view kSchemaScript = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS imports (
  id TEXT PRIMARY KEY,
  backup_path TEXT NOT NULL,
  backup_id TEXT,
  device_name TEXT,
  serial_number TEXT,
  device_guid TEXT,
  imei TEXT,
  imei_2 TEXT,
  meid TEXT,
  owner_phone_number TEXT,
  owner_display_name TEXT,
  owner_apple_id TEXT,
  owner_avatar_disk_path TEXT,
  product_name TEXT,
  product_type TEXT,
  ios_version TEXT,
  backup_created_at_ms INTEGER,
  encrypted INTEGER NOT NULL DEFAULT 0,
  manifest_db_path TEXT,
  sms_db_path TEXT NOT NULL,
  sms_db_size_bytes INTEGER,
  attachment_bytes INTEGER,
  text_bytes_estimate INTEGER,
  normalized_db_estimate_bytes INTEGER,
  source_schema_variant TEXT NOT NULL,
  ingest_status TEXT NOT NULL,
  message_count INTEGER NOT NULL DEFAULT 0,
  chat_count INTEGER NOT NULL DEFAULT 0,
  handle_count INTEGER NOT NULL DEFAULT 0,
  imported_at_ms INTEGER NOT NULL,
  chatless_message_count INTEGER
);

CREATE TABLE IF NOT EXISTS chats (
  id INTEGER PRIMARY KEY,
  import_id TEXT NOT NULL REFERENCES imports(id) ON DELETE CASCADE,
  source_chat_id INTEGER NOT NULL,
  display_name TEXT,
  service_name TEXT,
  participant_count INTEGER NOT NULL DEFAULT 0,
  message_count INTEGER NOT NULL DEFAULT 0,
  first_message_at_ms INTEGER,
  last_message_at_ms INTEGER,
  has_attachments INTEGER NOT NULL DEFAULT 0,
  has_reactions INTEGER NOT NULL DEFAULT 0,
  has_deleted_best_effort INTEGER NOT NULL DEFAULT 0,
  search_name TEXT,
  search_members TEXT,
  search_last TEXT,
  UNIQUE(import_id, source_chat_id)
);
CREATE INDEX IF NOT EXISTS idx_chats_import_last_message ON chats(import_id, last_message_at_ms DESC);

CREATE TABLE IF NOT EXISTS handles (
  id INTEGER PRIMARY KEY,
  import_id TEXT NOT NULL REFERENCES imports(id) ON DELETE CASCADE,
  source_handle_id INTEGER NOT NULL,
  value TEXT NOT NULL,
  normalized_value TEXT,
  display_name TEXT,
  avatar_disk_path TEXT,
  country_code TEXT,
  UNIQUE(import_id, source_handle_id)
);
CREATE INDEX IF NOT EXISTS idx_handles_import_normalized ON handles(import_id, normalized_value);

CREATE TABLE IF NOT EXISTS chat_handles (
  chat_id INTEGER NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
  handle_id INTEGER NOT NULL REFERENCES handles(id) ON DELETE CASCADE,
  role TEXT,
  PRIMARY KEY(chat_id, handle_id)
);

CREATE TABLE IF NOT EXISTS messages (
  id INTEGER PRIMARY KEY,
  import_id TEXT NOT NULL REFERENCES imports(id) ON DELETE CASCADE,
  source_message_id INTEGER NOT NULL,
  chat_id INTEGER REFERENCES chats(id) ON DELETE SET NULL,
  handle_id INTEGER REFERENCES handles(id) ON DELETE SET NULL,
  guid TEXT,
  text TEXT,
  subject TEXT,
  body_fallback_text TEXT,
  body_source TEXT,
  service_name TEXT,
  item_type TEXT,
  associated_message_guid TEXT,
  associated_message_type TEXT,
  thread_originator_guid TEXT,
  reply_to_guid TEXT,
  balloon_bundle_id TEXT,
  destination_caller_id TEXT,
  account TEXT,
  from_me INTEGER NOT NULL DEFAULT 0,
  is_read INTEGER NOT NULL DEFAULT 0,
  has_attachments INTEGER NOT NULL DEFAULT 0,
  has_reactions INTEGER NOT NULL DEFAULT 0,
  deleted_best_effort INTEGER NOT NULL DEFAULT 0,
  timestamp_utc_ms INTEGER NOT NULL,
  sort_key_ns INTEGER,
  date_only_key TEXT,
  hour_of_day INTEGER,
  created_at_ms INTEGER NOT NULL,
  deleted_at_ms INTEGER,
  edited_at_ms INTEGER,
  retracted_at_ms INTEGER,
  UNIQUE(import_id, source_message_id)
);
CREATE INDEX IF NOT EXISTS idx_messages_import_chat_time
  ON messages(import_id, chat_id, timestamp_utc_ms DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_messages_import_handle_time
  ON messages(import_id, handle_id, timestamp_utc_ms DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_messages_import_flags_time
  ON messages(import_id, has_attachments, has_reactions, deleted_best_effort, timestamp_utc_ms DESC);

CREATE VIRTUAL TABLE IF NOT EXISTS message_search USING fts5(
  text,
  content='messages',
  content_rowid='id',
  tokenize='unicode61 remove_diacritics 2'
);
CREATE TRIGGER IF NOT EXISTS messages_ai AFTER INSERT ON messages BEGIN
  INSERT INTO message_search(rowid, text)
  VALUES (new.id, COALESCE(NULLIF(new.text, ''), COALESCE(new.body_fallback_text, '')));
END;
CREATE TRIGGER IF NOT EXISTS messages_ad AFTER DELETE ON messages BEGIN
  INSERT INTO message_search(message_search, rowid, text)
  VALUES ('delete', old.id, COALESCE(NULLIF(old.text, ''), COALESCE(old.body_fallback_text, '')));
END;
CREATE TRIGGER IF NOT EXISTS messages_au AFTER UPDATE ON messages BEGIN
  INSERT INTO message_search(message_search, rowid, text)
  VALUES ('delete', old.id, COALESCE(NULLIF(old.text, ''), COALESCE(old.body_fallback_text, '')));
  INSERT INTO message_search(rowid, text)
  VALUES (new.id, COALESCE(NULLIF(new.text, ''), COALESCE(new.body_fallback_text, '')));
END;

CREATE TABLE IF NOT EXISTS attachments (
  id INTEGER PRIMARY KEY,
  import_id TEXT NOT NULL REFERENCES imports(id) ON DELETE CASCADE,
  source_attachment_id INTEGER,
  guid TEXT,
  original_filename TEXT,
  backup_relative_path TEXT,
  resolved_disk_path TEXT,
  preview_disk_path TEXT,
  preview_mime_type TEXT,
  extracted_text TEXT,
  mime_type TEXT,
  transfer_name TEXT,
  total_bytes INTEGER,
  sha256 TEXT,
  created_at_ms INTEGER NOT NULL,
  retention TEXT,
  backup_holds_file INTEGER
);
CREATE INDEX IF NOT EXISTS idx_attachments_import_path ON attachments(import_id, backup_relative_path);

CREATE TABLE IF NOT EXISTS message_attachments (
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  attachment_id INTEGER NOT NULL REFERENCES attachments(id) ON DELETE CASCADE,
  PRIMARY KEY(message_id, attachment_id)
);

-- The chats that hold a message besides its own (messages.chat_id, the first chat that files it):
-- one row per further chat. A message's row stays once, so its id and everything that names it
-- are the same in every chat that shows it. Recently deleted rows mark a message deleted in that
-- chat alone. The time is the message's, so that a chat's messages are read in order from here.
CREATE TABLE IF NOT EXISTS chat_message_links (
  chat_id INTEGER NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  timestamp_utc_ms INTEGER NOT NULL,
  deleted_best_effort INTEGER NOT NULL DEFAULT 0,
  deleted_at_ms INTEGER,
  PRIMARY KEY(chat_id, message_id)
);
CREATE INDEX IF NOT EXISTS idx_chat_message_links_chat_time
  ON chat_message_links(chat_id, timestamp_utc_ms DESC, message_id DESC);
CREATE INDEX IF NOT EXISTS idx_chat_message_links_message ON chat_message_links(message_id);

CREATE TABLE IF NOT EXISTS reactions (
  id INTEGER PRIMARY KEY,
  import_id TEXT NOT NULL REFERENCES imports(id) ON DELETE CASCADE,
  source_message_id INTEGER,
  message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  actor_handle_id INTEGER REFERENCES handles(id) ON DELETE SET NULL,
  actor_from_me INTEGER NOT NULL DEFAULT 0,
  reaction_type TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_reactions_message ON reactions(message_id, created_at_ms DESC);

-- An export's row outlives its import: it is the record of what was produced and when, and its
-- scope_json holds what the history shows of it. import_id is therefore plain text, no key.
CREATE TABLE IF NOT EXISTS export_jobs (
  id TEXT PRIMARY KEY,
  import_id TEXT NOT NULL,
  status TEXT NOT NULL,
  format TEXT NOT NULL,
  scope_json TEXT NOT NULL,
  output_dir TEXT NOT NULL,
  created_at_ms INTEGER NOT NULL,
  started_at_ms INTEGER,
  finished_at_ms INTEGER,
  error_text TEXT,
  message_count INTEGER
);

CREATE TABLE IF NOT EXISTS export_artifacts (
  id INTEGER PRIMARY KEY,
  export_job_id TEXT NOT NULL REFERENCES export_jobs(id) ON DELETE CASCADE,
  artifact_type TEXT NOT NULL,
  file_path TEXT NOT NULL,
  total_bytes INTEGER,
  sha256 TEXT
);

CREATE TABLE IF NOT EXISTS app_settings (
  key TEXT PRIMARY KEY,
  value_json TEXT NOT NULL
);

-- The chat list's order (newest last message first, chats without one last), so that a page of
-- chats is read in order and the scan stops at its limit instead of sorting every chat.
CREATE INDEX IF NOT EXISTS idx_chats_import_recent
  ON chats(import_id, COALESCE(last_message_at_ms, 0) DESC, id DESC);

-- Foreign-key actions find the referencing rows by the referencing column alone. Without these,
-- deleting an import scans the whole messages table (other imports' rows included) once for every
-- chat and handle it deletes, chat_handles and reactions once per handle, and message_attachments
-- once per attachment.
CREATE INDEX IF NOT EXISTS idx_messages_chat ON messages(chat_id);
CREATE INDEX IF NOT EXISTS idx_messages_handle ON messages(handle_id);
CREATE INDEX IF NOT EXISTS idx_chat_handles_handle ON chat_handles(handle_id);
CREATE INDEX IF NOT EXISTS idx_message_attachments_attachment ON message_attachments(attachment_id);
CREATE INDEX IF NOT EXISTS idx_reactions_actor ON reactions(actor_handle_id);
CREATE INDEX IF NOT EXISTS idx_export_artifacts_job ON export_artifacts(export_job_id);
)sql";

struct ColumnMigration {
  std::string_view table;
  std::string_view column;
  std::string_view declaration;
};

// Columns that libraries written by earlier versions lack, added in this order.
constexpr std::array<ColumnMigration, 34> kColumnMigrations{{
    {"imports", "serial_number", "TEXT"},
    {"imports", "device_guid", "TEXT"},
    {"imports", "imei", "TEXT"},
    {"imports", "imei_2", "TEXT"},
    {"imports", "meid", "TEXT"},
    {"imports", "owner_phone_number", "TEXT"},
    {"imports", "owner_display_name", "TEXT"},
    {"imports", "owner_apple_id", "TEXT"},
    {"imports", "owner_avatar_disk_path", "TEXT"},
    {"imports", "product_name", "TEXT"},
    {"imports", "product_type", "TEXT"},
    {"handles", "avatar_disk_path", "TEXT"},
    {"messages", "subject", "TEXT"},
    {"messages", "body_fallback_text", "TEXT"},
    {"messages", "body_source", "TEXT"},
    {"messages", "associated_message_guid", "TEXT"},
    {"messages", "associated_message_type", "TEXT"},
    {"messages", "thread_originator_guid", "TEXT"},
    {"messages", "reply_to_guid", "TEXT"},
    {"messages", "balloon_bundle_id", "TEXT"},
    {"messages", "destination_caller_id", "TEXT"},
    {"messages", "account", "TEXT"},
    {"reactions", "source_message_id", "INTEGER"},
    {"reactions", "actor_from_me", "INTEGER NOT NULL DEFAULT 0"},
    {"attachments", "preview_disk_path", "TEXT"},
    {"attachments", "preview_mime_type", "TEXT"},
    {"attachments", "extracted_text", "TEXT"},
    {"attachments", "retention", "TEXT"},
    {"export_jobs", "message_count", "INTEGER"},
    {"imports", "chatless_message_count", "INTEGER"},
    {"messages", "deleted_at_ms", "INTEGER"},
    {"messages", "edited_at_ms", "INTEGER"},
    {"messages", "retracted_at_ms", "INTEGER"},
    {"attachments", "backup_holds_file", "INTEGER"},
}};

// The chats' search texts (chat_search.hpp), which libraries written by earlier versions lack.
constexpr std::array<std::string_view, 3> kChatSearchColumns{"search_name", "search_members", "search_last"};

// The chat list's order with the search texts beside it: a search walks this index alone and
// reads a chat's row only for the chats it keeps. Walked through the order-only index instead, it
// would look up every chat's row in recency order, all over the table: at 20,000 chats the table
// is larger than the page cache, and nearly every lookup decrypts a page again (100 ms against
// 15 ms). Created once the columns exist, which in an older library is after the script has run.
constexpr std::string_view kChatSearchIndex =
    "CREATE INDEX IF NOT EXISTS idx_chats_import_recent_search ON chats(import_id, "
    "COALESCE(last_message_at_ms, 0) DESC, id DESC, search_name, search_members, search_last)";

StoreResult<bool> has_column(Connection& connection, std::string_view table, std::string_view column) {
  auto info = connection.prepare(fmt::format("PRAGMA table_info({})", table));
  if (!info) return std::unexpected(StoreError::sqlite(info.error()));
  for (;;) {
    auto row = info->step();
    if (!row) return std::unexpected(StoreError::sqlite(row.error()));
    if (!*row) return false;
    if (info->column_text(1) == column) return true;
  }
}

StoreResult<std::vector<std::string>> import_ids(Connection& connection) {
  auto select = from_sqlite(connection.prepare("SELECT id FROM imports ORDER BY id"));
  if (!select) return std::unexpected(select.error());
  std::vector<std::string> ids;
  for (;;) {
    auto row = from_sqlite(select->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) return ids;
    ids.push_back(select->column_text(0));
  }
}

// A library without the chats' search texts gets the columns, their index and, in the same
// transaction, the texts of every chat it holds: its searches are quick from the first one, and a
// library left with the columns but without the texts is never seen (where they are absent the
// search would work them out every time, as slowly as before).
StoreResult<void> add_chat_search_texts(Connection& connection) {
  auto present = has_column(connection, "chats", kChatSearchColumns.back());
  if (!present) return std::unexpected(present.error());
  if (*present) return from_sqlite(connection.exec(std::string(kChatSearchIndex)));
  auto transaction = detail::begin_write(connection);
  if (!transaction) return std::unexpected(transaction.error());
  // Another connection may have added them while this one waited for the write lock.
  present = has_column(connection, "chats", kChatSearchColumns.back());
  if (!present) return std::unexpected(present.error());
  if (!*present) {
    for (const std::string_view column : kChatSearchColumns) {
      if (auto added = add_column_if_missing(connection, "chats", column, "TEXT"); !added) return added;
    }
    auto imports = import_ids(connection);
    if (!imports) return std::unexpected(imports.error());
    for (const std::string& import_id : *imports) {
      if (auto refreshed = refresh_chat_search(connection, import_id); !refreshed) return refreshed;
    }
  }
  if (auto indexed = from_sqlite(connection.exec(std::string(kChatSearchIndex))); !indexed) return indexed;
  return from_sqlite(transaction->commit());
}

// True while export_jobs still has the key of earlier versions that deleted its rows with their
// import.
StoreResult<bool> export_jobs_follow_imports(Connection& connection) {
  auto keys = from_sqlite(connection.prepare("PRAGMA foreign_key_list(export_jobs)"));
  if (!keys) return std::unexpected(keys.error());
  for (;;) {
    auto row = from_sqlite(keys->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) return false;
    if (keys->column_text(2) == "imports") return true;
  }
}

// The columns of export_jobs, in their order, as kSchemaScript declares them.
constexpr std::string_view kExportJobColumns =
    "id, import_id, status, format, scope_json, output_dir, created_at_ms, started_at_ms, finished_at_ms, "
    "error_text, message_count";

// Libraries of earlier versions delete an import's export history with it (ON DELETE CASCADE).
// SQLite cannot drop a key from a table, so the table is built again without it: the rows are
// copied into a new table that then takes the old one's name. Foreign keys are off meanwhile, so
// dropping the old table neither cascades into export_artifacts nor fails on its rows; the
// artifacts' key names export_jobs and holds again once the new table has the name. All of it is
// one transaction, checked with foreign_key_check before it commits.
StoreResult<void> keep_export_history_past_imports(Connection& connection) {
  auto follows = export_jobs_follow_imports(connection);
  if (!follows) return std::unexpected(follows.error());
  if (!*follows) return {};
  // The setting has no effect inside a transaction: it is changed before one begins, and put
  // back whatever happens.
  if (auto off = from_sqlite(connection.exec("PRAGMA foreign_keys = OFF")); !off) return off;
  struct KeysBackOn {
    Connection& connection;
    ~KeysBackOn() { (void)connection.exec("PRAGMA foreign_keys = ON"); }
  } keys_back_on{connection};

  auto transaction = detail::begin_write(connection);
  if (!transaction) return std::unexpected(transaction.error());
  // Another connection may have rebuilt it while this one waited for the write lock.
  follows = export_jobs_follow_imports(connection);
  if (!follows) return std::unexpected(follows.error());
  if (!*follows) return {};
  const std::string rebuild = fmt::format(
      "CREATE TABLE export_jobs_rebuilt (id TEXT PRIMARY KEY, import_id TEXT NOT NULL, status TEXT NOT NULL, "
      "format TEXT NOT NULL, scope_json TEXT NOT NULL, output_dir TEXT NOT NULL, created_at_ms INTEGER NOT NULL, "
      "started_at_ms INTEGER, finished_at_ms INTEGER, error_text TEXT, message_count INTEGER);"
      "INSERT INTO export_jobs_rebuilt ({0}) SELECT {0} FROM export_jobs;"
      "DROP TABLE export_jobs;"
      "ALTER TABLE export_jobs_rebuilt RENAME TO export_jobs;",
      kExportJobColumns);
  if (auto rebuilt = from_sqlite(connection.exec(rebuild)); !rebuilt) return rebuilt;
  {
    auto check = from_sqlite(connection.prepare("PRAGMA foreign_key_check"));
    if (!check) return std::unexpected(check.error());
    auto violation = from_sqlite(check->step());
    if (!violation) return std::unexpected(violation.error());
    if (*violation) {
      return std::unexpected(StoreError::sqlite(
          {0, fmt::format("foreign key check failed in {} after rebuilding export_jobs", check->column_text(0))}));
    }
  }
  return from_sqlite(transaction->commit());
}

}  // namespace

std::string_view schema_script() { return kSchemaScript; }

StoreResult<void> add_column_if_missing(Connection& connection, std::string_view table, std::string_view column,
                                        std::string_view declaration) {
  auto present = has_column(connection, table, column);
  if (!present) return std::unexpected(present.error());
  if (*present) return {};
  return from_sqlite(connection.exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, declaration)));
}

StoreResult<void> initialize_schema(Connection& connection) {
  if (auto script = from_sqlite(connection.exec(std::string(kSchemaScript))); !script) return script;
  for (const auto& migration : kColumnMigrations) {
    auto added = add_column_if_missing(connection, migration.table, migration.column, migration.declaration);
    if (!added) return added;
  }
  if (auto kept = keep_export_history_past_imports(connection); !kept) return kept;
  return add_chat_search_texts(connection);
}

}  // namespace corvane::store
