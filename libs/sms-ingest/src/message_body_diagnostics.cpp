/*
 * Examines the message table of a backup to show which columns hold content when a message's text
 * is empty. inspect_backup_message_bodies opens the backup, plain or encrypted, measures the
 * candidate columns, groups the messages by service and item type, and collects sample rows. The
 * sorted result of collect_candidate_column_diagnostics decides which columns
 * collect_message_body_samples previews, so the columns must be measured first. Source schemas
 * differ: optional columns and tables are looked up beforehand, and the shared SQL expressions put
 * NULL or 0 in their place. Empty text means NULL or a string of length zero.
 */
#include "corvane/sms_ingest/message_body_diagnostics.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "column_read.hpp"
#include "corvane/backup_probe/discovery.hpp"
#include "corvane/common/clock.hpp"
#include "corvane/common/text.hpp"
#include "corvane/sms_ingest/messages.hpp"
#include "corvane/sms_ingest/opened_source.hpp"
#include "corvane/sms_ingest/schema_probe.hpp"

namespace corvane::sms_ingest {
namespace {

using corvane::sqlite::Connection;
using corvane::sqlite::quote_identifier;

// For queries on message without an alias; kEmptyTextSum makes the same test under the alias m.
// Both, and the queries that spell the test out, must agree, or the totals no longer match the
// buckets.
constexpr std::string_view kEmptyText = "COALESCE(text, '') = ''";
constexpr std::string_view kAttributedBody = "attributedBody";
constexpr std::string_view kEmptyTextSum = "SUM(CASE WHEN COALESCE(m.text, '') = '' THEN 1 ELSE 0 END)";

// Finds BLOB anywhere in the declared type, whatever its ASCII case: "blob" and "LONGBLOB" count,
// an empty declaration does not.
bool declares_blob(std::string_view declared_type) {
  std::string upper(declared_type);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper.find("BLOB") != std::string::npos;
}

// The expressions that the buckets and the samples share, built from what `message` has.
struct MessageExpressions {
  std::string service;
  std::string item_type;
  std::string has_attachment;
};

// The expressions expect message under the alias m. A missing column becomes NULL, so the queries
// keep the same number and order of result columns for every schema.
IngestResult<MessageExpressions> message_expressions(Connection& db) {
  MessageExpressions out;
  auto service = table_has_column(db, "message", "service");
  if (!service) return std::unexpected(service.error());
  out.service = *service ? "m.service" : "NULL";
  auto item_type = table_has_column(db, "message", "item_type");
  if (!item_type) return std::unexpected(item_type.error());
  // Cast to text because the buckets and samples keep the item type as a string.
  out.item_type = *item_type ? "CAST(m.item_type AS TEXT)" : "NULL";
  auto joins = table_exists(db, "message_attachment_join");
  if (!joins) return std::unexpected(joins.error());
  // EXISTS instead of a join keeps one row per message: a message with three attachments is still
  // counted once.
  out.has_attachment =
      *joins ? "EXISTS (SELECT 1 FROM message_attachment_join maj WHERE maj.message_id = m.ROWID)" : "0";
  return out;
}

// Copies the text, because SQLite's own buffer is valid only until the statement steps on or ends.
// NULL becomes an empty optional, distinct from an empty string.
IngestResult<std::optional<std::string>> owned_text(const corvane::sqlite::Statement& statement, int index) {
  auto text = detail::read_optional_text(statement, index);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**text));
}

// The first `limit` Unicode scalar values of valid UTF-8 text, and whether anything was cut.
std::pair<std::string_view, bool> first_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // a continuation byte
    // Cuts only when another character starts after the limit is reached, so text of exactly that
    // length is not marked as cut. With a limit of 2, "añb" gives "añ", three bytes, and true.
    if (chars == limit) return {text.substr(0, i), true};
    ++chars;
  }
  return {text, false};
}

// Whether the blob in that result column is an archived body whose string could be read only in
// part.
bool partly_read_body(const corvane::sqlite::Statement& row, int index) {
  if (row.column_type(index) != SQLITE_BLOB) return false;
  // The pointer belongs to SQLite and holds only until the next step. For a blob of length zero it
  // is null.
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(row.handle(), index));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(row.handle(), index));
  if (data == nullptr || size == 0) return false;
  const auto body = attributed_body_string(std::span<const std::uint8_t>(data, size));
  // A body from which no string was obtained at all counts as not partly read.
  return body && body->partly_read;
}

// Decodes the body of each message with empty text, since SQL cannot look inside the archive. A
// source without the column gives 0; the typeof test leaves out NULL and values that are stored as
// another type.
IngestResult<std::uint64_t> count_partly_read_bodies(Connection& db) {
  auto has_column = table_has_column(db, "message", kAttributedBody);
  if (!has_column) return std::unexpected(has_column.error());
  if (!*has_column) return 0;
  auto statement = from_sqlite(db.prepare(fmt::format(
      "SELECT {0} FROM message WHERE {1} AND typeof({0}) = 'blob'", quote_identifier(kAttributedBody), kEmptyText)));
  if (!statement) return std::unexpected(statement.error());
  std::uint64_t count = 0;
  for (;;) {
    auto row = from_sqlite(statement->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) return count;
    if (partly_read_body(*statement, 0)) ++count;
  }
}

std::string plain_decimal(double value) {
  // Fixed notation with the fewest digits that read back to the same value: 3.0 gives "3",
  // 1e20 gives all twenty-one digits rather than an exponent.
  std::array<char, 400> buffer;
  // The buffer is long enough for the extremes: the largest double has 309 digits before the
  // point, and the smallest, 5e-324, takes 326 characters.
  const auto [end, error] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (error != std::errc()) return fmt::format("{}", value);
  return std::string(buffer.data(), end);
}

}  // namespace

// Goes by the type of the stored value, not the declared one, because SQLite lets a column hold
// either. NULL and blank text give no preview, and a blob shows only its size.
std::optional<std::string> message_body_field_preview(std::string_view column, const corvane::sqlite::Statement& row,
                                                      int index) {
  switch (row.column_type(index)) {
    case SQLITE_INTEGER:
      return fmt::format("{}: {}", column, row.column_int64(index));
    case SQLITE_FLOAT:
      return fmt::format("{}: {}", column, plain_decimal(row.column_double(index)));
    case SQLITE_TEXT: {
      const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(row.handle(), index));
      // Repaired before cutting, because first_chars counts characters correctly only in valid
      // UTF-8. The string must outlive trimmed and shown, which are views into it.
      const std::string text = to_valid_utf8(
          std::string_view(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(row.handle(), index))));
      const std::string_view trimmed = trim(text);
      if (trimmed.empty()) return std::nullopt;
      const auto [shown, cut] = first_chars(trimmed, kMessageBodyPreviewChars);
      return fmt::format("{}: {}{}", column, shown, cut ? "..." : "");
    }
    case SQLITE_BLOB:
      return fmt::format("{}: <blob {} bytes>", column, sqlite3_column_bytes(row.handle(), index));
    default:
      return std::nullopt;
  }
}

// Names come in the order of the table. SQLite returns no rows for an unknown table here, so that
// gives an empty list and not an error.
IngestResult<std::vector<std::string>> table_columns(Connection& db, std::string_view table) {
  auto statement = from_sqlite(db.prepare(fmt::format("PRAGMA table_info({})", quote_identifier(table))));
  if (!statement) return std::unexpected(statement.error());
  std::vector<std::string> columns;
  for (;;) {
    auto row = from_sqlite(statement->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) return columns;
    auto name = owned_text(*statement, 1);
    if (!name) return std::unexpected(name.error());
    columns.push_back(name->value_or(""));
  }
}

// An empty optional means that message has no such column; an empty string means that the column
// exists but was declared without a type. The two counting functions below depend on this
// difference. The name must match exactly, although SQLite itself ignores case in column names.
IngestResult<std::optional<std::string>> declared_type_for_column(Connection& db, std::string_view column) {
  auto statement = from_sqlite(db.prepare(fmt::format("PRAGMA table_info({})", quote_identifier("message"))));
  if (!statement) return std::unexpected(statement.error());
  for (;;) {
    auto row = from_sqlite(statement->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::string>();
    auto name = detail::read_optional_text(*statement, 1);
    if (!name) return std::unexpected(name.error());
    if (!*name || **name != column) continue;
    auto type = owned_text(*statement, 2);
    if (!type) return std::unexpected(type.error());
    return std::optional<std::string>(type->value_or(""));
  }
}

// For queries that give a single count. COUNT(*) without GROUP BY yields one row even for an empty
// table, so getting none is treated as an error.
IngestResult<std::uint64_t> query_count(Connection& db, const std::string& sql) {
  auto statement = from_sqlite(db.prepare(sql));
  if (!statement) return std::unexpected(statement.error());
  auto row = from_sqlite(statement->step());
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(IngestError::sqlite("query returned no rows"));
  return detail::read_count(*statement, 0);
}

// The condition goes into the SQL as it stands, so it must be built from fixed text and quoted
// column names.
IngestResult<std::uint64_t> count_where(Connection& db, std::string_view condition) {
  return query_count(db, fmt::format("SELECT COUNT(*) FROM {} WHERE {}", quote_identifier("message"), condition));
}

// An empty result means that the question does not apply, because the column is missing or
// declared as a blob; 0 means that it was asked and no row matched.
IngestResult<std::optional<std::uint64_t>> count_non_blank_text_like_where(Connection& db, std::string_view column,
                                                                           std::string_view condition) {
  auto type = declared_type_for_column(db, column);
  if (!type) return std::unexpected(type.error());
  if (!*type || declares_blob(**type)) return std::optional<std::uint64_t>();
  const std::string quoted = quote_identifier(column);
  // The cast lets numbers count as text. SQLite's TRIM removes only spaces, so a value that is
  // just a line break counts as not blank.
  auto count = query_count(db, fmt::format("SELECT COUNT(*) FROM {} WHERE {} AND {} IS NOT NULL AND "
                                           "TRIM(CAST({} AS TEXT)) <> ''",
                                           quote_identifier("message"), condition, quoted, quoted));
  if (!count) return std::unexpected(count.error());
  return std::optional<std::uint64_t>(*count);
}

// The counterpart for blob columns. Both functions decide with declares_blob, so an existing
// column gets a value from exactly one of them; a column declared without a type goes to the text
// count.
IngestResult<std::optional<std::uint64_t>> count_non_zero_blob_where(Connection& db, std::string_view column,
                                                                     std::string_view condition) {
  auto type = declared_type_for_column(db, column);
  if (!type) return std::unexpected(type.error());
  if (!*type || !declares_blob(**type)) return std::optional<std::uint64_t>();
  const std::string quoted = quote_identifier(column);
  auto count = query_count(db, fmt::format("SELECT COUNT(*) FROM {} WHERE {} AND {} IS NOT NULL AND length({}) > 0",
                                           quote_identifier("message"), condition, quoted, quoted));
  if (!count) return std::unexpected(count.error());
  return std::optional<std::uint64_t>(*count);
}

// Measures each known candidate column twice, over all messages and over those with empty text,
// which shows whether it is filled where text is not.
IngestResult<std::vector<MessageBodyColumnDiagnostics>> collect_candidate_column_diagnostics(
    Connection& db, const std::vector<std::string>& message_columns) {
  std::vector<MessageBodyColumnDiagnostics> out;
  for (const std::string_view column : kMessageBodyCandidateColumns) {
    // Queries that name a missing column would fail, so such a candidate is left out of the
    // result.
    if (std::ranges::find(message_columns, column) == message_columns.end()) continue;
    const std::string quoted = quote_identifier(column);
    MessageBodyColumnDiagnostics d;
    d.column_name = column;
    auto type = declared_type_for_column(db, column);
    if (!type) return std::unexpected(type.error());
    d.declared_type = std::move(*type);
    auto non_null = count_where(db, fmt::format("{} IS NOT NULL", quoted));
    if (!non_null) return std::unexpected(non_null.error());
    d.non_null_count = *non_null;
    // A condition that holds for each row, so the shared function counts over the whole table.
    auto text = count_non_blank_text_like_where(db, column, "1 = 1");
    if (!text) return std::unexpected(text.error());
    d.non_blank_text_count = *text;
    auto blob = count_non_zero_blob_where(db, column, "1 = 1");
    if (!blob) return std::unexpected(blob.error());
    d.non_zero_blob_count = *blob;
    auto empty_non_null = count_where(db, fmt::format("{} AND {} IS NOT NULL", kEmptyText, quoted));
    if (!empty_non_null) return std::unexpected(empty_non_null.error());
    d.empty_text_non_null_count = *empty_non_null;
    auto empty_text = count_non_blank_text_like_where(db, column, kEmptyText);
    if (!empty_text) return std::unexpected(empty_text.error());
    d.empty_text_non_blank_text_count = *empty_text;
    auto empty_blob = count_non_zero_blob_where(db, column, kEmptyText);
    if (!empty_blob) return std::unexpected(empty_blob.error());
    d.empty_text_non_zero_blob_count = *empty_blob;
    out.push_back(std::move(d));
  }
  // Columns filled most often where text is empty come first, as the samples preview from the
  // front of this list. With 40 such rows each, a column with 100 values in total precedes one
  // with 90; the name settles what is still equal, so the order does not vary between runs.
  std::ranges::stable_sort(out, [](const auto& a, const auto& b) {
    if (a.empty_text_non_null_count != b.empty_text_non_null_count) {
      return a.empty_text_non_null_count > b.empty_text_non_null_count;
    }
    if (a.non_null_count != b.non_null_count) return a.non_null_count > b.non_null_count;
    return a.column_name < b.column_name;
  });
  return out;
}

// Groups messages by service and item type, with the buckets that have the most empty texts first.
// If both columns are missing, the grouping is by constants and all messages fall into one bucket.
IngestResult<std::vector<MessageBodyBucketDiagnostics>> collect_message_body_buckets(Connection& db) {
  auto e = message_expressions(db);
  if (!e) return std::unexpected(e.error());
  // The last two sums split the empty texts by attachment: 10 empty ones of which 4 have
  // attachments give 4 and 6. Without the join table the expression is 0, so all of them land in
  // the second.
  const std::string sql = fmt::format(
      "SELECT {0}, {1}, COUNT(*), {2}, "
      "SUM(CASE WHEN COALESCE(m.text, '') = '' AND {3} THEN 1 ELSE 0 END), "
      "SUM(CASE WHEN COALESCE(m.text, '') = '' AND NOT ({3}) THEN 1 ELSE 0 END) "
      "FROM message m GROUP BY {0}, {1} ORDER BY {2} DESC, COUNT(*) DESC",
      e->service, e->item_type, kEmptyTextSum, e->has_attachment);
  auto statement = from_sqlite(db.prepare(sql));
  if (!statement) return std::unexpected(statement.error());
  std::vector<MessageBodyBucketDiagnostics> buckets;
  for (;;) {
    auto row = from_sqlite(statement->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) return buckets;
    MessageBodyBucketDiagnostics bucket;
    auto service = owned_text(*statement, 0);
    if (!service) return std::unexpected(service.error());
    bucket.service_name = std::move(*service);
    auto item_type = owned_text(*statement, 1);
    if (!item_type) return std::unexpected(item_type.error());
    bucket.item_type = std::move(*item_type);
    // The order must match the SELECT above, where the counts start at column 2 after service and
    // item type.
    std::uint64_t* counts[] = {&bucket.message_count, &bucket.empty_text_count,
                               &bucket.empty_text_with_attachments_count, &bucket.empty_text_without_attachments_count};
    for (int i = 0; i < 4; ++i) {
      auto count = detail::read_count(*statement, i + 2);
      if (!count) return std::unexpected(count.error());
      *counts[i] = *count;
    }
    buckets.push_back(std::move(bucket));
  }
}

// Collects the newest messages with empty text, together with what their best filled candidate
// columns hold. Expects the candidates as sorted by collect_candidate_column_diagnostics.
IngestResult<std::vector<MessageBodySample>> collect_message_body_samples(
    Connection& db, const std::vector<MessageBodyColumnDiagnostics>& candidate_columns) {
  auto e = message_expressions(db);
  if (!e) return std::unexpected(e.error());
  auto from_me = table_has_column(db, "message", "is_from_me");
  if (!from_me) return std::unexpected(from_me.error());

  std::vector<std::string_view> previewed;
  // Takes columns from the front up to the limit. One that is NULL in each message would show
  // nothing, so it does not use up a place.
  for (const auto& column : candidate_columns) {
    if (previewed.size() == kMessageBodyPreviewColumns) break;
    if (column.non_null_count > 0) previewed.push_back(column.column_name);
  }
  // The names come from the fixed candidate list, never from the database.
  std::string select = fmt::format("m.ROWID, m.guid, {}, {}, {}, {}, m.text", e->service, e->item_type,
                                   *from_me ? "COALESCE(m.is_from_me, 0)" : "0", e->has_attachment);
  // A sample must have at least one previewed column filled, or it would have nothing to show. Two
  // columns a and b give " AND (m.a IS NOT NULL OR m.b IS NOT NULL)"; without the brackets the OR
  // would let in messages that do have text. With no column to preview the condition is dropped,
  // and the newest messages with empty text are taken.
  std::string any_filled;
  for (const auto column : previewed) {
    select += fmt::format(", m.{}", column);
    any_filled += fmt::format("{}m.{} IS NOT NULL", any_filled.empty() ? "" : " OR ", column);
  }
  const std::string extra = any_filled.empty() ? std::string() : fmt::format(" AND ({})", any_filled);
  auto statement = from_sqlite(db.prepare(
      fmt::format("SELECT {} FROM message m WHERE COALESCE(m.text, '') = ''{} ORDER BY m.date DESC, m.ROWID DESC "
                  "LIMIT {}",
                  select, extra, kMessageBodySampleLimit)));
  if (!statement) return std::unexpected(statement.error());

  std::vector<MessageBodySample> samples;
  for (;;) {
    auto row = from_sqlite(statement->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) return samples;
    MessageBodySample sample;
    for (std::size_t i = 0; i < previewed.size(); ++i) {
      // Columns 0 to 6 are the fixed part of the SELECT, so the third preview, i = 2, is at column
      // 9.
      const int index = static_cast<int>(7 + i);
      // Tested before the general preview, which would give the blob's size without saying that
      // its string was read only in part.
      if (previewed[i] == kAttributedBody && partly_read_body(*statement, index)) {
        sample.field_previews.push_back(fmt::format("{}: <blob {} bytes, partly read>", previewed[i],
                                                    sqlite3_column_bytes(statement->handle(), index)));
      } else if (auto preview = message_body_field_preview(previewed[i], *statement, index)) {
        sample.field_previews.push_back(std::move(*preview));
      }
    }
    auto id = detail::read_int64(*statement, 0);
    if (!id) return std::unexpected(id.error());
    sample.source_message_id = *id;
    // Filled from columns 1 to 3, so the order must match the SELECT: guid, service, item type.
    std::optional<std::string>* texts[] = {&sample.guid, &sample.service_name, &sample.item_type};
    for (int i = 0; i < 3; ++i) {
      auto text = owned_text(*statement, i + 1);
      if (!text) return std::unexpected(text.error());
      *texts[i] = std::move(*text);
    }
    // The SELECT replaces a NULL or a missing is_from_me with 0, so such a message counts as
    // received.
    auto mine = detail::read_int64(*statement, 4);
    if (!mine) return std::unexpected(mine.error());
    sample.from_me = *mine != 0;
    auto attached = detail::read_int64(*statement, 5);
    if (!attached) return std::unexpected(attached.error());
    sample.has_attachments = *attached != 0;
    auto text = owned_text(*statement, 6);
    if (!text) return std::unexpected(text.error());
    sample.text = std::move(*text);
    samples.push_back(std::move(sample));
  }
}

// Runs the whole inspection and returns either a full result or the first error, never a partial
// result. The password matters only for an encrypted backup.
IngestResult<MessageBodyDiagnostics> inspect_backup_message_bodies(std::string_view backup_path,
                                                                   std::optional<std::string_view> password) {
  auto candidate = backup_probe::build_candidate(std::filesystem::path(backup_path));
  if (!candidate) return std::unexpected(IngestError::probe(candidate.error()));
  // The probe itself worked but found no backup at this path, which is a different error from a
  // probe that failed.
  if (!*candidate) return std::unexpected(IngestError::backup_directory_unusable(std::string(backup_path)));

  MessageBodyDiagnostics out;
  out.backup_path = std::string(backup_path);
  // Only a starting value: both branches below overwrite it, so this error does not reach the
  // caller.
  IngestResult<OpenedSource> opened = std::unexpected(IngestError::cancelled());
  // A backup whose encryption state is unknown is opened as a plain one.
  if ((*candidate)->is_encrypted.value_or(false)) {
    if (!password || password->empty()) {
      return std::unexpected(IngestError::password_required(display_path((*candidate)->path)));
    }
    // The inspection reports no progress, so the callback ignores what it gets.
    opened = open_encrypted_source(**candidate, *password, [](const IngestProgress&) {});
  } else {
    opened = open_plain_source(**candidate);
  }
  if (!opened) return std::unexpected(opened.error());
  out.source_sms_db_path = opened->sms_db_path;
  // A reference into opened, which must stay alive until the last query is done.
  Connection& db = opened->sms_db;
  out.analyzed_at_ms = current_time_ms();

  auto message_columns = table_columns(db, "message");
  if (!message_columns) return std::unexpected(message_columns.error());
  out.message_column_count = message_columns->size();
  auto has_attachment_table = table_exists(db, "attachment");
  if (!has_attachment_table) return std::unexpected(has_attachment_table.error());
  // Without the table the column count keeps its initial value; a missing attachment table is not
  // an error here.
  if (*has_attachment_table) {
    auto attachment_columns = table_columns(db, "attachment");
    if (!attachment_columns) return std::unexpected(attachment_columns.error());
    out.attachment_column_count = attachment_columns->size();
  }

  // Has to precede the samples, which choose their columns from this sorted list.
  auto columns = collect_candidate_column_diagnostics(db, *message_columns);
  if (!columns) return std::unexpected(columns.error());
  out.candidate_columns = std::move(*columns);
  auto total = query_count(db, "SELECT COUNT(*) FROM message");
  if (!total) return std::unexpected(total.error());
  out.total_message_count = *total;
  auto empty = query_count(db, "SELECT COUNT(*) FROM message WHERE COALESCE(text, '') = ''");
  if (!empty) return std::unexpected(empty.error());
  out.empty_text_message_count = *empty;
  auto joins = table_exists(db, "message_attachment_join");
  if (!joins) return std::unexpected(joins.error());
  // Checked first because the query would fail without the join table. The count then keeps its
  // initial value.
  if (*joins) {
    auto with = query_count(db,
                            "SELECT COUNT(*) FROM message m WHERE COALESCE(m.text, '') = '' AND EXISTS "
                            "(SELECT 1 FROM message_attachment_join maj WHERE maj.message_id = m.ROWID)");
    if (!with) return std::unexpected(with.error());
    out.empty_text_with_attachments_count = *with;
  }
  auto partly_read = count_partly_read_bodies(db);
  if (!partly_read) return std::unexpected(partly_read.error());
  out.partly_read_body_count = *partly_read;
  auto variant = detect_schema_variant(db);
  if (!variant) return std::unexpected(variant.error());
  out.source_schema_variant = std::move(*variant);
  auto buckets = collect_message_body_buckets(db);
  if (!buckets) return std::unexpected(buckets.error());
  out.empty_text_buckets = std::move(*buckets);
  auto samples = collect_message_body_samples(db, out.candidate_columns);
  if (!samples) return std::unexpected(samples.error());
  out.sample_messages = std::move(*samples);
  // The counts are unsigned and come from separate queries, so the comparison keeps the
  // subtraction from wrapping round to a huge number. 120 empty texts of which 45 have attachments
  // give 75.
  out.empty_text_without_attachments_count = out.empty_text_message_count > out.empty_text_with_attachments_count
                                                 ? out.empty_text_message_count - out.empty_text_with_attachments_count
                                                 : 0;
  return out;
}

}  // namespace corvane::sms_ingest
