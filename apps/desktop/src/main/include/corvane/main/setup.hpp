// What the application does once when it starts: the data folder (with the one-time move of the
// former application's folder), the crash hook and the start-up entry of the support log, the
// process name, the menu, and a fresh copy of the open-source notices.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "corvane/core/app_handle.hpp"
#include "corvane/shell/menu.hpp"

namespace corvane::app {

// Installs the menu; absent when there is no window to hold one (headless).
using MenuInstaller = std::function<std::expected<void, std::string>(const shell::MenuBar& menu)>;

// The setup hook. Fails only when the menu cannot be built or installed. Sweeps that can take long
// and that no command has to wait for run on `background` when it is given (dropping the thread
// asks them to stop and waits), else before the hook returns.
std::expected<void, std::string> setup_application(AppHandle& app, const MenuInstaller& install_menu,
                                                   std::jthread* background = nullptr);

// Moves <parent>/com.ostrel.desktop into place as `app_data_dir` when the latter is absent or
// empty. Reports a failed move on standard error only.
void migrate_legacy_app_support_dir(const std::filesystem::path& app_data_dir);

// Refreshes <app data>/open-source from the shipped notices (through a staging folder named by
// the process id) and answers its path, or an error text.
std::expected<std::filesystem::path, std::string> ensure_open_source_materials_in_app_data(const AppHandle& app);

// Copies regular files and folders below `source` into `destination`; links and other kinds of
// entry are skipped. The first failure ends the copy.
std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& source,
                                                    const std::filesystem::path& destination);

// The application menu: App, File, Edit, View, Window and Help.
shell::MenuBar application_menu();

// The menu-event handler: a Help item shows and focuses the window `main` and sends
// "app-menu-action" with its section; any other item is ignored.
void handle_menu_event(AppHandle& app, std::string_view item_id);

}  // namespace corvane::app
