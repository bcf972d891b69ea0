#include "corvane/store/review.hpp"

#include <sqlite3.h>

#include <array>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "query_parts.hpp"
#include "row_reader.hpp"
#include "search_text.hpp"

namespace corvane::store {

using detail::RowReader;

namespace {

constexpr const char* kNoTextPreview = "[No text preview]";

// The participant lists and the newest message are scalar subqueries of the result columns, so
// they are worked out only for the chats returned. The scan follows the chats' recency index and
// stops once `limit` chats have matched; the search looks at the chat's stored search texts
// (chat_search.hpp), and works out those of a chat that has none from its rows.
const std::string& chats_sql() {
  static const std::string sql = fmt::format(
      R"sql(
SELECT c.id, c.source_chat_id, c.display_name, {preferred} AS preferred_list, {raw} AS raw_list,
       CASE WHEN COALESCE(c.participant_count, 0) = 1 THEN {avatar} END AS avatar, c.service_name,
       c.participant_count, c.message_count, c.first_message_at_ms, c.last_message_at_ms, {newest} AS last_text
FROM chats c
WHERE c.import_id = ?1
  AND (?2 = ''
       OR instr(COALESCE(c.search_name, {search_name}), ?2) > 0
       OR instr(COALESCE(c.search_members, {search_members}), ?2) > 0
       OR instr(COALESCE(c.search_last, {search_last}), ?2) > 0)
ORDER BY COALESCE(c.last_message_at_ms, 0) DESC, c.id DESC
LIMIT ?3
)sql",
      fmt::arg("preferred", detail::preferred_list_sql("c.id")), fmt::arg("raw", detail::raw_list_sql("c.id")),
      fmt::arg("avatar", detail::avatar_sql("c.id")),
      fmt::arg("newest", detail::newest_text_sql("c.import_id", "c.id")),
      fmt::arg("search_name", detail::chat_search_name_sql("c")),
      fmt::arg("search_members", detail::chat_search_members_sql("c")),
      fmt::arg("search_last", detail::chat_search_last_sql("c")));
  return sql;
}

// Asks the engine to end the statement running on a connection; see list_review_chats.
struct Interrupt {
  sqlite3* db;
  void operator()() const { sqlite3_interrupt(db); }
};

// Which filters a message query has. The parameters keep fixed numbers: ?1 import, ?2 chat, then
// with a search ?3 search text, ?4 from, ?5 to, ?6 limit, and without one ?3 from, ?4 to, ?5 limit.
// A bound that is absent leaves its condition out of the statement rather than writing
// "?n IS NULL OR ...", which would keep the engine from seeking to the window in the time index.
// A list that goes on from a cursor binds its time and id after the limit.
struct MessageFilter {
  bool search = false;
  bool from = false;
  bool to = false;
  bool before = false;

  int from_param() const { return search ? 4 : 3; }
  int to_param() const { return search ? 5 : 4; }
  int limit_param() const { return search ? 6 : 5; }
  int before_time_param() const { return limit_param() + 1; }
  int before_id_param() const { return limit_param() + 2; }
  size_t variant() const { return (before ? 8 : 0) + (search ? 4 : 0) + (from ? 2 : 0) + (to ? 1 : 0); }
  static MessageFilter of_variant(size_t v) { return {(v & 4) != 0, (v & 2) != 0, (v & 1) != 0, (v & 8) != 0}; }
};

// The conditions of one arm of a chat's messages (query_parts.hpp), the search and the cursor
// included. The cursor is written as "time <= t AND (time < t OR id < i)" so that the engine seeks
// to it in the arm's (time, id) index and reads on from there: a page costs the same however far
// back it lies. A row-value or plain OR form would leave the engine scanning from the newest row.
std::string arm_conditions(const detail::ChatMessageArm& arm, const MessageFilter& filter) {
  std::string conditions = arm.where;
  if (filter.search) conditions += fmt::format(" AND instr(casefold({}), ?3) > 0", detail::shown_text_sql("m"));
  if (filter.before) {
    conditions += fmt::format(" AND {0} <= ?{2} AND ({0} < ?{2} OR {1} < ?{3})", arm.time, arm.id,
                              filter.before_time_param(), filter.before_id_param());
  }
  return conditions;
}

std::vector<detail::ChatMessageArm> arms_of(const MessageFilter& filter) {
  return detail::chat_message_arms(filter.from ? filter.from_param() : 0, filter.to ? filter.to_param() : 0);
}

// The chat's own messages and those linked to it, merged newest first: the compound is ordered by
// its result columns (time, then id), which each arm reads in that order from its index.
std::string messages_sql(const MessageFilter& filter) {
  std::string arms;
  for (const detail::ChatMessageArm& arm : arms_of(filter)) {
    if (!arms.empty()) arms += "UNION ALL";
    arms +=
        fmt::format(R"sql(
SELECT {id}, m.source_message_id,
       CASE WHEN m.from_me = 1 THEN 'You'
            ELSE COALESCE(NULLIF(h.display_name, ''), NULLIF(h.value, ''), NULLIF(c.display_name, ''), 'Unknown')
       END AS sender_label,
       {time}, {shown} AS text, m.from_me, m.has_attachments, {deleted},
       {outside} AS sender_outside_chat, {deleted_at}, m.edited_at_ms, m.retracted_at_ms
FROM {from}
LEFT JOIN handles h ON h.id = m.handle_id
LEFT JOIN chats c ON c.id = ?2
WHERE {conditions}
)sql",
                    fmt::arg("id", arm.id), fmt::arg("time", arm.time), fmt::arg("shown", detail::shown_text_sql("m")),
                    fmt::arg("deleted", arm.deleted), fmt::arg("outside", detail::sender_outside_chat_sql("m", "?2")),
                    fmt::arg("deleted_at", arm.deleted_at), fmt::arg("from", arm.from),
                    fmt::arg("conditions", arm_conditions(arm, filter)));
  }
  return fmt::format("{}ORDER BY 4 DESC, 1 DESC\nLIMIT ?{}\n", arms, filter.limit_param());
}

const std::string& messages_sql_for(const MessageFilter& filter) {
  static const auto texts = [] {
    std::array<std::string, 16> all;
    for (size_t v = 0; v < all.size(); ++v) all[v] = messages_sql(MessageFilter::of_variant(v));
    return all;
  }();
  return texts[filter.variant()];
}

const std::string& count_sql_for(const MessageFilter& filter) {
  static const auto texts = [] {
    std::array<std::string, 8> all;
    for (size_t v = 0; v < all.size(); ++v) {
      const MessageFilter variant = MessageFilter::of_variant(v);
      std::string counts;
      for (const detail::ChatMessageArm& arm : arms_of(variant)) {
        counts += fmt::format("{}(SELECT COUNT(*) FROM {} WHERE {})", counts.empty() ? "SELECT " : " + ", arm.from,
                              arm_conditions(arm, variant));
      }
      all[v] = counts;
    }
    return all;
  }();
  return texts[filter.variant()];
}

// CROSS JOIN keeps the links, found by the listed message ids, as the outer loop. Left to itself
// the planner may walk every attachment of the import and probe each one against the whole id
// list, which grows with the square of a long conversation.
constexpr std::string_view kAttachmentsSql = R"sql(
SELECT a.id, ma.message_id, a.original_filename, a.mime_type, a.transfer_name, a.resolved_disk_path,
       a.preview_disk_path, a.preview_mime_type, a.extracted_text, a.total_bytes
FROM message_attachments ma
CROSS JOIN attachments a ON a.id = ma.attachment_id
WHERE a.import_id = ?1 AND ma.message_id IN ({ids})
ORDER BY ma.message_id ASC, a.id ASC
)sql";

StoreResult<std::int64_t> checked_limit(std::uint64_t limit) {
  if (limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(detail::query_error(fmt::format("limit {} is out of the 64-bit signed range", limit)));
  }
  return static_cast<std::int64_t>(limit);
}

// Prepares a message query (list or count) and binds everything but the limit.
StoreResult<corvane::sqlite::Statement> prepare_message_query(Connection& connection, const std::string& sql,
                                                              const MessageFilter& filter, std::string_view import_id,
                                                              std::int64_t chat_id, const std::string& key,
                                                              std::optional<std::int64_t> from_ms,
                                                              std::optional<std::int64_t> to_ms) {
  if (filter.search) {
    if (auto registered = detail::ensure_search_functions(connection); !registered) {
      return std::unexpected(registered.error());
    }
  }
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(StoreError::sqlite(statement.error()));
  statement->bind(1, import_id).bind(2, chat_id);
  if (filter.search) statement->bind(3, key);
  if (from_ms) statement->bind(filter.from_param(), *from_ms);
  if (to_ms) statement->bind(filter.to_param(), *to_ms);
  return std::move(*statement);
}

}  // namespace

StoreResult<std::vector<ReviewChatSummary>> list_review_chats(Connection& connection, std::string_view import_id,
                                                              std::optional<std::string_view> search,
                                                              std::uint64_t limit, std::stop_token stop) {
  const auto bound_limit = checked_limit(limit);
  if (!bound_limit) return std::unexpected(bound_limit.error());
  if (stop.stop_requested()) return std::unexpected(StoreError::sqlite({SQLITE_INTERRUPT, "interrupted"}));
  if (auto registered = detail::ensure_search_functions(connection); !registered) {
    return std::unexpected(registered.error());
  }
  auto statement = connection.prepare(chats_sql());
  if (!statement) return std::unexpected(StoreError::sqlite(statement.error()));
  statement->bind(1, import_id).bind(2, detail::search_key(search)).bind(3, *bound_limit);
  // A stop request from here on interrupts the statement from the requesting thread; the callback
  // is gone (and waited for) before the connection can close.
  const std::stop_callback interrupt(stop, Interrupt{connection.handle()});
  return detail::collect_rows<ReviewChatSummary>(*statement, detail::InvalidText::Replace, [](RowReader& r) {
    const auto display_name = r.optional_text(2);
    const auto preferred = r.optional_text(3);
    const auto raw = r.optional_text(4);
    auto last_text = r.optional_text(11);
    return ReviewChatSummary{
        .id = r.int64(0),
        .source_chat_id = r.int64(1),
        .title = detail::chat_title(display_name, preferred, raw),
        .preview = last_text && !last_text->empty() ? std::move(*last_text) : std::string(kNoTextPreview),
        .participant_summary = detail::participant_summary(preferred, raw),
        .raw_participant_summary = detail::non_empty(raw),
        .avatar_disk_path = r.optional_text(5),
        .service_name = r.optional_text(6),
        .participant_count = r.count(7),
        .message_count = r.count(8),
        .first_message_at_ms = r.optional_int64(9),
        .last_message_at_ms = r.optional_int64(10),
    };
  });
}

StoreResult<std::vector<ReviewMessageSummary>> list_review_messages(
    Connection& connection, std::string_view import_id, std::int64_t chat_id, std::optional<std::string_view> search,
    std::optional<std::int64_t> from_ms, std::optional<std::int64_t> to_ms, std::uint64_t limit,
    std::optional<ReviewMessageCursor> before) {
  const auto bound_limit = checked_limit(limit);
  if (!bound_limit) return std::unexpected(bound_limit.error());
  const std::string key = detail::search_key(search);
  const bool is_search = !key.empty();
  const MessageFilter filter{is_search, from_ms.has_value(), to_ms.has_value(), before.has_value()};
  auto statement =
      prepare_message_query(connection, messages_sql_for(filter), filter, import_id, chat_id, key, from_ms, to_ms);
  if (!statement) return std::unexpected(statement.error());
  statement->bind(filter.limit_param(), *bound_limit);
  if (before) {
    statement->bind(filter.before_time_param(), before->timestamp_utc_ms)
        .bind(filter.before_id_param(), before->message_id);
  }
  const auto read = [is_search](RowReader& r) {
    return ReviewMessageSummary{
        .message_id = r.int64(0),
        .source_message_id = r.int64(1),
        .sender_label = r.text(2),
        .timestamp_utc_ms = r.int64(3),
        .text = r.text(4),
        .from_me = r.flag(5),
        .has_attachments = r.flag(6),
        .deleted_best_effort = r.flag(7),
        .is_hit = is_search,
        .sender_outside_chat = r.flag(8),
        .deleted_at_ms = r.optional_int64(9),
        .edited_at_ms = r.optional_int64(10),
        .retracted_at_ms = r.optional_int64(11),
    };
  };
  return detail::collect_rows<ReviewMessageSummary>(*statement, detail::InvalidText::Replace, read);
}

StoreResult<std::uint64_t> count_review_messages(Connection& connection, std::string_view import_id,
                                                 std::int64_t chat_id, std::optional<std::string_view> search,
                                                 std::optional<std::int64_t> from_ms,
                                                 std::optional<std::int64_t> to_ms) {
  const std::string key = detail::search_key(search);
  const MessageFilter filter{!key.empty(), from_ms.has_value(), to_ms.has_value()};
  auto statement =
      prepare_message_query(connection, count_sql_for(filter), filter, import_id, chat_id, key, from_ms, to_ms);
  if (!statement) return std::unexpected(statement.error());
  auto count = detail::first_row<std::uint64_t>(*statement, [](RowReader& r) { return r.count(0); });
  if (!count) return std::unexpected(count.error());
  return count->value_or(0);
}

StoreResult<std::vector<ReviewAttachmentSummary>> list_review_attachments(Connection& connection,
                                                                          std::string_view import_id,
                                                                          std::span<const std::int64_t> message_ids) {
  return detail::collect_for_message_ids<ReviewAttachmentSummary>(connection, kAttachmentsSql, import_id, message_ids,
                                                                  [](RowReader& r) {
                                                                    return ReviewAttachmentSummary{
                                                                        .id = r.int64(0),
                                                                        .message_id = r.int64(1),
                                                                        .original_filename = r.optional_text(2),
                                                                        .mime_type = r.optional_text(3),
                                                                        .transfer_name = r.optional_text(4),
                                                                        .resolved_disk_path = r.optional_text(5),
                                                                        .preview_disk_path = r.optional_text(6),
                                                                        .preview_mime_type = r.optional_text(7),
                                                                        .extracted_text = r.optional_text(8),
                                                                        .total_bytes = r.optional_unsigned(9),
                                                                    };
                                                                  });
}

}  // namespace corvane::store
