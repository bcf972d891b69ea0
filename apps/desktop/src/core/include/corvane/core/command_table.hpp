// The application's commands: every name the interface may call, with the arguments each one
// reads (in reading order) and whether it runs inline or as a task of the blocking pool.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace corvane::app {

enum class ArgType {
  String,
  I64,  // signed 64-bit integer
  U64,  // unsigned 64-bit integer
  Bool,
  StringArray,
  I64Array,
  Any,     // any JSON value
  Record,  // a record decoded by its RecordReader (ArgSpec::record names it)
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
  bool optional = false;  // absent and JSON null both mean "not given"
  std::string_view record = {};
};

enum class CommandMode {
  Short,  // answered in order on the thread that delivers the call
  Long,   // a task of the blocking pool, answered when it ends
  // A task of the blocking pool like Long, for a read that may take a while and that the page asks
  // for again as the user types: a newer call of the command from the same caller supersedes one
  // that has not answered yet (see Dispatcher::dispatch_invoke).
  Latest,
};

struct CommandSpec {
  std::string_view name;
  CommandMode mode;
  std::vector<ArgSpec> args;
};

// The 36 commands, in the interface contract's order.
std::span<const CommandSpec> command_table();

// Exact, case-sensitive match; null for any other name.
const CommandSpec* find_command(std::string_view name);

// Records that arguments carry.
inline constexpr std::string_view kAppPreferencesRow = "AppPreferencesRow";
inline constexpr std::string_view kStartHtmlExportRequest = "StartHtmlExportRequest";
inline constexpr std::string_view kStartJsonExportRequest = "StartJsonExportRequest";
inline constexpr std::string_view kStartXlsxExportRequest = "StartXlsxExportRequest";
inline constexpr std::string_view kStartPdfExportRequest = "StartPdfExportRequest";

}  // namespace corvane::app
