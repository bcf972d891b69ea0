/*
 * Builds the two descriptions of an export job: a JSON text of what was asked for and a typed
 * manifest of what came out. The text needs just the options, the conversation's summary and the
 * format, so it can be made before any result exists; the manifest also takes the job's facts and
 * its artifacts. Both functions hand back a value and keep no state between calls. They read the
 * same options and summary but can differ, since the manifest puts outcomes in place of some
 * requests.
 */
#include "job_records.hpp"

#include <map>

#include <nlohmann/json.hpp>

#include "corvane/common/device_identity.hpp"
#include "corvane/export_model/identity.hpp"

namespace corvane::exports::detail {
namespace {

// Only an absent optional becomes null: a present 0 stays 0 and a present empty string stays "",
// so a date bound at the epoch differs from no bound.
template <class T>
nlohmann::json nullable(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

// Records the request as it stands: createZipPackage and ownerPhoneNumber come straight from the
// options, whatever the job later achieves or the reports show. Every key is written even when its
// value is absent, so a reader finds null instead of a missing member.
std::string scope_document(const CommonExportOptions& options, const store::ExportChatScopeSummary& scope,
                           ExportFormat format) {
  // nlohmann::json keeps object members in ascending byte order of their keys, so the device's
  // fields, added below, take their places among these.
  nlohmann::json document = {
      {"chatId", options.chat_id},
      {"conversationService", nullable(scope.service_name)},
      {"conversationTitle", scope.title},
      {"createZipPackage", options.create_zip_package},
      {"dateFromUtcMs", nullable(options.date_from_utc_ms)},
      {"dateToUtcMs", nullable(options.date_to_utc_ms)},
      {"firstMessageAtUtcMs", nullable(scope.first_message_at_ms)},
      {"format", format_key(format)},
      {"imageSize", image_size_key(options.image_size)},
      {"importId", options.import_id},
      {"includeAttachmentAppendix", options.include_attachment_appendix},
      {"includeContactNames", options.include_contact_names},
      {"includeMedia", options.include_media},
      {"includeMessageIndexAppendix", options.include_message_index_appendix},
      {"includeTechnicalAppendix", options.include_technical_appendix},
      {"inlineImages", options.inline_images},
      {"lastMessageAtUtcMs", nullable(scope.last_message_at_ms)},
      {"messageCount", scope.message_count},
      {"order", order_key(options.order)},
      {"ownerLabel", options.owner_label},
      {"ownerPhoneNumber", nullable(options.owner_phone_number)},
      {"paperSize", options.paper_size ? nlohmann::json(paper_size_key(*options.paper_size)) : nlohmann::json()},
      {"participantSummary", nullable(scope.participant_summary)},
      {"printerFriendly", options.printer_friendly},
      {"showServiceType", options.show_service_type},
      {"zipPasswordProtected", options.zip_password_protected()},
  };
  // The table drives the keys, so a field added to it appears here without further change.
  // Assignment by key would replace a member of the same name set above, so the table's keys must
  // stay distinct from those.
  for (const DeviceIdentityField& field : kDeviceIdentityFields) {
    document[std::string(field.json_key)] = nullable(scope.*field.member);
  }
  // Texts from the library are valid UTF-8; the replacement only guards against surprises.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Call it once the results are settled: facts and artifacts are read as they are now, and a file
// added to the list afterwards is not in the manifest.
ExportManifest build_manifest(const ManifestFacts& facts, const CommonExportOptions& options,
                              const StartHtmlExportRequest& render_request,
                              const store::ExportChatScopeSummary& scope, const std::vector<ArtifactFile>& artifacts) {
  ExportManifest manifest;
  manifest.export_id = facts.job_id;
  manifest.format = std::string(format_key(facts.format));
  manifest.generated_at_utc_ms = facts.generated_at_ms;
  // Filled member by member: a designated initializer cannot name the device fields of the base.
  ManifestScope& out = manifest.scope;
  // The cast must be to a reference: it assigns the device part of the summary into the manifest's
  // own base, while a cast to a value would fill a temporary and lose it.
  static_cast<DeviceIdentity&>(out) = scope;
  out.import_id = scope.import_id;
  out.backup_id = scope.backup_id;
  out.backup_path = scope.backup_path;
  out.backup_created_at_utc_ms = scope.backup_created_at_ms;
  out.imported_at_utc_ms = scope.imported_at_ms;
  // Resolved from both the summary and the render request, unlike the scope document, which takes
  // the option alone.
  out.owner_phone_number = report_owner_phone_number(scope, render_request);
  out.owner_display_name = scope.owner_display_name;
  out.owner_apple_id = report_owner_apple_id(scope);
  out.chat_id = scope.chat_id;
  out.source_chat_id = scope.source_chat_id;
  out.conversation_title = scope.title;
  out.participant_summary = scope.participant_summary;
  out.conversation_service = scope.service_name;
  out.participant_count = scope.participant_count;
  out.message_count = scope.message_count;
  out.first_message_at_utc_ms = scope.first_message_at_ms;
  out.last_message_at_utc_ms = scope.last_message_at_ms;
  out.selected_date_from_utc_ms = options.date_from_utc_ms;
  out.selected_date_to_utc_ms = options.date_to_utc_ms;
  // The ZIP entries tell the outcome. With a password-protected ZIP requested but zip_made false,
  // both are false here, while the scope document still has createZipPackage and
  // zipPasswordProtected true.
  manifest.options = ManifestOptions{
      .order = options.order,
      .printer_friendly = options.printer_friendly,
      .paper_size = options.paper_size,
      .include_media = options.include_media,
      .inline_images = options.inline_images,
      .image_size = options.image_size,
      .show_service_type = options.show_service_type,
      .include_contact_names = options.include_contact_names,
      .include_technical_appendix = options.include_technical_appendix,
      .include_attachment_appendix = options.include_attachment_appendix,
      .create_zip_package = facts.zip_made,
      .zip_password_protected = facts.zip_made && options.zip_password_protected(),
      .timestamp_timezone = options.time_zone,
  };
  // These totals come from the job's facts; the message count in the scope above comes from the
  // library's summary, so the two are independent values.
  manifest.counts = ManifestCounts{
      .message_count = facts.message_count,
      .attachment_count = facts.attachment_count,
      .copied_attachment_count = facts.copied_count,
      .missing_attachment_count = facts.missing_count,
      .not_kept_attachment_count = facts.not_kept_count,
      .retained_copy_unavailable_count = facts.retained_copy_unavailable_count,
  };
  manifest.notes = facts.notes;
  // Keeps the caller's order; an empty list gives a manifest without artifacts.
  for (const ArtifactFile& artifact : artifacts) manifest.artifacts.push_back(manifest_artifact(artifact));
  return manifest;
}

}  // namespace corvane::exports::detail
