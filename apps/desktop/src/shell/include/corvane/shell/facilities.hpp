// The shell's own facility commands that the interface uses: listening to events, the open and
// save dialogs, window dragging, and facts about the system and the application.
#pragma once

#include <expected>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/core/dispatcher.hpp"
#include "corvane/shell/bridge.hpp"

namespace corvane::shell {

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct OpenDialogOptions {
  bool directory = false;
  bool multiple = false;
  bool recursive = false;
  std::string title;
  std::string default_path;
  std::vector<DialogFilter> filters;
};

struct SaveDialogOptions {
  std::string title;
  std::string default_path;
  std::vector<DialogFilter> filters;
};

// What only a window can do. Each call answers exactly once: a dialog answers the chosen path
// (an array of paths for a multiple choice) or null when cancelled.
class WindowFacilities {
 public:
  virtual ~WindowFacilities() = default;
  virtual void start_dragging(app::Resolver resolve) = 0;
  virtual void open_dialog(OpenDialogOptions options, app::Resolver resolve) = 0;
  virtual void save_dialog(SaveDialogOptions options, app::Resolver resolve) = 0;
};

// The `options` object of dialog.open / dialog.save (absent or null: defaults), or the reason.
std::expected<OpenDialogOptions, std::string> read_open_dialog_options(const Json& options);
std::expected<SaveDialogOptions, std::string> read_save_dialog_options(const Json& options);

// The paths the save dialog answered during this session. A command that writes where the page
// asks can tell a file the user picked from a path the page made up. Any thread.
class SaveDialogChoices {
 public:
  void remember(std::string path);
  bool contains(std::string_view path) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> paths_;
};

// Adds event.listen, event.unlisten, os.*, app.* and the window facilities to the router; every
// path the save dialog answers goes into `save_choices`. Without a window (headless) the window
// facilities answer that there is none.
void register_facilities(BridgeRouter& router, WindowFacilities* window, SaveDialogChoices& save_choices);

// Test-only answer of the window-less save dialog: the path this variable names, or, when it names
// an existing folder, the dialog's default file name in that folder.
inline constexpr const char* kTestSaveDialogAnswerVariable = "CORVANE_TEST_SAVE_DIALOG_ANSWER";
std::string test_save_dialog_answer(std::string_view configured, const SaveDialogOptions& options);

// Whether this build can back up a USB-connected iPhone (the libimobiledevice tools run on it).
bool device_backup_available();

}  // namespace corvane::shell
