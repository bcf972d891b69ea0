/*
 * Moves whole files between disk and strings in binary mode, so no newline translation alters the
 * bytes, and lists folders in a repeatable order.
 */
#include "corvane/test_support/files.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace corvane::test_support {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  // A bare name such as a.txt has an empty parent path, so there is no folder to create.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace corvane::test_support
