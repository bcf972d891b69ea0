// Which of the shell's own facility commands a page may call.
//
// Facility commands are named "<facility>.<operation>" (for example "window.start_dragging",
// "dialog.open", "os.locale"); the application's own commands are plain names and are not subject
// to these rules. The one grant admits, for pages of the application itself shown in the window
// `main`: read-only window queries and window dragging, listing web views, the open and save
// dialogs, the operating-system facts except the host name, and everything of the event, menu,
// tray, image, path and resource-handle facilities and of the application's identity. Everything
// else of the facilities is refused, the updater entirely.
#pragma once

#include <string>
#include <string_view>

namespace corvane::app {

enum class Access {
  NotFacility,  // an application command: hand it to the dispatcher
  Admitted,
  Refused,
};

// True when the name belongs to one of the shell's facilities.
bool is_facility_command(std::string_view command);

// The decision for one call from the window `window_label`; `own_page` is false for a page the
// application did not serve itself.
Access check_access(std::string_view window_label, bool own_page, std::string_view command);

// "Command {} not allowed by ACL"
std::string access_refused_text(std::string_view command);

// Glob matching as the grant's patterns use it: `*` any run of characters, `?` one character.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace corvane::app
