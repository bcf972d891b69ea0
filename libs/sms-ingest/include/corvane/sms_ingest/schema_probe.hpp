// Probes of the tables and columns a backup's sms.db has. Every source statement of message ingest
// is built from these at run time, an optional column that is missing being replaced by NULL (or a
// constant). Table and column names passed here are fixed names of the program, never outside text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/common/sqlite.hpp"
#include "corvane/sms_ingest/error.hpp"

namespace corvane::sms_ingest {

inline constexpr std::string_view kSchemaIos16Plus = "ios_16_plus";
inline constexpr std::string_view kSchemaIos14To15 = "ios_14_15";
inline constexpr std::string_view kSchemaIos13OrOlder = "ios_13_or_older";

// Only tables count (not views or indexes); the name must match exactly.
IngestResult<bool> table_exists(corvane::sqlite::Connection& db, std::string_view table);
// Case-sensitive; a missing table has no columns.
IngestResult<bool> table_has_column(corvane::sqlite::Connection& db, std::string_view table, std::string_view column);
// The column name, or "NULL".
IngestResult<std::string> column_or_null(corvane::sqlite::Connection& db, std::string_view table,
                                         std::string_view column);
// "{alias}.{column}", or "NULL".
IngestResult<std::string> column_prefixed_or_null(corvane::sqlite::Connection& db, std::string_view table,
                                                  std::string_view column, std::string_view alias);
// Recorded with the import only; no statement depends on it.
IngestResult<std::string> detect_schema_variant(corvane::sqlite::Connection& db);
IngestResult<std::int64_t> total_message_rows(corvane::sqlite::Connection& db);

}  // namespace corvane::sms_ingest
