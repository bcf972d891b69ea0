// Stand-ins for the four libimobiledevice tools: small shell scripts in a private folder that the
// tool-folder variable puts first in the search order. They print what the real tools print and
// read what to answer from files beside them, which each test writes:
//
//   list.out, list.code            idevice_id --list
//   name.<id>                      idevice_id <id> (exit 1 when absent)
//   info.<id>.<key>                ideviceinfo ... -u <id> ... -k <key> (exit 255 when absent)
//   pair.<id>.out, pair.<id>.code  idevicepair -u <id> validate (absent: "No device found", exit 1)
//   backup.sh                      idevicebackup2: run by /bin/sh with the tool's arguments
//   hang.<id>.<tool>               that tool waits a minute before answering for the device (a
//                                  lockdown that stopped answering)
//
// Every run appends its arguments to calls.log.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "corvane/common/temp_dir.hpp"
#include "corvane/device_backup/tools.hpp"
#include "corvane/test_support/files.hpp"
#include "corvane/test_support/scoped_env.hpp"

namespace corvane::device_backup::testing {

using test_support::ScopedEnv;

inline void write_script(const std::filesystem::path& path, const std::string& body) {
  test_support::write_file(path, body);
  ::chmod(path.c_str(), 0755);
}

// Whether the process still runs: gone, or a zombie waiting to be reaped, counts as ended. Waits
// up to a second for it to go.
inline bool still_running(pid_t pid) {
  for (int i = 0; i < 50; ++i) {
    const std::string stat = test_support::read_file(fmt::format("/proc/{}/stat", pid));
    const std::size_t close = stat.rfind(')');
    if (stat.empty() || close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') return false;
    ::usleep(20 * 1000);
  }
  return true;
}

class FakeTools {
 public:
  FakeTools() : dir_(*TempDir::create("fake-tools-")), env_(std::string(kToolDirVariable).c_str(), dir_.path().string()) {
    write_script(dir_ / "idevice_id", R"sh(#!/bin/sh
d=$(dirname "$0")
echo "idevice_id $*" >> "$d/calls.log"
if [ "$1" = "--list" ]; then
  [ -f "$d/list.out" ] && cat "$d/list.out"
  exit "$(cat "$d/list.code" 2>/dev/null || echo 0)"
fi
[ -f "$d/hang.$1.idevice_id" ] && sleep 60
if [ -f "$d/name.$1" ]; then cat "$d/name.$1"; exit 0; fi
exit 1
)sh");
    write_script(dir_ / "ideviceinfo", R"sh(#!/bin/sh
d=$(dirname "$0")
echo "ideviceinfo $*" >> "$d/calls.log"
id=""; key=""
while [ $# -gt 0 ]; do
  case "$1" in
    -u) id=$2; shift 2 ;;
    -q) shift 2 ;;
    -k) key=$2; shift 2 ;;
    *) shift ;;
  esac
done
[ -f "$d/hang.$id.ideviceinfo" ] && sleep 60
if [ -f "$d/info.$id.$key" ]; then cat "$d/info.$id.$key"; exit 0; fi
echo "ERROR: Device $id not found!"
exit 255
)sh");
    write_script(dir_ / "idevicepair", R"sh(#!/bin/sh
d=$(dirname "$0")
echo "idevicepair $*" >> "$d/calls.log"
[ -f "$d/hang.$2.idevicepair" ] && sleep 60
if [ -f "$d/pair.$2.out" ]; then
  cat "$d/pair.$2.out"
  exit "$(cat "$d/pair.$2.code" 2>/dev/null || echo 0)"
fi
echo "No device found with udid $2."
exit 1
)sh");
    write_script(dir_ / "idevicebackup2", R"sh(#!/bin/sh
d=$(dirname "$0")
echo "idevicebackup2 $*" >> "$d/calls.log"
if [ -f "$d/backup.sh" ]; then exec /bin/sh "$d/backup.sh" "$@"; fi
echo "ERROR: No device found."
exit 1
)sh");
  }

  const std::filesystem::path& dir() const { return dir_.path(); }

  void set_list(std::string_view out, int code = 0) {
    test_support::write_file(dir_ / "list.out", std::string(out));
    test_support::write_file(dir_ / "list.code", std::to_string(code));
  }
  void set_name(std::string_view id, std::string_view name) {
    test_support::write_file(dir_ / fmt::format("name.{}", id), std::string(name) + "\n");
  }
  void set_info(std::string_view id, std::string_view key, std::string_view value) {
    test_support::write_file(dir_ / fmt::format("info.{}.{}", id, key), std::string(value) + "\n");
  }
  void set_pairing(std::string_view id, std::string_view out, int code) {
    test_support::write_file(dir_ / fmt::format("pair.{}.out", id), std::string(out) + "\n");
    test_support::write_file(dir_ / fmt::format("pair.{}.code", id), std::to_string(code));
  }
  // A paired, unlocked device with small storage figures: ready for backup.
  void add_ready_device(std::string_view id, std::string_view name) {
    set_name(id, name);
    set_pairing(id, fmt::format("SUCCESS: Validated pairing with device {}", id), 0);
    set_info(id, "DeviceName", name);
    set_info(id, "ProductType", "iPhone15,2");
    set_info(id, "ProductVersion", "17.4");
    set_info(id, "DeviceLocked", "false");
    set_info(id, "TotalDiskCapacity", "1000000");
    set_info(id, "TotalSystemCapacity", "1000");
    set_info(id, "TotalDataCapacity", "900000");
    set_info(id, "AmountDataAvailable", "400000");
  }
  // What the real idevice_id prints on Linux while usbmuxd is not running: no device plugged in.
  void set_no_usbmuxd() { set_list("ERROR: Unable to retrieve device list!\n", 255); }
  // The tool stops answering for the device (and is killed at its time limit).
  void set_hanging(std::string_view id, std::string_view tool) {
    test_support::write_file(dir_ / fmt::format("hang.{}.{}", id, tool), "");
  }
  void set_backup_script(std::string_view body) { test_support::write_file(dir_ / "backup.sh", std::string(body)); }
  std::string calls() const { return test_support::read_file(dir_ / "calls.log"); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

}  // namespace corvane::device_backup::testing
