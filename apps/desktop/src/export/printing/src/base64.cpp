/*
 * Decodes padded Base64 in one pass and accepts only the canonical form, answering an error text
 * with the bad length or offset otherwise. A table built at compile time turns a character into
 * its 6-bit value or a marker for "not in the alphabet". The decoder shifts these values into a
 * bit buffer and takes a byte off whenever eight bits are there.
 */
#include "corvane/export_printing/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace corvane::report {
namespace {

constexpr std::int8_t kNotBase64 = -1;

constexpr std::array<std::int8_t, 256> make_decoding_table() {
  std::array<std::int8_t, 256> table{};
  table.fill(kNotBase64);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kDecoding = make_decoding_table();

std::string invalid_symbol(std::string_view text, std::size_t offset) {
  return fmt::format("invalid symbol {} at offset {}", static_cast<unsigned>(static_cast<unsigned char>(text[offset])),
                     offset);
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("invalid length {}: not a multiple of 4", text.size()));
  std::size_t padding = 0;
  // A non-empty text has at least four characters here, so the second to last exists. A '='
  // anywhere else stays among the symbols and fails the table lookup.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t symbols = text.size() - padding;

  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    const std::int8_t value = kDecoding[static_cast<unsigned char>(text[i])];
    if (value == kNotBase64) return std::unexpected(invalid_symbol(text, i));
    // "TWE=" gives 19, 22 and 4: 'M' with 4 bits left, then 'a' with 2. Bits pushed out at the top
    // belong to bytes already written.
    group = (group << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((group >> bits) & 0xFF));
    }
  }
  // The canonical form leaves the bits after the last whole byte zero; anything else would let
  // two texts decode to the same bytes.
  if (bits > 0 && (group & ((1u << bits) - 1)) != 0) {
    return std::unexpected(fmt::format("invalid last symbol at offset {}: unused bits are not zero", symbols - 1));
  }
  return bytes;
}

}  // namespace corvane::report
