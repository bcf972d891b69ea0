// The desktop shell on Linux: the loopback server, the blocking pool, and, unless headless, the
// GTK main loop with the window `main` (WebKitGTK), its menu bar and the native dialogs.
//
// Threads: the process's main thread runs the event loop (GTK's, or in headless mode a loop that
// waits for SIGINT/SIGTERM or a quit request); the server thread routes every bridge call and runs
// the short commands; the blocking pool runs the long ones. GTK is touched on the main thread only.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "corvane/core/app_handle.hpp"
#include "corvane/core/dispatcher.hpp"
#include "corvane/shell/menu.hpp"
#include "corvane/shell/server.hpp"

namespace corvane::shell {

struct ShellOptions {
  // Serve without a window; the start URL is printed on standard output.
  bool headless = false;
};

using SetupHook = std::function<std::expected<void, std::string>()>;
using MenuEventHandler = std::function<void(std::string_view item_id)>;

class Shell final : public app::AppHandle {
 public:
  // Starts the server (and, unless headless, opens the display). In headless mode SIGINT and
  // SIGTERM are blocked in every thread started from here on, so the loop can wait for them.
  static std::expected<std::unique_ptr<Shell>, std::string> create(ShellOptions options, int* argc, char*** argv);
  ~Shell() override;

  // Where the application's commands go; set before run().
  void set_dispatcher(app::Dispatcher* dispatcher);
  // Runs a task on the blocking pool.
  app::BlockingSpawner blocking_spawner();
  Server& server();
  bool headless() const;

  // Replaces the window's menu bar. Main thread, window mode only.
  std::expected<void, std::string> install_menu(const MenuBar& menu, MenuEventHandler on_item);

  // Runs the event loop: creates the window `main` and loads the interface into it (headless:
  // prints the start URL); once the loop is ready runs `setup` (an error ends the loop and is
  // returned) and then `on_ready`. The application's commands that arrive before `setup` has
  // returned wait for it; facility commands are served meanwhile. Answers true when a restart was
  // requested.
  std::expected<bool, std::string> run(SetupHook setup, std::function<void(Shell&)> on_ready = {});

  // Ends the event loop. Any thread.
  void quit();

  // Writes a PNG picture of the window `main` as it is on screen. Main thread, window mode only.
  std::expected<void, std::string> snapshot_main_window(const std::filesystem::path& png);
  // Runs a script in the page of the window `main`; `done` gets its result as text, on the main
  // thread. Window mode only.
  void evaluate_in_main_window(const std::string& script,
                               std::function<void(std::expected<std::string, std::string>)> done);

  // AppHandle
  std::expected<std::filesystem::path, std::string> app_data_dir() const override;
  std::expected<std::filesystem::path, std::string> resource_dir() const override;
  bool emit(std::string_view event, const Json& payload) override;
  bool show_and_focus_window(std::string_view label) override;
  void request_restart() override;
  bool chosen_in_save_dialog(std::string_view path) const override;
  // A second window that prints its page (window mode; headless mode has no window to offer).
  std::expected<void, std::string> open_print_window(app::PrintWindowRequest request,
                                                     app::PrintWindowAnswer answer) override;

  struct Impl;

 private:
  explicit Shell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::shell
