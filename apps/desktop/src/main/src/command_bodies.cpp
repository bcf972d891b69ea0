/*
 * Connects command names to the functions that carry them out. Most bodies live in the commands
 * namespace and are only registered here; three small ones that need the backup discovery, a
 * restart or the setup code are defined here. run() calls the registration once, before the shell
 * is given the dispatcher, so the bodies are in place when the event loop starts. A body answers
 * with a JSON value, or with an error text as the unexpected result.
 */
#include "corvane/main/command_bodies.hpp"

#include "corvane/backup_probe/discovery.hpp"
#include "corvane/commands/backup_probes.hpp"
#include "corvane/commands/body_diagnostics.hpp"
#include "corvane/commands/device_backup.hpp"
#include "corvane/commands/export_history.hpp"
#include "corvane/commands/exports.hpp"
#include "corvane/commands/imports.hpp"
#include "corvane/commands/ingest.hpp"
#include "corvane/commands/openers.hpp"
#include "corvane/commands/preferences.hpp"
#include "corvane/commands/review.hpp"
#include "corvane/commands/support_hooks.hpp"
#include "corvane/commands/updates.hpp"
#include "corvane/common/text.hpp"
#include "corvane/main/setup.hpp"

namespace corvane::app {

// Starts from an explicit array, so that no roots at all gives an empty list and not null. The
// roots go through display_path because the answer carries texts, not paths.
CommandResult default_backup_roots_command(AppHandle&, const CommandArgs&) {
  Json roots = Json::array();
  for (const auto& root : backup_probe::default_backup_roots()) roots.push_back(display_path(root));
  return roots;
}

// Only asks for the restart and answers at once. The new start happens in run(), after the event
// loop has ended and the shell has been taken down.
CommandResult restart_application_command(AppHandle& app, const CommandArgs&) {
  app.request_restart();
  return Json();
}

// The refresh comes first, so the folder that opens holds the current notices. If it fails, its
// error is the answer and nothing is opened.
CommandResult open_open_source_materials_command(AppHandle& app, const CommandArgs&) {
  auto folder = ensure_open_source_materials_in_app_data(app);
  if (!folder) return std::unexpected(folder.error());
  // A failure to open is reported as well, although the refreshed copy stays in place.
  if (auto opened = commands::run_open_command(folder->native()); !opened) return std::unexpected(opened.error());
  return Json();
}

// The names are the keys by which a command finds its body, so each must match its entry in the
// command table letter for letter.
void register_command_bodies(Dispatcher& dispatcher) {
  // Every command of the table has its body here (the wiring test checks it); a command left out
  // would answer that it is not available yet.
  dispatcher.set_body("default_backup_roots", default_backup_roots_command);
  dispatcher.set_body("restart_application", restart_application_command);

  dispatcher.set_body("list_backup_probes", commands::list_backup_probes_command);
  dispatcher.set_body("check_scan_location", commands::check_scan_location_command);
  dispatcher.set_body("ingest_backup_to_store", commands::ingest_backup_to_store_command);
  dispatcher.set_body("inspect_backup_message_bodies", commands::inspect_backup_message_bodies_command);
  dispatcher.set_body("list_connected_backup_devices", commands::list_connected_backup_devices_command);
  dispatcher.set_body("start_connected_device_backup_import", commands::start_connected_device_backup_import_command);
  dispatcher.set_body("current_connected_device_backup_progress",
                      commands::current_connected_device_backup_progress_command);
  dispatcher.set_body("cancel_connected_device_backup_import", commands::cancel_connected_device_backup_import_command);
  dispatcher.set_body("list_ready_imports", commands::list_ready_imports_command);
  dispatcher.set_body("delete_indexed_import", commands::delete_indexed_import_command);
  dispatcher.set_body("list_review_chats", commands::list_review_chats_command);
  dispatcher.set_body("list_review_messages", commands::list_review_messages_command);
  dispatcher.set_body("count_review_messages", commands::count_review_messages_command);
  dispatcher.set_body("list_review_attachments", commands::list_review_attachments_command);
  dispatcher.set_body("list_export_jobs", commands::list_export_jobs_command);
  dispatcher.set_body("delete_export_job", commands::delete_export_job_command);
  dispatcher.set_body("get_export_workspace_path", commands::get_export_workspace_path_command);
  // The export commands register themselves in their own module, so a new one is added there and
  // not in this list.
  commands::register_export_commands(dispatcher);
  // This is a reader for a stored record, keyed by the row's name, and not the body of a command.
  // It stands here beside the two commands that get and save the same preferences.
  dispatcher.set_record_reader(kAppPreferencesRow, commands::read_app_preferences_record);
  dispatcher.set_body("get_app_preferences", commands::get_app_preferences_command);
  dispatcher.set_body("save_app_preferences", commands::save_app_preferences_command);
  dispatcher.set_body("record_support_event", commands::record_support_event_command);
  dispatcher.set_body("append_frontend_debug_log", commands::append_frontend_debug_log_command);
  dispatcher.set_body("create_support_bundle", commands::create_support_bundle_command);
  dispatcher.set_body("open_attachment_path", commands::open_attachment_path_command);
  dispatcher.set_body("reveal_attachment_path", commands::reveal_attachment_path_command);
  dispatcher.set_body("open_external_url", commands::open_external_url_command);
  dispatcher.set_body("open_full_disk_access_settings", commands::open_full_disk_access_settings_command);
  dispatcher.set_body("open_export_workspace", commands::open_export_workspace_command);
  dispatcher.set_body("open_open_source_materials", open_open_source_materials_command);
  // The update commands are registered by their own module, in the same way as the export ones.
  commands::register_update_commands(dispatcher);
}

}  // namespace corvane::app
