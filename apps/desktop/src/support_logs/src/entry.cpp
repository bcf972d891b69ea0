// The form of one support-log entry: building it, writing its line, and reading a line back.

#include <array>

#include "corvane/common/json.hpp"
#include "corvane/support_logs/chain.hpp"
#include "corvane/support_logs/redaction.hpp"

namespace corvane::support_logs {
namespace {

// Uses the same to_json_text as the `data` member, so strings and payload are escaped alike.
std::string json_string(std::string_view text) { return to_json_text(Json(std::string(text))); }

// Everything of the line up to, not including, the comma before "entryHash".
std::string line_head(const SupportLogEntry& entry) {
  // Keys, order and spacing are written by hand because these bytes are what gets hashed. Any
  // change here gives the same entry another hash, so lines already on disk would no longer match
  // theirs.
  std::string out;
  out.reserve(256);
  out += "{\"entryNumber\":";
  out += std::to_string(entry.entry_number);
  out += ",\"timestampMs\":";
  out += std::to_string(entry.timestamp_ms);
  out += ",\"timestamp\":";
  out += json_string(entry.timestamp);
  out += ",\"level\":";
  out += json_string(entry.level);
  out += ",\"category\":";
  out += json_string(entry.category);
  out += ",\"event\":";
  out += json_string(entry.event);
  out += ",\"data\":";
  out += to_json_text(entry.data);
  out += ",\"previousHash\":";
  // A missing previous hash is written as null, not left out, so the key is part of the hashed
  // text either way.
  out += entry.previous_hash ? json_string(*entry.previous_hash) : std::string("null");
  return out;
}

// Must name each key that line_head and entry_line write: read_entry notices repeats only of keys
// listed here. The index of a key is also its slot in `seen`.
constexpr std::array<std::string_view, 9> kEntryKeys = {
    "entryNumber", "timestampMs", "timestamp", "level", "category", "event", "data", "previousHash", "entryHash"};

}  // namespace

// The match is exact and case-sensitive; a category not named here, such as "app", goes to the
// events file.
std::string_view log_file_for_category(std::string_view category) {
  if (category == "error" || category == "crash") return kErrorsFileName;
  if (category == "import" || category == "backup") return kImportsFileName;
  if (category == "export") return kExportsFileName;
  return kEventsFileName;
}

std::filesystem::path support_log_path(const std::filesystem::path& app_data_dir, std::string_view file_name) {
  return app_data_dir / kSupportLogDirName / file_name;
}

// Lowers ASCII letters only, so "WARNING" gives "warn", while "debug" or an empty level gives
// "info". The results are literals, not views of the local `lowered`, and so outlive the call.
std::string_view normalize_level(std::string_view level) {
  std::string lowered(level);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered == "warn" || lowered == "warning") return "warn";
  if (lowered == "error") return "error";
  return "info";
}

SupportLogEntry build_entry(std::uint64_t entry_number, std::uint64_t entry_time_ms, std::string_view category,
                            std::string_view level, std::string_view event, const nlohmann::ordered_json& data,
                            std::optional<std::string> previous_hash) {
  SupportLogEntry entry;
  entry.entry_number = entry_number;
  entry.timestamp_ms = entry_time_ms;
  entry.timestamp = iso_from_ms(entry_time_ms);
  entry.level = std::string(normalize_level(level));
  entry.category = std::string(category);
  entry.event = std::string(event);
  // Sanitized before hashing, so that the hash covers the data as it is written, not as it was
  // passed in.
  entry.data = sanitize_value(std::nullopt, data);
  entry.previous_hash = std::move(previous_hash);
  // Must come last: hashed_text reads the other fields, and one set after this would not match the
  // hash.
  entry.entry_hash = sha256_bytes(hashed_text(entry));
  return entry;
}

// The hashed text is the line without its last member, closed as an object of its own:
// `{"entryNumber":7,...,"previousHash":null}` is hashed, and the line goes on with
// `,"entryHash":"..."}` instead of that brace.
std::string hashed_text(const SupportLogEntry& entry) { return line_head(entry) + "}"; }

// The result has no line feed; the caller adds one.
std::string entry_line(const SupportLogEntry& entry) {
  return line_head(entry) + ",\"entryHash\":" + json_string(entry.entry_hash) + "}";
}

// Checks form only: entry_hash is taken as read and not compared with hashed_text. Unknown
// top-level keys are accepted but dropped, so they would be missing from a hash computed again
// from the result.
std::optional<SupportLogEntry> read_entry(std::string_view line) {
  // A repeated key would silently keep its last value; the line would then say two things at once,
  // so it counts as foreign.
  bool repeated_key = false;
  std::array<bool, kEntryKeys.size()> seen{};
  // Read in order, so that the data read back is the data that was hashed.
  const Json::parser_callback_t watch_keys = [&](int depth, Json::parse_event_t event, Json& parsed) {
    // Depth 1 is the entry's own object. Keys inside `data` lie deeper and may bear the same
    // names, such as "level", without counting as repeats.
    if (event == Json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      for (std::size_t i = 0; i < kEntryKeys.size(); ++i) {
        if (key == kEntryKeys[i]) {
          if (seen[i]) repeated_key = true;
          seen[i] = true;
        }
      }
    }
    // Keeps each parsed element; the callback only observes, and false would drop the element from
    // the result.
    return true;
  };
  // With exceptions turned off, malformed text gives a discarded value, which the next check turns
  // into nullopt.
  Json parsed = Json::parse(line.begin(), line.end(), watch_keys, false);
  if (parsed.is_discarded() || !parsed.is_object() || repeated_key) return std::nullopt;

  // Gives a pointer into `parsed`, or nullptr when the member is absent or no string, so one test
  // below covers all five.
  const auto text_member = [&](const char* key) -> const std::string* {
    const auto it = parsed.find(key);
    return it != parsed.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const auto timestamp_ms = parsed.find("timestampMs");
  // A negative number, a fraction or an exponent form is not stored as unsigned and rejects the
  // line.
  if (timestamp_ms == parsed.end() || !timestamp_ms->is_number_unsigned()) return std::nullopt;
  const std::string* timestamp = text_member("timestamp");
  const std::string* level = text_member("level");
  const std::string* category = text_member("category");
  const std::string* event = text_member("event");
  const std::string* entry_hash = text_member("entryHash");
  if (!timestamp || !level || !category || !event || !entry_hash) return std::nullopt;
  const auto data = parsed.find("data");
  if (data == parsed.end()) return std::nullopt;

  SupportLogEntry entry;
  // Optional, unlike the members above: without it the field keeps its default, but a value of the
  // wrong type still rejects the line.
  if (const auto number = parsed.find("entryNumber"); number != parsed.end()) {
    if (!number->is_number_unsigned()) return std::nullopt;
    entry.entry_number = number->get<std::uint64_t>();
  }
  // An absent key and null both mean no previous hash.
  if (const auto previous = parsed.find("previousHash"); previous != parsed.end() && !previous->is_null()) {
    if (!previous->is_string()) return std::nullopt;
    entry.previous_hash = previous->get<std::string>();
  }
  entry.timestamp_ms = timestamp_ms->get<std::uint64_t>();
  entry.timestamp = *timestamp;
  entry.level = *level;
  entry.category = *category;
  entry.event = *event;
  entry.entry_hash = *entry_hash;
  entry.data = std::move(*data);
  return entry;
}

}  // namespace corvane::support_logs
