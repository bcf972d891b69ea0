// The readable body of a message whose text is empty: the string archived in its attributedBody,
// else its subject.
#include <string>

#include "corvane/common/text.hpp"
#include "corvane/sms_ingest/messages.hpp"

namespace corvane::sms_ingest {
namespace {

constexpr std::string_view kStreamSignature = "streamtyped";
// In the typedstream archive the NSString's bytes follow the type encoding "+" (a new one-character
// type string: 0x01 then '+'), then their length.
constexpr std::string_view kStringMarker{"\x01+", 2};
// Where the string object ends and its attribute runs begin; the end of a string whose length
// cannot be trusted.
constexpr std::string_view kStringObjectEnd{"\x86\x84", 2};

std::uint32_t little_endian(std::string_view bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

}  // namespace

std::optional<AttributedBodyString> attributed_body_string(std::span<const std::uint8_t> bytes) {
  std::string_view rest(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (const auto signature = rest.find(kStreamSignature); signature != std::string_view::npos) {
    rest.remove_prefix(signature + kStreamSignature.size());
  }
  const auto marker = rest.find(kStringMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(marker + kStringMarker.size());
  if (rest.empty()) return std::nullopt;

  // A typedstream integer: one signed byte, or 0x81 and a 16-bit, or 0x82 and a 32-bit value, both
  // little-endian and signed. A negative length, or any other tag, is no string.
  const auto tag = static_cast<unsigned char>(rest[0]);
  std::size_t header = 1;
  std::int64_t length = 0;
  if (tag < 0x80) {
    length = tag;
  } else if (tag == 0x81 && rest.size() >= 3) {
    header = 3;
    length = static_cast<std::int16_t>(little_endian(rest.substr(1, 2)));
  } else if (tag == 0x82 && rest.size() >= 5) {
    header = 5;
    length = static_cast<std::int32_t>(little_endian(rest.substr(1, 4)));
  } else {
    return std::nullopt;
  }
  rest.remove_prefix(header);
  if (length < 0) return std::nullopt;
  if (static_cast<std::uint64_t>(length) <= rest.size()) {
    return AttributedBodyString{rest.substr(0, static_cast<std::size_t>(length)), false};
  }
  // The length promises more bytes than the blob holds: a part of the archive is missing. What
  // is left of the string still stands before the end of its object. (A string that itself holds
  // the pair, as U+7184 does, ends there: past it nothing tells the string from its attributes.)
  const auto end = rest.find(kStringObjectEnd);
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  return AttributedBodyString{rest.substr(0, end), true};
}

std::optional<std::string> normalize_attributed_body_text(std::string_view text) {
  // Not trimmed again: a blank that followed a marker at the start stays.
  std::string readable = text_without_placeholders(trim(text));
  if (trim(readable).empty()) return std::nullopt;
  return readable;
}

BodyFallback derive_message_body_fallback(std::optional<std::string_view> text, std::optional<std::string_view> subject,
                                          std::optional<std::span<const std::uint8_t>> attributed_body) {
  if (text && !trim(*text).empty()) return {};
  if (attributed_body && !attributed_body->empty()) {
    if (const auto run = attributed_body_string(*attributed_body)) {
      // Ill-formed sequences become U+FFFD, which the normalization then drops.
      if (auto body = normalize_attributed_body_text(to_valid_utf8(run->bytes))) {
        return {std::move(body), kBodySourceAttributedBody};
      }
    }
  }
  if (subject) {
    const std::string_view trimmed = trim(*subject);
    if (!trimmed.empty()) return {std::string(trimmed), kBodySourceSubject};
  }
  return {};
}

}  // namespace corvane::sms_ingest
