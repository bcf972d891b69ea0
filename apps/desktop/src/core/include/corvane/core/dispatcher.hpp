// The command dispatcher: matches a call's name against the command table, reads its arguments,
// runs the command's body and answers exactly once.
//
// Each command gets its body by one registration:
//
//     dispatcher.set_body("list_ready_imports", [](AppHandle& app, const CommandArgs& args) -> CommandResult {
//       ...
//       return Json::array();  // or std::unexpected("error text shown to the user")
//     });
//
// A body only ever sees arguments that decoded: required ones are present, optional ones are
// present or absent, each of its declared type. Short bodies run on the thread that delivers the
// call; long bodies run on the blocking pool and may emit events through the AppHandle; latest
// bodies run on the blocking pool and may be asked to stop early (CommandArgs::stop_token).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/json.hpp"
#include "corvane/core/app_handle.hpp"
#include "corvane/core/command_table.hpp"

namespace corvane::app {

// A command's answer: its JSON value, or the error text the interface shows unchanged.
using CommandResult = std::expected<Json, std::string>;

// Receives the one answer of a call; may be called from any thread.
using Resolver = std::function<void(CommandResult)>;

// The decoded arguments of one call. Asking for a key the command does not declare, or for a
// required key under another type, is a programming error and aborts.
class CommandArgs {
 public:
  bool has(std::string_view key) const;

  std::string string(std::string_view key) const;
  std::optional<std::string> optional_string(std::string_view key) const;
  std::int64_t i64(std::string_view key) const;
  std::optional<std::int64_t> optional_i64(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  std::optional<std::uint64_t> optional_u64(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> optional_boolean(std::string_view key) const;
  std::vector<std::string> strings(std::string_view key) const;
  std::optional<std::vector<std::string>> optional_strings(std::string_view key) const;
  std::vector<std::int64_t> i64s(std::string_view key) const;
  // An Any or Record argument (a record as its reader answered it); null when not given.
  const Json& value(std::string_view key) const;

  // Requested when a newer call supersedes this one (CommandMode::Latest): the body may end early,
  // and whatever it answers then is not delivered. Never requested for other calls.
  std::stop_token stop_token() const { return stop_; }

  void set(std::string_view key, Json value);
  void set_stop_token(std::stop_token stop) { stop_ = std::move(stop); }

 private:
  const Json& required(std::string_view key) const;
  std::map<std::string, Json, std::less<>> values_;
  std::stop_token stop_;
};

using CommandBody = std::function<CommandResult(AppHandle& app, const CommandArgs& args)>;

// Decodes a record argument. The error is the reader's own message, such as "missing field
// `importId`" or "invalid type: string \"x\", expected a boolean"; the answer may normalise the
// record (fill defaults) for the body.
using RecordReader = std::function<std::expected<Json, std::string>(const Json& value)>;

// Runs a task on the blocking pool.
using BlockingSpawner = std::function<void(std::function<void()> task)>;

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
// "Command {} not found"
std::string command_not_found_text(std::string_view command);
// What a command answers until its body is registered.
std::string command_not_available_text(std::string_view command);
// "Command {} was superseded by a newer call": the answer of a call that a newer one superseded.
std::string command_superseded_text(std::string_view command);

// Who made a call, as far as superseding goes: the bridge gives each of its connections its own.
using CallerId = std::uint64_t;

// Reads `args` (an object; anything else reads as an empty one) by the command's argument rules. The first
// argument that fails ends the reading with the full "invalid args" text.
std::expected<CommandArgs, std::string> read_command_args(
    const CommandSpec& entry, const Json& args, const std::map<std::string, RecordReader, std::less<>>& readers);

class Dispatcher {
 public:
  Dispatcher(AppHandle& app, BlockingSpawner spawn_blocking);

  // Registration happens before the first call is delivered. An unknown name is a programming
  // error and aborts.
  void set_body(std::string_view command, CommandBody body);
  void set_record_reader(std::string_view record, RecordReader reader);

  // Whether a registration gave the command its body, or the record its reader: lets a test
  // find a lost registration without calling anything.
  bool has_body(std::string_view command) const;
  bool has_record_reader(std::string_view record) const;

  // False (and nothing answered) for a name outside the table: the bridge then answers
  // "Command {} not found". True otherwise: a short command has been answered when this
  // returns; a long or latest command is answered later from the blocking pool.
  //
  // A latest command's call supersedes the caller's previous call of the same command while that
  // one has not answered: the previous call's stop token is requested, and it is answered
  // command_superseded_text instead of whatever its body gives (also when its body had not started
  // yet, which then never runs). A page that keeps only the answer of its newest request loses
  // nothing by it, and the pool is not kept busy with searches nobody waits for.
  bool dispatch_invoke(std::string_view command, const Json& args, Resolver resolve, CallerId caller = 0);

 private:
  void run(const CommandSpec& entry, const Json& args, const Resolver& resolve, std::stop_token stop = {});
  void run_latest(const CommandSpec& entry, const Json& args, const Resolver& resolve, CallerId caller);

  AppHandle& app_;
  BlockingSpawner spawn_blocking_;
  std::map<std::string, CommandBody, std::less<>> bodies_;
  std::map<std::string, RecordReader, std::less<>> readers_;
  // The newest unanswered call of each latest command and caller, by its stop source.
  std::mutex latest_mutex_;
  std::map<std::pair<std::string, CallerId>, std::stop_source> latest_;
};

}  // namespace corvane::app
