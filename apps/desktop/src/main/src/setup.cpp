/*
 * Carries out the work a desktop process does once at start-up, and describes its menu.
 * setup_application drives the order: leftovers in the temporary folder go first, then the data
 * folder moves over from its former name, logging starts inside it, and interrupted exports and
 * imports are cleaned up; the menu and the open-source notices come last. Clean-up problems are
 * printed to stderr and start-up goes on, while a menu that cannot be installed ends the hook with
 * an error. Clicks on Help entries come back through handle_menu_event, which reads the same table
 * the menu was built from.
 */
#include "corvane/main/setup.hpp"

#include <unistd.h>

#include <cstdio>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane/commands/device_backup.hpp"
#include "corvane/commands/ingest.hpp"
#include "corvane/common/private_files.hpp"
#include "corvane/common/text.hpp"
#include "corvane/core/config.hpp"
#include "corvane/core/library_key.hpp"
#include "corvane/export_job/runner.hpp"
#include "corvane/export_printing/pdf_renderer.hpp"
#include "corvane/platform/os_info.hpp"
#include "corvane/platform/process_name.hpp"
#include "corvane/sms_ingest/encrypted_backup/temp_file.hpp"
#include "corvane/support_logs/chain.hpp"
#include "corvane/support_logs/panic_hook.hpp"

#ifndef CORVANE_SOURCE_RESOURCES_DIR
#error "CORVANE_SOURCE_RESOURCES_DIR must name apps/desktop/resources of the source tree"
#endif

namespace corvane::app {

namespace fs = std::filesystem;

namespace {

struct HelpAction {
  std::string_view id;
  std::string_view label;
  std::string_view section;
};

// Used in both directions: application_menu turns id and label into entries, and handle_menu_event
// maps a clicked id back to its section, for example "menu-open-privacy" to "privacy". The menu
// picks rows by index, so a new row also needs a place there, and reordering rows changes what the
// menu shows.
constexpr HelpAction kHelpActions[] = {
    {"menu-open-help", "Help Center", "help"},
    {"menu-open-privacy", "Privacy", "privacy"},
    {"menu-open-about", "About Corvane", "about"},
};

shell::MenuItem predefined(shell::PredefinedItem item, std::string label = {}) {
  return {shell::MenuItem::Kind::Predefined, item, std::move(label), {}};
}

shell::MenuItem custom(const HelpAction& action) {
  return {shell::MenuItem::Kind::Custom, {}, std::string(action.label), std::string(action.id)};
}

// Relies on a default-constructed MenuItem meaning a separator; changing that default would alter
// the menus below.
shell::MenuItem separator() { return {}; }

// The line is passed as an argument, not as the format, so a percent sign in a path or error text
// is printed as it is.
void print_error(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace

// Builds a description and installs nothing; setup_application passes the result to the installer.
// The three Help entries are the ones with an id, since the predefined items carry none.
shell::MenuBar application_menu() {
  using enum shell::PredefinedItem;
  const std::string name(kProductName);
  shell::MenuBar menu;
  menu.about = {name, std::string(kVersion), std::string(kAboutComments), std::string(kWebsiteUrl),
                std::string(kWebsiteLabel)};
  menu.submenus = {
      {name,
       shell::Submenu::Role::None,
       {predefined(About, "About " + name), separator(), predefined(Services, "Services"), separator(),
        predefined(Hide, "Hide " + name), predefined(HideOthers, "Hide Others"), predefined(ShowAll, "Show All"),
        separator(), predefined(Quit, "Quit " + name)}},
      {"File", shell::Submenu::Role::None, {predefined(CloseWindow, "Close Window")}},
      {"Edit",
       shell::Submenu::Role::None,
       {predefined(Undo), predefined(Redo), separator(), predefined(Cut), predefined(Copy), predefined(Paste),
        predefined(SelectAll)}},
      {"View", shell::Submenu::Role::None, {predefined(Fullscreen, "Enter Full Screen")}},
      {"Window",
       shell::Submenu::Role::Window,
       {predefined(Minimize, "Minimize"), predefined(Maximize, "Zoom"), separator(),
        predefined(CloseWindow, "Close Window")}},
      {"Help",
       shell::Submenu::Role::Help,
       {custom(kHelpActions[0]), custom(kHelpActions[1]), separator(), custom(kHelpActions[2])}},
  };
  return menu;
}

// An id that is not in the table falls through the loop without effect. Both results are dropped
// on purpose: the event is still sent when the window could not be shown.
void handle_menu_event(AppHandle& app, std::string_view item_id) {
  for (const HelpAction& action : kHelpActions) {
    if (action.id != item_id) continue;
    (void)app.show_and_focus_window(kMainWindow.label);
    (void)app.emit(kMenuActionEvent, Json(action.section));
    return;
  }
}

// Moves the folder by renaming it, and does so just when the current one is absent or empty, so
// existing data is not merged or overwritten. A failed rename is printed and leaves the former
// folder where it was.
void migrate_legacy_app_support_dir(const fs::path& app_data_dir) {
  // A bare name such as "data" has no parent, and the root is its own parent; in both cases there
  // is no sibling folder to look for.
  if (!app_data_dir.has_parent_path() || app_data_dir.parent_path() == app_data_dir) return;
  const fs::path parent = app_data_dir.parent_path();
  const fs::path former = parent / kFormerBundleIdentifier;
  // Without this check an empty folder that already bears the former name would be removed below,
  // and the rename would then find no source.
  if (former == app_data_dir) return;
  std::error_code error;
  if (!fs::exists(former, error)) return;

  if (fs::exists(app_data_dir, error)) {
    fs::directory_iterator entries(app_data_dir, error);
    // Also reached when the path is a file or cannot be read; it is then left alone.
    if (error) return;
    if (entries != fs::directory_iterator()) return;  // holds something (hidden entries count)
    fs::remove(app_data_dir, error);
  }
  fs::create_directories(parent, error);
  if (::rename(former.c_str(), app_data_dir.c_str()) != 0) {
    print_error(fmt::format("could not migrate app support directory from {} to {}: {}", display_path(former),
                            display_path(app_data_dir), std::generic_category().message(errno)));
  }
}

// Copies a tree depth first and stops at the first error, leaving what was copied so far in place.
// Callers that need all or nothing must copy into a scratch folder, as
// ensure_open_source_materials_in_app_data does.
std::expected<void, std::string> copy_dir_recursive(const fs::path& source, const fs::path& destination) {
  std::error_code error;
  fs::create_directories(destination, error);
  if (error) {
    return std::unexpected(
        fmt::format("could not create open-source directory {}: {}", display_path(destination), error.message()));
  }
  fs::directory_iterator entries(source, error);
  if (error) return std::unexpected(fmt::format("could not read {}: {}", display_path(source), error.message()));
  // A failed increment turns the iterator into the end iterator, so the loop just stops; the check
  // after the loop is what tells such a failure from a finished listing.
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) return std::unexpected(error.message());
    const fs::path path = source / entries->path().filename();
    const fs::path target = destination / entries->path().filename();
    // Looks at the entry itself and does not follow links, so a link to a file or folder is
    // neither copied nor descended into.
    fs::file_status status = fs::symlink_status(path, error);
    if (error) return std::unexpected(fmt::format("could not inspect {}: {}", display_path(path), error.message()));
    if (fs::is_directory(status)) {
      if (auto copied = copy_dir_recursive(path, target); !copied) return copied;
    } else if (fs::is_regular_file(status)) {
      fs::create_directories(target.parent_path(), error);
      if (error) {
        return std::unexpected(
            fmt::format("could not create {}: {}", display_path(target.parent_path()), error.message()));
      }
      fs::copy_file(path, target, fs::copy_options::overwrite_existing, error);
      if (error) {
        return std::unexpected(
            fmt::format("could not copy {} to {}: {}", display_path(path), display_path(target), error.message()));
      }
    }
    // Links and special files are not notices: skipped.
  }
  if (error) return std::unexpected(error.message());
  return {};
}

// Copies the notices into a staging folder first and swaps it in at the end, so a copy that fails
// halfway leaves the previous notices untouched. Returns the final folder.
std::expected<fs::path, std::string> ensure_open_source_materials_in_app_data(const AppHandle& app) {
  // Tried in order, and the first existing folder wins: two layouts under the resource folder,
  // then the source tree's own resources.
  std::vector<fs::path> candidates;
  if (auto resources = app.resource_dir()) {
    candidates.push_back(*resources / kOpenSourceFolderName);
    candidates.push_back(*resources / "resources" / kOpenSourceFolderName);
  }
  candidates.push_back(fs::path(CORVANE_SOURCE_RESOURCES_DIR) / kOpenSourceFolderName);
  std::optional<fs::path> source;
  for (const fs::path& candidate : candidates) {
    std::error_code error;
    if (fs::is_directory(candidate, error)) {
      source = candidate;
      break;
    }
  }
  if (!source) return std::unexpected(std::string("Corvane could not find its bundled open-source notices folder."));

  auto folder = app.app_data_dir();
  if (!folder) return std::unexpected(folder.error());
  if (auto made = create_private_directories(*folder); !made) {
    return std::unexpected(fmt::format("could not create {}: {}", display_path(*folder), made.error().message()));
  }
  std::error_code error;

  const fs::path target = *folder / kOpenSourceFolderName;
  // Staging sits beside the target so that the final rename stays within one folder. The process
  // id keeps two processes from sharing a staging folder.
  const fs::path staging = *folder / fmt::format("{}.staging-{}", kOpenSourceFolderName, ::getpid());
  // symlink_status makes a dangling link count as present too; remove_all then deletes the link
  // and not what it points to.
  if (fs::exists(fs::symlink_status(staging, error))) {
    fs::remove_all(staging, error);
    if (error) return std::unexpected(fmt::format("could not clear {}: {}", display_path(staging), error.message()));
  }
  if (auto copied = copy_dir_recursive(*source, staging); !copied) return std::unexpected(copied.error());
  // The old folder has to go first, because a rename cannot replace a folder that has content.
  if (fs::exists(fs::symlink_status(target, error))) {
    fs::remove_all(target, error);
    if (error) return std::unexpected(fmt::format("could not replace {}: {}", display_path(target), error.message()));
  }
  fs::rename(staging, target, error);
  if (error) {
    return std::unexpected(
        fmt::format("could not finalize open-source materials at {}: {}", display_path(target), error.message()));
  }
  return target;
}

namespace {

void fail_interrupted_exports(const AppHandle& app, const fs::path& app_data_dir) {
  const fs::path library = app_data_dir / kLibraryFileName;
  std::error_code error;
  if (!fs::exists(library, error)) return;
  auto key = local_store_key_hex(app);
  if (!key) {
    print_error(fmt::format("could not check for interrupted exports: {}", key.error()));
    return;
  }
  // Marking comes before the removal below, which deals with failed jobs: a job still "running"
  // from the last process must become "failed" first for its temporaries to be included.
  if (auto marked = exports::fail_interrupted_export_jobs(library, *key); !marked) {
    print_error(fmt::format("could not mark interrupted exports as failed: {}", marked.error().display()));
  }
  // What those jobs, and any other failed one, left under temporary names of ours.
  if (auto removed = exports::remove_failed_export_leftovers(library, *key); !removed) {
    print_error(fmt::format("could not remove what failed exports left: {}", removed.error().display()));
  }
}

// Folders of imports that a killed run never finished. Without a library there is nothing to
// compare with, and nothing is removed.
void remove_unowned_import_folders(const AppHandle& app, const fs::path& app_data_dir) {
  std::error_code error;
  if (!fs::exists(app_data_dir / kLibraryFileName, error)) return;
  auto library = open_existing_local_library(app);
  if (!library) {
    print_error(fmt::format("could not check for leftover import folders: {}", library.error()));
    return;
  }
  // The call can succeed and still yield no library, which is no error and is passed over
  // silently.
  if (!*library) return;
  if (auto removed = commands::remove_unowned_import_folders(app_data_dir, **library); !removed) {
    print_error(fmt::format("could not remove leftover import folders: {}", removed.error()));
  }
}

}  // namespace

// Must run before this process starts exports or imports, because unfinished ones found here are
// taken to be dead. An empty install_menu skips the menu; a null background makes the profile
// sweep run inline.
std::expected<void, std::string> setup_application(AppHandle& app, const MenuInstaller& install_menu,
                                                   std::jthread* background) {
  // Before anything else: decrypted backup files that a killed run left under a name.
  sms_ingest::encrypted_backup::remove_leftover_decrypted_files();
  // The move has to precede the log entry, which writes into the data folder: once that folder
  // holds something, the former one is no longer moved. If the folder cannot be determined, this
  // whole block is skipped.
  if (auto folder = app.app_data_dir()) {
    migrate_legacy_app_support_dir(*folder);
    support_logs::install_panic_hook(*folder);
    const nlohmann::json data = {{"arch", platform::arch_name()}, {"os", platform::os_name()}, {"version", kVersion}};
    support_logs::record_event(*folder, "app", "app.started", "info", data);
    // An iPhone backup tool that an earlier run left copying the phone is ended before anything
    // else touches its run folder.
    commands::stop_leftover_device_backup_tools(*folder);
    // No export of this process runs yet: a job still queued or running was cut off, and the
    // browser of a PDF render that was cut off with it may still run.
    fail_interrupted_exports(app, *folder);
    // The profiles of renders cut off with them are this process's concern alone (a render of
    // ours makes a profile of another name), so no command needs to wait for them to go: killing
    // a wedged browser takes seconds.
    if (background != nullptr) {
      // Assigning to a running jthread would ask it to stop; joining first lets an earlier sweep
      // finish.
      if (background->joinable()) background->join();
      *background = std::jthread([](std::stop_token stop) { report::remove_abandoned_pdf_profiles({}, stop); });
    } else {
      report::remove_abandoned_pdf_profiles();
    }
    remove_unowned_import_folders(app, *folder);
  }
  platform::set_process_name(kProcessName);
  if (install_menu) {
    // Returns before the notices are staged, so a menu failure also means no fresh copy of them.
    if (auto installed = install_menu(application_menu()); !installed) return installed;
  }
  if (auto notices = ensure_open_source_materials_in_app_data(app); !notices) {
    std::fprintf(stderr, "could not stage bundled open-source materials: %s\n", notices.error().c_str());
  }
  return {};
}

}  // namespace corvane::app
