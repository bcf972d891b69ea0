#include "job_records.hpp"

#include <map>

#include <nlohmann/json.hpp>

#include "corvane/export_model/identity.hpp"

namespace corvane::exports::detail {
namespace {

template <class T>
nlohmann::json nullable(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

std::string scope_document(const CommonExportOptions& options, const store::ExportChatScopeSummary& scope,
                           ExportFormat format) {
  // nlohmann::json keeps object members in ascending byte order of their keys.
  nlohmann::json document = {
      {"chatId", options.chat_id},
      {"conversationService", nullable(scope.service_name)},
      {"conversationTitle", scope.title},
      {"createZipPackage", options.create_zip_package},
      {"dateFromUtcMs", nullable(options.date_from_utc_ms)},
      {"dateToUtcMs", nullable(options.date_to_utc_ms)},
      {"deviceGuid", nullable(scope.device_guid)},
      {"deviceName", nullable(scope.device_name)},
      {"firstMessageAtUtcMs", nullable(scope.first_message_at_ms)},
      {"format", format_key(format)},
      {"imageSize", image_size_key(options.image_size)},
      {"imei", nullable(scope.imei)},
      {"imei2", nullable(scope.imei_2)},
      {"importId", options.import_id},
      {"includeAttachmentAppendix", options.include_attachment_appendix},
      {"includeContactNames", options.include_contact_names},
      {"includeMedia", options.include_media},
      {"includeMessageIndexAppendix", options.include_message_index_appendix},
      {"includeTechnicalAppendix", options.include_technical_appendix},
      {"inlineImages", options.inline_images},
      {"iosVersion", nullable(scope.ios_version)},
      {"lastMessageAtUtcMs", nullable(scope.last_message_at_ms)},
      {"meid", nullable(scope.meid)},
      {"messageCount", scope.message_count},
      {"order", order_key(options.order)},
      {"ownerLabel", options.owner_label},
      {"ownerPhoneNumber", nullable(options.owner_phone_number)},
      {"paperSize", options.paper_size ? nlohmann::json(paper_size_key(*options.paper_size)) : nlohmann::json()},
      {"participantSummary", nullable(scope.participant_summary)},
      {"printerFriendly", options.printer_friendly},
      {"productName", nullable(scope.product_name)},
      {"productType", nullable(scope.product_type)},
      {"serialNumber", nullable(scope.serial_number)},
      {"showServiceType", options.show_service_type},
      {"zipPasswordProtected", options.zip_password_protected()},
  };
  // Texts from the library are valid UTF-8; the replacement only guards against surprises.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ExportManifest build_manifest(const ManifestFacts& facts, const CommonExportOptions& options,
                              const StartHtmlExportRequest& render_request,
                              const store::ExportChatScopeSummary& scope, const std::vector<ArtifactFile>& artifacts) {
  ExportManifest manifest;
  manifest.export_id = facts.job_id;
  manifest.format = std::string(format_key(facts.format));
  manifest.generated_at_utc_ms = facts.generated_at_ms;
  manifest.scope = ManifestScope{
      .import_id = scope.import_id,
      .backup_id = scope.backup_id,
      .backup_path = scope.backup_path,
      .device_name = scope.device_name,
      .serial_number = scope.serial_number,
      .device_guid = scope.device_guid,
      .imei = scope.imei,
      .imei_2 = scope.imei_2,
      .meid = scope.meid,
      .product_name = scope.product_name,
      .product_type = scope.product_type,
      .ios_version = scope.ios_version,
      .backup_created_at_utc_ms = scope.backup_created_at_ms,
      .imported_at_utc_ms = scope.imported_at_ms,
      .owner_phone_number = report_owner_phone_number(scope, render_request),
      .owner_display_name = scope.owner_display_name,
      .owner_apple_id = report_owner_apple_id(scope),
      .chat_id = scope.chat_id,
      .source_chat_id = scope.source_chat_id,
      .conversation_title = scope.title,
      .participant_summary = scope.participant_summary,
      .conversation_service = scope.service_name,
      .participant_count = scope.participant_count,
      .message_count = scope.message_count,
      .first_message_at_utc_ms = scope.first_message_at_ms,
      .last_message_at_utc_ms = scope.last_message_at_ms,
      .selected_date_from_utc_ms = options.date_from_utc_ms,
      .selected_date_to_utc_ms = options.date_to_utc_ms,
  };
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
  manifest.counts = ManifestCounts{
      .message_count = facts.message_count,
      .attachment_count = facts.attachment_count,
      .copied_attachment_count = facts.copied_count,
      .missing_attachment_count = facts.missing_count,
      .not_kept_attachment_count = facts.not_kept_count,
      .retained_copy_unavailable_count = facts.retained_copy_unavailable_count,
  };
  manifest.notes = facts.notes;
  for (const ArtifactFile& artifact : artifacts) manifest.artifacts.push_back(manifest_artifact(artifact));
  return manifest;
}

}  // namespace corvane::exports::detail
