/*
 * Runs the message-body analysis over one backup and converts its findings into a single JSON row.
 * The command logs the start, calls the ingest code and then logs either the failure or the
 * totals, so each run that gets as far as the log leaves a start line and an outcome line. Errors
 * the analysis returns and exceptions it throws both reach the caller as plain text.
 */
#include "corvane/commands/body_diagnostics.hpp"

#include <exception>

#include <fmt/format.h>

#include "corvane/commands/backup_probes.hpp"
#include "corvane/support_logs/text_log.hpp"
#include "corvane/common/text.hpp"
#include "corvane/support_logs/panic_hook.hpp"

namespace corvane::commands {

using support_logs::append_log_line;
namespace {



}  // namespace

// Builds the three nested arrays first and moves them into the row at the end. Entries keep the
// order in which the diagnostics list them.
Json message_body_diagnostics_row(const sms_ingest::MessageBodyDiagnostics& diagnostics) {
  Json columns = Json::array();
  for (const auto& column : diagnostics.candidate_columns) {
    Json row = Json::object();
    row["columnName"] = column.column_name;
    row["declaredType"] = optional_json(column.declared_type);
    row["nonNullCount"] = column.non_null_count;
    // The optional counts stay distinguishable from zero: an absent one is passed on as absent,
    // while a 0 says that the count was made and found nothing.
    row["nonBlankTextCount"] = optional_json(column.non_blank_text_count);
    row["nonZeroBlobCount"] = optional_json(column.non_zero_blob_count);
    row["emptyTextNonNullCount"] = column.empty_text_non_null_count;
    row["emptyTextNonBlankTextCount"] = optional_json(column.empty_text_non_blank_text_count);
    row["emptyTextNonZeroBlobCount"] = optional_json(column.empty_text_non_zero_blob_count);
    columns.push_back(std::move(row));
  }
  Json buckets = Json::array();
  for (const auto& bucket : diagnostics.empty_text_buckets) {
    Json row = Json::object();
    // Service and item type together label a bucket, and either may be absent; the four counts
    // below are plain numbers.
    row["serviceName"] = optional_json(bucket.service_name);
    row["itemType"] = optional_json(bucket.item_type);
    row["messageCount"] = bucket.message_count;
    row["emptyTextCount"] = bucket.empty_text_count;
    row["emptyTextWithAttachmentsCount"] = bucket.empty_text_with_attachments_count;
    row["emptyTextWithoutAttachmentsCount"] = bucket.empty_text_without_attachments_count;
    buckets.push_back(std::move(row));
  }
  Json samples = Json::array();
  for (const auto& sample : diagnostics.sample_messages) {
    Json row = Json::object();
    row["sourceMessageId"] = sample.source_message_id;
    row["guid"] = optional_json(sample.guid);
    row["serviceName"] = optional_json(sample.service_name);
    row["itemType"] = optional_json(sample.item_type);
    row["fromMe"] = sample.from_me;
    row["hasAttachments"] = sample.has_attachments;
    row["text"] = optional_json(sample.text);
    row["fieldPreviews"] = sample.field_previews;
    samples.push_back(std::move(row));
  }
  Json row = Json::object();
  // Paths may hold bytes that are not UTF-8, while JSON text must be valid Unicode, so both are
  // converted first.
  row["backupPath"] = to_valid_utf8(diagnostics.backup_path);
  row["sourceSmsDbPath"] = to_valid_utf8(diagnostics.source_sms_db_path);
  row["sourceSchemaVariant"] = diagnostics.source_schema_variant;
  row["analyzedAtMs"] = diagnostics.analyzed_at_ms;
  row["messageColumnCount"] = diagnostics.message_column_count;
  row["attachmentColumnCount"] = diagnostics.attachment_column_count;
  row["totalMessageCount"] = diagnostics.total_message_count;
  row["emptyTextMessageCount"] = diagnostics.empty_text_message_count;
  row["emptyTextWithAttachmentsCount"] = diagnostics.empty_text_with_attachments_count;
  row["emptyTextWithoutAttachmentsCount"] = diagnostics.empty_text_without_attachments_count;
  row["partlyReadBodyCount"] = diagnostics.partly_read_body_count;
  row["candidateColumns"] = std::move(columns);
  row["emptyTextBuckets"] = std::move(buckets);
  row["sampleMessages"] = std::move(samples);
  return row;
}

// Without an application data folder the command fails before anything is logged or analysed,
// because the log's path is derived from that folder.
app::CommandResult inspect_backup_message_bodies_command(app::AppHandle& app, const app::CommandArgs& args) {
  auto folder = app.app_data_dir();
  if (!folder) return std::unexpected(folder.error());
  const std::filesystem::path log_path = *folder / "logs" / kIntakeLogName;
  const std::string backup_path = args.string("backupPath");
  append_log_line(log_path, fmt::format("Starting source message-body diagnostics for {}", backup_path));

  // Unlike an import, the password goes over as typed; only a blank one counts as none.
  const std::optional<std::string> given = args.optional_string("password");
  // This view points into the string held by `given`, which must therefore outlive the analysis
  // call. A password of " abc " is handed over with its spaces; one of three spaces leaves the
  // view unset.
  std::optional<std::string_view> password;
  if (given && !trim(*given).empty()) password = *given;

  // Declared outside the try block because the checks and the row below still need it.
  sms_ingest::IngestResult<sms_ingest::MessageBodyDiagnostics> outcome;
  // Whatever the analysis throws is stopped here and becomes an ordinary command error. The
  // handler has to return: going on would treat an outcome that was never assigned as the result.
  try {
    outcome = sms_ingest::inspect_backup_message_bodies(backup_path, password);
  } catch (...) {
    // Taken once inside the handler, so the panic report and the text for the log and the caller
    // describe the same exception.
    const std::exception_ptr failure = std::current_exception();
    support_logs::report_panic(failure);
    const std::string text =
        fmt::format("the diagnostics stopped unexpectedly: {}", support_logs::describe_exception(failure));
    append_log_line(log_path,
                    fmt::format("Source message-body diagnostics task join failed for {}: {}", backup_path, text));
    return std::unexpected(text);
  }
  // Failures that the analysis reports itself arrive here. They are logged and returned with the
  // same text, but without a panic report.
  if (!outcome) {
    const std::string text = outcome.error().display();
    append_log_line(log_path, fmt::format("Source message-body diagnostics failed for {}: {}", backup_path, text));
    return std::unexpected(text);
  }
  // Only the two totals go to the log; the sampled message texts are left to the returned row.
  append_log_line(log_path,
                  fmt::format("Finished source message-body diagnostics for {}: total_messages={}, empty_text={}",
                              backup_path, outcome->total_message_count, outcome->empty_text_message_count));
  return message_body_diagnostics_row(*outcome);
}

}  // namespace corvane::commands
