/*
 * Keeps the records of export jobs and of the files they produced. A job is inserted with the
 * status its caller gives, then moved to running, completed or failed by plain UPDATEs that do not
 * look at the status it had. Single-statement writes go through run, while replacing artifacts and
 * deleting a job open a write transaction of their own. Row counts come from connection.changes(),
 * which has to be read before another write runs on the same connection.
 */
#include "corvane/store/export_jobs.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <sqlite3.h>

#include "query_parts.hpp"
#include "row_reader.hpp"

namespace corvane::store {

using detail::RowReader;

namespace {

// The LEFT JOIN keeps jobs without artifacts, for which COUNT(a.id) gives 0 and the path is NULL.
// The COALESCE ranks the artifact types, so a job with a PDF and a zip package shows the zip's
// path; among several files of one type MAX takes the path that sorts last. The import is only
// probed with NOT EXISTS, so a job whose import is gone is still listed, with that flag set.
constexpr std::string_view kListJobsSql = R"sql(
SELECT j.id, j.import_id, j.status, j.format, j.scope_json, j.output_dir, j.created_at_ms, j.started_at_ms,
       j.finished_at_ms, j.error_text, j.message_count,
       COUNT(a.id),
       COALESCE(MAX(CASE WHEN a.artifact_type = 'zip_package' THEN a.file_path END),
                MAX(CASE WHEN a.artifact_type = 'json_document' THEN a.file_path END),
                MAX(CASE WHEN a.artifact_type = 'xlsx_document' THEN a.file_path END),
                MAX(CASE WHEN a.artifact_type = 'pdf_document' THEN a.file_path END),
                MAX(CASE WHEN a.artifact_type = 'html_document' THEN a.file_path END)),
       NOT EXISTS (SELECT 1 FROM imports i WHERE i.id = j.import_id)
FROM export_jobs j
LEFT JOIN export_artifacts a ON a.export_job_id = j.id
WHERE ?1 IS NULL OR j.import_id = ?1
GROUP BY j.id, j.import_id, j.status, j.format, j.scope_json, j.output_dir, j.created_at_ms, j.started_at_ms,
         j.finished_at_ms, j.error_text, j.message_count
ORDER BY j.created_at_ms DESC, j.id DESC
LIMIT ?2
)sql";

// A path "ends in" ?1 when it is ?1 or its text ends with "/" ?1, once trailing slashes are gone.
constexpr std::string_view kExportPathsNamedSql = R"sql(
SELECT output_dir FROM export_jobs
WHERE rtrim(output_dir, '/') = ?1 OR substr(rtrim(output_dir, '/'), -length(?1) - 1) = '/' || ?1
UNION ALL
SELECT file_path FROM export_artifacts
WHERE rtrim(file_path, '/') = ?1 OR substr(rtrim(file_path, '/'), -length(?1) - 1) = '/' || ?1
)sql";

StoreError error_of(const corvane::sqlite::Error& error) { return StoreError::sqlite(error); }

// Binds the arguments to ?1, ?2 and so on in the order given. The comma fold runs from left to
// right, which is what makes the increment of index match each argument to its parameter.
template <class... Args>
StoreResult<void> run(Connection& connection, std::string_view sql, const Args&... args) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(error_of(statement.error()));
  int index = 1;
  (statement->bind(index++, args), ...);
  return from_sqlite(statement->run());
}

}  // namespace

StoreResult<void> create_export_job(Connection& connection, const ExportJobInsert& job) {
  // The row has no key on its import (it outlives it), so the import is looked up here.
  auto inserted =
      run(connection,
          "INSERT INTO export_jobs (id, import_id, status, format, scope_json, output_dir, created_at_ms) "
          "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7 WHERE EXISTS (SELECT 1 FROM imports WHERE id = ?2)",
          job.id, job.import_id, job.status, job.format, job.scope_json, job.output_dir, job.created_at_ms);
  if (!inserted) return inserted;
  // When the EXISTS test fails the INSERT adds no row and still succeeds, so the row count is the
  // sole sign of a missing import. It is reported as a constraint error, the code a broken foreign
  // key would give.
  if (connection.changes() == 0) {
    return std::unexpected(StoreError::sqlite({SQLITE_CONSTRAINT, fmt::format("import {} not found", job.import_id)}));
  }
  return {};
}

// Clearing error_text keeps a job that is started again from showing the text of an earlier
// failure.
StoreResult<void> mark_export_job_started(Connection& connection, std::string_view job_id, std::int64_t started_at_ms) {
  return run(connection,
             "UPDATE export_jobs SET status = 'running', started_at_ms = ?2, error_text = NULL WHERE id = ?1", job_id,
             started_at_ms);
}

StoreResult<void> mark_export_job_completed(Connection& connection, std::string_view job_id,
                                            std::int64_t finished_at_ms, std::uint64_t message_count) {
  // No export holds 2^63 messages; the clamp only keeps the value inside the engine's range.
  const auto stored_count = static_cast<std::int64_t>(
      std::min<std::uint64_t>(message_count, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  return run(connection,
             "UPDATE export_jobs SET status = 'completed', finished_at_ms = ?2, error_text = NULL, message_count = ?3 "
             "WHERE id = ?1",
             job_id, finished_at_ms, stored_count);
}

StoreResult<void> mark_export_job_failed(Connection& connection, std::string_view job_id, std::int64_t finished_at_ms,
                                         std::string_view error_text) {
  return run(connection, "UPDATE export_jobs SET status = 'failed', finished_at_ms = ?2, error_text = ?3 WHERE id = ?1",
             job_id, finished_at_ms, error_text);
}

// Jobs already completed or failed keep their status, time and text. The result is the number of
// jobs changed, 0 when none was queued or running.
StoreResult<std::uint64_t> fail_unfinished_export_jobs(Connection& connection, std::int64_t finished_at_ms,
                                                       std::string_view error_text) {
  auto marked = run(connection,
                    "UPDATE export_jobs SET status = 'failed', finished_at_ms = ?1, error_text = ?2 "
                    "WHERE status IN ('queued', 'running')",
                    finished_at_ms, error_text);
  if (!marked) return std::unexpected(marked.error());
  return static_cast<std::uint64_t>(connection.changes());
}

// The old artifacts go and the new ones come in one transaction. The commit is reached only after
// each insert has succeeded, so an error on the way leaves the change uncommitted. An empty span
// just removes what the job had.
StoreResult<void> replace_export_artifacts(Connection& connection, std::string_view job_id,
                                           std::span<const ExportArtifactInsert> artifacts) {
  auto transaction = detail::begin_write(connection);
  if (!transaction) return std::unexpected(transaction.error());
  {
    if (auto cleared = run(connection, "DELETE FROM export_artifacts WHERE export_job_id = ?1", job_id); !cleared) {
      return cleared;
    }
    // The enclosing block ends the life of this statement before the commit.
    auto insert = connection.prepare(
        "INSERT INTO export_artifacts (export_job_id, artifact_type, file_path, total_bytes, sha256) "
        "VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!insert) return std::unexpected(error_of(insert.error()));
    for (const auto& artifact : artifacts) {
      std::optional<std::int64_t> total_bytes;
      // SQLite integers are signed 64-bit. A size of 9223372036854775807 is stored, one byte more
      // leaves total_bytes empty and the column NULL, where a plain cast would have stored a
      // negative size.
      if (artifact.total_bytes &&
          *artifact.total_bytes <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        total_bytes = static_cast<std::int64_t>(*artifact.total_bytes);
      }
      // A statement that has been stepped must be reset before it accepts new values, and a reset
      // alone keeps the old bindings.
      insert->reset();
      insert->clear_bindings();
      insert->bind(1, job_id)
          .bind(2, artifact.artifact_type)
          .bind(3, artifact.file_path)
          .bind(4, total_bytes)
          .bind(5, artifact.sha256);
      if (auto done = insert->run(); !done) return std::unexpected(error_of(done.error()));
    }
  }
  return from_sqlite(transaction->commit());
}

StoreResult<std::vector<ExportJobSummary>> list_export_jobs(Connection& connection,
                                                            std::optional<std::string_view> import_id,
                                                            std::int64_t limit) {
  auto statement = connection.prepare(kListJobsSql);
  if (!statement) return std::unexpected(error_of(statement.error()));
  // An absent import_id leaves ?1 NULL, which makes the WHERE clause true for jobs of every
  // import.
  statement->bind(1, import_id).bind(2, limit);
  return detail::collect_rows<ExportJobSummary>(*statement, [](RowReader& r) {
    return ExportJobSummary{
        .id = r.text(0),
        .import_id = r.text(1),
        .status = r.text(2),
        .format = r.text(3),
        .scope_json = r.text(4),
        .output_dir = r.text(5),
        .created_at_ms = r.int64(6),
        .started_at_ms = r.optional_int64(7),
        .finished_at_ms = r.optional_int64(8),
        .error_text = r.optional_text(9),
        .message_count = r.optional_unsigned(10),
        .artifact_count = r.count(11),
        .primary_artifact_path = r.optional_text(12),
        .import_deleted = r.flag(13),
    };
  });
}

// An unknown job gives an empty optional, not an error.
StoreResult<std::optional<std::string>> get_export_job_output_dir(Connection& connection, std::string_view job_id) {
  auto statement = connection.prepare("SELECT output_dir FROM export_jobs WHERE id = ?1");
  if (!statement) return std::unexpected(error_of(statement.error()));
  statement->bind(1, job_id);
  return detail::first_row<std::string>(*statement, [](RowReader& r) { return r.text(0); });
}

// For the name "a.zip", five characters long, the query compares the last six characters of a path
// with "/a.zip": "/out/a.zip" matches and "/out/ba.zip" does not. Comparing with = and not LIKE
// keeps % and _ in a name literal. UNION ALL does not merge duplicates, so a path can come back
// more than once.
StoreResult<std::vector<std::string>> find_export_paths_named(Connection& connection, std::string_view name) {
  // An empty name would otherwise match paths that are empty or consist of slashes.
  if (name.empty()) return std::vector<std::string>{};
  auto statement = connection.prepare(kExportPathsNamedSql);
  if (!statement) return std::unexpected(error_of(statement.error()));
  statement->bind(1, name);
  return detail::collect_rows<std::string>(*statement, [](RowReader& r) { return r.text(0); });
}

StoreResult<bool> delete_export_job_by_id(Connection& connection, std::string_view job_id) {
  auto transaction = detail::begin_write(connection);
  if (!transaction) return std::unexpected(transaction.error());
  if (auto deleted = run(connection, "DELETE FROM export_jobs WHERE id = ?1", job_id); !deleted) {
    return std::unexpected(deleted.error());
  }
  // Taken directly after the DELETE, whose row count it is; an unknown id commits an empty
  // transaction and returns false.
  const bool existed = connection.changes() > 0;
  if (auto committed = transaction->commit(); !committed) return std::unexpected(error_of(committed.error()));
  return existed;
}

}  // namespace corvane::store
