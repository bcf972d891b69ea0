/*
 * Copies handles, chats and chat membership from the source message database into the library, and
 * later computes the totals of each chat. ingest_handles and ingest_chats return maps from source
 * ROWID to library row id, and ingest_chat_handles needs both to translate the join table, so it
 * runs after them. update_chat_metrics counts stored members, messages and links, so it belongs
 * after these are written. The functions stop at the first error they get and return it; they
 * neither begin nor roll back a transaction themselves.
 */
#include "corvane/sms_ingest/handles_chats.hpp"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "column_read.hpp"
#include "corvane/common/text.hpp"
#include "corvane/sms_ingest/schema_probe.hpp"
#include "corvane/store/chat_search.hpp"

namespace corvane::sms_ingest {
namespace {

using corvane::sqlite::Connection;

// Pure ASCII takes a simple byte loop and needs no ICU. Other text has its invalid UTF-8 repaired
// and then goes through ICU; if ICU fails, the repaired text comes back with its case unchanged.
std::string unicode_lowercase(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  const std::string valid = to_valid_utf8(text);
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: the same mapping whatever the machine's language (no Turkish dotless i).
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status)) return valid;
  // Lowercasing can lengthen UTF-8 text: U+0130 takes two bytes and becomes an i with a combining
  // dot, three bytes. The 16 spare bytes let most such texts fit at the first attempt.
  std::string out(valid.size() + 16, '\0');
  // On overflow ICU still reports the full length it needs, so the second attempt has a buffer of
  // exactly that size. The missing room for a terminator is then only a warning, which U_FAILURE
  // does not count as a failure.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU functions do nothing when the status passed in already holds a failure, so the overflow
    // of the first attempt must be cleared.
    status = U_ZERO_ERROR;
    const int32_t length = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), valid.data(),
                                                static_cast<int32_t>(valid.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) return valid;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return valid;
}

IngestResult<corvane::sqlite::Statement> prepare(Connection& db, std::string_view sql) {
  return from_sqlite(db.prepare(sql));
}

}  // namespace

std::string normalize_handle_value(std::string_view value) { return unicode_lowercase(trim(value)); }

// Inserts one library row for each source handle and records which id it got. Equal addresses are
// not merged here: two source rows with the same address are two inserts.
IngestResult<HandleMap> ingest_handles(Connection& sms_db, Connection& library, std::string_view import_id) {
  auto select = prepare(sms_db, "SELECT ROWID, id FROM handle ORDER BY ROWID");
  if (!select) return std::unexpected(select.error());
  auto insert = prepare(library,
                        "INSERT INTO handles (import_id, source_handle_id, value, normalized_value) "
                        "VALUES (?1, ?2, ?3, ?4)");
  if (!insert) return std::unexpected(insert.error());

  HandleMap handles;
  std::string converted;
  for (;;) {
    auto row = from_sqlite(select->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto rowid = detail::read_int64(*select, 0);
    if (!rowid) return std::unexpected(rowid.error());
    auto id = detail::read_optional_source_text(*select, 1, converted);
    if (!id) return std::unexpected(id.error());
    // A handle without an address still needs a value: its ROWID stands in.
    const std::string value = *id ? std::string(**id) : std::to_string(*rowid);

    // SQLite takes new values only on a statement that has been reset since its last step.
    insert->reset();
    insert->bind(1, import_id).bind(2, *rowid).bind(3, value).bind(4, normalize_handle_value(value));
    if (auto done = from_sqlite(insert->run()); !done) return std::unexpected(done.error());
    // Must be read right after the insert, because SQLite remembers only the latest inserted id of
    // a connection.
    handles[*rowid] = library.last_insert_rowid();
  }
  return handles;
}

// The expressions for the optional columns are settled before the SELECT is built, so its results
// keep the positions 1 to 3 whatever columns the source has.
IngestResult<ChatMap> ingest_chats(Connection& sms_db, Connection& library, std::string_view import_id) {
  auto identifier = column_or_null(sms_db, "chat", "chat_identifier");
  if (!identifier) return std::unexpected(identifier.error());
  auto display_name = column_or_null(sms_db, "chat", "display_name");
  if (!display_name) return std::unexpected(display_name.error());
  auto has_service_name = table_has_column(sms_db, "chat", "service_name");
  // service_name wins where the table has it; the column service is looked up only when it does
  // not.
  if (!has_service_name) return std::unexpected(has_service_name.error());
  auto service =
      *has_service_name ? IngestResult<std::string>("service_name") : column_or_null(sms_db, "chat", "service");
  if (!service) return std::unexpected(service.error());

  auto select = prepare(
      sms_db, fmt::format("SELECT ROWID, {}, {}, {} FROM chat ORDER BY ROWID", *identifier, *display_name, *service));
  if (!select) return std::unexpected(select.error());
  auto insert = prepare(library,
                        "INSERT INTO chats (import_id, source_chat_id, display_name, service_name) "
                        "VALUES (?1, ?2, ?3, ?4)");
  if (!insert) return std::unexpected(insert.error());

  ChatMap chats;
  // One buffer for each text column: all three texts are in use together at the insert, so they
  // must not share one.
  std::string converted[3];
  for (;;) {
    auto row = from_sqlite(select->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto rowid = detail::read_int64(*select, 0);
    if (!rowid) return std::unexpected(rowid.error());
    auto chat_identifier = detail::read_optional_source_text(*select, 1, converted[0]);
    if (!chat_identifier) return std::unexpected(chat_identifier.error());
    auto name = detail::read_optional_source_text(*select, 2, converted[1]);
    if (!name) return std::unexpected(name.error());
    auto service_name = detail::read_optional_source_text(*select, 3, converted[2]);
    if (!service_name) return std::unexpected(service_name.error());

    insert->reset();
    // A chat without a display name is stored under its identifier. If both are absent, the
    // optional bound here is empty.
    insert->bind(1, import_id).bind(2, *rowid).bind(3, *name ? *name : *chat_identifier).bind(4, *service_name);
    if (auto done = from_sqlite(insert->run()); !done) return std::unexpected(done.error());
    chats[*rowid] = library.last_insert_rowid();
  }
  return chats;
}

// Translates both ids of each source pair into library ids, so the maps must come from the same
// source and library as the two connections.
IngestResult<void> ingest_chat_handles(Connection& sms_db, Connection& library, const ChatMap& chats,
                                       const HandleMap& handles) {
  auto has_join = table_exists(sms_db, "chat_handle_join");
  if (!has_join) return std::unexpected(has_join.error());
  // A source without the join table has no membership to copy, which counts as success.
  if (!*has_join) return {};

  auto select = prepare(sms_db, "SELECT chat_id, handle_id FROM chat_handle_join");
  if (!select) return std::unexpected(select.error());
  // OR IGNORE skips a row that would break a uniqueness rule, so a pair listed twice in the source
  // does not end the import.
  auto insert = prepare(library, "INSERT OR IGNORE INTO chat_handles (chat_id, handle_id) VALUES (?1, ?2)");
  if (!insert) return std::unexpected(insert.error());
  for (;;) {
    auto row = from_sqlite(select->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    auto chat_id = detail::read_int64(*select, 0);
    if (!chat_id) return std::unexpected(chat_id.error());
    auto handle_id = detail::read_int64(*select, 1);
    if (!handle_id) return std::unexpected(handle_id.error());
    const auto chat = chats.find(*chat_id);
    const auto handle = handles.find(*handle_id);
    // A join row may name a chat or handle that has no entry in the maps. There is no library id
    // to write for it, so the row is passed over.
    if (chat == chats.end() || handle == handles.end()) continue;
    insert->reset();
    insert->bind(1, chat->second).bind(2, handle->second);
    if (auto done = from_sqlite(insert->run()); !done) return std::unexpected(done.error());
  }
}

// Runs a prepared statement for one id and adds the chats it returns to the set, where duplicates
// fall away. The statement must take the id as its first parameter and give chat ids in column 0;
// a NULL there, a message without a chat, adds nothing. All rows are fetched, so the statement has
// run to its end on success.
IngestResult<void> mark_message(corvane::sqlite::Statement& mark, std::int64_t id,
                                std::unordered_set<std::int64_t>& chats) {
  mark.reset();
  mark.bind(1, id);
  for (;;) {
    auto row = from_sqlite(mark.step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (!mark.column_is_null(0)) chats.insert(mark.column_int64(0));
  }
  mark.reset();
  return {};
}

// Computes the stored totals of one import's chats from scratch, so it can be repeated. The order
// of the statements matters: the first clears, the second sets the count of messages filed
// directly under a chat, the third adds the linked ones. A chat with 5 messages of its own and 2
// linked ones goes from 0 to 5 to 7.
IngestResult<void> update_chat_metrics(Connection& library, std::string_view import_id,
                                       const FlaggedChats& flagged) {
  // Counts and times come from one ordered pass over the (import_id, chat_id, timestamp_utc_ms)
  // index, grouped by chat (a chat's messages all belong to its import; saying so lets the pass use
  // the index), rather than three lookups per chat; chats without messages keep the zeros set first.
  constexpr std::string_view kStatements[] = {
      "UPDATE chats SET "
      "participant_count = (SELECT COUNT(*) FROM chat_handles WHERE chat_handles.chat_id = chats.id), "
      "message_count = 0, first_message_at_ms = NULL, last_message_at_ms = NULL, "
      "has_attachments = 0, has_reactions = 0, has_deleted_best_effort = 0 "
      "WHERE import_id = ?1",
      "UPDATE chats SET message_count = counted.messages, first_message_at_ms = counted.first_at, "
      "last_message_at_ms = counted.last_at "
      "FROM (SELECT chat_id, COUNT(*) AS messages, MIN(timestamp_utc_ms) AS first_at, "
      "MAX(timestamp_utc_ms) AS last_at FROM messages WHERE import_id = ?1 AND chat_id IS NOT NULL "
      "GROUP BY chat_id) AS counted "
      "WHERE chats.id = counted.chat_id AND chats.import_id = ?1",
      // The further chats of messages (few) add theirs, found from the import's chats.
      "UPDATE chats SET message_count = message_count + counted.messages, "
      "first_message_at_ms = MIN(COALESCE(first_message_at_ms, counted.first_at), counted.first_at), "
      "last_message_at_ms = MAX(COALESCE(last_message_at_ms, counted.last_at), counted.last_at) "
      "FROM (SELECT l.chat_id, COUNT(*) AS messages, MIN(l.timestamp_utc_ms) AS first_at, "
      "MAX(l.timestamp_utc_ms) AS last_at FROM chats c JOIN chat_message_links l ON l.chat_id = c.id "
      "WHERE c.import_id = ?1 GROUP BY l.chat_id) AS counted "
      "WHERE chats.id = counted.chat_id AND chats.import_id = ?1",
      "UPDATE chats SET has_attachments = 1 WHERE import_id = ?1 AND id IN (SELECT l.chat_id FROM chats c "
      "JOIN chat_message_links l ON l.chat_id = c.id JOIN messages m ON m.id = l.message_id "
      "WHERE c.import_id = ?1 AND m.has_attachments = 1)",
      "UPDATE chats SET has_reactions = 1 WHERE import_id = ?1 AND id IN (SELECT l.chat_id FROM chats c "
      "JOIN chat_message_links l ON l.chat_id = c.id JOIN messages m ON m.id = l.message_id "
      "WHERE c.import_id = ?1 AND m.has_reactions = 1)",
  };
  for (const std::string_view sql : kStatements) {
    auto update = prepare(library, sql);
    if (!update) return std::unexpected(update.error());
    update->bind(1, import_id);
    if (auto done = from_sqlite(update->run()); !done) return done;
  }
  // These flags come from the collected sets instead of a query. They must follow the first
  // statement above, which clears the same columns, and they only ever raise a flag, so what the
  // linked messages set stays.
  for (const auto& [chats, sql] :
       {std::pair{&flagged.with_attachments, "UPDATE chats SET has_attachments = 1 WHERE id = ?1 AND import_id = ?2"},
        std::pair{&flagged.with_reactions, "UPDATE chats SET has_reactions = 1 WHERE id = ?1 AND import_id = ?2"},
        std::pair{&flagged.with_deleted,
                  "UPDATE chats SET has_deleted_best_effort = 1 WHERE id = ?1 AND import_id = ?2"}}) {
    if (chats->empty()) continue;
    auto raise = prepare(library, sql);
    if (!raise) return std::unexpected(raise.error());
    for (const std::int64_t chat : *chats) {
      raise->reset();
      // With the import in the condition, a chat id that belongs to another import changes
      // nothing.
      raise->bind(1, chat).bind(2, import_id);
      if (auto done = from_sqlite(raise->run()); !done) return done;
    }
  }
  // Last: the search texts read the chats' names, participants and newest messages as they are now.
  if (auto searched = store::refresh_chat_search(library, import_id); !searched) {
    // A SQLite failure inside the store keeps the kind it would have had here, so callers see one
    // kind for database trouble; other store errors keep their own.
    const store::StoreError& error = searched.error();
    return std::unexpected(error.kind == store::StoreError::Kind::Sqlite ? IngestError::sqlite(error.detail)
                                                                         : IngestError::store(error));
  }
  return {};
}

}  // namespace corvane::sms_ingest
