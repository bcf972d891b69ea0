// Property lists (XML or binary) read from memory, and the typed look-ups the keybag and the file
// records need. libplist stays behind this header.
#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/sms_ingest/encrypted_backup/error.hpp"

namespace corvane::sms_ingest::encrypted_backup {

class PlistDocument {
 public:
  // Plist when the bytes are no property list in either form; `what` names them in the message.
  static DecryptResult<PlistDocument> parse(std::span<const std::uint8_t> bytes, std::string_view what);

  PlistDocument(PlistDocument&& other) noexcept : root_(std::exchange(other.root_, nullptr)) {}
  PlistDocument& operator=(PlistDocument&&) = delete;
  PlistDocument(const PlistDocument&) = delete;
  PlistDocument& operator=(const PlistDocument&) = delete;
  ~PlistDocument() {
    if (root_ != nullptr) plist_free(root_);
  }

  plist_t root() const { return root_; }

 private:
  explicit PlistDocument(plist_t root) : root_(root) {}
  plist_t root_ = nullptr;
};

bool is_dictionary(plist_t node);
bool is_array(plist_t node);

// The member `key` of a dictionary; null when absent or when `dict` is no dictionary.
plist_t dict_item(plist_t dict, const char* key);

// A data value's bytes (copied); nothing for another type.
std::optional<std::vector<std::uint8_t>> data_value(plist_t node);

// The data value of `key`; a value of another type counts as missing: MissingManifestField with
// the key.
DecryptResult<std::vector<std::uint8_t>> get_data(plist_t dict, const char* key);

// An integer from 0 to 2^64 - 1; nothing for a negative integer or another type.
std::optional<std::uint64_t> unsigned_value(plist_t node);

// A keyed-archiver reference: a binary UID, or the {"CF$UID": n} dictionary that stands for one
// in XML.
std::optional<std::uint64_t> uid_value(plist_t node);

}  // namespace corvane::sms_ingest::encrypted_backup
