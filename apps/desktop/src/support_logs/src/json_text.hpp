// The two written forms of the support log's JSON: compact (log lines) and pretty (files).
// Invalid UTF-8 in a string is written as U+FFFD instead of failing the write.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace corvane::support_logs::detail {

std::string compact_json(const nlohmann::json& value);
std::string compact_json(const nlohmann::ordered_json& value);
// Two-space indentation, no final line feed.
std::string pretty_json(const nlohmann::json& value);
std::string pretty_json(const nlohmann::ordered_json& value);

}  // namespace corvane::support_logs::detail
