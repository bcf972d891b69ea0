// What every render test checks afterwards: no browser process and no profile folder left; and
// what a browser's processes listen on while it runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corvane::report::testing {

// The ids of the live (not zombie) processes whose process group is `group`. Processes come and
// go while /proc is read: one that is gone is simply not listed.
inline std::vector<pid_t> live_group_members(pid_t group) {
  std::vector<pid_t> members;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A read of a process that ended meanwhile fails; getline reports that, it does not throw.
    std::ifstream stat(it->path() / "stat");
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

// True once no live process is in the group; waits up to `bound` for it to empty.
inline bool group_is_gone(pid_t group, std::chrono::milliseconds bound = std::chrono::seconds(2)) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (live_group_members(group).empty()) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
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

// The inodes of the sockets the group's processes hold open.
inline std::set<std::string> socket_inodes_of_group(pid_t group) {
  std::set<std::string> inodes;
  for (const pid_t pid : live_group_members(group)) {
    std::error_code error;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (std::filesystem::directory_iterator it(fds, error), end; !error && it != end; it.increment(error)) {
      std::error_code link_error;
      const std::string target = std::filesystem::read_symlink(it->path(), link_error).string();
      if (!link_error && target.starts_with("socket:[") && target.ends_with("]")) {
        inodes.insert(target.substr(8, target.size() - 9));
      }
    }
  }
  return inodes;
}

struct Listener {
  std::string where;  // "tcp 127.0.0.1:port" in hex as /proc shows it, or the path of a local socket
  bool tcp = false;
};

// The sockets of the group that listen: TCP ones (IPv4 and IPv6) and local (Unix) ones, from
// /proc/net, matched by inode with the sockets the group holds.
inline std::vector<Listener> listeners_of_group(pid_t group) {
  const std::set<std::string> inodes = socket_inodes_of_group(group);
  std::vector<Listener> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      if (state == "0A" && inodes.contains(inode)) found.push_back({std::string("tcp ") + local, true});
    }
  }
  std::ifstream unix_table("/proc/net/unix");
  std::string line;
  std::getline(unix_table, line);
  while (std::getline(unix_table, line)) {
    // Num RefCount Protocol Flags Type St Inode [Path]; flag 00010000 marks a listening socket.
    std::istringstream fields(line);
    std::string number, references, protocol, flags, type, state, inode, path;
    if (!(fields >> number >> references >> protocol >> flags >> type >> state >> inode)) continue;
    fields >> path;
    if (flags == "00010000" && inodes.contains(inode)) found.push_back({path, false});
  }
  return found;
}

}  // namespace corvane::report::testing
