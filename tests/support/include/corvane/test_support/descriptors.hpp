// What a started program holds of ours. A test opens sockets the way a library that knows nothing
// of our children would (without close-on-exec), starts a program through one of our launchers,
// and has it list its descriptors.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::test_support {

// A listening socket and both ends of a live connection to it, all inheritable.
class InheritableSockets {
 public:
  InheritableSockets() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    accepted_ = ::accept(listener_, nullptr, nullptr);
  }
  ~InheritableSockets() {
    for (int fd : {listener_, client_, accepted_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  InheritableSockets(const InheritableSockets&) = delete;
  InheritableSockets& operator=(const InheritableSockets&) = delete;

  // All three are open and would be inherited by a program started without care.
  bool ready() const {
    return std::ranges::all_of(std::vector{listener_, client_, accepted_},
                               [](int fd) { return fd >= 0 && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0; });
  }

 private:
  int listener_ = -1;
  int client_ = -1;
  int accepted_ = -1;
};

// A /bin/sh -c script that writes the descriptor numbers the shell holds to the file named by its
// $0. The shell forks ls (a command follows it), so the listing is the shell's own, which holds
// what it was started with and its output file, under 1. (A redirection of ls alone would make the
// shell keep a copy of its own output under another number meanwhile.)
inline constexpr const char* kListDescriptorsScript = "exec > \"$0.tmp\"; ls /proc/$$/fd; mv \"$0.tmp\" \"$0\"";

// The numbers of such a listing, sorted.
inline std::vector<int> descriptor_numbers(const std::string& listing) {
  std::vector<int> numbers;
  std::istringstream words(listing);
  for (int number = 0; words >> number;) numbers.push_back(number);
  std::ranges::sort(numbers);
  return numbers;
}

}  // namespace corvane::test_support
