#include "corvane/common/text.hpp"

#include <algorithm>
#include <cstring>

namespace corvane {
namespace {

// Length of the UTF-8 sequence that starts at `i` when it is well-formed (RFC 3629), else 0.
// `*maximal_subpart` receives how many bytes an ill-formed start spans (at least 1), the unit that
// one U+FFFD replaces.
size_t utf8_sequence_length(std::string_view s, size_t i, size_t* maximal_subpart = nullptr) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (maximal_subpart != nullptr) *maximal_subpart = 1;
  if (b0 < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  size_t k = 1;
  while (k < need && i + k < s.size()) {
    const unsigned char b = byte(i + k);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) break;
    ++k;
  }
  if (k == need) return need;
  if (maximal_subpart != nullptr) *maximal_subpart = k;
  return 0;
}

// Length of a white-space character at `i` (ASCII or one of Unicode's White_Space), else 0.
size_t space_length(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  const size_t n = utf8_sequence_length(s, i);
  if (n < 2) return 0;
  const std::string_view seq = s.substr(i, n);
  static constexpr std::string_view spaces[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
      "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto sp : spaces) {
    if (seq == sp) return n;
  }
  // U+2000..U+200A
  if (n == 3 && seq[0] == '\xE2' && seq[1] == '\x80' && static_cast<unsigned char>(seq[2]) >= 0x80 &&
      static_cast<unsigned char>(seq[2]) <= 0x8A) {
    return n;
  }
  return 0;
}

}  // namespace

std::string_view trim(std::string_view text) {
  // Most texts start and end with a visible ASCII character: nothing to remove, and no need to
  // walk them.
  const auto visible_ascii = [](char c) { return c > ' ' && static_cast<unsigned char>(c) < 0x80; };
  if (text.empty() || (visible_ascii(text.front()) && visible_ascii(text.back()))) return text;
  size_t start = 0;
  while (start < text.size()) {
    const size_t n = space_length(text, start);
    if (n == 0) break;
    start += n;
  }
  text.remove_prefix(start);
  // Walk forward to find where the trailing run of spaces begins.
  size_t end = 0, i = 0;
  while (i < text.size()) {
    const size_t n = space_length(text, i);
    if (n == 0) {
      const size_t step = std::max<size_t>(1, utf8_sequence_length(text, i));
      i += step;
      end = i;
    } else {
      i += n;
    }
  }
  return text.substr(0, end);
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  // ASCII runs, the bulk of most texts, eight bytes at a time.
  while (i + 8 <= bytes.size()) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
    i += 8;
  }
  while (i < bytes.size()) {
    const size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t skip = 1;
    const size_t n = utf8_sequence_length(bytes, i, &skip);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += skip;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string text_without_placeholders(std::string_view text) {
  constexpr std::string_view kUnreadable = "\xEF\xBF\xBD";  // U+FFFD
  constexpr std::string_view kObject = "\xEF\xBF\xBC";      // U+FFFC
  std::string readable;
  readable.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i, kUnreadable.size()) == kUnreadable) {
      i += kUnreadable.size();
    } else {
      readable.push_back(text[i++]);
    }
  }
  if (readable.find(kObject) == std::string::npos) return readable;
  std::string joined;
  joined.reserve(readable.size());
  bool first_part = true;
  for (std::size_t start = 0;;) {
    const std::size_t marker = readable.find(kObject, start);
    const std::string_view part =
        std::string_view(readable).substr(start, marker == std::string::npos ? std::string_view::npos : marker - start);
    if (!trim(part).empty()) {
      if (!first_part) joined.push_back('\n');
      joined += part;
      first_part = false;
    }
    if (marker == std::string::npos) break;
    start = marker + kObject.size();
  }
  return joined;
}

}  // namespace corvane
