#include "json_text.hpp"

namespace corvane::support_logs::detail {

// nlohmann's objects keep their members sorted by key (std::map, byte order); ordered_json keeps
// the order they were given in: the fixed order of the documents, and event data as its sender
// wrote it. Neither escapes the solidus or non-ASCII text, and both write the other control
// characters as \u00xx in lowercase: exactly the escaping the log files need.

std::string pretty_json(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string pretty_json(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace corvane::support_logs::detail
