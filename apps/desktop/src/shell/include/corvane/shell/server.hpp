// The loopback server of the desktop shell: one origin http://127.0.0.1:<port> that serves the
// embedded interface, the asset route (/asset/<encoded absolute path>) and the command bridge
// (WebSocket /bridge), to the holders of a session only (see http_access.hpp).
//
// Its one thread is the "server thread": every call of the bridge is routed there in the order it
// arrives, so the application's short commands run there one at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/common/json.hpp"
#include "corvane/shell/bridge.hpp"

namespace corvane::shell {

struct ServerOptions {
  // The application-data folder; without one the asset route refuses everything.
  std::optional<std::filesystem::path> app_data_dir;
  // Receives every call of the bridge, on the server thread.
  std::function<void(BridgeCall call)> on_call;
  // Connections that have not shown a session (the cookie, or a start code) yet: at most this many
  // at once (a new one ends the oldest), each ended this long after it was made.
  std::size_t max_unauthenticated_connections = 64;
  std::chrono::milliseconds unauthenticated_time_limit{std::chrono::seconds(15)};
  // Called on the server thread each time accepting pauses because the process is out of
  // descriptors; for diagnostics and tests.
  std::function<void()> on_accept_paused;
};

class Server {
 public:
  // Binds 127.0.0.1 on a port the system chooses and starts the server thread.
  static std::expected<std::unique_ptr<Server>, std::string> start(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string origin() const;
  // A new one-time start URL for the window `window_label`.
  std::string start_url(std::string window_label);

  // Sends {"event": event, "payload": payload} to every connection that listens to `event`.
  // Any thread; false once the server has stopped.
  bool emit(std::string_view event, const Json& payload);
  // Runs a task on the server thread; false once the server has stopped.
  bool post(std::function<void()> task);

  // How many bridge calls of the window's sessions have been answered so far.
  std::uint64_t answered_calls(std::string_view window_label) const;

  // Closes every connection and ends the server thread. Idempotent.
  void stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::shell
