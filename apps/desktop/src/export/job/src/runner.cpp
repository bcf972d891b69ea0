/*
 * Runs one export from request to summary. The generate_* entry points turn their request into
 * common options and meet in generate_export_report, which builds a Job, lets prepare open the
 * library and claim the folder and row, and then lets run_body read, write, hash and package. The
 * Job is the state these steps share: prepare fills its connection, scope and slot, and run_body
 * relies on them. Library reads of run_body happen inside one snapshot, which has to end before
 * the job's closing writes. At start-up, fail_interrupted_export_jobs deals with jobs that never
 * reached an end.
 */
#include "corvane/export_job/runner.hpp"

#include <unistd.h>

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corvane/common/private_files.hpp"
#include "corvane/common/text.hpp"
#include "corvane/export_formats/html_document.hpp"
#include "corvane/export_formats/json_report.hpp"
#include "corvane/export_formats/xlsx_workbook.hpp"
#include "corvane/export_job/owner_backfill.hpp"
#include "corvane/export_model/media.hpp"
#include "corvane/export_model/report_input.hpp"
#include "corvane/export_model/vocabulary.hpp"
#include "corvane/export_package/manifest.hpp"
#include "corvane/export_package/zip_package.hpp"
#include "corvane/export_printing/print_fallback.hpp"
#include "corvane/store/export_jobs.hpp"
#include "corvane/store/export_reads.hpp"
#include "corvane/store/library_file.hpp"
#include "corvane/store/write_turns.hpp"
#include "job_records.hpp"
#include "job_slot.hpp"

namespace corvane::exports {
namespace fs = std::filesystem;

namespace {

// Fractions of the whole job, rising in the order the stages run. A PDF that needs a manual save
// goes 0.7, 0.78, 0.88, 1.0; an HTML export with a ZIP goes 0.7, 0.88, 0.95, 1.0. A new stage
// needs a value between its neighbours, or the bar moves backwards.
constexpr double kPlanning = 0.05;
constexpr double kCopyingWithMedia = 0.22;
constexpr double kCopyingWithoutMedia = 0.36;
constexpr double kWriting = 0.7;
constexpr double kPrintDialog = 0.78;
constexpr double kManifest = 0.88;
constexpr double kZip = 0.95;
constexpr double kDone = 1.0;

// A read transaction over the job's reads: the count, the attachments and every walk of the
// messages see one state of the library, so the report, the manifest and the summary agree even
// when an import changes the library meanwhile.
class ReadSnapshot {
 public:
  // Opens nothing yet: a constructor could not hand back the error that begin() returns.
  explicit ReadSnapshot(store::Connection& connection) : connection_(connection) {}
  // A copy would share the open transaction and commit it a second time.
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  // Covers the early returns and exceptions of run_body: the transaction is closed before
  // generate_export_report gets control back and marks the job failed on the same connection.
  ~ReadSnapshot() { end(); }

  ExportResult<void> begin() {
    if (auto begun = connection_.exec("BEGIN"); !begun) {
      return std::unexpected(ExportError::store(store::StoreError::sqlite(begun.error())));
    }
    // Set only after BEGIN worked, so end() never commits a transaction this object did not open.
    open_ = true;
    return {};
  }
  // May be called again: run_body ends the snapshot by hand and the destructor then finds open_
  // false. The result of COMMIT is dropped because the transaction covers reads only.
  void end() {
    if (open_) (void)connection_.exec("COMMIT");
    open_ = false;
  }

 private:
  store::Connection& connection_;
  bool open_ = false;
};

// Everything one job knows while it runs.
struct Job {
  // This and options refer to the caller's arguments, so a Job must not outlive the
  // generate_export_report call that made it.
  const ExportJobEnvironment& environment;
  const CommonExportOptions& options;
  ExportFormat format;
  // Null for the formats other than PDF; only the PDF branch of write_report reads it.
  const report::PdfPrintCallback* print_callback;
  StartHtmlExportRequest render_request;
  store::Connection connection;
  // As read by prepare, except that a blank owner number may since have been replaced by the
  // backfilled one.
  store::ExportChatScopeSummary scope;
  detail::JobSlot slot;
  fs::path export_root;

  // The stage shown last: a wait for the import is told as a detail of it.
  std::string shown_stage;
  std::string shown_label;
  double shown_fraction = 0;

  ExportLanguage language() const { return options.language; }
  std::string_view display_name() const { return format_display_name(format); }

  // Stores the stage before sending it, so that a later write_turn can repeat the same stage,
  // label and fraction with its waiting text. Calling emit_progress directly for a new stage would
  // leave that memory stale.
  void progress(std::string_view stage, std::string_view label, double fraction, std::string detail) {
    shown_stage = stage;
    shown_label = label;
    shown_fraction = fraction;
    emit_progress(environment.log_path, environment.app, slot.job_id, stage, label, fraction, std::move(detail));
  }

  // The job's writes to the library take their turn after an import that holds it (write_turns.hpp):
  // waiting there keeps the export from failing on the busy timeout after its files are written.
  store::ShortWriteTurn write_turn() const {
    // The callback captures this, so the Job must stay where it is while the turn exists. It calls
    // emit_progress and not progress(), which leaves the remembered stage untouched by the wait.
    return store::ShortWriteTurn([this] {
      emit_progress(environment.log_path, environment.app, slot.job_id, shown_stage, shown_label, shown_fraction,
                    std::string(waiting_for_import_detail(language())));
    });
  }
};

// The request's folder wins over the environment's default. Only the request's is checked here;
// the default is taken as it is given.
ExportResult<fs::path> export_root_for(const ExportJobEnvironment& environment, const CommonExportOptions& options) {
  if (!options.output_root) return environment.default_export_root;
  const fs::path root(*options.output_root);
  // A relative folder would land wherever the process happens to run.
  if (!root.is_absolute()) {
    return std::unexpected(
        ExportError::filesystem(fmt::format("the export folder must be an absolute path: {}", *options.output_root)));
  }
  return root;
}

// Steps before the job row exists. A failure here leaves no row and no export folder.
ExportResult<void> prepare(Job& job) {
  // The first millisecond to try for the job id, read before the library is opened. The slot may
  // end up later: if 1000 is taken and 1001 is free, the job counts as started at 1001.
  auto started = job.environment.clock();
  if (!started) return std::unexpected(std::move(started.error()));
  auto root = export_root_for(job.environment, job.options);
  if (!root) return std::unexpected(std::move(root.error()));
  job.export_root = std::move(*root);

  auto opened = store::open_existing_library_encrypted(job.environment.library_path, job.environment.library_key);
  // Two different outcomes: an error means that opening failed, while an empty result means there
  // was no library to open and gets its own error kind.
  if (!opened) return std::unexpected(ExportError::store(opened.error()));
  if (!*opened) return std::unexpected(ExportError::library_unavailable(display_path(job.environment.library_path)));
  job.connection = std::move(**opened);

  // Looked up before a slot is claimed, so a conversation that is gone costs neither a folder nor
  // a row.
  auto scope = from_store(store::get_export_chat_scope(job.connection, job.options.import_id, job.options.chat_id));
  if (!scope) return std::unexpected(std::move(scope.error()));
  if (!*scope) return std::unexpected(ExportError::conversation_unavailable());
  job.scope = std::move(**scope);
  // The scope document records the conversation as the library holds it, before any backfill.
  const std::string scope_json = detail::scope_document(job.options, job.scope, job.format);

  // A number of nothing but spaces counts as missing. The backfill may write the number it finds
  // to the import's record, which is one reason prepare runs inside the caller's write turn.
  if (!job.scope.owner_phone_number || trim(*job.scope.owner_phone_number).empty()) {
    auto number = backfill_missing_owner_phone_number(job.connection, job.options.import_id);
    if (!number) return std::unexpected(std::move(number.error()));
    // May still be empty when no source had a number; the export then goes on without one. Only an
    // error of the backfill ends the job.
    job.scope.owner_phone_number = std::move(*number);
  }

  // An id is free when no job row has it. Asking the library as well as the disk matters when a
  // user has deleted an old export's folder: its row still owns the id, and the new job moves on
  // to the next millisecond.
  auto slot = detail::claim_job_slot(job.export_root, *started, [&](const std::string& job_id) -> ExportResult<bool> {
    auto existing = from_store(store::get_export_job_output_dir(job.connection, job_id));
    if (!existing) return std::unexpected(std::move(existing.error()));
    return !existing->has_value();
  });
  if (!slot) return std::unexpected(std::move(slot.error()));
  job.slot = std::move(*slot);

  // The creation time is the slot's number and not the clock value read at the top, so the id
  // export-1001 goes with created_at_ms 1001 even when the search began at 1000.
  auto created = from_store(store::create_export_job(
      job.connection, store::ExportJobInsert{.id = job.slot.job_id,
                                             .import_id = job.options.import_id,
                                             .status = "queued",
                                             .format = std::string(format_key(job.format)),
                                             .scope_json = scope_json,
                                             .output_dir = display_path(job.slot.output_dir),
                                             .created_at_ms = job.slot.started_at_ms}));
  if (!created) {
    // The folder is still empty and nobody else knows it: leave nothing behind.
    ::rmdir(job.slot.output_dir.c_str());
    return std::unexpected(std::move(created.error()));
  }
  return {};
}

// Writes the report in the job's format and describes the file for hashing and for the summary.
// The writers get their messages through input, which reads from the job's connection, so the
// caller keeps the snapshot open until this returns.
ExportResult<GeneratedReportArtifact> write_report(Job& job, const ReportInput& input, const fs::path& report_path) {
  const ExportLanguage language = job.language();
  // Describes a report written straight to report_path. The PDF branch does not use it, because
  // the renderer returns its own artifact with the manual-save fields.
  const auto plain = [&](std::string_view kind) {
    GeneratedReportArtifact artifact;
    artifact.path = report_path;
    artifact.artifact_type = format_artifact_type(job.format);
    artifact.report_kind = kind;
    return artifact;
  };
  switch (job.format) {
    case ExportFormat::Json: {
      job.progress("writing_json", writing_json_export_label(language), kWriting,
                   writing_json_detail(language, input.message_count));
      if (auto written = write_json_document(report_path, input); !written) return std::unexpected(written.error());
      return plain("json");
    }
    case ExportFormat::Xlsx: {
      job.progress("writing_xlsx", writing_xlsx_workbook_label(language), kWriting,
                   writing_xlsx_detail(language, input.message_count));
      if (auto written = write_xlsx_document(report_path, input); !written) return std::unexpected(written.error());
      return plain("xlsx");
    }
    case ExportFormat::Html: {
      // This detail is English in every language.
      job.progress("writing_html", writing_html_report_label(language), kWriting,
                   fmt::format("Rendering {} messages to disk.", input.message_count));
      report::PageSettings page;
      page.format = ExportFormat::Html;
      if (auto written = report::write_html_document(report_path, input, page); !written) {
        return std::unexpected(written.error());
      }
      return plain("html");
    }
    case ExportFormat::Pdf: {
      job.progress("rendering_pdf", rendering_pdf_report_label(language), kWriting,
                   std::string(preparing_pdf_detail(language, job.options.printer_friendly)));
      // The page lives in the job's folder under a fixed name, so remove_failed_job_folder can
      // find it after an error in either of the next two steps.
      const fs::path source_page = job.slot.output_dir / detail::kPrintablePageName;
      const report::PageSettings page{.format = ExportFormat::Pdf,
                                      .printer_friendly = job.options.printer_friendly,
                                      .paper_size = job.options.paper_size,
                                      .include_header_section = job.options.include_header_section,
                                      .include_statistics_section = job.options.include_statistics_section,
                                      .transcript_style = job.options.transcript_style};
      if (auto written = report::write_html_document(source_page, input, page); !written) {
        return std::unexpected(written.error());
      }
      auto rendered = report::render_pdf_document(source_page, report_path, job.print_callback);
      if (!rendered) return std::unexpected(std::move(rendered.error()));
      // The page goes only when the PDF needs no manual save; otherwise it stays in the folder. A
      // failed deletion is ignored, as the finished PDF should not be lost over it.
      if (!rendered->manual_save_required) {
        std::error_code ignored;
        fs::remove(source_page, ignored);
      } else {
        job.progress("rendering_pdf", opening_macos_print_dialog_label(language), kPrintDialog,
                     rendered->manual_save_instructions.value_or(""));
      }
      return std::move(*rendered);
    }
  }
  // Each known format returns from the switch; this catches a value outside the enumeration.
  return std::unexpected(ExportError::renderer("unknown export format"));
}

// A failed job's folder goes when nothing else is left in it (a browser that failed, a full disk):
// the page it gave the browser, then the media folder the job made and the job's own folder, each by
// rmdir, which removes only an empty folder; a file anyone put there keeps both. The job's row stays
// in the history.
void remove_failed_job_folder(const fs::path& output_dir) {
  // With an empty path the joined names below would be relative and would touch "media" and the
  // page name in the process's working directory.
  if (output_dir.empty()) return;
  std::error_code ignored;
  // Goes first, since rmdir on the job's folder fails while the page is in it.
  fs::remove(output_dir / detail::kPrintablePageName, ignored);
  (void)::rmdir((output_dir / "media").c_str());
  (void)::rmdir(output_dir.c_str());
}

// Steps after the job row exists; any error here marks the row failed.
ExportResult<ExportSummaryRow> run_body(Job& job) {
  const ExportLanguage language = job.language();
  const fs::path& output_dir = job.slot.output_dir;
  const fs::path media_dir = output_dir / "media";
  const fs::path report_path = output_dir / format_report_file_name(job.format);
  const fs::path manifest_path = output_dir / "manifest.json";
  // Beside the job's folder and not inside it. The start-up sweep looks for leftovers of this
  // exact name in the export root, so the two must change together.
  const fs::path zip_path = job.export_root / (job.slot.job_id + ".zip");

  job.progress("planning", preparing_export(language, job.display_name()), kPlanning,
               std::string(label(Label::reading_selected_conversation, language)));
  if (job.options.include_media) {
    if (auto made = create_private_directories(media_dir); !made) {
      return std::unexpected(ExportError::filesystem(made.error()));
    }
  }

  // Begun after the writes of prepare. SQLite's plain BEGIN is deferred: the state is fixed by the
  // first read, here the message count, and not by this call.
  ReadSnapshot snapshot(job.connection);
  if (auto begun = snapshot.begin(); !begun) return std::unexpected(std::move(begun.error()));
  const auto& o = job.options;
  auto message_count = from_store(
      store::count_export_messages(job.connection, o.import_id, o.chat_id, o.date_from_utc_ms, o.date_to_utc_ms));
  if (!message_count) return std::unexpected(std::move(message_count.error()));
  auto participants = from_store(store::list_export_chat_participants(job.connection, o.import_id, o.chat_id));
  if (!participants) return std::unexpected(std::move(participants.error()));
  // An empty selection is an error and not an empty report: the row is marked failed with this
  // reason, and the folders made so far are removed if empty.
  if (*message_count == 0) return std::unexpected(ExportError::no_messages_matched());

  // Gathered in full before any file is copied, because the next progress row and the report both
  // state how many there are.
  std::vector<store::ExportAttachmentRecord> attachment_records;
  auto listed = from_store(store::for_each_export_attachment(
      job.connection, o.import_id, o.chat_id, o.date_from_utc_ms, o.date_to_utc_ms,
      [&](store::ExportAttachmentRecord&& record) {
        attachment_records.push_back(std::move(record));
        return true;
      }));
  if (!listed) return std::unexpected(std::move(listed.error()));
  const std::uint64_t attachment_count = attachment_records.size();

  job.progress("copying_media", copying_attachments_label(language),
               o.include_media ? kCopyingWithMedia : kCopyingWithoutMedia,
               scope_counts_detail(language, *message_count, attachment_count));
  auto prepared = prepare_render_attachments(output_dir, o.include_media, attachment_records, media_dir);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  PreparedRenderAttachments media = std::move(*prepared);
  attachment_records = {};  // the render attachments hold what the writers need

  // Same filters as the count and the attachment walk above. A filter changed in one place only
  // would make the report disagree with its own totals.
  const LibraryMessageSource messages(job.connection, o.import_id, o.chat_id, o.date_from_utc_ms, o.date_to_utc_ms,
                                      o.order);
  const ReportInput input{
      .scope = job.scope,
      .request = job.render_request,
      .messages = messages,
      .message_count = *message_count,
      .participants = *participants,
      .attachments = media.by_message_id,
      .generated_at_ms = job.slot.started_at_ms,
      .attachment_record_count = attachment_count,
      .copied_attachment_count = media.copied_count,
      .missing_attachment_count = media.missing_count,
      .not_kept_attachment_count = media.not_kept_count,
      .retained_copy_unavailable_count = media.retained_copy_unavailable_count,
  };
  auto report = write_report(job, input, report_path);
  // Ended before the result is checked, so success and failure alike leave the connection without
  // an open transaction. It cannot move above write_report, whose walks of the messages need the
  // snapshot.
  snapshot.end();
  if (!report) return std::unexpected(std::move(report.error()));

  // The list grows in a fixed order: media, report, manifest, ZIP. Each later step takes what is
  // there so far, so the manifest describes media and report, and the archive gets those plus the
  // manifest.
  std::vector<ArtifactFile> artifacts = std::move(media.media_artifacts);
  // Uses the path in the returned artifact and not report_path, since for a PDF the renderer
  // decides what it describes.
  auto report_artifact = hash_existing_artifact(report->artifact_type, output_dir, report->path);
  if (!report_artifact) return std::unexpected(std::move(report_artifact.error()));
  artifacts.push_back(std::move(*report_artifact));

  job.progress("writing_manifest", writing_manifest_label(language), kManifest,
               std::string(writing_manifest_detail(language)));
  // Settled before the archive exists because the manifest has to state it. If packaging fails
  // later, the whole job fails. A ZIP asked for with a PDF that needs a manual save gives zip_made
  // false and a skipped reason, which goes into both the notes and the summary.
  const bool zip_made = o.create_zip_package && !report->manual_save_required;
  const bool zip_protected = zip_made && o.zip_password_protected();
  std::optional<std::string> zip_skipped_reason;
  if (o.create_zip_package && report->manual_save_required) zip_skipped_reason = report::macos_pdf_zip_skipped_reason();

  detail::ManifestFacts facts{
      .job_id = job.slot.job_id,
      .format = job.format,
      .generated_at_ms = job.slot.started_at_ms,
      .zip_made = zip_made,
      .message_count = *message_count,
      .attachment_count = attachment_count,
      .copied_count = media.copied_count,
      .missing_count = media.missing_count,
      .not_kept_count = media.not_kept_count,
      .retained_copy_unavailable_count = media.retained_copy_unavailable_count,
      .notes = build_manifest_notes(job.format, job.render_request, media.copied_count, media.missing_count,
                                    media.not_kept_count, media.retained_copy_unavailable_count,
                                    count_not_kept_in_backup(media.by_message_id))};
  // These notes have to be added before build_manifest reads the facts.
  if (report->manual_save_instructions) facts.notes.push_back(*report->manual_save_instructions);
  if (zip_skipped_reason) facts.notes.push_back(*zip_skipped_reason);
  const ExportManifest manifest = detail::build_manifest(facts, o, job.render_request, job.scope, artifacts);
  if (auto written = write_json_manifest(manifest_path, manifest); !written) return std::unexpected(written.error());
  // Hashed only once the file is written and added only after build_manifest ran: a manifest
  // cannot hold its own hash, because writing the hash in would change it.
  auto manifest_artifact = hash_existing_artifact("manifest", output_dir, manifest_path);
  if (!manifest_artifact) return std::unexpected(std::move(manifest_artifact.error()));
  artifacts.push_back(std::move(*manifest_artifact));

  if (zip_made) {
    job.progress("packaging_zip", packaging_zip_label(language), kZip, packaging_zip_detail(language, job.display_name()));
    auto zip = create_zip_package(job.export_root, zip_path, artifacts, o.zip_password);
    if (!zip) return std::unexpected(std::move(zip.error()));
    // Added after packaging, so the archive is recorded in the library without being asked to
    // contain itself.
    artifacts.push_back(std::move(*zip));
  }

  std::vector<store::ExportArtifactInsert> rows;
  rows.reserve(artifacts.size());
  for (const ArtifactFile& artifact : artifacts) {
    rows.push_back({artifact.artifact_type, display_path(artifact.path), artifact.total_bytes, artifact.sha256});
  }
  std::int64_t finished_at = 0;
  {
    // Held for the two closing writes only, not while the files are produced, so a long export
    // does not keep other writers waiting. The block's end releases it before the completed stage
    // is shown.
    const store::ShortWriteTurn turn = job.write_turn();
    // Artifacts go in before the job is marked completed, so a stop between the two leaves an
    // unfinished row and not a completed one without its files.
    if (auto recorded = from_store(store::replace_export_artifacts(job.connection, job.slot.job_id, rows)); !recorded) {
      return std::unexpected(std::move(recorded.error()));
    }
    // Read inside the turn, so the finishing time includes any wait for an import. A clock error
    // here still fails the job, although its files are written.
    auto finished = job.environment.clock();
    if (!finished) return std::unexpected(std::move(finished.error()));
    finished_at = *finished;
    if (auto completed = from_store(store::mark_export_job_completed(job.connection, job.slot.job_id, finished_at, *message_count));
        !completed) {
      return std::unexpected(std::move(completed.error()));
    }
  }

  const std::string completed_text = report->manual_save_required ? std::string(completed_manual_pdf_label(language))
                                                                   : completed_label(language, job.display_name());
  job.progress("completed", completed_text, kDone, display_path(output_dir));
  return ExportSummaryRow{
      .export_job_id = job.slot.job_id,
      .format = std::string(format_key(job.format)),
      .output_dir = display_path(output_dir),
      .report_path = display_path(report->path),
      .report_kind = report->report_kind,
      .manifest_path = display_path(manifest_path),
      .zip_path = zip_made ? std::optional(display_path(zip_path)) : std::nullopt,
      .zip_password_protected = zip_protected,
      .manual_save_required = report->manual_save_required,
      .manual_save_instructions = report->manual_save_instructions,
      .zip_skipped_reason = zip_skipped_reason,
      .message_count = *message_count,
      .attachment_count = attachment_count,
      .copied_attachment_count = media.copied_count,
      // The panel names each kind of file left out, as the report does.
      .missing_attachment_count = media.missing_count,
      .not_kept_attachment_count = media.not_kept_count,
      .retained_copy_unavailable_count = media.retained_copy_unavailable_count,
      .created_at_ms = job.slot.started_at_ms,
      .finished_at_ms = finished_at,
  };
}

}  // namespace

ExportResult<ExportSummaryRow> generate_export_report(const ExportJobEnvironment& environment,
                                                      const CommonExportOptions& options, ExportFormat format,
                                                      const report::PdfPrintCallback* pdf_print_callback) {
  // The shown_ fields start with the planning stage because the write turn below may have to
  // report a wait before progress() has been called.
  Job job{.environment = environment,
          .options = options,
          .format = format,
          .print_callback = pdf_print_callback,
          .render_request = options.render_request(),
          .connection = {},
          .scope = {},
          .slot = {},
          .export_root = {},
          .shown_stage = "planning",
          .shown_label = preparing_export(options.language, format_display_name(format)),
          .shown_fraction = kPlanning};
  {
    // Nothing is written, not even the export folder, while an import holds the library.
    const store::ShortWriteTurn turn = job.write_turn();
    // Returned without mark_failed: when prepare fails there is no row to mark, and a folder it
    // claimed has been removed again.
    if (auto prepared = prepare(job); !prepared) return std::unexpected(std::move(prepared.error()));
    auto running = environment.clock();
    if (!running) return std::unexpected(std::move(running.error()));
    if (auto started = from_store(store::mark_export_job_started(job.connection, job.slot.job_id, *running));
        !started) {
      return std::unexpected(std::move(started.error()));
    }
  }

  // Runs only after run_body has returned or unwound, so its snapshot is closed and its own write
  // turn released before this one is taken.
  const auto mark_failed = [&](const std::string& text) {
    const store::ShortWriteTurn turn = job.write_turn();
    // If the clock fails too, the start time stands in, so the row can still be marked failed.
    const std::int64_t failed_at = environment.clock().value_or(job.slot.started_at_ms);
    (void)store::mark_export_job_failed(job.connection, job.slot.job_id, failed_at, text);
    remove_failed_job_folder(job.slot.output_dir);
  };
  try {
    // An expected failure puts its display text in the row and is then returned unchanged; the
    // result of marking the row never replaces it.
    auto summary = run_body(job);
    if (!summary) mark_failed(summary.error().display());
    return summary;
  } catch (const std::exception& error) {
    // A fault of ours: the row must not stay running for good. The caller reports the exception.
    mark_failed(std::string("The export stopped unexpectedly: ") + error.what());
    throw;
  } catch (...) {
    mark_failed("The export stopped unexpectedly.");
    throw;
  }
}

ExportResult<ExportSummaryRow> generate_html_export(const ExportJobEnvironment& environment,
                                                    StartHtmlExportRequest request) {
  return generate_export_report(environment, into_common(std::move(request)), ExportFormat::Html, nullptr);
}

ExportResult<ExportSummaryRow> generate_json_export(const ExportJobEnvironment& environment,
                                                    StartJsonExportRequest request) {
  return generate_export_report(environment, into_common(std::move(request)), ExportFormat::Json, nullptr);
}

ExportResult<ExportSummaryRow> generate_xlsx_export(const ExportJobEnvironment& environment,
                                                    StartXlsxExportRequest request) {
  // Handed on as a JSON request, so both share that into_common; the format argument alone makes
  // this an XLSX job.
  return generate_export_report(environment, into_common(static_cast<StartJsonExportRequest&&>(std::move(request))),
                                ExportFormat::Xlsx, nullptr);
}

ExportResult<ExportSummaryRow> generate_pdf_export(const ExportJobEnvironment& environment,
                                                   StartPdfExportRequest request,
                                                   const report::PdfPrintCallback* pdf_print_callback) {
  return generate_export_report(environment, into_common(std::move(request)), ExportFormat::Pdf, pdf_print_callback);
}

// Meant for start-up, before any export runs: the store call gets only a time and a text, nothing
// that would tell a live job from one cut off. It belongs before remove_failed_export_leftovers,
// which cleans the folders of rows already marked failed.
ExportResult<std::uint64_t> fail_interrupted_export_jobs(const fs::path& library_path,
                                                         const std::string& library_key) {
  auto opened = store::open_existing_library_encrypted(library_path, library_key);
  if (!opened) return std::unexpected(ExportError::store(opened.error()));
  // No library means no jobs, so the count is zero and not an error.
  if (!*opened) return 0;
  auto now = current_time_ms();
  if (!now) return std::unexpected(std::move(now.error()));
  return from_store(store::fail_unfinished_export_jobs(**opened, *now, kInterruptedExportText));
}

}  // namespace corvane::exports
