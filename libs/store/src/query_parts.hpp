// Pieces shared by the library's queries: the shown text of a message, a chat's participant lists
// and title, and reads keyed by a list of message ids.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/store/error.hpp"
#include "corvane/store/library_file.hpp"
#include "row_reader.hpp"

namespace corvane::store::detail {

// The message text, else its fallback text, else '' — for the message table alias `alias`.
std::string shown_text_sql(std::string_view alias);

// 1 for a received message whose handle is known and is not one of the participants of the chat
// whose id is the SQL expression `chat_id` (a sender the chat's member list does not name), else 0
// — for the message table alias `alias`.
std::string sender_outside_chat_sql(std::string_view alias, std::string_view chat_id);

// One of the two sources of the messages a chat shows: its own (messages.chat_id) and those linked
// to it (chat_message_links). Each is read through its own time index; a query over a chat is the
// UNION ALL of the two, ordered by result column so that the engine merges the two ordered
// streams (and stops early under a limit) instead of sorting them. Both name the message `m`.
struct ChatMessageArm {
  std::string from;        // the FROM clause
  std::string where;       // import ?1, chat ?2, and the window
  std::string id;          // the message id, in the order of the time index
  std::string time;        // the message's time, in the order of the time index
  std::string deleted;     // deleted_best_effort in this chat
  std::string deleted_at;  // deleted_at_ms in this chat
};
// The own and the linked arm of the chat ?2 of the import ?1, with the window of
// window_conditions_sql (parameter 0: no bound).
std::vector<ChatMessageArm> chat_message_arms(int from_param, int to_param);

// " AND {column} >= ?{from_param}" and " AND {column} < ?{to_param}", each only when its parameter
// number is not 0: the half-open window [from, to) with an absent bound left open.
std::string window_conditions_sql(std::string_view column, int from_param, int to_param);

// Scalar subqueries over the participants of the chat whose id is the SQL expression `chat_id`.
// The lists follow the handles' ids so that the same chat always reads the same way.
// Preferred: each contact name, or the address when the name is empty, joined with ", ".
std::string preferred_list_sql(std::string_view chat_id);
// Raw: the addresses joined with ", ".
std::string raw_list_sql(std::string_view chat_id);
// The smallest non-empty contact-picture path among the participants.
std::string avatar_sql(std::string_view chat_id);

// The shown text of the newest message of the chat whose id is the SQL expression `chat_id` in the
// import `import_id` (latest time, then greatest id), its own messages and those linked to it; NULL
// when the chat has no message.
std::string newest_text_sql(std::string_view import_id, std::string_view chat_id);

// What the chat search looks in, folded, for the chat whose table alias is `chat`, worked out from
// the rows: its name, its participant list (the preferred one, else the raw one) and the shown text
// of its newest message, each the empty text when absent. casefold() must be registered.
std::string chat_search_name_sql(std::string_view chat);
std::string chat_search_members_sql(std::string_view chat);
std::string chat_search_last_sql(std::string_view chat);

// "Unknown conversation" unless the chat's name or a participant list says better: the chat's own
// name when it is not merely the list of addresses, else the preferred list, else the raw list.
std::string chat_title(const std::optional<std::string>& display_name, const std::optional<std::string>& preferred,
                       const std::optional<std::string>& raw);

// The preferred list, else the raw list; absent when both are empty.
std::optional<std::string> participant_summary(const std::optional<std::string>& preferred,
                                               const std::optional<std::string>& raw);

// A write transaction that holds the write lock from its start (BEGIN IMMEDIATE). A deferred one
// that reads first and writes later fails outright when another connection commits in between,
// and waiting for the lock cannot save it; taking the lock first makes the busy timeout apply.
StoreResult<corvane::sqlite::Transaction> begin_write(Connection& connection);

// An empty text read as absent.
std::optional<std::string> non_empty(std::optional<std::string> text);

// Runs `sql_template` (whose "{ids}" stands for the IN list's placeholders, ?2 onwards; ?1 is the
// import id) for the distinct ids in ascending order, in as many statements as the engine's limit
// on bound parameters requires, and collects the rows of all of them in that order. Text that is
// not valid UTF-8 is read with U+FFFD (these are reads of imported content).
template <class T, class Read>
StoreResult<std::vector<T>> collect_for_message_ids(Connection& connection, std::string_view sql_template,
                                                    std::string_view import_id, std::span<const std::int64_t> ids,
                                                    Read&& read);

// How many ids one statement may bind next to the import id.
size_t max_ids_per_statement(Connection& connection);

std::string in_list_sql(std::string_view sql_template, size_t count);

std::vector<std::int64_t> distinct_sorted(std::span<const std::int64_t> ids);

template <class T, class Read>
StoreResult<std::vector<T>> collect_for_message_ids(Connection& connection, std::string_view sql_template,
                                                    std::string_view import_id, std::span<const std::int64_t> ids,
                                                    Read&& read) {
  std::vector<T> out;
  if (ids.empty()) return out;
  const std::vector<std::int64_t> sorted = distinct_sorted(ids);
  const size_t chunk = max_ids_per_statement(connection);
  std::optional<corvane::sqlite::Statement> full;  // reused for every chunk of the full size
  for (size_t start = 0; start < sorted.size(); start += chunk) {
    const size_t count = std::min(chunk, sorted.size() - start);
    std::optional<corvane::sqlite::Statement> partial;
    corvane::sqlite::Statement* statement;
    if (count == chunk && full) {
      full->reset();
      full->clear_bindings();
      statement = &*full;
    } else {
      auto prepared = connection.prepare(in_list_sql(sql_template, count));
      if (!prepared) return std::unexpected(StoreError::sqlite(prepared.error()));
      auto& slot = count == chunk ? full : partial;
      slot.emplace(std::move(*prepared));
      statement = &*slot;
    }
    statement->bind(1, import_id);
    for (size_t i = 0; i < count; ++i) statement->bind(static_cast<int>(i + 2), sorted[start + i]);
    auto rows = collect_rows<T>(*statement, InvalidText::Replace, read, std::move(out));
    if (!rows) return std::unexpected(rows.error());
    out = std::move(*rows);
  }
  return out;
}

}  // namespace corvane::store::detail
