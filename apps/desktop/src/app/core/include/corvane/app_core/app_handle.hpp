// What command bodies and the start-up may ask of the running application. The desktop shell
// implements it; tests hand in their own.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "corvane/app_core/json.hpp"

namespace corvane::app {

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
};

}  // namespace corvane::app
