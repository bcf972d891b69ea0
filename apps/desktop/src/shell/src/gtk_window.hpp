// The window `main` on GTK 3 with a WebKitGTK 4.1 web view: its menu bar, the native file dialogs
// and window dragging. Everything here runs on the main thread except the WindowFacilities entry
// points, which hand their work to it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "corvane/shell/facilities.hpp"
#include "corvane/shell/menu.hpp"
#include "corvane/shell/shell.hpp"

namespace corvane::shell {

// Runs `task` on the main thread, from any thread.
void run_on_main_thread(std::function<void()> task);

// Opens a window that shows `request.url` and, once the page has loaded the first time, comes to
// the front and runs the print dialog for it (see AppHandle::open_print_window). Main thread only.
// The window frees itself when the user closes it.
void show_print_window(app::PrintWindowRequest request, app::PrintWindowAnswer answer);

class MainWindow final : public WindowFacilities {
 public:
  struct Callbacks {
    std::function<void()> on_closed;            // the user closed the window
    std::function<void(bool)> on_focus_change;  // gained (true) or lost (false) the focus
    std::function<void()> on_quit;              // "Quit" in the menu
    // The user followed a link that leads away from the application.
    std::function<void(std::string url)> on_external_link;
  };

  // Creates and shows the window; its page may navigate only within `origin`.
  MainWindow(std::string origin, Callbacks callbacks);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  void load(const std::string& url);
  std::expected<void, std::string> install_menu(const MenuBar& menu, MenuEventHandler on_item);
  // Shows the window (also when minimised or hidden) and gives it the focus.
  void present();
  std::expected<void, std::string> snapshot(const std::filesystem::path& png);
  // Runs a script in the page and hands its result, as text, to `done` (on the main thread).
  void evaluate(const std::string& script, std::function<void(std::expected<std::string, std::string>)> done);

  void start_dragging(app::Resolver resolve) override;
  void open_dialog(OpenDialogOptions options, app::Resolver resolve) override;
  void save_dialog(SaveDialogOptions options, app::Resolver resolve) override;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace corvane::shell
