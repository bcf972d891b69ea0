#include "property_list.hpp"

#include <plist/plist.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corvane/backup_probe/backup_files.hpp"
#include "corvane/backup_probe/property_list_bytes.hpp"
#include "corvane/common/text.hpp"

namespace corvane::backup_probe {
namespace {

// Seconds between 1970-01-01 and 2001-01-01, the epoch of property-list dates.
constexpr std::int64_t kAppleEpochOffsetSeconds = 978'307'200;

// The property lists of a backup stand directly in its folder, and are read there only: never
// through a symbolic link (backup_files.hpp).
ProbeResult<std::vector<char>> read_whole_file(const std::filesystem::path& path) {
  auto file = open_backup_file(path.parent_path(), path);
  if (!file) {
    return std::unexpected(
        ProbeError::plist(fmt::format("cannot open {}: {}", display_path(path), file.error().message())));
  }
  std::vector<char> bytes;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(file->get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      return std::unexpected(
          ProbeError::plist(fmt::format("cannot read {}: {}", display_path(path), std::strerror(errno))));
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(
          ProbeError::plist(fmt::format("{} is too large to be a property list", display_path(path))));
    }
  }
  return bytes;
}

}  // namespace

ProbeResult<PropertyList> PropertyList::read_file(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const std::string_view raw(bytes->data(), bytes->size());
  auto prepared = prepare_property_list(raw);
  if (!prepared) {
    return std::unexpected(ProbeError::plist(describe_refusal(prepared.error(), display_path(path))));
  }
  const std::string_view parsed = *prepared ? std::string_view(**prepared) : raw;
  plist_t root = nullptr;
  if (!parsed.empty()) plist_from_memory(parsed.data(), static_cast<std::uint32_t>(parsed.size()), &root);
  if (root == nullptr) {
    return std::unexpected(
        ProbeError::plist(fmt::format("{} is not a valid XML or binary property list", display_path(path))));
  }
  return PropertyList(root);
}

PropertyList::PropertyList(PropertyList&& other) noexcept : root_(std::exchange(other.root_, nullptr)) {}

PropertyList::~PropertyList() {
  if (root_ != nullptr) plist_free(root_);
}

bool PropertyList::is_dictionary() const { return plist_get_node_type(root_) == PLIST_DICT; }

void* PropertyList::item(const char* key) const {
  if (key == nullptr || !is_dictionary()) return nullptr;
  return plist_dict_get_item(root_, key);
}

std::optional<std::string> PropertyList::get_string(const char* key, const char* fallback_key) const {
  for (const char* k : {key, fallback_key}) {
    plist_t node = item(k);
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) continue;
    // Read with its stored length: a binary property list may hold a NUL inside a string, and
    // plist_get_string_val asserts that there is none, which would end the whole process.
    std::uint64_t length = 0;
    const char* value = plist_get_string_ptr(node, &length);
    if (value == nullptr) continue;
    return to_valid_utf8(std::string_view(value, static_cast<std::size_t>(length)));
  }
  return std::nullopt;
}

std::optional<bool> PropertyList::get_bool(const char* key) const {
  plist_t node = item(key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_BOOLEAN) return std::nullopt;
  std::uint8_t value = 0;
  plist_get_bool_val(node, &value);
  return value != 0;
}

std::optional<std::int64_t> PropertyList::get_date_ms(const char* key) const {
  plist_t node = item(key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_DATE) return std::nullopt;
  std::int32_t seconds = 0;
  std::int32_t microseconds = 0;
  plist_get_date_val(node, &seconds, &microseconds);
  // libplist keeps dates as int32 seconds since 2001, so every value fits comfortably in int64
  // microseconds; the sign of the microsecond part is not fixed, hence the common unit.
  const std::int64_t unix_us =
      (static_cast<std::int64_t>(seconds) + kAppleEpochOffsetSeconds) * 1'000'000 + microseconds;
  if (unix_us < 0) return std::nullopt;
  return unix_us / 1000;
}

}  // namespace corvane::backup_probe
