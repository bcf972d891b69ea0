// Running the Python fixture generators of tests/fixtures from a test.
//
// The generators are the independent oracle: they share no code with the C++ and run under
// Debian's interpreter /usr/bin/python3. Each takes the folder to write into as its first
// argument; further arguments are the script's own.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane::test_support {

// The tests/fixtures folder of the source tree.
std::filesystem::path fixtures_dir();

// Runs `/usr/bin/python3 tests/fixtures/<script> <output_dir> <args...>`. On failure the error
// text names the script and carries its exit status and standard error.
std::expected<void, std::string> generate_fixture(const std::string& script, const std::filesystem::path& output_dir,
                                                  const std::vector<std::string>& args = {},
                                                  std::chrono::milliseconds timeout = std::chrono::minutes(2));

}  // namespace corvane::test_support
