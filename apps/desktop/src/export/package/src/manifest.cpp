/*
 * Turns an export's facts into manifest.json and supplies some of the pieces the caller puts in
 * it. The helpers for listings, counts and notes only compute values from their arguments; the
 * caller places the results in an ExportManifest. write_json_manifest then walks that structure
 * once, handing the same JSON writer to one helper per nested object, so the order of the calls is
 * the order of the keys. Optional fields go through the nullable calls or an explicit null, which
 * keeps the set of keys the same for every export. Nothing here checks the counts against each
 * other or against the artifact list.
 */
#include "corvane/export_package/manifest.hpp"

#include <fmt/format.h>

#include "corvane/export_model/json_writing.hpp"

namespace corvane::exports {

namespace {

// Zero takes the plural, as in "0 retained attachments". The views point at string literals, so
// they stay valid in any format call.
std::string_view plural_s(std::uint64_t count) { return count == 1 ? "" : "s"; }

// Writes its own key and a complete object, so it must be called while the enclosing object is
// open. The same holds for write_options and write_counts.
void write_scope(PrettyJsonWriter& json, const ManifestScope& scope) {
  json.key("scope");
  json.begin_object();
  json.string_member("importId", scope.import_id);
  json.nullable_string_member("backupId", scope.backup_id);
  json.string_member("backupPath", scope.backup_path);
  // The table supplies both the JSON key and a pointer to the member. ManifestScope derives from
  // DeviceIdentity, so the pointer applies to the scope directly, and an entry added to the table
  // appears in the manifest without a change here.
  for (const DeviceIdentityField& field : kDeviceIdentityFields) {
    json.nullable_string_member(field.json_key, scope.*field.member);
  }
  json.nullable_int_member("backupCreatedAtUtcMs", scope.backup_created_at_utc_ms);
  json.int_member("importedAtUtcMs", scope.imported_at_utc_ms);
  json.nullable_string_member("ownerPhoneNumber", scope.owner_phone_number);
  json.nullable_string_member("ownerDisplayName", scope.owner_display_name);
  json.nullable_string_member("ownerAppleId", scope.owner_apple_id);
  json.int_member("chatId", scope.chat_id);
  json.int_member("sourceChatId", scope.source_chat_id);
  json.string_member("conversationTitle", scope.conversation_title);
  json.nullable_string_member("participantSummary", scope.participant_summary);
  json.nullable_string_member("conversationService", scope.conversation_service);
  json.uint_member("participantCount", scope.participant_count);
  json.uint_member("messageCount", scope.message_count);
  json.nullable_int_member("firstMessageAtUtcMs", scope.first_message_at_utc_ms);
  json.nullable_int_member("lastMessageAtUtcMs", scope.last_message_at_utc_ms);
  json.nullable_int_member("selectedDateFromUtcMs", scope.selected_date_from_utc_ms);
  json.nullable_int_member("selectedDateToUtcMs", scope.selected_date_to_utc_ms);
  json.end_object();
}

void write_options(PrettyJsonWriter& json, const ManifestOptions& options) {
  json.key("options");
  json.begin_object();
  json.string_member("order", order_key(options.order));
  json.bool_member("printerFriendly", options.printer_friendly);
  // The enum must be turned into its key text before writing, so the empty case is handled by
  // hand; dropping the else branch would drop the key for formats without a paper size.
  if (options.paper_size) {
    json.string_member("paperSize", paper_size_key(*options.paper_size));
  } else {
    json.null_member("paperSize");
  }
  json.bool_member("includeMedia", options.include_media);
  json.bool_member("inlineImages", options.inline_images);
  json.string_member("imageSize", image_size_key(options.image_size));
  json.bool_member("showServiceType", options.show_service_type);
  json.bool_member("includeContactNames", options.include_contact_names);
  json.bool_member("includeTechnicalAppendix", options.include_technical_appendix);
  json.bool_member("includeAttachmentAppendix", options.include_attachment_appendix);
  json.bool_member("createZipPackage", options.create_zip_package);
  json.bool_member("zipPasswordProtected", options.zip_password_protected);
  json.string_member("timestampTimezone", options.timestamp_timezone);
  json.end_object();
}

// "messageCount" appears here and in the scope with different meanings: exporting 20 messages of a
// conversation stored with 500 gives 20 here and 500 there.
void write_counts(PrettyJsonWriter& json, const ManifestCounts& counts) {
  json.key("counts");
  json.begin_object();
  json.uint_member("messageCount", counts.message_count);
  json.uint_member("attachmentCount", counts.attachment_count);
  json.uint_member("copiedAttachmentCount", counts.copied_attachment_count);
  json.uint_member("missingAttachmentCount", counts.missing_attachment_count);
  json.uint_member("notKeptAttachmentCount", counts.not_kept_attachment_count);
  json.uint_member("retainedCopyUnavailableCount", counts.retained_copy_unavailable_count);
  json.end_object();
}

}  // namespace

// Leaves out the file's location on disk, so only the relative path reaches the recipient. The
// initialisers are positional: type and path are both strings in ManifestArtifact, so swapping
// them would still compile.
ManifestArtifact manifest_artifact(const ArtifactFile& file) {
  return ManifestArtifact{file.artifact_type, file.relative_path, file.total_bytes, file.sha256};
}

// Takes the attachments grouped by message and ignores the grouping. With three not kept, marked
// held, missing and not looked up, the result is held 1 and missing 1.
NotKeptInBackupCounts count_not_kept_in_backup(
    const std::map<std::int64_t, std::vector<RenderAttachment>>& attachments) {
  NotKeptInBackupCounts counts;
  for (const auto& [message_id, list] : attachments) {
    for (const RenderAttachment& attachment : list) {
      // backup_holds_file has three states, and an empty one means no lookup, which must not count
      // as missing. This test also has to come before the dereference below.
      if (!attachment.not_kept_at_import || !attachment.attachment.backup_holds_file) continue;
      ++(*attachment.attachment.backup_holds_file ? counts.held : counts.missing);
    }
  }
  return counts;
}

// The notes come out in a fixed order, and the first two are present in every export. The counts
// are taken as given, so the caller must pass figures that agree with the manifest's own counts.
std::vector<std::string> build_manifest_notes(ExportFormat format, const StartHtmlExportRequest& render_request,
                                              std::uint64_t copied_count, std::uint64_t missing_count,
                                              std::uint64_t not_kept_count,
                                              std::uint64_t retained_copy_unavailable_count,
                                              NotKeptInBackupCounts not_kept_in_backup) {
  std::vector<std::string> notes;
  notes.push_back(
      fmt::format("This {} export is scoped to a single selected conversation.", format_display_name(format)));
  // With media off, copied_count is ignored. With media on the note appears even for zero copies.
  if (render_request.include_media) {
    notes.push_back(
        fmt::format("{} retained attachment{} copied into the package.", copied_count, plural_s(copied_count)));
  } else {
    notes.emplace_back("Media bundling was disabled for this export request.");
  }
  if (missing_count > 0) {
    notes.push_back(fmt::format(
        "{} attachment{} referenced in the transcript could not be copied because no retained file was available.",
        missing_count, plural_s(missing_count)));
  }
  // Files the import did not keep: not to be read as missing from the backup, unless the backup's
  // file list said so when the import looked them up.
  if (not_kept_count == 1) {
    // A single file gets its own wording without numbers. The two additions are tested separately,
    // so a file that was not looked up gets neither.
    std::string note =
        "1 attachment referenced in the transcript was not kept when the backup was imported, so its file could not "
        "be copied.";
    if (not_kept_in_backup.held > 0) note += " The backup holds this file.";
    if (not_kept_in_backup.missing > 0) note += " This file is missing from the backup.";
    notes.push_back(std::move(note));
  } else if (not_kept_count > 1) {
    // Held and missing need not add up to the total. For 5 not kept, 3 held and 1 missing, the
    // note says the backup holds 3 and that 1 is missing, and leaves the fifth unmentioned.
    std::string note = fmt::format(
        "{} attachments referenced in the transcript were not kept when the backup was imported, so their "
        "files could not be copied.",
        not_kept_count);
    if (not_kept_in_backup.held > 0)
      note += fmt::format(" The backup holds {} of these files.", not_kept_in_backup.held);
    if (not_kept_in_backup.missing > 0) {
      // The verb follows the missing count, not the total: "1 of these files is", "2 of these
      // files are".
      note += fmt::format(" {} of these files {} missing from the backup.", not_kept_in_backup.missing,
                          not_kept_in_backup.missing == 1 ? "is" : "are");
    }
    notes.push_back(std::move(note));
  }
  // Files the import kept whose copy failed this export: the backup held them, so neither of the
  // notes above is true of them.
  if (retained_copy_unavailable_count == 1) {
    notes.emplace_back(
        "1 attachment referenced in the transcript was kept when the backup was imported, but its retained copy was "
        "unavailable when this export was made, so its file could not be copied.");
  } else if (retained_copy_unavailable_count > 1) {
    notes.push_back(
        fmt::format("{} attachments referenced in the transcript were kept when the backup was imported, but their "
                    "retained copies were unavailable when this export was made, so their files could not be copied.",
                    retained_copy_unavailable_count));
  }
  return notes;
}

ExportResult<void> write_json_manifest(const std::filesystem::path& path, const ExportManifest& manifest) {
  auto file = JsonFileWriter::create(path);
  if (!file) return std::unexpected(std::move(file.error()));
  // The writer is reached through the file object, so file must stay alive until the last write
  // and the commit.
  PrettyJsonWriter& json = file->json();
  json.begin_object();
  json.string_member("exportId", manifest.export_id);
  json.string_member("format", manifest.format);
  json.int_member("generatedAtUtcMs", manifest.generated_at_utc_ms);
  write_scope(json, manifest.scope);
  write_options(json, manifest.options);
  write_counts(json, manifest.counts);
  json.key("notes");
  json.begin_array();
  // An empty list still leaves "notes" in the document, as an empty array.
  for (const auto& note : manifest.notes) json.string_value(note);
  json.end_array();
  json.key("artifacts");
  json.begin_array();
  for (const auto& artifact : manifest.artifacts) {
    json.begin_object();
    json.string_member("artifactType", artifact.artifact_type);
    json.string_member("relativePath", artifact.relative_path);
    json.nullable_uint_member("totalBytes", artifact.total_bytes);
    json.nullable_string_member("sha256", artifact.sha256);
    json.end_object();
  }
  json.end_array();
  json.end_object();
  // Must come last, after every object and array is closed. The writes above are not checked one
  // by one; the result of the commit is what the caller receives.
  return file->commit();
}

}  // namespace corvane::exports
