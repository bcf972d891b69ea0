// The fixed description of the application compiled into the executable: its identity, the one
// window and the names the rest of the core refers to. Nothing changes it at run time.
#pragma once

#include <cstdint>
#include <string_view>

#include "corvane/core/version.hpp"  // kVersion, made by the build from the project's version

namespace corvane::app {

inline constexpr std::string_view kProductName = "Corvane";
inline constexpr std::string_view kExecutableName = "Corvane";
inline constexpr std::string_view kAuthors = "Corvane";
inline constexpr std::string_view kDescription = "Desktop shell for Corvane";
// Names the per-user application-data folder.
inline constexpr std::string_view kBundleIdentifier = "com.corvane.desktop";
// The identifier of earlier builds, whose data folder is moved into place once.
inline constexpr std::string_view kFormerBundleIdentifier = "com.ostrel.desktop";
// What the process lists show.
inline constexpr std::string_view kProcessName = "Corvane";

inline constexpr std::string_view kAboutComments =
    "Local desktop workspace for reviewing, searching, and exporting imported message backups.";
inline constexpr std::string_view kWebsiteUrl = "https://corvane.app";
inline constexpr std::string_view kWebsiteLabel = "corvane.app";

// Shipped resources, below the resource folder (or its resources/ subfolder), and in the source tree.
inline constexpr std::string_view kOpenSourceFolderName = "open-source";

struct WindowConfig {
  std::string_view label;
  std::string_view title;
  std::string_view page;
  int width;
  int height;
  int min_width;
  int min_height;
  bool resizable;
  bool maximizable;
  bool minimizable;
  bool closable;
  bool focused;
  bool visible;
  bool zoom_shortcuts;
};

inline constexpr WindowConfig kMainWindow{
    .label = "main",
    .title = "Corvane",
    .page = "index.html",
    .width = 1480,
    .height = 960,
    .min_width = 1200,
    // A 1366x768 laptop screen keeps room for a panel and the title bar.
    .min_height = 640,
    .resizable = true,
    .maximizable = true,
    .minimizable = true,
    .closable = true,
    .focused = true,
    .visible = true,
    .zoom_shortcuts = false,
};

// Events the core sends to the window.
inline constexpr std::string_view kMenuActionEvent = "app-menu-action";
// The window gained (true) or lost (false) the focus.
inline constexpr std::string_view kWindowFocusEvent = "window-focus";

}  // namespace corvane::app
