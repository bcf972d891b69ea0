// Reads a file line by line through an 8 KiB buffer: a line ends at a line feed, and a carriage
// return right before it is dropped. The last line needs no line feed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "corvane/common/text.hpp"

namespace corvane::support_logs::detail {

class LineReader {
 public:
  explicit LineReader(const std::filesystem::path& path);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // The next line into `line`; false at the end of the file or on a read error.
  bool next(std::string& line);
  // The same, as a view that stays valid until the next call: no copy for a line that lies
  // within one buffer load.
  bool next_view(std::string_view& line);
  bool failed() const { return failed_; }

 private:
  bool fill();
  int fd_ = -1;
  char buffer_[8192];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  bool failed_ = false;
  std::string spanning_;  // a line that crosses buffer loads
};

using corvane::is_valid_utf8;

}  // namespace corvane::support_logs::detail
