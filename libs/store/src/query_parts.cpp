/*
 * Builds SQL text for queries over chats and messages, along with the small rules that turn result
 * columns into titles and summaries. The builders run nothing: aliases and expressions are spliced
 * in as given, so they must be SQL, while values stay numbered parameters for the caller to bind.
 * Fragments nest, with the shown text inside the newest-text subquery and that inside the chat
 * search. The last three functions prepare the chunks that collect_for_message_ids binds and runs.
 */
#include "query_parts.hpp"

#include <sqlite3.h>

#include <algorithm>

#include <fmt/format.h>

namespace corvane::store::detail {

std::string shown_text_sql(std::string_view alias) {
  // NULLIF turns an empty text into NULL so that COALESCE passes over it; the closing '' keeps the
  // result from being NULL.
  return fmt::format("COALESCE(NULLIF({0}.text, ''), NULLIF({0}.body_fallback_text, ''), '')", alias);
}

std::string sender_outside_chat_sql(std::string_view alias, std::string_view chat_id) {
  // A NULL from_me counts as received. The handle must be tested for NULL separately: a NULL
  // equals no member, so NOT EXISTS alone would yield 1 for an unknown sender.
  return fmt::format(
      "CASE WHEN COALESCE({0}.from_me, 0) = 0 AND {0}.handle_id IS NOT NULL AND NOT EXISTS "
      "(SELECT 1 FROM chat_handles member WHERE member.chat_id = {1} AND member.handle_id = {0}.handle_id) "
      "THEN 1 ELSE 0 END",
      alias, chat_id);
}

std::vector<ChatMessageArm> chat_message_arms(int from_param, int to_param) {
  // Both arms share ?1 and ?2, so one set of bindings serves their union. SQLite keeps the written
  // order of a CROSS JOIN, which makes the links the outer loop and lets rows arrive in link time
  // order.
  return {
      ChatMessageArm{
          .from = "messages m",
          .where =
              "m.import_id = ?1 AND m.chat_id = ?2" + window_conditions_sql("m.timestamp_utc_ms", from_param, to_param),
          .id = "m.id",
          .time = "m.timestamp_utc_ms",
          .deleted = "m.deleted_best_effort",
          .deleted_at = "m.deleted_at_ms",
      },
      // The link's time is the message's; the import is checked on the message, as a link row
      // has none of its own.
      ChatMessageArm{
          .from = "chat_message_links l CROSS JOIN messages m ON m.id = l.message_id",
          .where = "l.chat_id = ?2" + window_conditions_sql("l.timestamp_utc_ms", from_param, to_param) +
                   " AND m.import_id = ?1",
          .id = "l.message_id",
          .time = "l.timestamp_utc_ms",
          .deleted = "l.deleted_best_effort",
          .deleted_at = "l.deleted_at_ms",
      },
  };
}

std::string window_conditions_sql(std::string_view column, int from_param, int to_param) {
  std::string conditions;
  // The arguments are parameter numbers, not times: 3 and 0 give only " >= ?3" on the column. The
  // leading AND means the text must follow an existing condition.
  if (from_param != 0) conditions += fmt::format(" AND {} >= ?{}", column, from_param);
  if (to_param != 0) conditions += fmt::format(" AND {} < ?{}", column, to_param);
  return conditions;
}

std::string preferred_list_sql(std::string_view chat_id) {
  // With no participants GROUP_CONCAT gives NULL, which lets callers fall back with COALESCE.
  return fmt::format(
      "(SELECT GROUP_CONCAT(COALESCE(NULLIF(ph.display_name, ''), ph.value), ', ' ORDER BY ph.id) "
      "FROM chat_handles pch JOIN handles ph ON ph.id = pch.handle_id WHERE pch.chat_id = {})",
      chat_id);
}

std::string raw_list_sql(std::string_view chat_id) {
  return fmt::format(
      "(SELECT GROUP_CONCAT(rh.value, ', ' ORDER BY rh.id) "
      "FROM chat_handles rch JOIN handles rh ON rh.id = rch.handle_id WHERE rch.chat_id = {})",
      chat_id);
}

std::string avatar_sql(std::string_view chat_id) {
  return fmt::format(
      "(SELECT MIN(NULLIF(ah.avatar_disk_path, '')) "
      "FROM chat_handles ach JOIN handles ah ON ah.id = ach.handle_id WHERE ach.chat_id = {})",
      chat_id);
}

// The linked arm also names its message table "newest", so one shown-text fragment fits both.
// ORDER BY and LIMIT apply to the whole union: at equal times, linked message 9 wins over own
// message 7. A newest message without text gives '', not an older message's text.
std::string newest_text_sql(std::string_view import_id, std::string_view chat_id) {
  // A compound ordered by its result columns: each side is read newest first through its own
  // index, and the merge takes the first row of the two.
  return fmt::format(
      "(SELECT shown FROM ("
      "SELECT newest.timestamp_utc_ms AS at, newest.id AS id, {shown} AS shown FROM messages newest "
      "WHERE newest.import_id = {import_id} AND newest.chat_id = {chat_id} "
      "UNION ALL "
      "SELECT linked.timestamp_utc_ms, linked.message_id, {shown} FROM chat_message_links linked "
      "CROSS JOIN messages newest ON newest.id = linked.message_id "
      "WHERE linked.chat_id = {chat_id} AND newest.import_id = {import_id} "
      "ORDER BY 1 DESC, 2 DESC LIMIT 1))",
      fmt::arg("shown", shown_text_sql("newest")), fmt::arg("import_id", import_id), fmt::arg("chat_id", chat_id));
}

std::string chat_search_name_sql(std::string_view chat) {
  return fmt::format("casefold(COALESCE({}.display_name, ''))", chat);
}

std::string chat_search_members_sql(std::string_view chat) {
  const std::string id = fmt::format("{}.id", chat);
  return fmt::format("casefold(COALESCE({}, {}, ''))", preferred_list_sql(id), raw_list_sql(id));
}

std::string chat_search_last_sql(std::string_view chat) {
  return fmt::format("casefold(COALESCE({}, ''))",
                     newest_text_sql(fmt::format("{}.import_id", chat), fmt::format("{}.id", chat)));
}

std::string chat_title(const std::optional<std::string>& display_name, const std::optional<std::string>& preferred,
                       const std::optional<std::string>& raw) {
  // With a name and raw list both "+1, +2" and a preferred list "Ann, Bob", the title is "Ann,
  // Bob".
  if (display_name && !display_name->empty() && (!raw || *display_name != *raw)) return *display_name;
  if (preferred && !preferred->empty()) return *preferred;
  if (raw && !raw->empty()) return *raw;
  return "Unknown conversation";
}

std::optional<std::string> participant_summary(const std::optional<std::string>& preferred,
                                               const std::optional<std::string>& raw) {
  if (preferred && !preferred->empty()) return preferred;
  return non_empty(raw);
}

std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

StoreResult<corvane::sqlite::Transaction> begin_write(Connection& connection) {
  auto transaction = corvane::sqlite::Transaction::begin(connection, corvane::sqlite::Transaction::Mode::Immediate);
  if (!transaction) return std::unexpected(StoreError::sqlite(transaction.error()));
  return std::move(*transaction);
}

size_t max_ids_per_statement(Connection& connection) {
  // Passing -1 reads the limit without changing it.
  const int limit = sqlite3_limit(connection.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  // One parameter is kept for the import id, so a limit of 1000 leaves 999 ids. The floor of 1
  // keeps the caller's chunk loop advancing.
  return limit > 1 ? static_cast<size_t>(limit - 1) : 1;
}

std::string in_list_sql(std::string_view sql_template, size_t count) {
  std::string placeholders;
  placeholders.reserve(count * 3);
  // SQLite numbers a bare ? one above the highest parameter so far, so the template must mention
  // ?1 before {ids} for the ids to start at ?2.
  for (size_t i = 0; i < count; ++i) placeholders += i == 0 ? "?" : ", ?";
  return fmt::format(fmt::runtime(sql_template), fmt::arg("ids", placeholders));
}

std::vector<std::int64_t> distinct_sorted(std::span<const std::int64_t> ids) {
  std::vector<std::int64_t> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  // unique drops only adjacent repeats, hence the sort first: 5, 2, 5 becomes 2, 5. A repeat left
  // in could land in two chunks and return its rows twice.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return sorted;
}

}  // namespace corvane::store::detail
