// The browser's DevTools protocol over a pair of pipes (the browser started with
// --remote-debugging-pipe reads our commands from its descriptor 3 and writes its answers to its
// descriptor 4, each message a JSON text ended by a NUL byte). No port is opened: only the process
// holding our ends can drive the browser, and the browser quits when they close, also when this
// process is killed. All calls block the calling thread and end by their deadline at the latest.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/export_model/error.hpp"

namespace corvane::report {

// The largest message taken from the browser. The largest answer asked for is one piece of the
// printed document (kPdfReadPiece bytes, Base64-encoded: a third more); a browser that sends more
// in one message is not followed, so that it cannot make this process hold a document, or
// anything else, whole.
inline constexpr std::size_t kDevToolsMessageLimit = std::size_t{8} << 20;

// One entry of the browser's target list (the `targetInfos` of Target.getTargets).
struct ChromeDevToolsTarget {
  std::string id;
  std::string type;
  std::string url;
};

// Reads a Target.getTargets result: an object whose `targetInfos` is an array of objects that all
// have text members `targetId`, `type` and `url`. Anything else makes the whole answer unreadable.
std::expected<std::vector<ChromeDevToolsTarget>, std::string> parse_devtools_targets(const nlohmann::json& result);

// Our ends of the two pipes to one browser, and the browser's ends until it has started.
class DevToolsPipe {
 public:
  // The error is what kept the pipes from being made.
  static std::expected<DevToolsPipe, std::string> create();
  DevToolsPipe(DevToolsPipe&&) noexcept;
  DevToolsPipe& operator=(DevToolsPipe&&) noexcept;
  ~DevToolsPipe();  // closes every end still open

  // The browser's ends: it reads commands from the first (its descriptor 3) and writes answers
  // to the second (its descriptor 4).
  int browser_command_end() const { return browser_commands_; }
  int browser_answer_end() const { return browser_answers_; }
  // Once the browser holds its ends: from then on a browser that ends is seen as the end of the
  // answers.
  void close_browser_ends();

  // Sends `method` with `params` (to the page attached as `session`, or to the browser itself when
  // it is empty) and waits for the answer with the same id in the same session, skipping protocol
  // events and other answers. Ids count from 1 in each session. Answers the response's `result`
  // (null when it has none). After `timeout` without the answer the wait ends with a read failure.
  exports::ExportResult<nlohmann::json> send_command(std::string_view method, nlohmann::json params,
                                                     std::chrono::milliseconds timeout,
                                                     const std::string& session = {});

  // True when the last command failed because the browser answered it with an error (rather than
  // because the exchange itself failed).
  bool last_command_refused() const { return last_command_refused_; }
  // True once the browser has closed its end of either pipe: nothing can be answered any more.
  bool closed_by_browser() const { return closed_by_browser_; }

  // From now on every wait ends within moments when the page with this target id and session
  // crashes or is detached from (the browser tells so with Inspector.targetCrashed,
  // Target.targetCrashed, Inspector.detached or Target.detachedFromTarget), or when `has_ended` answers true (the
  // browser's process has ended, whoever still holds its end of the pipe). The command then fails
  // with "The PDF renderer crashed while printing the report ...".
  void watch_page(std::string target_id, std::string session);
  void watch_browser(std::function<bool()> has_ended);

  // Closes our ends: the browser takes that as the sign to quit.
  void close();

 private:
  DevToolsPipe(int commands, int answers, int browser_commands, int browser_answers);
  exports::ExportResult<void> write_message(std::string_view method, const std::string& text,
                                            std::chrono::steady_clock::time_point deadline,
                                            std::chrono::milliseconds timeout);
  enum class WaitEnd { Failed, Closed, BrowserEnded };
  // The next whole message, without its NUL. An error text when the wait failed; `end` says whether
  // it failed because the browser closed its end or its process ended.
  std::expected<std::string, std::string> read_message(std::chrono::steady_clock::time_point deadline,
                                                       std::chrono::milliseconds timeout, WaitEnd& end);
  // The text of a crash of the watched page when `event` tells of one.
  std::optional<std::string> crash_in(const nlohmann::json& event) const;

  int commands_ = -1;  // ours, written
  int answers_ = -1;   // ours, read
  int browser_commands_ = -1;
  int browser_answers_ = -1;
  std::string pending_;                            // bytes read after the last whole message
  std::size_t scanned_ = 0;                        // how much of pending_ holds no NUL
  std::map<std::string, std::uint64_t> next_ids_;  // by session; the browser's own is ""
  bool last_command_refused_ = false;
  bool closed_by_browser_ = false;
  std::string watched_target_;
  std::string watched_session_;
  std::function<bool()> browser_ended_;
};

// "30 seconds", "1 second", "250 ms": a deadline as the error texts name it.
std::string describe_deadline(std::chrono::milliseconds deadline);

}  // namespace corvane::report
