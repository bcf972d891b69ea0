/*
 * Renders JSON values as compact text, and describes a value by its kind, with the value itself
 * for scalars.
 */
#include "corvane/common/json.hpp"

namespace corvane {

// Indent -1 keeps everything on one line; invalid UTF-8 is replaced by U+FFFD, where the default
// handler would throw.
std::string to_json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + to_json_text(value) + "`";
    case Json::value_t::number_float:
      return "floating point `" + to_json_text(value) + "`";
    case Json::value_t::string:
      // The JSON text brings its own quotes and escapes.
      return "string " + to_json_text(value);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace corvane
