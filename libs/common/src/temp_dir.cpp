/*
 * Makes a uniquely named directory and removes it with its contents when the owning object ends or
 * is assigned over; an empty path means that nothing is owned.
 */
#include "corvane/common/temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace corvane {

std::expected<TempDir, std::error_code> TempDir::create(const std::string& prefix,
                                                        const std::filesystem::path& parent) {
  std::error_code ec;
  std::filesystem::path base = parent.empty() ? std::filesystem::temp_directory_path(ec) : parent;
  if (ec) return std::unexpected(ec);
  std::string pattern = (base / (prefix + "XXXXXX")).string();
  // mkdtemp replaces the six X in place, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) return std::unexpected(std::error_code(errno, std::generic_category()));
  return TempDir(std::filesystem::path(buffer.data()));
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // The old directory goes first, because its path is about to be overwritten.
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() {
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    path_.clear();
  }
}

}  // namespace corvane
