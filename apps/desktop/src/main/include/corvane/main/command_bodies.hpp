// Where each command of the table gets its body: one registration per command. A command without
// one would answer that it is not available yet; a test checks that none is left without.
#pragma once

#include "corvane/core/dispatcher.hpp"

namespace corvane::app {

void register_command_bodies(Dispatcher& dispatcher);

// default_backup_roots: the default scan roots of backup discovery as path texts.
CommandResult default_backup_roots_command(AppHandle& app, const CommandArgs& args);
// restart_application: asks the shell to start the application afresh; answers null.
CommandResult restart_application_command(AppHandle& app, const CommandArgs& args);
// open_open_source_materials: refreshes <app data>/open-source and opens it; answers null.
CommandResult open_open_source_materials_command(AppHandle& app, const CommandArgs& args);

}  // namespace corvane::app
