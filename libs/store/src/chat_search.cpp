/*
 * Rewrites the three stored search texts of one import's chats in a single UPDATE, after
 * registering the search functions on the connection.
 */
#include "corvane/store/chat_search.hpp"

#include <fmt/format.h>

#include "query_parts.hpp"
#include "search_text.hpp"

namespace corvane::store {
namespace {

const std::string& refresh_sql() {
  static const std::string sql = fmt::format(
      "UPDATE chats SET search_name = {name}, search_members = {members}, search_last = {last} "
      "WHERE import_id = ?1",
      fmt::arg("name", detail::chat_search_name_sql("chats")),
      fmt::arg("members", detail::chat_search_members_sql("chats")),
      fmt::arg("last", detail::chat_search_last_sql("chats")));
  return sql;
}

}  // namespace

StoreResult<void> refresh_chat_search(Connection& connection, std::string_view import_id) {
  // This comes before prepare because SQLite looks up function names while it compiles a
  // statement, so a missing one would fail there and not at run.
  if (auto registered = detail::ensure_search_functions(connection); !registered) return registered;
  auto update = from_sqlite(connection.prepare(refresh_sql()));
  if (!update) return std::unexpected(update.error());
  update->bind(1, import_id);
  return from_sqlite(update->run());
}

}  // namespace corvane::store
