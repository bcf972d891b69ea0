// The tables, indexes, full-text table and triggers of the library, and the column migrations
// that bring a library written by an earlier version up to date.
#pragma once

#include <string_view>

#include "corvane/store/error.hpp"
#include "corvane/store/library_file.hpp"

namespace corvane::store {

// Runs the schema script (every statement IF NOT EXISTS), then the column migrations in order;
// a library without the chats' search texts gets them in a transaction of their own
// (chat_search.hpp).
StoreResult<void> initialize_schema(Connection& connection);

// ALTER TABLE ... ADD COLUMN unless PRAGMA table_info already lists the column.
StoreResult<void> add_column_if_missing(Connection& connection, std::string_view table, std::string_view column,
                                        std::string_view declaration);

// The schema script itself, as initialize_schema executes it.
std::string_view schema_script();

}  // namespace corvane::store
