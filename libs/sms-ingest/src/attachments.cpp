/*
 * Brings a backup's attachments into the library: it copies the files the request selects, records
 * one row per attachment and ties the rows to messages already imported. Candidates become plans,
 * plans with a job are copied in parallel, and rows follow only then, because a row stores the
 * hash and paths of its copy. The inserts yield a map from source ROWID to library id that drives
 * the linking, and the linked message ids drive the marking, which also gathers chats. Messages
 * must already be in the library and reachable through the MessageMap. The first error ends the
 * stage, and what was done before it is not undone here.
 */
#include "corvane/sms_ingest/attachments.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "column_read.hpp"
#include "corvane/backup_probe/manifest_lookup.hpp"
#include "corvane/common/text.hpp"
#include "corvane/sms_ingest/attachment_plans.hpp"
#include "corvane/sms_ingest/attachment_retention.hpp"
#include "corvane/sms_ingest/handles_chats.hpp"
#include "corvane/store/attachment_retention.hpp"

namespace corvane::sms_ingest {
namespace {

using corvane::sqlite::Connection;

constexpr std::string_view kStage = "importing_attachments";
constexpr std::string_view kLabel = "Retaining media locally";
// The stage owns the part of the overall bar from 0.8 to 0.97; both opening reports use the start
// and the closing one the end.
constexpr double kStageStart = 0.8;
constexpr double kStageEnd = 0.8 + 0.17;

// The sixteen placeholders follow the column order, and insert_attachment_rows binds by number, so
// a new column means changing both lists together.
constexpr std::string_view kInsertAttachment =
    "INSERT INTO attachments (import_id, source_attachment_id, guid, original_filename, backup_relative_path, "
    "resolved_disk_path, preview_disk_path, preview_mime_type, extracted_text, mime_type, transfer_name, "
    "total_bytes, sha256, created_at_ms, retention, backup_holds_file) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)";

std::optional<std::string> path_text(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  return display_path(*path);
}

// What became of the file, as a report must tell it: a file the backup lacked is not one the
// import chose not to keep, nor one it found but could not copy (an encrypted file whose key
// cannot be unwrapped is held, so its copy failed).
store::AttachmentRetention retention_of(const AttachmentIngestPlan& plan, const RetainedAttachmentFile* file) {
  // A copy in hand settles the matter, so it is tested first. Without one, a plan to retain that
  // has no job counts as missing unless the backup is known to hold the file: an unknown answer
  // counts as missing too. A job that gave no file is a failed copy, whatever backup_holds_file
  // says.
  if (file) return store::AttachmentRetention::Kept;
  if (!plan.retain) return store::AttachmentRetention::NotSelected;
  if (!plan.retention_job && plan.backup_holds_file != true) return store::AttachmentRetention::MissingFromBackup;
  return store::AttachmentRetention::CopyFailed;
}

// Source attachment ROWID -> library attachments.id.
using AttachmentIdMap = std::unordered_map<std::int64_t, std::int64_t>;

// Writes a row for every plan, also for those whose file was not kept, so that a message can still
// show that it had an attachment.
IngestResult<AttachmentIdMap> insert_attachment_rows(Connection& library, std::string_view import_id,
                                                     const std::vector<AttachmentIngestPlan>& plans,
                                                     const RetainedAttachmentMap& retained) {
  auto insert = from_sqlite(library.prepare(kInsertAttachment));
  if (!insert) return std::unexpected(insert.error());
  AttachmentIdMap ids;
  for (const auto& plan : plans) {
    const auto found = retained.find(plan.candidate.rowid);
    const RetainedAttachmentFile* file = found == retained.end() ? nullptr : &found->second;
    insert->reset();
    // Columns that describe the copy (6, 7, 8 and 13) are null when no file was kept. Column 16
    // goes the other way: it is null when the file was kept, and otherwise carries what the plan
    // knows of the backup.
    insert->bind(1, import_id)
        .bind(2, plan.candidate.rowid)
        .bind(3, plan.candidate.guid)
        .bind(4, plan.display_name)
        .bind(5, plan.backup_relative_path)
        .bind(6, file ? std::optional(display_path(file->resolved_disk_path)) : std::nullopt)
        .bind(7, file ? path_text(file->preview_disk_path) : std::nullopt)
        .bind(8, file ? file->preview_mime_type : std::nullopt)
        .bind(9, plan.extracted_text)
        .bind(10, plan.candidate.mime_type)
        .bind(11, plan.candidate.transfer_name)
        .bind(12, plan.candidate.total_bytes)
        .bind(13, file ? std::optional(file->sha256) : std::nullopt)
        .bind(14, plan.created_at_ms)
        .bind(15, store::attachment_retention_text(retention_of(plan, file)))
        .bind(16, file ? std::nullopt : plan.backup_holds_file);
    if (auto done = from_sqlite(insert->run()); !done) return std::unexpected(done.error());
    // Read directly after the insert, before another insert on this connection can replace it.
    ids[plan.candidate.rowid] = library.last_insert_rowid();
  }
  return ids;
}

// Links every imported message to its imported attachments; answers the messages linked.
IngestResult<std::unordered_set<std::int64_t>> insert_message_links(Connection& sms_db, Connection& library,
                                                                    MessageMap& messages,
                                                                    const AttachmentIdMap& attachments) {
  // The source may hold the same pair more than once; DISTINCT reduces it to one row. Ordering by
  // message keeps the look-ups in MessageMap running upwards through the ids.
  auto select = from_sqlite(sms_db.prepare(
      "SELECT DISTINCT message_id, attachment_id FROM message_attachment_join ORDER BY message_id, attachment_id"));
  if (!select) return std::unexpected(select.error());
  auto insert = from_sqlite(
      library.prepare("INSERT OR IGNORE INTO message_attachments (message_id, attachment_id) VALUES (?1, ?2)"));
  if (!insert) return std::unexpected(insert.error());
  std::unordered_set<std::int64_t> linked;
  for (;;) {
    auto row = from_sqlite(select->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto message_rowid = detail::read_int64(*select, 0);
    if (!message_rowid) return std::unexpected(message_rowid.error());
    auto attachment_rowid = detail::read_int64(*select, 1);
    if (!attachment_rowid) return std::unexpected(attachment_rowid.error());
    const auto attachment = attachments.find(*attachment_rowid);
    // A join row may name an attachment that got no library row, or below a message that was not
    // imported. Neither is an error: the link is left out.
    if (attachment == attachments.end()) continue;
    auto message = messages.find(*message_rowid);
    if (!message) return std::unexpected(message.error());
    if (!*message) continue;
    insert->reset();
    insert->bind(1, **message).bind(2, attachment->second);
    if (auto done = from_sqlite(insert->run()); !done) return std::unexpected(done.error());
    // Several attachments of one message leave a single id here, so the message is marked once.
    linked.insert(**message);
  }
  return linked;
}

// Only the linked messages change, one row per statement. Where the update trigger fires, every
// updated message is also re-indexed for search, and one statement over the whole import would
// keep the original of every page it changes until it ends: both would grow with the backup
// instead of with its attachments. Their chats are gathered on the way.
IngestResult<void> mark_messages_with_attachments(Connection& library, const std::unordered_set<std::int64_t>& linked,
                                                  std::unordered_set<std::int64_t>& chats) {
  if (linked.empty()) return {};
  // In id order, each page of the table is read once for all the messages it holds.
  std::vector<std::int64_t> ids(linked.begin(), linked.end());
  std::ranges::sort(ids);
  auto mark = from_sqlite(library.prepare("UPDATE messages SET has_attachments = 1 WHERE id = ?1 RETURNING chat_id"));
  if (!mark) return std::unexpected(mark.error());
  for (const std::int64_t id : ids) {
    if (auto marked = mark_message(*mark, id, chats); !marked) return marked;
  }
  return {};
}

}  // namespace

IngestResult<AttachmentStageSummary> ingest_attachments(
    Connection& sms_db, Connection& library, std::string_view import_id, const IngestRequest& request,
    OpenedSource& source, MessageMap& messages, std::int64_t import_time_ms, ImportFolders& folders,
    const ImagePreviewMaker& previews, const std::atomic<bool>& cancel, const ProgressCallback& callback) {
  // Two layers: an error fails the stage, while a successful read without a value means there is
  // nothing to ingest and gives an empty summary.
  auto candidates = read_attachment_candidates(sms_db);
  if (!candidates) return std::unexpected(candidates.error());
  if (!*candidates) return AttachmentStageSummary{};
  // Without retention the stage copies nothing and has no bar of its own: it only checks the flag.
  const auto step = [&](std::string detail, double fraction) {
    if (!request.retain_media) return ensure_not_cancelled(cancel);
    return report_progress(cancel, callback, kStage, kLabel, std::move(detail), fraction);
  };

  // This first pass only counts, to learn whether the media folder is needed at all. It must come
  // before the plans are built, because they are given that folder and the candidates are moved
  // into them.
  std::size_t retainable = 0;
  for (const auto& candidate : **candidates) {
    const auto display_name = attachment_display_name(candidate.filename, candidate.transfer_name);
    std::optional<std::string> relative;
    if (candidate.filename) {
      relative = backup_probe::normalize_backup_relative_path(*candidate.filename);
      // A path that normalizes to nothing is treated like a missing one.
      if (relative->empty()) relative.reset();
    }
    if (should_retain_attachment(request, candidate.mime_type, display_name, candidate.transfer_name, relative)) {
      ++retainable;
    }
  }

  if (auto reported = step("Preparing media retention. Please be patient.", kStageStart); !reported) {
    return std::unexpected(reported.error());
  }
  if (retainable > 0) {
    if (auto made = folders.create_retained_media_dir(); !made) return std::unexpected(made.error());
  }
  // The candidates are moved from here on; later steps read them through plan.candidate.
  const std::vector<AttachmentIngestPlan> plans = build_attachment_ingest_plans(
      request, source, std::move(**candidates), import_time_ms, folders.retained_media_dir());

  // Jobs can be fewer than the retainable attachments, since a wanted file may have no job. The
  // totals shown to the user count jobs.
  const std::size_t jobs =
      std::ranges::count_if(plans, [](const auto& plan) { return plan.retention_job.has_value(); });
  if (auto reported = step(fmt::format("0 of {} attachments", jobs), kStageStart); !reported) {
    return std::unexpected(reported.error());
  }

  // The copies are finished before the first row is written. An attachment absent from the result
  // has no kept file, which is how the steps below recognise it.
  auto retained = retain_attachments_in_parallel(plans, previews, cancel, callback);
  if (!retained) return std::unexpected(retained.error());

  auto ids = insert_attachment_rows(library, import_id, plans, *retained);
  if (!ids) return std::unexpected(ids.error());
  auto linked = insert_message_links(sms_db, library, messages, *ids);
  if (!linked) return std::unexpected(linked.error());
  AttachmentStageSummary summary;
  if (auto marked = mark_messages_with_attachments(library, *linked, summary.chats_with_attachments); !marked) {
    return std::unexpected(marked.error());
  }

  // Attachments that share one retained file count its bytes once: they are on disk once.
  std::unordered_set<std::string> counted;
  for (const auto& plan : plans) {
    const auto file = retained->find(plan.candidate.rowid);
    if (file == retained->end()) {
      // Attachments the request did not select are not counted: only a wanted file without a copy
      // is a shortfall.
      if (plan.retain) ++summary.not_retained;
      continue;
    }
    // The insert succeeds only for a path not seen yet. Two attachments sharing one file of 5000
    // bytes thus add 5000, not 10000.
    if (counted.insert(file->second.resolved_disk_path.native()).second) {
      summary.retained_bytes += file->second.byte_count;
    }
  }

  // With 12 jobs and 2 shortfalls this reads "12 of 12 attachments; 2 could not be kept". The
  // shortfall also includes wanted files that never had a job, so it is not a part of the 12.
  std::string detail = fmt::format("{0} of {0} attachments", jobs);
  if (summary.not_retained > 0) detail += fmt::format("; {} could not be kept", summary.not_retained);
  if (auto reported = step(std::move(detail), kStageEnd); !reported) return std::unexpected(reported.error());
  return summary;
}

}  // namespace corvane::sms_ingest
