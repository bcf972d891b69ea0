// What every render test checks afterwards: no browser process and no profile folder left.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corvane::report::testing {

// The ids of the live (not zombie) processes whose process group is `group`.
inline std::vector<pid_t> live_group_members(pid_t group) {
  std::vector<pid_t> members;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t parent = 0, process_group = 0;
    rest >> state >> parent >> process_group;
    if (process_group == group && state != "Z" && state != "X") members.push_back(std::stoi(name));
  }
  return members;
}

// True once no live process is in the group; waits a moment for SIGKILL to land.
inline bool group_is_gone(pid_t group) {
  for (int i = 0; i < 100; ++i) {
    if (live_group_members(group).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

inline bool process_is_gone(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    if (close != std::string::npos && (line.substr(close + 2, 1) == "Z" || line.substr(close + 2, 1) == "X"))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

inline bool folder_is_empty(const std::filesystem::path& folder) {
  return !std::filesystem::exists(folder) || std::filesystem::is_empty(folder);
}

}  // namespace corvane::report::testing
