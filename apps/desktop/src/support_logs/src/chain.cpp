// Appending hash-chained entries, the chain state, and the thirty-day rotation.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "corvane/common/clock.hpp"
#include "corvane/common/file_write.hpp"
#include "corvane/common/private_files.hpp"
#include "corvane/support_logs/chain.hpp"
#include "json_text.hpp"
#include "line_reader.hpp"
#include "log_lock.hpp"

namespace corvane::support_logs {
namespace {

constexpr std::uint64_t kMaxEntryNumber = std::numeric_limits<std::uint64_t>::max();

struct ChainHead {
  std::uint64_t latest_entry_number = 0;
  std::optional<std::string> latest_hash;
};

nlohmann::json load_chain_state(const std::filesystem::path& path) {
  detail::LineReader probe(path);
  if (!probe.is_open()) return nlohmann::json::object();
  std::string text;
  {
    // Read whole; the state file holds one small object per log.
    std::string line;
    bool first = true;
    while (probe.next(line)) {
      if (!first) text += '\n';
      text += line;
      first = false;
    }
    if (probe.failed()) return nlohmann::json::object();
  }
  nlohmann::json state = nlohmann::json::parse(text, nullptr, false);
  if (state.is_discarded() || !state.is_object()) return nlohmann::json::object();
  return state;
}

// The member of the chain state for one file, when it reads as a head: file, latestEntryNumber,
// updatedAtMs and updatedAt present and typed; latestHash a string, null or absent.
std::optional<ChainHead> read_head(const nlohmann::json& state, std::string_view file_name) {
  const auto member = state.find(std::string(file_name));
  if (member == state.end() || !member->is_object()) return std::nullopt;
  const nlohmann::json& head = *member;
  const auto is = [&](const char* key, auto&& check) {
    const auto it = head.find(key);
    return it != head.end() && check(*it);
  };
  if (!is("file", [](const nlohmann::json& v) { return v.is_string(); }) ||
      !is("latestEntryNumber", [](const nlohmann::json& v) { return v.is_number_unsigned(); }) ||
      !is("updatedAtMs", [](const nlohmann::json& v) { return v.is_number_unsigned(); }) ||
      !is("updatedAt", [](const nlohmann::json& v) { return v.is_string(); })) {
    return std::nullopt;
  }
  ChainHead out;
  out.latest_entry_number = head["latestEntryNumber"].get<std::uint64_t>();
  if (const auto hash = head.find("latestHash"); hash != head.end() && !hash->is_null()) {
    if (!hash->is_string()) return std::nullopt;
    out.latest_hash = hash->get<std::string>();
  }
  return out;
}

// The entryHash of the file's last line that reads as an entry. A line that is not UTF-8 ends the
// search; the last entry before it counts.
std::optional<std::string> last_entry_hash(const std::filesystem::path& path) {
  detail::LineReader reader(path);
  std::optional<std::string> last;
  std::string line;
  while (reader.next(line)) {
    if (!detail::is_valid_utf8(line)) break;
    if (auto entry = read_entry(line)) last = std::move(entry->entry_hash);
  }
  return last;
}

// The number and hash of the last whole line of the file that reads as an entry, read from the
// end: an append looks at it every time, so it must not cost a pass over the file.
std::optional<ChainHead> last_entry_from_end(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  constexpr std::size_t kBlock = 64 * 1024;
  std::string tail;  // the bytes from `at` to the end of the file
  off_t at = info.st_size;
  std::optional<ChainHead> found;
  bool whole_line_seen = false;  // the text after the last line feed is a cut-short line, not an entry
  while (!found && at > 0) {
    const auto step = static_cast<std::size_t>(std::min<off_t>(at, static_cast<off_t>(kBlock)));
    at -= static_cast<off_t>(step);
    std::string block(step, '\0');
    std::size_t got = 0;
    while (got < step) {
      const ssize_t n = ::pread(fd, block.data() + got, step - got, at + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got < step) break;
    tail.insert(0, block);
    if (!whole_line_seen) {
      const std::size_t last_feed = tail.rfind('\n');
      if (last_feed == std::string::npos) continue;
      tail.erase(last_feed);  // its line feed, and a line cut short after it
      whole_line_seen = true;
    }
    // The lines of `tail` from the last: each lies after a line feed, or begins the file.
    for (;;) {
      const std::size_t feed = tail.rfind('\n');
      if (feed == std::string::npos && at > 0) break;  // the line may begin in an earlier block
      const std::string_view line = std::string_view(tail).substr(feed == std::string::npos ? 0 : feed + 1);
      if (detail::is_valid_utf8(line)) {
        if (auto entry = read_entry(line)) {
          found = ChainHead{entry->entry_number, std::move(entry->entry_hash)};
          break;
        }
      }
      if (feed == std::string::npos) break;
      tail.erase(feed);
    }
  }
  ::close(fd);
  return found;
}

// Whether a line might read as an entry older than `cutoff`, decided without parsing it. Only a
// line that has the member "timestampMs" with a digit run below the cut-off can be such an entry;
// a \\u escape could spell that key in another way, so lines with a reverse solidus are always
// examined. A false answer is exact; a true one is confirmed by a full read. This runs over every
// line of the file on every append, hence the plain pointer loops.
bool may_be_entry_before(std::string_view line, std::uint64_t cutoff) {
  if (line.empty()) return false;
  const char* const begin = line.data();
  const char* const end = begin + line.size();
  if (std::memchr(begin, '\\', line.size()) != nullptr) return true;
  constexpr std::string_view kKey = "\"timestampMs\"";
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  for (const char* at = begin; at < end;) {
    const void* found = ::memmem(at, static_cast<std::size_t>(end - at), kKey.data(), kKey.size());
    if (found == nullptr) break;
    const char* p = static_cast<const char*>(found) + kKey.size();
    at = static_cast<const char*>(found) + 1;
    while (p < end && is_space(*p)) ++p;
    if (p == end || *p != ':') continue;
    ++p;
    while (p < end && is_space(*p)) ++p;
    if (p == end || *p < '0' || *p > '9') continue;
    std::uint64_t value = 0;
    bool too_large = false;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
      const auto digit = static_cast<std::uint64_t>(*p - '0');
      if (value > (kMaxEntryNumber - digit) / 10) {
        too_large = true;
        break;
      }
      value = value * 10 + digit;
    }
    if (!too_large && value < cutoff) return true;
  }
  return false;
}

bool is_entry_before(std::string_view line, std::uint64_t cutoff) {
  if (!may_be_entry_before(line, cutoff)) return false;
  const auto entry = read_entry(line);
  return entry && entry->timestamp_ms < cutoff;
}

// Rotation under the support-log lock held by the caller.
void rotate_locked(const std::filesystem::path& path, std::uint64_t now_ms) {
  const std::uint64_t cutoff = now_ms >= kRetentionMs ? now_ms - kRetentionMs : 0;
  if (cutoff == 0) return;  // nothing can be older than the epoch
  std::string_view line;
  {
    detail::LineReader reader(path);
    if (!reader.is_open()) return;
    bool drops = false;
    while (reader.next_view(line)) {
      if (is_entry_before(line, cutoff)) {
        drops = true;
        break;
      }
    }
    if (!drops || reader.failed()) return;
  }
  // Second pass: keep every other line, in order. A line that is not UTF-8 is kept as a foreign
  // line; the lines after it are judged like any other, so none of them is lost.
  detail::LineReader reader(path);
  if (!reader.is_open()) return;
  std::string kept;
  while (reader.next_view(line)) {
    if (is_entry_before(line, cutoff)) continue;
    kept += line;
    kept += '\n';
  }
  if (reader.failed()) return;  // a half-read file must not replace the whole one
  (void)replace_file_atomically(path, kept);
}

std::uint64_t next_entry_number(const std::optional<ChainHead>& head) {
  if (!head) return 1;
  return head->latest_entry_number == kMaxEntryNumber ? kMaxEntryNumber : head->latest_entry_number + 1;
}

// Appends the entry's line and its line feed with one write on an O_APPEND descriptor, so that the
// line is never split by another writer. When the file does not end with a line feed (a line cut
// short by an earlier crash), a line feed goes first so that the cut line stays a foreign line of
// its own instead of swallowing this entry.
std::expected<void, std::error_code> append_line(const std::filesystem::path& path, const std::string& line) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, kPrivateFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string bytes;
  bytes.reserve(line.size() + 2);
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n') bytes += '\n';
  }
  bytes += line;
  bytes += '\n';
  auto written = write_all(fd, bytes);
  ::close(fd);
  return written;
}

SupportLogResult append_at(const std::filesystem::path& app_data_dir, std::string_view category,
                           std::string_view level, std::string_view event, const nlohmann::ordered_json& data,
                           std::uint64_t entry_time_ms) {
  const std::string_view file_name = log_file_for_category(category);
  const std::filesystem::path path = support_log_path(app_data_dir, file_name);
  const std::filesystem::path log_dir = path.parent_path();
  (void)create_private_directories(log_dir);

  detail::LogLock lock(log_dir);
  rotate_locked(path, entry_time_ms);

  const std::filesystem::path state_path = log_dir / kChainStateFileName;
  nlohmann::json state = load_chain_state(state_path);
  std::optional<ChainHead> head = read_head(state, file_name);
  // Entries appended while the state could not be replaced (a full disk) stand in the file after
  // the head the state records: the file's last entry is the head then, or the chain would fork.
  if (head) {
    if (auto in_file = last_entry_from_end(path); in_file && in_file->latest_entry_number > head->latest_entry_number) {
      head = std::move(in_file);
    }
  }
  std::optional<std::string> previous_hash = head && head->latest_hash ? head->latest_hash : last_entry_hash(path);

  const SupportLogEntry entry =
      build_entry(next_entry_number(head), entry_time_ms, category, level, event, data, std::move(previous_hash));
  if (auto appended = append_line(path, entry_line(entry)); !appended) {
    return std::unexpected(fmt::format("could not append to {}: {}", file_name, appended.error().message()));
  }

  state[std::string(file_name)] = nlohmann::json{
      {"file", std::string(file_name)}, {"latestEntryNumber", entry.entry_number}, {"latestHash", entry.entry_hash},
      {"updatedAtMs", entry_time_ms},   {"updatedAt", iso_from_ms(entry_time_ms)},
  };
  if (auto recorded = replace_file_atomically(state_path, detail::pretty_json(state) + "\n", {.sync_data = false});
      !recorded) {
    return std::unexpected(fmt::format("the head of {} could not be recorded in {}: {}", file_name,
                                       kChainStateFileName, recorded.error().message()));
  }
  return {};
}

}  // namespace

SupportLogResult append_hash_chained_jsonl(const std::filesystem::path& app_data_dir, std::string_view category,
                                           std::string_view level, std::string_view event,
                                           const nlohmann::ordered_json& data) {
  try {
    return append_at(app_data_dir, category, level, event, data, static_cast<std::uint64_t>(current_time_ms()));
  } catch (...) {
    // Never an exception to the caller (not even out of memory).
    return std::unexpected(std::string("the support log could not be written"));
  }
}

SupportLogResult record_event(const std::filesystem::path& app_data_dir, std::string_view category,
                              std::string_view event, std::string_view level, const nlohmann::ordered_json& data) {
  SupportLogResult recorded = append_hash_chained_jsonl(app_data_dir, category, level, event, data);
  if (normalize_level(level) == "error" && category != "error") {
    SupportLogResult mirrored;
    try {
      // Sorted like any other data when the entry is built.
      const nlohmann::ordered_json mirror{{"data", data}, {"sourceCategory", std::string(category)}};
      mirrored = append_hash_chained_jsonl(app_data_dir, "error", level, event, mirror);
    } catch (...) {
      mirrored = std::unexpected(std::string("the support log could not be written"));
    }
    if (recorded && !mirrored) recorded = std::move(mirrored);
  }
  return recorded;
}

void rotate_jsonl(const std::filesystem::path& path, std::uint64_t now_ms) {
  try {
    detail::LogLock lock(path.parent_path());
    rotate_locked(path, now_ms);
  } catch (...) {
  }
}

}  // namespace corvane::support_logs
