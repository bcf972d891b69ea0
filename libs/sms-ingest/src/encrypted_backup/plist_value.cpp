/*
 * Wraps libplist: bytes become a document that owns its node tree, and small typed look-ups read
 * values from it. The look-ups accept null nodes and answer null or nothing on a mismatch, so
 * callers can chain them and test only the end result.
 */
#include "plist_value.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "corvane/backup_probe/property_list_bytes.hpp"

namespace corvane::sms_ingest::encrypted_backup {

DecryptResult<PlistDocument> PlistDocument::parse(std::span<const std::uint8_t> bytes, std::string_view what) {
  // libplist takes a 32-bit length, so a larger size would be cut short by the cast below.
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(DecryptError::plist(fmt::format("{} is too large to be a property list", what)));
  }
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto prepared = backup_probe::prepare_property_list(raw);
  if (!prepared) return std::unexpected(DecryptError::plist(backup_probe::describe_refusal(prepared.error(), what)));
  // Preparation may hand back replacement bytes; without them the input is parsed as it came.
  const std::string_view parsed = *prepared ? std::string_view(**prepared) : raw;
  plist_t root = nullptr;
  // For empty input the parser is not called; `root` stays null and the error below covers it.
  if (!parsed.empty()) plist_from_memory(parsed.data(), static_cast<std::uint32_t>(parsed.size()), &root);
  if (root == nullptr) {
    return std::unexpected(DecryptError::plist(fmt::format("{} is not a valid XML or binary property list", what)));
  }
  // The document takes over the tree and frees it in its destructor.
  return PlistDocument(root);
}

bool is_dictionary(plist_t node) { return node != nullptr && plist_get_node_type(node) == PLIST_DICT; }
bool is_array(plist_t node) { return node != nullptr && plist_get_node_type(node) == PLIST_ARRAY; }

plist_t dict_item(plist_t dict, const char* key) {
  if (!is_dictionary(dict)) return nullptr;
  return plist_dict_get_item(dict, key);
}

std::optional<std::vector<std::uint8_t>> data_value(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_DATA) return std::nullopt;
  char* raw = nullptr;
  std::uint64_t length = 0;
  plist_get_data_val(node, &raw, &length);
  // libplist hands out an allocated copy; holding it here frees it even if creating the vector
  // throws.
  std::unique_ptr<char, decltype(&std::free)> owned(raw, &std::free);
  // An empty data value gives an empty vector, which is distinct from nothing.
  std::vector<std::uint8_t> bytes(length);
  if (length > 0 && raw != nullptr) std::memcpy(bytes.data(), raw, length);
  return bytes;
}

DecryptResult<std::vector<std::uint8_t>> get_data(plist_t dict, const char* key) {
  auto bytes = data_value(dict_item(dict, key));
  if (!bytes) return std::unexpected(DecryptError::missing_manifest_field(key));
  return std::move(*bytes);
}

std::optional<std::uint64_t> unsigned_value(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  std::uint64_t value = 0;
  plist_get_uint_val(node, &value);
  // Values up to 2^63 - 1 have only one reading; the slower check below is for larger ones.
  if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return value;
  // The reader keeps every integer as unsigned, so -1 and 2^64 - 1 look alike here; only its own
  // XML form still tells them apart (a negative integer is written with its sign).
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(node, &xml, &length);
  if (xml == nullptr) return std::nullopt;
  const bool negative = std::string_view(xml, length).find("<integer>-") != std::string_view::npos;
  plist_to_xml_free(xml);
  if (negative) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> uid_value(plist_t node) {
  if (node == nullptr) return std::nullopt;
  if (plist_get_node_type(node) == PLIST_UID) {
    std::uint64_t value = 0;
    plist_get_uid_val(node, &value);
    return value;
  }
  // Exactly one member is required: {"CF$UID": 5} gives 5, while a dictionary with a second key is
  // no reference.
  if (is_dictionary(node) && plist_dict_get_size(node) == 1) return unsigned_value(dict_item(node, "CF$UID"));
  return std::nullopt;
}

}  // namespace corvane::sms_ingest::encrypted_backup
