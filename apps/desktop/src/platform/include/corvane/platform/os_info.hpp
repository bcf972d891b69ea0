// The operating system as the application reports it.
#pragma once

#include <string>
#include <string_view>

namespace corvane::platform {

// "linux" or "macos".
std::string_view os_name();
// "unix" on both.
std::string_view os_family();
// The processor architecture: "x86_64", "aarch64", ...
std::string_view arch_name();
// The suffix of executables, without a dot: empty on both.
std::string_view exe_extension();

// The fields of /etc/os-release the application shows.
struct OsRelease {
  std::string id;           // ID, e.g. "debian"
  std::string pretty_name;  // PRETTY_NAME, e.g. "Debian GNU/Linux 12 (bookworm)"
  std::string version_id;   // VERSION_ID, e.g. "12"
};

// Parses os-release text: KEY=value lines, values optionally in single or double quotes with
// backslash escapes inside double quotes; comments and malformed lines are skipped.
OsRelease parse_os_release(std::string_view text);

// /etc/os-release, else /usr/lib/os-release; empty fields when neither can be read.
OsRelease read_os_release();

// The system's version for display: VERSION_ID of os-release, else the kernel release.
std::string os_version();

}  // namespace corvane::platform
