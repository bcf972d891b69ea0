// Reading and writing whole files in tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::test_support {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Writes the bytes, creating missing parent folders.
void write_file(const std::filesystem::path& path, const std::string& bytes);

// The names of the folder's entries, sorted.
std::vector<std::string> folder_entries(const std::filesystem::path& folder);

}  // namespace corvane::test_support
