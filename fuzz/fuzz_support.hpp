// Helpers shared by the fuzz targets. Every target defines LLVMFuzzerTestOneInput; the same source
// serves the coverage-guided fuzzer and the corpus replay that the test build runs.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace corvane::fuzz {

// A property the code under test promises; breaking it is a finding like a crash, so it aborts
// where the fuzzer records the input.
[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, what);
  std::abort();
}

#define CORVANE_FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::corvane::fuzz::property_failed(#condition, __FILE__, __LINE__))

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The input split at its first byte: a selector for targets that serve several readers, and the
// rest. An empty input selects 0 with nothing behind it.
struct Selected {
  std::uint8_t selector = 0;
  std::span<const std::uint8_t> rest;
};
inline Selected select_first_byte(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  return {data[0], std::span(data + 1, size - 1)};
}

// A private folder for targets that read files, made once per process and removed at exit.
// Kept in memory (/dev/shm) when possible: the fuzzer writes there for every input.
inline const std::filesystem::path& scratch_folder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    pattern += "/corvane-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    static const std::filesystem::path made(pattern);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    });
    return made;
  }();
  return folder;
}

}  // namespace corvane::fuzz
