#include "corvane/backup_probe/property_list_bytes.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace corvane::backup_probe {
namespace {

using Refusal = PropertyListRefusal;

// --- XML ---

void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// The character a reference between "&" and ";" stands for, appended to `out`. A character XML
// does not allow in a document (NUL, a surrogate, past U+10FFFF) makes the reference unreadable,
// as it does for the parser.
bool decode_reference(std::string_view name, std::string& out) {
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto& [spelled, character] : kNamed) {
    if (name == spelled) {
      out += character;
      return true;
    }
  }
  if (name.size() < 2 || name[0] != '#') return false;
  const bool hex = name[1] == 'x';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty() || digits.size() > 8) return false;
  std::uint32_t value = 0;
  for (const char c : digits) {
    std::uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    value = value * (hex ? 16 : 10) + digit;
  }
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  append_utf8(out, value);
  return true;
}

// A run of character data holding references, as CDATA sections of the decoded characters: the
// parser copies CDATA once, where it moves the rest of the text for every reference it decodes.
bool append_as_cdata(std::string_view text, std::string& out) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t amp = text.find('&', at);
    decoded.append(text.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at));
    if (amp == std::string_view::npos) break;
    const std::size_t semicolon = text.find(';', amp + 1);
    if (semicolon == std::string_view::npos || semicolon - amp > 12) return false;
    if (!decode_reference(text.substr(amp + 1, semicolon - amp - 1), decoded)) return false;
    at = semicolon + 1;
  }
  out += "<![CDATA[";
  // "]]>" would end the section: it is split across two.
  for (std::size_t at = 0;;) {
    const std::size_t end = decoded.find("]]>", at);
    if (end == std::string::npos) {
      out.append(decoded, at);
      break;
    }
    out.append(decoded, at, end - at);
    out += "]]]]><![CDATA[>";
    at = end + 3;
  }
  out += "]]>";
  return true;
}

// Where the markup opened at `from` ends (just past its ">"), quoted values and a document type's
// bracketed declarations skipped; npos when it never ends.
std::size_t markup_end(std::string_view xml, std::size_t from) {
  char quote = 0;
  int brackets = 0;
  for (std::size_t at = from; at < xml.size(); ++at) {
    const char c = xml[at];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++brackets;
    } else if (c == ']') {
      --brackets;
    } else if (c == '>' && brackets <= 0) {
      return at + 1;
    }
  }
  return std::string_view::npos;
}

std::size_t after(std::string_view xml, std::size_t from, std::string_view terminator) {
  const std::size_t found = xml.find(terminator, from);
  return found == std::string_view::npos ? found : found + terminator.size();
}

std::expected<std::optional<std::string>, Refusal> prepare_xml(std::string_view xml) {
  std::optional<std::string> rewritten;
  std::size_t copied = 0;  // bytes of `xml` already in `rewritten`
  std::size_t depth = 0;
  for (std::size_t at = 0; at < xml.size();) {
    if (xml[at] != '<') {
      const std::size_t end = std::min(xml.find('<', at), xml.size());
      const std::string_view text = xml.substr(at, end - at);
      if (text.find('&') != std::string_view::npos) {
        if (!rewritten) rewritten.emplace().reserve(xml.size());
        rewritten->append(xml.substr(copied, at - copied));
        if (!append_as_cdata(text, *rewritten)) return std::unexpected(Refusal::Malformed);
        copied = end;
      }
      at = end;
      continue;
    }
    const std::string_view rest = xml.substr(at);
    std::size_t end;
    if (rest.starts_with("<!--")) {
      end = after(xml, at + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      end = after(xml, at + 9, "]]>");
    } else if (rest.starts_with("<?")) {
      end = after(xml, at + 2, "?>");
    } else if (rest.starts_with("<!")) {
      end = markup_end(xml, at + 2);
    } else if (rest.starts_with("</")) {
      end = markup_end(xml, at + 2);
      if (depth == 0) return std::unexpected(Refusal::Malformed);
      --depth;
    } else {
      end = markup_end(xml, at + 1);
      if (end != std::string_view::npos && xml[end - 2] != '/' && ++depth > kPropertyListDepthLimit) {
        return std::unexpected(Refusal::TooDeep);
      }
    }
    if (end == std::string_view::npos) return std::unexpected(Refusal::Malformed);
    at = end;
  }
  if (rewritten) rewritten->append(xml.substr(copied));
  return rewritten;
}

// --- Binary ---

constexpr std::string_view kBinaryMagic = "bplist00";
constexpr std::size_t kTrailerBytes = 32;

std::uint64_t read_big_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The objects of a binary list and the references each container makes. Anything out of place
// (an offset or a reference past the end, a count that does not fit) is no container here and is
// left to the parser, which refuses it.
class BinaryObjects {
 public:
  static std::optional<BinaryObjects> open(std::string_view bytes) {
    if (bytes.size() < kBinaryMagic.size() + kTrailerBytes) return std::nullopt;
    const std::size_t trailer = bytes.size() - kTrailerBytes;
    BinaryObjects objects(bytes);
    objects.offset_size_ = static_cast<unsigned char>(bytes[trailer + 6]);
    objects.ref_size_ = static_cast<unsigned char>(bytes[trailer + 7]);
    objects.count_ = read_big_endian(bytes, trailer + 8, 8);
    objects.top_ = read_big_endian(bytes, trailer + 16, 8);
    objects.table_ = read_big_endian(bytes, trailer + 24, 8);
    objects.end_ = trailer;
    if (objects.offset_size_ < 1 || objects.offset_size_ > 8 || objects.ref_size_ < 1 || objects.ref_size_ > 8 ||
        objects.count_ == 0 || objects.top_ >= objects.count_ || objects.table_ > trailer ||
        objects.count_ > (trailer - objects.table_) / objects.offset_size_) {
      return std::nullopt;
    }
    return objects;
  }

  std::uint64_t count() const { return count_; }
  std::uint64_t top() const { return top_; }

  struct Children {
    std::size_t first = 0;  // where the first reference stands
    std::uint64_t count = 0;
  };
  Children children(std::uint64_t object) const {
    const std::uint64_t offset = read_big_endian(bytes_, table_ + object * offset_size_, offset_size_);
    if (offset >= end_) return {};
    const auto marker = static_cast<unsigned char>(bytes_[offset]);
    const unsigned type = marker >> 4;
    // Array, ordered set, set, dictionary (its keys' references, then its values').
    if (type != 0xA && type != 0xB && type != 0xC && type != 0xD) return {};
    std::uint64_t count = marker & 0x0F;
    std::size_t at = offset + 1;
    if (count == 0x0F) {
      if (at >= end_) return {};
      const auto size_marker = static_cast<unsigned char>(bytes_[at]);
      if ((size_marker >> 4) != 0x1 || (size_marker & 0x0F) > 3) return {};
      const std::size_t width = std::size_t{1} << (size_marker & 0x0F);
      if (at + 1 + width > end_) return {};
      count = read_big_endian(bytes_, at + 1, width);
      at += 1 + width;
    }
    if (type == 0xD) count *= 2;  // at most 2^65, never wraps: the width read is 8 bytes at most
    if (count > (end_ - at) / ref_size_) return {};
    return {at, count};
  }
  std::uint64_t reference(const Children& children, std::uint64_t index) const {
    return read_big_endian(bytes_, children.first + index * ref_size_, ref_size_);
  }

 private:
  explicit BinaryObjects(std::string_view bytes) : bytes_(bytes) {}
  std::string_view bytes_;
  std::size_t offset_size_ = 0;
  std::size_t ref_size_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t top_ = 0;
  std::uint64_t table_ = 0;
  std::size_t end_ = 0;
};

// Walks the references from the top object without recursion, each object once: its depth and the
// number of values the parser would make of it are kept, so a shared object costs nothing more.
std::expected<std::optional<std::string>, Refusal> prepare_binary(std::string_view bytes) {
  const auto objects = BinaryObjects::open(bytes);
  if (!objects) return std::nullopt;
  enum : std::uint8_t { kUnseen, kOpen, kDone };
  std::vector<std::uint8_t> state(objects->count(), kUnseen);
  std::vector<std::uint32_t> depth(objects->count(), 0);
  std::vector<std::uint64_t> values(objects->count(), 0);
  struct Frame {
    std::uint64_t object;
    BinaryObjects::Children children;
    std::uint64_t next = 0;
    std::uint32_t deepest_child = 0;
    std::uint64_t values = 1;
  };
  std::vector<Frame> stack;
  const auto enter = [&](std::uint64_t object) -> std::expected<void, Refusal> {
    if (stack.size() >= kPropertyListDepthLimit) return std::unexpected(Refusal::TooDeep);
    state[object] = kOpen;
    stack.push_back(Frame{object, objects->children(object)});
    return {};
  };
  if (auto entered = enter(objects->top()); !entered) return std::unexpected(entered.error());
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.children.count) {
      const std::uint64_t object = frame.object;
      depth[object] = frame.deepest_child + 1;
      values[object] = frame.values;
      state[object] = kDone;
      stack.pop_back();
      if (!stack.empty()) {
        Frame& parent = stack.back();
        parent.deepest_child = std::max(parent.deepest_child, depth[object]);
        parent.values += values[object];
        if (parent.values > kPropertyListValueLimit) return std::unexpected(Refusal::TooManyValues);
      }
      continue;
    }
    const std::uint64_t child = objects->reference(frame.children, frame.next++);
    if (child >= objects->count()) continue;  // the parser refuses it
    if (state[child] == kOpen) return std::unexpected(Refusal::SelfReference);
    if (state[child] == kDone) {
      frame.deepest_child = std::max(frame.deepest_child, depth[child]);
      frame.values += values[child];
      if (frame.values > kPropertyListValueLimit) return std::unexpected(Refusal::TooManyValues);
      continue;
    }
    if (auto entered = enter(child); !entered) return std::unexpected(entered.error());
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::optional<std::string>, PropertyListRefusal> prepare_property_list(std::string_view bytes) {
  if (bytes.starts_with(kBinaryMagic)) return prepare_binary(bytes);
  return prepare_xml(bytes);
}

std::string describe_refusal(PropertyListRefusal refusal, std::string_view what) {
  switch (refusal) {
    case Refusal::TooDeep:
      return fmt::format("{} is nested more than {} levels deep", what, kPropertyListDepthLimit);
    case Refusal::TooManyValues:
      return fmt::format("{} holds more than {} values", what, kPropertyListValueLimit);
    case Refusal::SelfReference:
      return fmt::format("{} holds a container that contains itself", what);
    case Refusal::Malformed:
      break;
  }
  return fmt::format("{} is not a valid XML or binary property list", what);
}

}  // namespace corvane::backup_probe
