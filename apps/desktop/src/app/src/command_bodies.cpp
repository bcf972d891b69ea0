#include "corvane/app/command_bodies.hpp"

#include "corvane/backup_probe/discovery.hpp"
#include "corvane/common/text.hpp"

namespace corvane::app {

CommandResult default_backup_roots_command(AppHandle&, const CommandArgs&) {
  Json roots = Json::array();
  for (const auto& root : backup_probe::default_backup_roots()) roots.push_back(display_path(root));
  return roots;
}

CommandResult restart_application_command(AppHandle& app, const CommandArgs&) {
  app.request_restart();
  return Json();
}

void register_command_bodies(Dispatcher& dispatcher) {
  // The commands whose bodies exist so far; every other command of the table answers that it is
  // not available yet.
  dispatcher.set_body("default_backup_roots", default_backup_roots_command);
  dispatcher.set_body("restart_application", restart_application_command);
}

}  // namespace corvane::app
