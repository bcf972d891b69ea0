/*
 * Reports the platform's fixed names, chosen when the program is compiled, and the system version,
 * looked up at run time. For the version, the first os-release file that opens is read whole and
 * parsed line by line into a record of three fields. The kernel's release stands in when that
 * record has no version.
 */
#include "corvane/platform/os_info.hpp"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>

#include "corvane/common/text.hpp"

namespace corvane::platform {

std::string_view os_name() {
#if defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string_view os_family() { return "unix"; }

std::string_view arch_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

std::string_view exe_extension() { return ""; }

namespace {

// The value part of one KEY=value line, unquoted as a POSIX shell would read it.
std::string unquote(std::string_view value) {
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  // The size check keeps a lone quote, which is both first and last character, from being taken as
  // a pair.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    std::string out;
    std::string_view inner = value.substr(1, value.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      // The backslash is dropped and the next character kept as it is, so \" becomes a quote. A
      // backslash at the very end has nothing to escape and stays.
      if (inner[i] == '\\' && i + 1 < inner.size()) {
        ++i;
      }
      out.push_back(inner[i]);
    }
    return out;
  }
  return std::string(value);
}

}  // namespace

OsRelease parse_os_release(std::string_view text) {
  OsRelease release;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    // The last line may lack a newline. Adding one to npos would wrap to zero and parse the same
    // text forever, so that case ends the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    std::string_view key = line.substr(0, equals);
    std::string value = unquote(line.substr(equals + 1));
    if (key == "ID") {
      // A repeated key overwrites the earlier value.
      release.id = value;
    } else if (key == "PRETTY_NAME") {
      release.pretty_name = value;
    } else if (key == "VERSION_ID") {
      release.version_id = value;
    }
  }
  return release;
}

OsRelease read_os_release() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream file(path);
    // Only a file that cannot be opened leads to the next path; one that lacks fields does not.
    if (!file) continue;
    std::stringstream text;
    text << file.rdbuf();
    return parse_os_release(text.str());
  }
  return {};
}

std::string os_version() {
  OsRelease release = read_os_release();
  if (!release.version_id.empty()) return release.version_id;
  struct utsname names {};
  if (uname(&names) == 0) return names.release;
  return {};
}

}  // namespace corvane::platform
