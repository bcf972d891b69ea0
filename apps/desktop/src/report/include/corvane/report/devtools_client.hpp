// The browser's DevTools endpoints: its HTTP target list and the websocket that carries protocol
// commands. All calls block the calling thread and end by their deadline at the latest.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/export/error.hpp"

namespace corvane::report {

// One entry of the browser's /json/list answer.
struct ChromeDevToolsTarget {
  std::string id;
  std::string type;
  std::string url;
  std::optional<std::string> web_socket_debugger_url;
};

// Reads a /json/list answer: a JSON array whose entries all have text members `id`, `type` and
// `url`, and `webSocketDebuggerUrl` as text when present. Anything else makes the whole answer
// unreadable.
std::expected<std::vector<ChromeDevToolsTarget>, std::string> parse_devtools_targets(std::string_view body);

// The HTTP client of one target search.
class DevToolsHttpClient {
 public:
  // The error is what kept the client from being made.
  static std::expected<DevToolsHttpClient, std::string> create();
  DevToolsHttpClient(DevToolsHttpClient&&) noexcept;
  DevToolsHttpClient& operator=(DevToolsHttpClient&&) noexcept;
  ~DevToolsHttpClient();

  // GET http://127.0.0.1:<port>/json/list within `timeout`: the body of a 2xx answer, or what
  // went wrong.
  std::expected<std::string, std::string> fetch_target_list(std::uint16_t port, std::chrono::milliseconds timeout);

  struct Impl;

 private:
  explicit DevToolsHttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One websocket connection to a DevTools endpoint (a page's, or the browser's own). Command ids
// count from 1 for each connection.
class DevToolsConnection {
 public:
  // Connects to `url` (ws://host:port/path) within `timeout`; the error is the transport's text.
  static std::expected<DevToolsConnection, std::string> open(const std::string& url, std::chrono::milliseconds timeout);
  DevToolsConnection(DevToolsConnection&&) noexcept;
  DevToolsConnection& operator=(DevToolsConnection&&) noexcept;
  ~DevToolsConnection();  // drops the connection without a close frame

  // Sends `method` with `params` and waits for the answer with the same id, skipping protocol
  // events and answers to other ids (pings are answered on the way). Answers the response's
  // `result` (null when it has none). After `timeout` without the answer the wait ends with a
  // read failure; the connection is unusable then.
  exports::ExportResult<nlohmann::json> send_command(std::string_view method, nlohmann::json params,
                                                     std::chrono::milliseconds timeout);

  // True when the last command failed because the browser answered it with an error (rather than
  // because the exchange itself failed).
  bool last_command_refused() const { return last_command_refused_; }

  // Sends a close frame without a status code and ends the connection; failures are ignored.
  void close();

  struct Impl;

 private:
  explicit DevToolsConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::uint64_t next_id_ = 1;
  bool last_command_refused_ = false;
};

// "30 seconds", "1 second", "250 ms": a deadline as the error texts name it.
std::string describe_deadline(std::chrono::milliseconds deadline);

}  // namespace corvane::report
