#include "corvane/core/access_rules.hpp"

#include <fmt/format.h>

namespace corvane::app {

namespace {

constexpr std::string_view kFacilities[] = {
    "app", "dialog", "event", "image", "menu", "os", "path", "resources", "tray", "updater", "webview", "window",
};

// The windows the grant is for.
constexpr std::string_view kGrantedWindows[] = {"main"};

// What the grant admits; a pattern ending in ".*" admits a whole facility.
constexpr std::string_view kGranted[] = {
    // window: read-only queries, the maximize toggle, new windows and dragging; nothing that
    // changes an existing window.
    "window.title",
    "window.theme",
    "window.inner_position",
    "window.outer_position",
    "window.inner_size",
    "window.outer_size",
    "window.scale_factor",
    "window.is_fullscreen",
    "window.is_maximized",
    "window.is_minimized",
    "window.is_focused",
    "window.is_decorated",
    "window.is_resizable",
    "window.is_maximizable",
    "window.is_minimizable",
    "window.is_closable",
    "window.is_visible",
    "window.current_monitor",
    "window.primary_monitor",
    "window.monitor_from_point",
    "window.available_monitors",
    "window.cursor_position",
    "window.internal_toggle_maximize",
    "window.create",
    "window.start_dragging",
    // web views: listing them, the inspector toggle, new windows with a web view, printing.
    "webview.get_all_webviews",
    "webview.webview_position",
    "webview.webview_size",
    "webview.internal_toggle_devtools",
    "webview.create_webview_window",
    "webview.print",
    // dialogs: open and save only.
    "dialog.open",
    "dialog.save",
    // operating system: everything but the host name.
    "os.arch",
    "os.exe_extension",
    "os.family",
    "os.locale",
    "os.type",
    "os.platform",
    "os.version",
    // the application's identity and its event listeners (not hiding, theming or the Dock).
    "app.name",
    "app.version",
    "app.identifier",
    "app.bundle_type",
    "app.register_listener",
    "app.remove_listener",
    "app.device_backup_available",
    // whole facilities, and closing a resource handle.
    "event.*",
    "menu.*",
    "tray.*",
    "image.*",
    "path.*",
    "resources.close",
};

bool granted(std::string_view command) {
  for (std::string_view pattern : kGranted) {
    if (glob_match(pattern, command)) return true;
  }
  return false;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matching with one backtrack point for the last `*`.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_facility_command(std::string_view command) {
  std::size_t dot = command.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view facility = command.substr(0, dot);
  for (std::string_view known : kFacilities) {
    if (facility == known) return true;
  }
  return false;
}

Access check_access(std::string_view window_label, bool own_page, std::string_view command) {
  if (!is_facility_command(command)) return Access::NotFacility;
  if (!own_page) return Access::Refused;
  bool window_granted = false;
  for (std::string_view pattern : kGrantedWindows) window_granted = window_granted || glob_match(pattern, window_label);
  if (!window_granted) return Access::Refused;
  return granted(command) ? Access::Admitted : Access::Refused;
}

std::string access_refused_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

}  // namespace corvane::app
