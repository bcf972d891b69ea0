/*
 * Prepares event data and log messages for storage. sanitize_value walks a JSON value and carries
 * the current member key down, through arrays too, so a string is judged by the nearest key above
 * it; under a sensitive key it becomes a marker with its SHA-256. Messages have no key: they only
 * get line separators escaped and the home folder shortened to "~".
 */
#include "corvane/support_logs/redaction.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>
#include <vector>

#include "corvane/common/hash.hpp"
#include "corvane/common/json.hpp"
#include "corvane/common/text.hpp"

namespace corvane::support_logs {
namespace {

constexpr std::string_view kLineSeparator = "\xE2\x80\xA8";       // U+2028
constexpr std::string_view kParagraphSeparator = "\xE2\x80\xA9";  // U+2029

// `from` must not be empty, or the search would match at one place for ever. The scan runs over
// the original text, so inserted text is not searched again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(from, start);
    if (at == std::string::npos) break;
    out.append(text, start, at - start);
    out.append(to);
    start = at + from.size();
  }
  // start leaves 0 only after a match, so here nothing was found and the text stays as it is.
  if (start == 0) return;
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_blank(std::string_view text) { return corvane::trim(text).empty(); }

// The hash covers the escaped text, so equal values can be matched across entries without being
// shown.
nlohmann::ordered_json redaction_marker(const std::string& escaped) {
  return nlohmann::ordered_json{{"redacted", true}, {"sha256", sha256_bytes(escaped)}};
}

// Which redaction a member key calls for: always, only for non-blank values, or none.
enum class KeyRule { None, Always, WhenNotBlank };

// Words match anywhere in the key, in either ASCII case. The stronger rule is tried first:
// "secretKey" also holds "key", but is redacted even when blank.
KeyRule rule_for_key(std::string_view key) {
  const std::string lowered = ascii_lower(key);
  for (std::string_view word : {"password", "secret", "token"}) {
    if (lowered.find(word) != std::string::npos) return KeyRule::Always;
  }
  for (std::string_view word : {"email", "phone", "key"}) {
    if (lowered.find(word) != std::string::npos) return KeyRule::WhenNotBlank;
  }
  return KeyRule::None;
}

}  // namespace

std::string escape_line_separators(std::string_view text) {
  std::string out(text);
  replace_all(out, kLineSeparator, "\\u2028");
  replace_all(out, kParagraphSeparator, "\\u2029");
  return out;
}

nlohmann::ordered_json sanitize_value(std::optional<std::string_view> key, const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case Json::value_t::string: {
      std::string escaped = escape_line_separators(value.get_ref<const std::string&>());
      if (!key) return escaped;
      switch (rule_for_key(*key)) {
        case KeyRule::Always:
          return redaction_marker(escaped);
        case KeyRule::WhenNotBlank:
          if (!is_blank(escaped)) return redaction_marker(escaped);
          return escaped;
        case KeyRule::None:
          return escaped;
      }
      return escaped;
    }
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& element : value) out.push_back(sanitize_value(key, element));
      return out;
    }
    case Json::value_t::object: {
      // Members come out in ascending byte order of their keys, whatever order they were given in:
      // the hash of an entry covers this one form of its data.
      std::vector<std::pair<std::string_view, const Json*>> members;
      members.reserve(value.size());
      for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      // Json keeps insertion order, so adding the members sorted is what gets them written sorted.
      Json out = Json::object();
      for (const auto& [member, member_value] : members) {
        out[std::string(member)] = sanitize_value(member, *member_value);
      }
      return out;
    }
    default:
      return value;
  }
}

std::string sanitize_message(std::string_view text) {
  std::string out = escape_line_separators(text);
  const char* home = std::getenv("HOME");
  if (home == nullptr) return out;
  const std::string home_text = corvane::to_valid_utf8(home);
  // An empty HOME would keep replace_all from ending, and one of spaces would turn spaces in the
  // message into "~".
  if (is_blank(home_text)) return out;
  replace_all(out, home_text, "~");
  return out;
}

std::string sha256_bytes(std::string_view bytes) { return corvane::sha256_hex(bytes); }

}  // namespace corvane::support_logs
