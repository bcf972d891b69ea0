// A support tool over one backup's Messages database: how many messages have no `text`, which
// other columns that could carry their words are filled, how they spread over services and item
// types, and the newest dozen of them with short previews. Reads only; creates no import.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/sqlite.hpp"
#include "corvane/sms_ingest/error.hpp"

namespace corvane::sms_ingest {

// The `message` columns that may hold a body when `text` is empty, in this order.
inline constexpr std::string_view kMessageBodyCandidateColumns[] = {
    "subject",
    "group_title",
    "associated_message_guid",
    "associated_message_type",
    "thread_originator_guid",
    "reply_to_guid",
    "balloon_bundle_id",
    "payload_data",
    "message_summary_info",
    "attributedBody",
    "expressive_send_style_id",
    "group_action_type",
    "cache_roomnames",
    "destination_caller_id",
};

inline constexpr std::size_t kMessageBodySampleLimit = 12;
inline constexpr std::size_t kMessageBodyPreviewColumns = 6;
inline constexpr std::size_t kMessageBodyPreviewChars = 120;

struct MessageBodyColumnDiagnostics {
  std::string column_name;
  std::optional<std::string> declared_type;  // as PRAGMA table_info reports it ("" when none)
  std::uint64_t non_null_count = 0;
  std::optional<std::uint64_t> non_blank_text_count;  // declared types without BLOB only
  std::optional<std::uint64_t> non_zero_blob_count;   // declared types with BLOB only
  std::uint64_t empty_text_non_null_count = 0;
  std::optional<std::uint64_t> empty_text_non_blank_text_count;
  std::optional<std::uint64_t> empty_text_non_zero_blob_count;
};

struct MessageBodyBucketDiagnostics {
  std::optional<std::string> service_name;
  std::optional<std::string> item_type;
  std::uint64_t message_count = 0;
  std::uint64_t empty_text_count = 0;
  std::uint64_t empty_text_with_attachments_count = 0;
  std::uint64_t empty_text_without_attachments_count = 0;
};

struct MessageBodySample {
  std::int64_t source_message_id = 0;
  std::optional<std::string> guid;
  std::optional<std::string> service_name;
  std::optional<std::string> item_type;
  bool from_me = false;
  bool has_attachments = false;
  std::optional<std::string> text;  // NULL or empty by construction
  std::vector<std::string> field_previews;
};

struct MessageBodyDiagnostics {
  std::string backup_path;  // as passed in
  // The backup's own sms.db file. (An encrypted backup's decrypted copy, the file actually read,
  // has no name that would mean anything outside the call.)
  std::string source_sms_db_path;
  std::string source_schema_variant;
  std::int64_t analyzed_at_ms = 0;
  std::uint64_t message_column_count = 0;
  std::uint64_t attachment_column_count = 0;  // 0 without an `attachment` table
  std::uint64_t total_message_count = 0;
  std::uint64_t empty_text_message_count = 0;
  std::uint64_t empty_text_with_attachments_count = 0;
  std::uint64_t empty_text_without_attachments_count = 0;
  // Rows with an empty text whose attributedBody archive is damaged: its string's length runs past
  // the end of the blob, so the body the import shows is only the part that is left (messages.hpp,
  // attributed_body_string). A sample's preview of such a blob says "partly read".
  std::uint64_t partly_read_body_count = 0;
  std::vector<MessageBodyColumnDiagnostics> candidate_columns;
  std::vector<MessageBodyBucketDiagnostics> empty_text_buckets;
  std::vector<MessageBodySample> sample_messages;
};

// Opens the backup as an import does (an encrypted one needs a non-empty password), without
// progress or cancellation, and analyses its sms.db.
IngestResult<MessageBodyDiagnostics> inspect_backup_message_bodies(std::string_view backup_path,
                                                                   std::optional<std::string_view> password);

// Column names of a table, in PRAGMA table_info order.
IngestResult<std::vector<std::string>> table_columns(corvane::sqlite::Connection& db, std::string_view table);
// The declared type of a `message` column (name compared byte for byte); absent without the column.
IngestResult<std::optional<std::string>> declared_type_for_column(corvane::sqlite::Connection& db,
                                                                  std::string_view column);
IngestResult<std::uint64_t> query_count(corvane::sqlite::Connection& db, const std::string& sql);
// Rows of `message` that satisfy `condition` (SQL made by this program).
IngestResult<std::uint64_t> count_where(corvane::sqlite::Connection& db, std::string_view condition);
// Rows where the column is not NULL and not blank as text; absent for a BLOB column.
IngestResult<std::optional<std::uint64_t>> count_non_blank_text_like_where(corvane::sqlite::Connection& db,
                                                                           std::string_view column,
                                                                           std::string_view condition);
// Rows where the column is a value of at least one byte; absent for a column that is not BLOB.
IngestResult<std::optional<std::uint64_t>> count_non_zero_blob_where(corvane::sqlite::Connection& db,
                                                                     std::string_view column,
                                                                     std::string_view condition);

// The candidate columns present in `message_columns`, most often filled for empty messages first.
IngestResult<std::vector<MessageBodyColumnDiagnostics>> collect_candidate_column_diagnostics(
    corvane::sqlite::Connection& db, const std::vector<std::string>& message_columns);
IngestResult<std::vector<MessageBodyBucketDiagnostics>> collect_message_body_buckets(corvane::sqlite::Connection& db);
IngestResult<std::vector<MessageBodySample>> collect_message_body_samples(
    corvane::sqlite::Connection& db, const std::vector<MessageBodyColumnDiagnostics>& candidate_columns);

// "column: value" as a sample shows it; absent for NULL and blank text. (A sample's damaged
// attributedBody is shown as "attributedBody: <blob {} bytes, partly read>" instead.)
std::optional<std::string> message_body_field_preview(std::string_view column, const corvane::sqlite::Statement& row,
                                                      int index);

}  // namespace corvane::sms_ingest
