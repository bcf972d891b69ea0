// A private temporary folder (mode 0700) that is removed with everything in it when dropped.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace corvane {

class TempDir {
 public:
  // A new folder named `<prefix>XXXXXX` under `parent` (the system's temporary folder when empty).
  static std::expected<TempDir, std::error_code> create(const std::string& prefix = "corvane-",
                                                        const std::filesystem::path& parent = {});
  TempDir() = default;
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }
  // Keeps the folder on disk and returns its path.
  std::filesystem::path release() { return std::exchange(path_, {}); }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  void remove();
  std::filesystem::path path_;
};

}  // namespace corvane
