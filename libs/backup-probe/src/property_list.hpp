// A property list read from a file (XML or binary) and typed look-ups of its top-level keys.
// libplist stays behind this header: nothing of it reaches the public headers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "corvane/backup_probe/error.hpp"

namespace corvane::backup_probe {

class PropertyList {
 public:
  // ProbeError::Plist when the file cannot be read or is no property list in either form.
  static ProbeResult<PropertyList> read_file(const std::filesystem::path& path);

  PropertyList(PropertyList&& other) noexcept;
  PropertyList& operator=(PropertyList&&) = delete;
  PropertyList(const PropertyList&) = delete;
  PropertyList& operator=(const PropertyList&) = delete;
  ~PropertyList();

  bool is_dictionary() const;

  // The value of `key` when it is a string, else that of `fallback_key` when it is a string.
  std::optional<std::string> get_string(const char* key, const char* fallback_key = nullptr) const;
  std::optional<bool> get_bool(const char* key) const;
  // A date as Unix milliseconds; absent for another type, a date before 1970 or one out of range.
  std::optional<std::int64_t> get_date_ms(const char* key) const;

 private:
  explicit PropertyList(void* root) : root_(root) {}
  void* item(const char* key) const;
  void* root_ = nullptr;
};

}  // namespace corvane::backup_probe
