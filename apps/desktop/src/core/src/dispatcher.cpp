/*
 * Carries a call from its name to its one answer. dispatch_invoke finds the table entry and picks
 * the thread by mode; run then reads the arguments, calls the registered body and passes the
 * result to the resolver. The body and reader maps are read without a lock, possibly from pool
 * threads, so registration must be over before the first call. The map of newest latest calls
 * changes while calls run, and latest_mutex_ guards it. Pool tasks keep a pointer to the
 * dispatcher, which therefore has to outlive them.
 */
#include "corvane/core/dispatcher.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "corvane/support_logs/panic_hook.hpp"

namespace corvane::app {

namespace {

[[noreturn]] void misuse(std::string_view what, std::string_view key) {
  std::fprintf(stderr, "command arguments: %.*s `%.*s`\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(key.size()), key.data());
  std::abort();
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

// For a value of the right JSON kind that is out of range, such as -1 for a u64; invalid_type is
// for the wrong kind, such as a string there.
std::string invalid_value(const Json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_json_value(value), expected);
}

// The JSON parser stores a non-negative integer as unsigned and a negative one as signed, so both
// forms are accepted. 9223372036854775807 still fits; 9223372036854775808 is refused as an invalid
// value, and 1.0 as an invalid type because it is a floating-point number.
std::expected<void, std::string> check_i64(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return {};
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
    return std::unexpected(invalid_value(value, "i64"));
  }
  return std::unexpected(invalid_type(value, "i64"));
}

std::expected<void, std::string> check_u64(const Json& value) {
  if (value.is_number_unsigned()) return {};
  // Parsed text gets here only with a negative number. An integer built in C++ from a signed type
  // is stored as signed and is refused too, even when positive.
  if (value.is_number_integer()) return std::unexpected(invalid_value(value, "u64"));
  return std::unexpected(invalid_type(value, "u64"));
}

std::expected<void, std::string> check_string(const Json& value) {
  if (value.is_string()) return {};
  return std::unexpected(invalid_type(value, "a string"));
}

// Decodes one present, non-null (or required) value; answers the value the body will see.
std::expected<Json, std::string> decode(const ArgSpec& arg, const Json& value,
                                        const std::map<std::string, RecordReader, std::less<>>& readers) {
  switch (arg.type) {
    case ArgType::String:
      if (auto ok = check_string(value); !ok) return std::unexpected(ok.error());
      return value;
    case ArgType::I64:
      if (auto ok = check_i64(value); !ok) return std::unexpected(ok.error());
      return value;
    case ArgType::U64:
      if (auto ok = check_u64(value); !ok) return std::unexpected(ok.error());
      return value;
    case ArgType::Bool:
      if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
      return value;
    case ArgType::StringArray:
    case ArgType::I64Array:
      if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
      for (const Json& element : value) {
        auto ok = arg.type == ArgType::StringArray ? check_string(element) : check_i64(element);
        if (!ok) return std::unexpected(ok.error());
      }
      return value;
    case ArgType::Any:
      return value;
    case ArgType::Record: {
      auto reader = readers.find(arg.record);
      // The body sees the reader's answer, not the value that was sent. With no reader registered,
      // an object passes through as it came.
      if (reader != readers.end()) return reader->second(value);
      if (!value.is_object()) return std::unexpected(invalid_type(value, fmt::format("struct {}", arg.record)));
      return value;
    }
  }
  return std::unexpected(std::string("unsupported argument type"));
}

}  // namespace

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string command_not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }

std::string command_not_available_text(std::string_view command) {
  return fmt::format("Command {} is not available yet", command);
}

std::string command_superseded_text(std::string_view command) {
  return fmt::format("Command {} was superseded by a newer call", command);
}

bool CommandArgs::has(std::string_view key) const { return values_.contains(key); }

void CommandArgs::set(std::string_view key, Json value) {
  values_.insert_or_assign(std::string(key), std::move(value));
}

const Json& CommandArgs::required(std::string_view key) const {
  auto found = values_.find(key);
  if (found == values_.end()) misuse("a required argument was not read:", key);
  return found->second;
}

std::string CommandArgs::string(std::string_view key) const { return required(key).get<std::string>(); }
// read_command_args does not store an optional argument that was absent or null, so the presence
// check is enough here and in the other optional readers.
std::optional<std::string> CommandArgs::optional_string(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return string(key);
}
std::int64_t CommandArgs::i64(std::string_view key) const { return required(key).get<std::int64_t>(); }
std::optional<std::int64_t> CommandArgs::optional_i64(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return i64(key);
}
std::uint64_t CommandArgs::u64(std::string_view key) const { return required(key).get<std::uint64_t>(); }
std::optional<std::uint64_t> CommandArgs::optional_u64(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return u64(key);
}
bool CommandArgs::boolean(std::string_view key) const { return required(key).get<bool>(); }
std::optional<bool> CommandArgs::optional_boolean(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return boolean(key);
}
std::vector<std::string> CommandArgs::strings(std::string_view key) const {
  return required(key).get<std::vector<std::string>>();
}
std::optional<std::vector<std::string>> CommandArgs::optional_strings(std::string_view key) const {
  if (!has(key)) return std::nullopt;
  return strings(key);
}
std::vector<std::int64_t> CommandArgs::i64s(std::string_view key) const {
  return required(key).get<std::vector<std::int64_t>>();
}
const Json& CommandArgs::value(std::string_view key) const {
  static const Json null_value;
  auto found = values_.find(key);
  return found == values_.end() ? null_value : found->second;
}

std::expected<CommandArgs, std::string> read_command_args(
    const CommandSpec& entry, const Json& args, const std::map<std::string, RecordReader, std::less<>>& readers) {
  static const Json empty_object = Json::object();
  const Json& object = args.is_object() ? args : empty_object;
  CommandArgs decoded;
  // Walks the command's own list, so keys that the command does not declare are ignored.
  for (const ArgSpec& arg : entry.args) {
    auto found = object.find(arg.key);
    bool absent = found == object.end();
    // A required null goes on to decode, where a String refuses it but an Any accepts it. For
    // list_review_chats, {"importId": "a", "limit": null} yields importId alone, and has("limit")
    // is false.
    if ((absent || found->is_null()) && arg.optional) continue;
    if (absent) {
      return std::unexpected(
          invalid_args_text(arg.key, entry.name, fmt::format("command {} missing required key {}", entry.name, arg.key)));
    }
    auto value = decode(arg, *found, readers);
    if (!value) return std::unexpected(invalid_args_text(arg.key, entry.name, value.error()));
    decoded.set(arg.key, std::move(*value));
  }
  return decoded;
}

Dispatcher::Dispatcher(AppHandle& app, BlockingSpawner spawn_blocking)
    : app_(app), spawn_blocking_(std::move(spawn_blocking)) {}

void Dispatcher::set_body(std::string_view command, CommandBody body) {
  if (find_command(command) == nullptr) misuse("a body for a command outside the table:", command);
  bodies_.insert_or_assign(std::string(command), std::move(body));
}

void Dispatcher::set_record_reader(std::string_view record, RecordReader reader) {
  readers_.insert_or_assign(std::string(record), std::move(reader));
}

bool Dispatcher::has_body(std::string_view command) const { return bodies_.contains(command); }

bool Dispatcher::has_record_reader(std::string_view record) const { return readers_.contains(record); }

bool Dispatcher::dispatch_invoke(std::string_view command, const Json& args, Resolver resolve, CallerId caller) {
  const CommandSpec* entry = find_command(command);
  if (entry == nullptr) return false;
  switch (entry->mode) {
    case CommandMode::Short:
      run(*entry, args, resolve);
      break;
    case CommandMode::Long:
      // The arguments are copied into the task because the caller's object may be gone when it
      // runs; the entry can stay a bare pointer because it points into the static table.
      spawn_blocking_([this, entry, args, resolve = std::move(resolve)] { run(*entry, args, resolve); });
      break;
    case CommandMode::Latest:
      run_latest(*entry, args, resolve, caller);
      break;
  }
  return true;
}

void Dispatcher::run_latest(const CommandSpec& entry, const Json& args, const Resolver& resolve, CallerId caller) {
  std::pair<std::string, CallerId> key{std::string(entry.name), caller};
  // Copies of a stop_source share one state and compare equal by it, so the copy in the map, the
  // one in the task and the body's token all mean this one call.
  std::stop_source stop;
  {
    // The slot is taken before the task is handed over, so the task finds it when it finishes. The
    // lock ends before that too, so a spawner that ran the task at once would not block on it.
    std::lock_guard lock(latest_mutex_);
    auto [slot, fresh] = latest_.try_emplace(key, stop);
    if (!fresh) {
      // Stop callbacks run inside this call with the mutex held, so a body's callback must not
      // dispatch a latest command.
      slot->second.request_stop();
      slot->second = stop;
    }
  }
  spawn_blocking_([this, &entry, args, resolve, stop, key = std::move(key)] {
    run(entry, args, resolve, stop.get_token());
    std::lock_guard lock(latest_mutex_);
    // A newer call may have put its own source in the slot, and erasing that would stop a third
    // call from superseding it. With overlapping calls 1 and 2 from one caller, 1 leaves the slot
    // alone and 2 clears it.
    if (auto slot = latest_.find(key); slot != latest_.end() && slot->second == stop) latest_.erase(slot);
  });
}

// Short and long calls come with an empty token, for which stop_requested is always false.
void Dispatcher::run(const CommandSpec& entry, const Json& args, const Resolver& resolve, std::stop_token stop) {
  // A call superseded by then gets that answer, whatever its body made of it.
  const auto answer = [&](CommandResult result) {
    resolve(stop.stop_requested() ? std::unexpected(command_superseded_text(entry.name)) : std::move(result));
  };
  if (stop.stop_requested()) {  // superseded while it waited for the pool: the body never runs
    // The null is only a placeholder: a stop request cannot be withdrawn, so answer replaces it
    // with the superseded text.
    answer(Json());
    return;
  }
  auto decoded = read_command_args(entry, args, readers_);
  if (!decoded) {
    answer(std::unexpected(decoded.error()));
    return;
  }
  decoded->set_stop_token(stop);
  // Looked up after the arguments are read, so bad arguments are reported first even when the
  // command has no body.
  auto body = bodies_.find(entry.name);
  if (body == bodies_.end()) {
    answer(std::unexpected(command_not_available_text(entry.name)));
    return;
  }
  CommandResult result;
  try {
    result = body->second(app_, *decoded);
  } catch (...) {
    // A failure that escapes a body ends that call only: it is recorded as a crash and the
    // interface gets an answer instead of waiting for ever.
    std::exception_ptr failure = std::current_exception();
    support_logs::report_panic(failure);
    result = std::unexpected(
        fmt::format("Command {} failed unexpectedly: {}", entry.name, support_logs::describe_exception(failure)));
  }
  // Kept outside the try block, so an exception from the resolver is not taken for a failure of
  // the body and answered a second time.
  answer(std::move(result));
}

}  // namespace corvane::app
