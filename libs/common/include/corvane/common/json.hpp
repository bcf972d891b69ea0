// The JSON type of the command bridge, the export's requests and the support logs. Objects keep
// their members in insertion order, so a result record is answered in the member order its type
// declares, and a log entry keeps the order its sender wrote.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane {

using Json = nlohmann::ordered_json;

// Compact JSON text; bytes that are not UTF-8 (file names can hold them) become U+FFFD instead
// of failing the whole answer.
std::string to_json_text(const Json& value);

// How an argument decoder names a value it did not expect: "null", "boolean `true`",
// "integer `-5`", "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string describe_json_value(const Json& value);

// An optional field of a result row: its value, or null when absent.
template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json();
}

}  // namespace corvane
