/*
 * Hands out a file's lines from a fixed buffer that is refilled only once it is used up. A line
 * that ends within the current load is returned as a view of the buffer; one that runs past it is
 * gathered in spanning_ first. Both are reused by later calls, so a view must be used or copied
 * before the next one.
 */
#include "line_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "corvane/common/text.hpp"

namespace corvane::support_logs::detail {

LineReader::LineReader(const std::filesystem::path& path) {
  do {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd_ < 0 && errno == EINTR);
}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool LineReader::fill() {
  // End of file and failure are final: no further read is tried after either.
  if (eof_ || failed_) return false;
  for (;;) {
    const ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      failed_ = true;
      return false;
    }
    if (got == 0) {
      eof_ = true;
      return false;
    }
    begin_ = 0;
    end_ = static_cast<std::size_t>(got);
    return true;
  }
}

bool LineReader::next(std::string& line) {
  std::string_view view;
  if (!next_view(view)) {
    line.clear();
    return false;
  }
  line.assign(view);
  return true;
}

bool LineReader::next_view(std::string_view& line) {
  if (fd_ < 0) return false;
  spanning_.clear();
  bool any = false;
  for (;;) {
    if (begin_ == end_ && !fill()) {
      // A last line without a line feed is still a line; a read error ends the reading.
      if (failed_ || !any) return false;
      line = spanning_;
      return true;
    }
    any = true;
    const char* start = buffer_ + begin_;
    const void* newline = std::memchr(start, '\n', end_ - begin_);
    if (newline != nullptr) {
      std::size_t length = static_cast<const char*>(newline) - start;
      // Counted before the carriage return is trimmed: for "ab\r\n" length is 3, begin_ moves by 4
      // and the line is "ab".
      begin_ += length + 1;
      if (spanning_.empty()) {
        if (length > 0 && start[length - 1] == '\r') --length;
        line = std::string_view(start, length);
      } else {
        spanning_.append(start, length);
        // Checked on the joined text, since the carriage return may have ended the previous load
        // with the line feed starting this one.
        if (spanning_.back() == '\r') spanning_.pop_back();
        line = spanning_;
      }
      return true;
    }
    spanning_.append(start, end_ - begin_);
    begin_ = end_;
  }
}

}  // namespace corvane::support_logs::detail
