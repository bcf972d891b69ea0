/*
 * Works out the per-user data folder from environment values and the folder of the running
 * executable. The public lookup reads the environment and hands the values to a function that only
 * decides, so tests can try any combination without changing the process. Failures come back as
 * error texts.
 */
#include "corvane/platform/app_data.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace corvane::platform {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> app_data_dir_from(std::string_view bundle_identifier, const char* xdg_data_home,
                                                       const char* home) {
#if defined(__APPLE__)
  (void)xdg_data_home;
#else
  if (xdg_data_home != nullptr && *xdg_data_home != '\0') {
    fs::path base(xdg_data_home);
    // A relative value falls through to HOME: "relative/xdg" with "/home/ana" gives
    // /home/ana/.local/share/<identifier>. An absolute one wins even when HOME is unset.
    if (base.is_absolute()) return base / bundle_identifier;
  }
#endif
  if (home == nullptr || *home == '\0') {
    return std::unexpected(std::string("could not find the home folder: HOME is not set"));
  }
  fs::path base(home);
  if (!base.is_absolute()) {
    return std::unexpected("could not find the home folder: HOME is not an absolute path: " + base.string());
  }
#if defined(__APPLE__)
  return base / "Library" / "Application Support" / bundle_identifier;
#else
  return base / ".local" / "share" / bundle_identifier;
#endif
}

std::expected<fs::path, std::string> app_data_dir(std::string_view bundle_identifier) {
  return app_data_dir_from(bundle_identifier, std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

std::expected<fs::path, std::string> executable_dir() {
#if defined(__APPLE__)
  char buffer[4096];
  uint32_t size = sizeof buffer;
  if (_NSGetExecutablePath(buffer, &size) != 0) return std::unexpected(std::string("executable path too long"));
  std::error_code error;
  fs::path exe = fs::canonical(buffer, error);
  if (error) return std::unexpected(error.message());
  return exe.parent_path();
#else
  std::error_code error;
  // The kernel's link already holds an absolute path, so one read is enough and no canonicalising
  // follows.
  fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::unexpected(error.message());
  return exe.parent_path();
#endif
}

}  // namespace corvane::platform
