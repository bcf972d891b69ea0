/*
 * Holds the fixed list of commands that the dispatcher matches calls against, one row per command.
 * A row gives the name, the run mode and the arguments in reading order, so moving an argument
 * changes which error a call with several bad ones gets. The list is built once, on first use, and
 * only read after that, so lookups from several threads need no lock. They hand out pointers into
 * the list, not copies.
 */
#include "corvane/core/command_table.hpp"

namespace corvane::app {

namespace {

using enum ArgType;
constexpr CommandMode S = CommandMode::Short;
// The letters are not the modes' initials here: A stands for Long and L for Latest. Swapping them
// changes behaviour, because a newer call from the same caller supersedes an L row but not an A
// row.
constexpr CommandMode A = CommandMode::Long;
constexpr CommandMode L = CommandMode::Latest;
// Fills the third place of an argument row, ArgSpec::optional. Record rows write false there
// because the record's name comes fourth.
constexpr bool opt = true;

const std::vector<CommandSpec>& table() {
  // Being local to the function, it is built at the first call, and the language makes other
  // threads wait until it is complete. The entries never move afterwards, which the dispatcher
  // relies on when its pool tasks hold a pointer or reference to one.
  static const std::vector<CommandSpec> commands = {
      {"list_backup_probes", S, {{"scanRoots", StringArray, opt}}},
      {"default_backup_roots", S, {}},
      {"check_scan_location", S, {{"path", String}}},
      {"list_ready_imports", S, {}},
      {"delete_indexed_import", S, {{"importId", String}, {"deleteDeviceSnapshot", Bool, opt}}},
      {"ingest_backup_to_store",
       A,
       {{"backupPath", String},
        {"backupId", String, opt},
        {"password", String, opt},
        {"retainMedia", Bool, opt},
        {"includeVideoAttachments", Bool, opt},
        {"replaceExistingImports", Bool, opt}}},
      {"inspect_backup_message_bodies", A, {{"backupPath", String}, {"password", String, opt}}},
      // Both run the device tools or wait for a job: never on the thread that serves the bridge.
      {"list_connected_backup_devices", A, {}},
      {"start_connected_device_backup_import",
       A,
       {{"deviceId", String},
        {"deviceName", String, opt},
        {"retainMedia", Bool, opt},
        {"includeVideoAttachments", Bool, opt},
        {"replaceExistingImports", Bool, opt},
        {"backupPassword", String, opt}}},
      {"current_connected_device_backup_progress", S, {}},
      {"cancel_connected_device_backup_import", A, {}},
      // A search reads every chat of the import: never on the thread that serves the bridge, and
      // the page's next keystroke supersedes it.
      {"list_review_chats", L, {{"importId", String}, {"search", String, opt}, {"limit", U64, opt}}},
      {"list_review_messages",
       S,
       {{"importId", String},
        {"chatId", I64},
        {"search", String, opt},
        {"dateFromUtcMs", I64, opt},
        {"dateToUtcMs", I64, opt},
        {"limit", U64, opt},
        {"beforeTimestampUtcMs", I64, opt},
        {"beforeMessageId", I64, opt}}},
      {"count_review_messages",
       S,
       {{"importId", String},
        {"chatId", I64},
        {"search", String, opt},
        {"dateFromUtcMs", I64, opt},
        {"dateToUtcMs", I64, opt}}},
      {"list_review_attachments", S, {{"importId", String}, {"messageIds", I64Array}}},
      {"open_attachment_path", S, {{"path", String}}},
      {"reveal_attachment_path", S, {{"path", String}}},
      {"list_export_jobs", S, {{"importId", String, opt}, {"limit", U64, opt}}},
      {"delete_export_job", S, {{"exportJobId", String}}},
      {"start_html_export", A, {{"request", Record, false, kStartHtmlExportRequest}}},
      {"start_json_export", A, {{"request", Record, false, kStartJsonExportRequest}}},
      {"start_xlsx_export", A, {{"request", Record, false, kStartXlsxExportRequest}}},
      {"start_pdf_export", A, {{"request", Record, false, kStartPdfExportRequest}}},
      {"get_export_workspace_path", S, {}},
      {"open_export_workspace", S, {}},
      {"open_open_source_materials", S, {}},
      {"open_external_url", S, {{"url", String}}},
      {"open_full_disk_access_settings", S, {}},
      {"get_app_preferences", S, {}},
      {"save_app_preferences", S, {{"preferences", Record, false, kAppPreferencesRow}}},
      {"append_frontend_debug_log", S, {{"scope", String}, {"message", String}}},
      {"record_support_event",
       S,
       {{"category", String}, {"event", String}, {"level", String, opt}, {"data", Any, opt}}},
      {"create_support_bundle", S, {{"destinationPath", String}}},
      {"get_update_configuration", S, {}},
      {"check_for_updates", A, {}},
      {"install_available_update", A, {}},
      {"restart_application", S, {}},
  };
  return commands;
}

}  // namespace

std::span<const CommandSpec> command_table() { return table(); }

const CommandSpec* find_command(std::string_view name) {
  // Names must stay unique: the first match wins, so a second row with the same name would never
  // be reached.
  for (const CommandSpec& entry : table()) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace corvane::app
