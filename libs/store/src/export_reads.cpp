/*
 * Reads what an export needs of one chat: its scope, messages, reactions, attachments and
 * participants. The window queries are assembled from the arms that detail::chat_message_arms
 * returns and share one numbering of parameters: ?1 the import, ?2 the chat, ?3 the lower and ?4
 * the upper time bound. prepare_window binds them, and a row reader then turns each row into a
 * record. Reactions and attachments can also be read for a list of message ids, through the same
 * columns and readers. Readers take columns by position, so a SELECT list and its reader have to
 * change together.
 */
#include "corvane/store/export_reads.hpp"

#include <algorithm>
#include <array>
#include <tuple>

#include <fmt/format.h>

#include "device_identity_row.hpp"
#include "query_parts.hpp"
#include "row_reader.hpp"

namespace corvane::store {

using detail::RowReader;

namespace {

// The device's columns, from column 5 on; the others follow them.
constexpr int kScopeDeviceColumn = 5;
// Derived from the number of fields, so a new device field moves the later columns without further
// edits. Six fields, for example, would fill columns 5 to 10 and put the backup's creation time at
// 11.
constexpr int kAfterDevice = kScopeDeviceColumn + static_cast<int>(kDeviceIdentityFields.size());

// Built on the first call and kept, since the text does not depend on the arguments. The join ties
// the chat to the import, so a chat id from another import finds no row, nor does an import that
// is not ready. NULLIF makes an owner field stored as empty text read as absent, and the COALESCE
// calls let missing counts read as 0.
const std::string& scope_sql() {
  static const std::string sql = fmt::format(R"sql(
SELECT i.id, i.backup_id, i.backup_path, i.encrypted, i.manifest_db_path, {device},
       i.backup_created_at_ms, i.imported_at_ms, NULLIF(i.owner_phone_number, ''), NULLIF(i.owner_display_name, ''),
       NULLIF(i.owner_apple_id, ''),
       c.id, c.source_chat_id, c.display_name, {preferred}, {raw}, c.service_name,
       COALESCE(c.participant_count, 0), COALESCE(c.message_count, 0), c.first_message_at_ms, c.last_message_at_ms,
       COALESCE(i.message_count, 0)
FROM imports i
JOIN chats c ON c.import_id = i.id
WHERE i.id = ?1 AND c.id = ?2 AND i.ingest_status = 'ready'
LIMIT 1
)sql",
                                             fmt::arg("preferred", detail::preferred_list_sql("c.id")),
                                             fmt::arg("raw", detail::raw_list_sql("c.id")),
                                             fmt::arg("device", detail::device_identity_columns_sql("i")));
  return sql;
}

// The chat's own messages and those linked to it (query_parts.hpp), merged in time order: the
// compound is ordered by its result columns (time, then id; the direction word stands for both),
// which each arm reads in that order from its index. A window bound that is absent leaves its
// condition out (see window_conditions_sql) so that a window is a seek in the time index.
std::string messages_sql(bool descending, bool from, bool to) {
  std::string arms;
  // The numbers passed are those of the parameters that hold the bounds, with 0 for a bound that
  // is absent. The upper bound stays ?4 even when there is no ?3, so binding does not depend on
  // which bounds are in use.
  for (const detail::ChatMessageArm& arm : detail::chat_message_arms(from ? 3 : 0, to ? 4 : 0)) {
    // No spaces are needed around the words, because each arm's text begins and ends with a line
    // break.
    if (!arms.empty()) arms += "UNION ALL";
    // The handle is joined with LEFT JOIN so that a message without a known sender is still
    // exported, with its sender columns NULL. The arms must yield the same columns in the same
    // order, as UNION ALL pairs them by position.
    arms +=
        fmt::format(R"sql(
SELECT {id}, m.source_message_id, {time}, m.guid, {shown}, m.subject, m.body_source, m.item_type,
       m.associated_message_guid, m.associated_message_type, m.thread_originator_guid, m.reply_to_guid,
       m.balloon_bundle_id, m.destination_caller_id, m.account, m.from_me, m.is_read, m.has_attachments,
       {deleted}, m.service_name,
       NULLIF(h.display_name, ''), NULLIF(h.value, ''), NULLIF(h.normalized_value, ''), {outside},
       {deleted_at}, m.edited_at_ms, m.retracted_at_ms
FROM {from}
LEFT JOIN handles h ON h.id = m.handle_id
WHERE {where}
)sql",
                    fmt::arg("id", arm.id), fmt::arg("time", arm.time), fmt::arg("shown", detail::shown_text_sql("m")),
                    fmt::arg("deleted", arm.deleted), fmt::arg("outside", detail::sender_outside_chat_sql("m", "?2")),
                    fmt::arg("deleted_at", arm.deleted_at), fmt::arg("from", arm.from), fmt::arg("where", arm.where));
  }
  return fmt::format("{}ORDER BY 3 {dir}, 1 {dir}\n", arms, fmt::arg("dir", descending ? "DESC" : "ASC"));
}

// Returns one of eight prepared texts, one for each mix of direction, lower bound and upper bound,
// all built together on the first call. The reference stays valid for the life of the program.
const std::string& messages_sql_for(bool descending, bool from, bool to) {
  static const auto texts = [] {
    std::array<std::string, 8> all;
    // The index is read as three bits: 4 for descending, 2 for a lower bound, 1 for an upper
    // bound.
    for (size_t v = 0; v < all.size(); ++v) all[v] = messages_sql((v & 4) != 0, (v & 2) != 0, (v & 1) != 0);
    return all;
  }();
  // The weights must match those used to fill the array. Descending with just an upper bound gives
  // 4 + 0 + 1 = 5, and entry 5 was built with exactly those flags.
  return texts[(descending ? 4 : 0) + (from ? 2 : 0) + (to ? 1 : 0)];
}

// The columns of a reaction record. The owner's own reactions often have no handle; they are
// credited to the import's owner.
#define CORVANE_REACTION_COLUMNS \
  "SELECT r.message_id, m.source_message_id, r.source_message_id, h.source_handle_id,\n" \
  "       COALESCE(NULLIF(h.value, ''),\n" \
  "                CASE WHEN COALESCE(r.actor_from_me, 0) = 1\n" \
  "                     THEN COALESCE(NULLIF(i.owner_phone_number, ''), NULLIF(i.owner_apple_id, '')) END),\n" \
  "       COALESCE(NULLIF(h.normalized_value, ''),\n" \
  "                CASE WHEN COALESCE(r.actor_from_me, 0) = 1\n" \
  "                     THEN COALESCE(NULLIF(i.owner_phone_number, ''), NULLIF(i.owner_apple_id, '')) END),\n" \
  "       r.reaction_type, r.created_at_ms, r.id"

// The columns of an attachment record.
#define CORVANE_ATTACHMENT_COLUMNS                                                                              \
  "SELECT a.id, ma.message_id, a.backup_relative_path, a.original_filename, a.transfer_name, a.mime_type,\n"    \
  "       a.extracted_text, a.total_bytes, a.sha256, a.resolved_disk_path, a.preview_disk_path, a.retention,\n" \
  "       a.backup_holds_file"

// The {ids} mark is left in the text for collect_for_message_ids to fill. Imports is joined for
// the owner's phone number and Apple ID, which stand in when a reaction is the owner's own and its
// handle gives no address: with an empty phone number and a recorded Apple ID, the Apple ID is
// used. Another person's reaction without a handle keeps its actor fields NULL.
constexpr std::string_view kReactionsSql = "\n" CORVANE_REACTION_COLUMNS R"sql(
FROM reactions r
JOIN messages m ON m.id = r.message_id
JOIN imports i ON i.id = r.import_id
LEFT JOIN handles h ON h.id = r.actor_handle_id
WHERE r.import_id = ?1 AND r.message_id IN ({ids})
ORDER BY r.created_at_ms ASC, r.id ASC
)sql";

// CROSS JOIN keeps the links, found by the listed message ids, as the outer loop. Left to itself
// the planner may walk every attachment of the import and probe each one against the whole id
// list, which grows with the square of a long conversation.
constexpr std::string_view kAttachmentsSql = "\n" CORVANE_ATTACHMENT_COLUMNS R"sql(
FROM message_attachments ma
CROSS JOIN attachments a ON a.id = ma.attachment_id
WHERE a.import_id = ?1 AND ma.message_id IN ({ids})
ORDER BY ma.message_id ASC, a.id ASC
)sql";

// Distinct (name, address, normalized address) triples, each placed by its smallest handle id.
constexpr std::string_view kParticipantsSql = R"sql(
SELECT display_name, value, normalized_value
FROM (
  SELECT NULLIF(h.display_name, '') AS display_name, NULLIF(h.value, '') AS value,
         NULLIF(h.normalized_value, '') AS normalized_value, MIN(h.id) AS first_handle_id
  FROM chat_handles ch
  JOIN chats c ON c.id = ch.chat_id
  JOIN handles h ON h.id = ch.handle_id
  WHERE c.import_id = ?1 AND ch.chat_id = ?2
  GROUP BY 1, 2, 3
)
ORDER BY first_handle_id ASC
)sql";

// The reactions and attachments of a time window of one chat, walked from the chat's messages
// (the time indexes of its own and its linked messages) rather than from a list of their ids. The
// compounds are ordered by result column: a reaction's time and id (8, 9), an attachment's
// message and id (2, 1).
std::string window_reactions_sql(bool from, bool to) {
  // The flags must be the ones later passed as bounds to prepare_window, since they decide whether
  // ?3 and ?4 occur in the text.
  std::string arms;
  for (const detail::ChatMessageArm& arm : detail::chat_message_arms(from ? 3 : 0, to ? 4 : 0)) {
    if (!arms.empty()) arms += "UNION ALL";
    // The reaction columns name m, so the arm's FROM has to supply the message under that alias.
    // In SQLite a CROSS JOIN fixes the loop order, which keeps the chat's messages outermost and
    // looks up reactions for each of them.
    arms += fmt::format("\n" CORVANE_REACTION_COLUMNS R"sql(
FROM {from}
CROSS JOIN reactions r ON r.message_id = m.id
JOIN imports i ON i.id = r.import_id
LEFT JOIN handles h ON h.id = r.actor_handle_id
WHERE {where} AND r.import_id = ?1
)sql",
                        fmt::arg("from", arm.from), fmt::arg("where", arm.where));
  }
  // A compound SELECT is sorted by the position of its result columns. A column added to the
  // reaction macro before the time would shift these numbers as well as those in
  // read_reaction_row.
  return arms + "ORDER BY 8 ASC, 9 ASC\n";
}

std::string window_attachments_sql(bool from, bool to) {
  std::string arms;
  for (const detail::ChatMessageArm& arm : detail::chat_message_arms(from ? 3 : 0, to ? 4 : 0)) {
    if (!arms.empty()) arms += "UNION ALL";
    // Both joins are CROSS JOINs, so the walk goes from message to link to attachment in that
    // order. An attachment linked to two messages of the window yields two rows, each with its own
    // message id.
    arms += fmt::format("\n" CORVANE_ATTACHMENT_COLUMNS R"sql(
FROM {from}
CROSS JOIN message_attachments ma ON ma.message_id = m.id
CROSS JOIN attachments a ON a.id = ma.attachment_id
WHERE {where} AND a.import_id = ?1
)sql",
                        fmt::arg("from", arm.from), fmt::arg("where", arm.where));
  }
  // The order is by message id and not by message time. If message 9 is older than message 4, the
  // attachments of 4 still come first.
  return arms + "ORDER BY 2 ASC, 1 ASC\n";
}

// Builds one SELECT that adds up a count for each arm: arms with 120 and 3 messages give 123.
// Adding agrees with the UNION ALL of messages_sql, which likewise does not merge rows across
// arms.
std::string window_count_sql(bool from, bool to) {
  std::string counts;
  for (const detail::ChatMessageArm& arm : detail::chat_message_arms(from ? 3 : 0, to ? 4 : 0)) {
    counts +=
        fmt::format("{}(SELECT COUNT(*) FROM {} WHERE {})", counts.empty() ? "SELECT " : " + ", arm.from, arm.where);
  }
  return counts;
}

// A statement of one chat's time window with its parameters bound.
StoreResult<corvane::sqlite::Statement> prepare_window(Connection& connection, const std::string& sql,
                                                       std::string_view import_id, std::int64_t chat_id,
                                                       std::optional<std::int64_t> from_ms,
                                                       std::optional<std::int64_t> to_ms) {
  // The text must have been built for the same presence of bounds as the optionals given here. A
  // bound that is present in one and not the other would leave a condition comparing with NULL,
  // which matches nothing, or bind a parameter the text lacks.
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(StoreError::sqlite(statement.error()));
  statement->bind(1, import_id).bind(2, chat_id);
  // A bound that is absent is not bound, because the statement then has no condition that uses it.
  if (from_ms) statement->bind(3, *from_ms);
  if (to_ms) statement->bind(4, *to_ms);
  // The statement is moved into a result of another error type, so the SQLite result it came in
  // cannot be returned as it is.
  return std::move(*statement);
}

// Carries the reaction's own id beside the record, which has no member for it. The id settles the
// order of reactions made at the same time when list_export_reactions sorts.
struct ReactionRow {
  ExportReactionRecord record;
  std::int64_t reaction_id = 0;
};

// The positions follow the SELECT list in messages_sql, 27 columns from 0 to 26. Position 4 is the
// text chosen by shown_text_sql, and 18 and 23 to 24 are expressions too, so they cannot be
// matched to the table by column name.
ExportMessageRecord read_message(RowReader& r) {
  return ExportMessageRecord{
      .id = r.int64(0),
      .source_message_id = r.int64(1),
      .timestamp_utc_ms = r.int64(2),
      .guid = r.optional_text(3),
      .text = r.text(4),
      .subject = r.optional_text(5),
      .body_source = r.optional_text(6),
      .item_type = r.optional_text(7),
      .associated_message_guid = r.optional_text(8),
      .associated_message_type = r.optional_text(9),
      .thread_originator_guid = r.optional_text(10),
      .reply_to_guid = r.optional_text(11),
      .balloon_bundle_id = r.optional_text(12),
      .destination_caller_id = r.optional_text(13),
      .account = r.optional_text(14),
      .from_me = r.flag(15),
      .is_read = r.flag(16),
      .has_attachments = r.flag(17),
      .deleted_best_effort = r.flag(18),
      .service_name = r.optional_text(19),
      .sender_display_name = r.optional_text(20),
      .sender_value = r.optional_text(21),
      .sender_normalized_value = r.optional_text(22),
      .sender_outside_chat = r.flag(23),
      .deleted_at_ms = r.optional_int64(24),
      .edited_at_ms = r.optional_int64(25),
      .retracted_at_ms = r.optional_int64(26),
  };
}

// Serves both the id-list and the window query, which take their columns from the same macro. The
// last column is the reaction's id and goes beside the record, not into it.
ReactionRow read_reaction_row(RowReader& r) {
  return ReactionRow{
      .record =
          ExportReactionRecord{
              .message_id = r.int64(0),
              .source_message_id = r.int64(1),
              .reaction_source_message_id = r.optional_int64(2),
              .actor_handle_id = r.optional_int64(3),
              .actor_raw_value = r.optional_text(4),
              .actor_normalized_value = r.optional_text(5),
              .reaction_type = r.text(6),
              .created_at_ms = r.int64(7),
          },
      .reaction_id = r.int64(8),
  };
}

// A stored yes/no that may be unrecorded: NULL reads as absent, any other integer as "not 0".
std::optional<bool> held_flag(std::optional<std::int64_t> stored) {
  if (!stored) return std::nullopt;
  return *stored != 0;
}

// Serves both attachment queries through their shared macro. The message id comes from the link
// table, so it names the message of this row even when the attachment belongs to several.
ExportAttachmentRecord read_attachment(RowReader& r) {
  return ExportAttachmentRecord{
      .id = r.int64(0),
      .message_id = r.int64(1),
      .backup_relative_path = r.optional_text(2),
      .original_filename = r.optional_text(3),
      .transfer_name = r.optional_text(4),
      .mime_type = r.optional_text(5),
      .extracted_text = r.optional_text(6),
      .total_bytes = r.optional_unsigned(7),
      .sha256 = r.optional_text(8),
      .resolved_disk_path = r.optional_text(9),
      .preview_disk_path = r.optional_text(10),
      .retention = attachment_retention_from_text(r.optional_text(11)),
      .backup_holds_file = held_flag(r.optional_int64(12)),
  };
}

}  // namespace

// Gives an empty optional when the import is unknown or not ready, or when the chat is not one of
// its chats; the caller cannot tell these cases apart.
StoreResult<std::optional<ExportChatScopeSummary>> get_export_chat_scope(Connection& connection,
                                                                         std::string_view import_id,
                                                                         std::int64_t chat_id) {
  auto statement = connection.prepare(scope_sql());
  if (!statement) return std::unexpected(StoreError::sqlite(statement.error()));
  statement->bind(1, import_id).bind(2, chat_id);
  return detail::first_row<ExportChatScopeSummary>(*statement, detail::InvalidText::Replace, [](RowReader& r) {
    // These three are read ahead of the rest because the title and the participant summaries are
    // worked out from them together.
    const auto display_name = r.optional_text(kAfterDevice + 7);
    const auto preferred = r.optional_text(kAfterDevice + 8);
    const auto raw = r.optional_text(kAfterDevice + 9);
    // Filled member by member: a designated initializer cannot name the device fields of the base.
    ExportChatScopeSummary scope;
    scope.import_id = r.text(0);
    scope.backup_id = r.optional_text(1);
    scope.backup_path = r.text(2);
    scope.encrypted = r.flag(3);
    scope.manifest_db_path = r.optional_text(4);
    // Assigning through the base reference sets the device fields alone and leaves the members
    // filled above untouched.
    static_cast<DeviceIdentity&>(scope) = detail::read_device_identity(r, kScopeDeviceColumn);
    scope.backup_created_at_ms = r.optional_int64(kAfterDevice);
    scope.imported_at_ms = r.int64(kAfterDevice + 1);
    scope.owner_phone_number = r.optional_text(kAfterDevice + 2);
    scope.owner_display_name = r.optional_text(kAfterDevice + 3);
    scope.owner_apple_id = r.optional_text(kAfterDevice + 4);
    scope.chat_id = r.int64(kAfterDevice + 5);
    scope.source_chat_id = r.int64(kAfterDevice + 6);
    scope.title = detail::chat_title(display_name, preferred, raw);
    scope.participant_summary = detail::participant_summary(preferred, raw);
    scope.raw_participant_summary = detail::non_empty(raw);
    scope.service_name = r.optional_text(kAfterDevice + 10);
    scope.participant_count = r.count(kAfterDevice + 11);
    scope.message_count = r.count(kAfterDevice + 12);
    scope.first_message_at_ms = r.optional_int64(kAfterDevice + 13);
    scope.last_message_at_ms = r.optional_int64(kAfterDevice + 14);
    // This is the message count of the whole import, whereas message_count above is that of the
    // chat.
    scope.backup_message_count = r.count(kAfterDevice + 15);
    return scope;
  });
}

// Holds the whole window in memory. for_each_export_message runs the same statement with the same
// reader and hands over one record at a time, which suits long chats better.
StoreResult<std::vector<ExportMessageRecord>> list_export_messages(Connection& connection, std::string_view import_id,
                                                                   std::int64_t chat_id,
                                                                   std::optional<std::int64_t> from_ms,
                                                                   std::optional<std::int64_t> to_ms, bool descending) {
  auto statement = prepare_window(connection, messages_sql_for(descending, from_ms.has_value(), to_ms.has_value()),
                                  import_id, chat_id, from_ms, to_ms);
  if (!statement) return std::unexpected(statement.error());
  return detail::collect_rows<ExportMessageRecord>(*statement, detail::InvalidText::Replace, read_message);
}

// The statement stays open while visit runs, so the read on this connection does not end until the
// last call has returned.
StoreResult<void> for_each_export_message(Connection& connection, std::string_view import_id, std::int64_t chat_id,
                                          std::optional<std::int64_t> from_ms, std::optional<std::int64_t> to_ms,
                                          bool descending, const ExportRowVisitor<ExportMessageRecord>& visit) {
  auto statement = prepare_window(connection, messages_sql_for(descending, from_ms.has_value(), to_ms.has_value()),
                                  import_id, chat_id, from_ms, to_ms);
  if (!statement) return std::unexpected(statement.error());
  return detail::for_each_row(*statement, detail::InvalidText::Replace, read_message, visit);
}

StoreResult<std::uint64_t> count_export_messages(Connection& connection, std::string_view import_id,
                                                 std::int64_t chat_id, std::optional<std::int64_t> from_ms,
                                                 std::optional<std::int64_t> to_ms) {
  // Unlike the message query, this text is put together on each call.
  auto statement = prepare_window(connection, window_count_sql(from_ms.has_value(), to_ms.has_value()), import_id,
                                  chat_id, from_ms, to_ms);
  if (!statement) return std::unexpected(statement.error());
  auto count = detail::first_row<std::uint64_t>(*statement, [](RowReader& r) { return r.count(0); });
  if (!count) return std::unexpected(count.error());
  // A SELECT of counts without a FROM of its own yields one row, so the 0 merely covers the empty
  // optional that first_row's type allows.
  return count->value_or(0);
}

// Reactions arrive by time and then id over the whole window, not grouped by message, so a visitor
// has to use message_id to find where each belongs.
StoreResult<void> for_each_export_reaction(Connection& connection, std::string_view import_id, std::int64_t chat_id,
                                           std::optional<std::int64_t> from_ms, std::optional<std::int64_t> to_ms,
                                           const ExportRowVisitor<ExportReactionRecord>& visit) {
  auto statement = prepare_window(connection, window_reactions_sql(from_ms.has_value(), to_ms.has_value()), import_id,
                                  chat_id, from_ms, to_ms);
  if (!statement) return std::unexpected(statement.error());
  // The SQL has already ordered the rows, so the reaction id has no further use here and only the
  // record is passed on.
  return detail::for_each_row(*statement, detail::InvalidText::Replace, read_reaction_row,
                              [&](ReactionRow&& row) { return visit(std::move(row.record)); });
}

// Records come grouped by message in ascending message id, which need not be the order in which
// for_each_export_message delivers the messages.
StoreResult<void> for_each_export_attachment(Connection& connection, std::string_view import_id, std::int64_t chat_id,
                                             std::optional<std::int64_t> from_ms, std::optional<std::int64_t> to_ms,
                                             const ExportRowVisitor<ExportAttachmentRecord>& visit) {
  auto statement = prepare_window(connection, window_attachments_sql(from_ms.has_value(), to_ms.has_value()),
                                  import_id, chat_id, from_ms, to_ms);
  if (!statement) return std::unexpected(statement.error());
  return detail::for_each_row(*statement, detail::InvalidText::Replace, read_attachment, visit);
}

// The ids may be spread over several statements, each sorted by itself. If the first returns
// reactions of times 10 and 30 and the second one of time 20, the joined rows read 10, 30, 20
// until the sort puts 20 in the middle.
StoreResult<std::vector<ExportReactionRecord>> list_export_reactions(Connection& connection, std::string_view import_id,
                                                                     std::span<const std::int64_t> message_ids) {
  auto rows =
      detail::collect_for_message_ids<ReactionRow>(connection, kReactionsSql, import_id, message_ids, read_reaction_row);
  if (!rows) return std::unexpected(rows.error());
  // Each statement answers its own ids in order; the merged list must be in order as a whole.
  std::sort(rows->begin(), rows->end(), [](const ReactionRow& a, const ReactionRow& b) {
    // Comparing the id after the time repeats the ORDER BY of the SQL, so that reactions with
    // equal times keep a fixed order although std::sort is not stable.
    return std::tie(a.record.created_at_ms, a.reaction_id) < std::tie(b.record.created_at_ms, b.reaction_id);
  });
  std::vector<ExportReactionRecord> out;
  out.reserve(rows->size());
  // The records are moved out, which leaves rows with emptied records that are not used again.
  for (auto& row : *rows) out.push_back(std::move(row.record));
  return out;
}

// No sort follows, unlike for reactions: attachments are ordered by message id, the key by which
// the ids are divided among the statements, while a reaction's time says nothing about its message
// id.
StoreResult<std::vector<ExportAttachmentRecord>> list_export_attachments(Connection& connection,
                                                                         std::string_view import_id,
                                                                         std::span<const std::int64_t> message_ids) {
  // The ids are read in ascending order, so the statements' answers follow one another in order.
  return detail::collect_for_message_ids<ExportAttachmentRecord>(connection, kAttachmentsSql, import_id, message_ids,
                                                                 read_attachment);
}

// The query groups handles that agree in name, address and normalized address, with empty text and
// NULL counted as the same. One person with two addresses therefore stays two records. A chat of
// another import gives an empty list.
StoreResult<std::vector<ExportParticipantRecord>> list_export_chat_participants(Connection& connection,
                                                                                std::string_view import_id,
                                                                                std::int64_t chat_id) {
  auto statement = connection.prepare(kParticipantsSql);
  if (!statement) return std::unexpected(StoreError::sqlite(statement.error()));
  statement->bind(1, import_id).bind(2, chat_id);
  const auto read = [](RowReader& r) {
    return ExportParticipantRecord{
        .display_name = r.optional_text(0),
        .value = r.optional_text(1),
        .normalized_value = r.optional_text(2),
    };
  };
  return detail::collect_rows<ExportParticipantRecord>(*statement, detail::InvalidText::Replace, read);
}

}  // namespace corvane::store
