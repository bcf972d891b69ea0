// The pretty form of the support log's JSON files (the log lines are compact: to_json_text of
// corvane/common/json.hpp). Invalid UTF-8 in a string is written as U+FFFD instead of failing
// the write.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace corvane::support_logs::detail {

// Two-space indentation, no final line feed.
std::string pretty_json(const nlohmann::json& value);
std::string pretty_json(const nlohmann::ordered_json& value);

}  // namespace corvane::support_logs::detail
