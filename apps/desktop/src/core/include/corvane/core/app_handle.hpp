// What command bodies and the start-up may ask of the running application. The desktop shell
// implements it; tests hand in their own.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "corvane/common/json.hpp"

namespace corvane::app {

// A second window that shows one page and prints it: the way a user saves a PDF by hand.
struct PrintWindowRequest {
  std::string label;  // names the window within the shell
  std::string title;
  std::string url;  // the page to load
  int width = 0;    // inner size, logical points
  int height = 0;
  int min_width = 0;
  int min_height = 0;
};

struct PrintWindowError {
  enum class Stage {
    Window,  // the window could not be built
    Print,   // the window could not be brought forward, or the print could not start
  };
  Stage stage = Stage::Window;
  std::string message;
};

using PrintWindowAnswer = std::function<void(std::expected<void, PrintWindowError>)>;

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The per-user application-data folder, or the resolver's error text. Creates nothing.
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
  // The folder of the application's shipped resources, or an error text.
  virtual std::expected<std::filesystem::path, std::string> resource_dir() const = 0;

  // Sends an event with its payload to every window that listens to it. Callable from any
  // thread; false when it could not be handed to the shell.
  virtual bool emit(std::string_view event, const Json& payload) = 0;

  // Shows the window with this label and gives it the focus; false when there is no such window.
  virtual bool show_and_focus_window(std::string_view label) = 0;

  // Ends the event loop when it next runs and starts the executable afresh.
  virtual void request_restart() = 0;

  // Whether the save dialog answered exactly this path during this session: a file the user
  // picked there may be written even where the command would not otherwise write. Callable from
  // any thread; applications without dialogs (this default) have never answered one.
  virtual bool chosen_in_save_dialog(std::string_view /*path*/) const { return false; }

  // Builds, on the main thread, a window as `request` describes; once its page has finished
  // loading the first time, the window comes to the front and the system print dialog opens for
  // the page. `answer` is called at most once, on the main thread: with the error when the window
  // cannot be built or the print cannot start, with success as soon as the dialog has been asked to
  // open (not when the user is done with it). When the window is closed before its page has
  // loaded, `answer` is released uncalled. The window stays until the user closes it. Call from a
  // thread other than the main one. An error only when the window cannot be scheduled at all;
  // applications without windows (this default) have nothing to schedule it on.
  virtual std::expected<void, std::string> open_print_window(PrintWindowRequest /*request*/,
                                                             PrintWindowAnswer /*answer*/) {
    return std::unexpected(std::string("the application shows no windows"));
  }
};

}  // namespace corvane::app
