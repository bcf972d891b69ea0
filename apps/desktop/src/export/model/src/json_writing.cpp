/*
 * Writes indented JSON as a stream, to a file or to memory. PrettyJsonWriter checks the order of
 * calls and collects tokens in a staging buffer; from there bytes pass through
 * JsonLineTerminatorEscaper to the output, which for files is a buffered writer over a pending
 * file. Writer calls return nothing: the first error is kept, later calls do nothing, and
 * JsonFileWriter::commit() reports it. Each layer may hold back bytes, so they have to be flushed
 * from the writer outwards before the file takes its final name.
 */
#include "corvane/export_model/json_writing.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "corvane/common/text.hpp"

namespace corvane::exports {
namespace fs = std::filesystem;

namespace {

std::error_code errno_code(int error) { return std::error_code(error, std::generic_category()); }

constexpr std::string_view kIndentBlanks = "                                                                ";

}  // namespace

// ---------------------------------------------------------------------------------------------
// JsonLineTerminatorEscaper

std::expected<void, std::error_code> JsonLineTerminatorEscaper::write(std::string_view bytes) {
  // Replaces U+2028 and U+2029, the UTF-8 bytes E2 80 A8 and E2 80 A9, with their escapes. JSON
  // allows them raw in strings, but older JavaScript reads them as line ends.
  if (bytes.empty()) return {};
  std::string joined;
  // Put the bytes held back by the last call in front of this chunk. If that call ended in E2 80
  // and this one starts with A8, the joined text shows the whole character. The string is declared
  // outside the block because bytes views it until the end of the call.
  if (carry_size_ > 0) {
    joined.reserve(carry_size_ + bytes.size());
    joined.append(carry_, carry_size_);
    joined.append(bytes);
    carry_size_ = 0;
    bytes = joined;
  }
  const std::size_t n = bytes.size();
  std::size_t start = 0;  // first byte not yet written
  std::size_t pos = 0;    // where the search for E2 goes on
  while (pos < n) {
    const void* found = std::memchr(bytes.data() + pos, 0xE2, n - pos);
    if (found == nullptr) break;
    const std::size_t i = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
    if (i + 2 < n) {
      const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
      const auto b2 = static_cast<unsigned char>(bytes[i + 2]);
      if (b1 == 0x80 && (b2 == 0xA8 || b2 == 0xA9)) {
        if (auto w = out_.write(bytes.substr(start, i - start)); !w) return w;
        if (auto w = out_.write(b2 == 0xA8 ? "\\u2028" : "\\u2029"); !w) return w;
        start = pos = i + 3;
      } else {
        // Step over the E2 alone, since one of the two bytes after it may be another E2 that
        // starts a match. start stays put, so the skipped bytes go out with the next run.
        pos = i + 1;
      }
      continue;
    }
    // Fewer than three bytes are left: a lone E2, or E2 80, may still become a line terminator
    // once the next chunk arrives.
    const bool tail = i + 1 == n || static_cast<unsigned char>(bytes[i + 1]) == 0x80;
    if (!tail) {  // E2 and one byte other than 80 at the very end: ordinary data
      pos = i + 1;
      continue;
    }
    // Send what comes before the possible match and keep the one or two undecided bytes for the
    // next write() or finish().
    if (auto w = out_.write(bytes.substr(start, i - start)); !w) return w;
    carry_size_ = n - i;
    std::memcpy(carry_, bytes.data() + i, carry_size_);
    return {};
  }
  if (start < n) return out_.write(bytes.substr(start));
  return {};
}

// Call after the last write(): nothing can complete the held bytes any more, so they go out
// unchanged.
std::expected<void, std::error_code> JsonLineTerminatorEscaper::finish() {
  if (carry_size_ == 0) return {};
  const std::size_t size = std::exchange(carry_size_, 0);
  return out_.write(std::string_view(carry_, size));
}

// ---------------------------------------------------------------------------------------------
// PrettyJsonWriter

void PrettyJsonWriter::put(std::string_view bytes) {
  if (!ok() || bytes.empty()) return;
  // Tokens are a few bytes each; handing them on one by one would cost a scan and a copy apiece.
  pending_.append(bytes);
  // Below the threshold the bytes just wait, so a failing output may be noticed many calls after
  // the token that caused it.
  if (pending_.size() < kStagingBytes) return;
  if (auto written = flush(); !written) error_ = ExportError::serialization(written.error().message());
}

// Hands the staged text to the output only; bytes the output itself keeps back need their own
// flush. The staged text is dropped even when the write fails.
std::expected<void, std::error_code> PrettyJsonWriter::flush() {
  if (pending_.empty()) return {};
  auto written = out_.write(pending_);
  pending_.clear();
  return written;
}

// Two blanks per level, so depth 3 gives six; the loop repeats the constant when the depth needs
// more than it holds.
void PrettyJsonWriter::put_indent(std::size_t depth) {
  std::size_t blanks = depth * 2;
  while (blanks > 0) {
    const std::size_t step = std::min(blanks, kIndentBlanks.size());
    put(kIndentBlanks.substr(0, step));
    blanks -= step;
  }
}

void PrettyJsonWriter::put_string(std::string_view text) {
  std::string repaired;
  // JSON text must be valid UTF-8. The repaired copy is made only when needed, and text then
  // points into it, so it has to live until the end of the function.
  if (!corvane::is_valid_utf8(text)) {
    repaired = to_valid_utf8(text);
    text = repaired;
  }
  put("\"");
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Ordinary bytes, including all those from 0x80 up, only extend the current run, which is
    // written in one piece when an escape or the end is reached.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    put(text.substr(start, i - start));
    start = i + 1;
    switch (c) {
      case '"':
        put("\\\"");
        break;
      case '\\':
        put("\\\\");
        break;
      case '\b':
        put("\\b");
        break;
      case '\t':
        put("\\t");
        break;
      case '\n':
        put("\\n");
        break;
      case '\f':
        put("\\f");
        break;
      case '\r':
        put("\\r");
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        put(std::string_view(escaped, 6));
      }
    }
  }
  put(text.substr(start));
  put("\"");
}

// Places the separator and indentation that come before a value; false when no value may come.
bool PrettyJsonWriter::before_value() {
  if (!ok()) return false;
  if (frames_.empty()) {
    if (root_written_) {
      fail(ExportError::serialization("a second JSON value after the end of the document"));
      return false;
    }
    return true;
  }
  Frame& frame = frames_.back();
  if (frame.is_object) {
    // key() has already written the separator and indentation for an object member, so a value
    // here only uses up the pending key.
    if (!key_pending_) {
      fail(ExportError::serialization("a JSON object member without its key"));
      return false;
    }
    key_pending_ = false;
    return true;
  }
  // In an array the element places its own separator: a line break before the first, a comma and a
  // line break before later ones.
  put(frame.count == 0 ? "\n" : ",\n");
  put_indent(frames_.size());
  return ok();
}

// Runs once per finished value. A container counts in its parent only when it closes, because by
// then its own frame is gone and the parent's is on top.
void PrettyJsonWriter::after_value() {
  if (frames_.empty()) {
    root_written_ = true;
  } else {
    ++frames_.back().count;
  }
}

void PrettyJsonWriter::begin_object() {
  if (!before_value()) return;
  put("{");
  frames_.push_back(Frame{true, 0});
}

void PrettyJsonWriter::begin_array() {
  if (!before_value()) return;
  put("[");
  // No after_value() here; close() calls it once the container is complete.
  frames_.push_back(Frame{false, 0});
}

void PrettyJsonWriter::close(bool is_object) {
  if (!ok()) return;
  // A key still waiting for its value also blocks closing, as the object would otherwise end in a
  // bare key.
  if (frames_.empty() || frames_.back().is_object != is_object || key_pending_) {
    fail(ExportError::serialization(is_object ? "a JSON object closed out of order"
                                              : "a JSON array closed out of order"));
    return;
  }
  // The frame is removed first so that the closing bracket is indented at the parent's depth. A
  // container without members skips the line break and comes out as {} or [].
  const Frame frame = frames_.back();
  frames_.pop_back();
  if (frame.count > 0) {
    put("\n");
    put_indent(frames_.size());
  }
  put(is_object ? "}" : "]");
  after_value();
}

void PrettyJsonWriter::end_object() { close(true); }
void PrettyJsonWriter::end_array() { close(false); }

void PrettyJsonWriter::key(std::string_view name) {
  if (!ok()) return;
  if (frames_.empty() || !frames_.back().is_object || key_pending_) {
    fail(ExportError::serialization("a JSON key outside an object member"));
    return;
  }
  // The count rises only after a member's value is finished, so it still tells here whether this
  // is the first member.
  put(frames_.back().count == 0 ? "\n" : ",\n");
  put_indent(frames_.size());
  // Keys are the program's own names: written as they stand when nothing in them needs escaping.
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
  });
  // Names with non-ASCII bytes take the other branch too, because put_string() checks and repairs
  // their UTF-8.
  if (plain) {
    put("\"");
    put(name);
    put("\": ");
  } else {
    put_string(name);
    put(": ");
  }
  key_pending_ = true;
}

void PrettyJsonWriter::string_value(std::string_view text) {
  if (!before_value()) return;
  put_string(text);
  after_value();
}

void PrettyJsonWriter::int_value(std::int64_t number) {
  if (!before_value()) return;
  // Enough for any 64-bit integer, which needs at most 20 characters with its sign. to_chars adds
  // no terminating zero, hence the explicit length.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  after_value();
}

void PrettyJsonWriter::uint_value(std::uint64_t number) {
  if (!before_value()) return;
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  after_value();
}

void PrettyJsonWriter::bool_value(bool flag) {
  if (!before_value()) return;
  put(flag ? "true" : "false");
  after_value();
}

void PrettyJsonWriter::null_value() {
  if (!before_value()) return;
  put("null");
  after_value();
}

// Walks the tree recursively, with object members in the order the document stores them. After an
// error the walk goes on, but the calls it makes write nothing more.
void PrettyJsonWriter::json_value(const nlohmann::ordered_json& value) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::object:
      begin_object();
      for (const auto& [name, member] : value.items()) {
        key(name);
        json_value(member);
      }
      end_object();
      return;
    case Type::array:
      begin_array();
      for (const auto& element : value) json_value(element);
      end_array();
      return;
    case Type::string:
      string_value(value.get_ref<const std::string&>());
      return;
    case Type::boolean:
      bool_value(value.get<bool>());
      return;
    case Type::number_integer:
      int_value(value.get<std::int64_t>());
      return;
    case Type::number_unsigned:
      uint_value(value.get<std::uint64_t>());
      return;
    case Type::null:
      null_value();
      return;
    case Type::number_float:
      // nlohmann's own shortest round-trip form (and null for NaN and infinities); dump() of a
      // number cannot throw.
      if (!before_value()) return;
      // Goes out through put() without quotes, as a bare number token.
      put(value.dump());
      after_value();
      return;
    case Type::binary:
    case Type::discarded:
      fail(ExportError::serialization("a JSON value of a kind that has no text form"));
      return;
  }
}

// The member functions need no check between their two calls: if key() fails, the value call sees
// the stored error and does nothing.
void PrettyJsonWriter::string_member(std::string_view name, std::string_view text) {
  key(name);
  string_value(text);
}
void PrettyJsonWriter::int_member(std::string_view name, std::int64_t number) {
  key(name);
  int_value(number);
}
void PrettyJsonWriter::uint_member(std::string_view name, std::uint64_t number) {
  key(name);
  uint_value(number);
}
void PrettyJsonWriter::bool_member(std::string_view name, bool flag) {
  key(name);
  bool_value(flag);
}
void PrettyJsonWriter::null_member(std::string_view name) {
  key(name);
  null_value();
}
// A missing value is written as null rather than left out, so the member is present in either
// case.
void PrettyJsonWriter::nullable_string_member(std::string_view name, const std::optional<std::string>& text) {
  key(name);
  if (text) {
    string_value(*text);
  } else {
    null_value();
  }
}
void PrettyJsonWriter::nullable_int_member(std::string_view name, std::optional<std::int64_t> number) {
  key(name);
  if (number) {
    int_value(*number);
  } else {
    null_value();
  }
}
void PrettyJsonWriter::nullable_uint_member(std::string_view name, std::optional<std::uint64_t> number) {
  key(name);
  if (number) {
    uint_value(*number);
  } else {
    null_value();
  }
}

void PrettyJsonWriter::fail(ExportError error) {
  // Later errors are usually consequences of the first, so only the first is kept.
  if (ok()) error_ = std::move(error);
}

// ---------------------------------------------------------------------------------------------
// JsonFileWriter

struct JsonFileWriter::State {
  // Members are initialized in the order of their declaration, and each layer is built on the one
  // before it, so that order must stay. Copying is deleted because the layers are tied to their
  // neighbours in this object; moving the JsonFileWriter moves only the pointer and leaves them in
  // place.
  explicit State(PendingFile pending) : file(std::move(pending)), buffer(file.fd()), escaper(buffer), json(escaper) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  PendingFile file;
  BufferedFileWriter buffer;
  JsonLineTerminatorEscaper escaper;
  PrettyJsonWriter json;
  bool finished = false;
};

JsonFileWriter::JsonFileWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
JsonFileWriter::JsonFileWriter(JsonFileWriter&&) noexcept = default;
JsonFileWriter& JsonFileWriter::operator=(JsonFileWriter&&) noexcept = default;
JsonFileWriter::~JsonFileWriter() = default;

// Output goes to a temporary file beside the path. Without a successful commit() that file is
// removed when the writer is destroyed, and whatever stood at the path stays as it was.
ExportResult<JsonFileWriter> JsonFileWriter::create(const fs::path& path) {
  auto pending = PendingFile::create(path);
  if (!pending) return std::unexpected(std::move(pending.error()));
  return JsonFileWriter(std::make_unique<State>(std::move(*pending)));
}

PrettyJsonWriter& JsonFileWriter::json() { return state_->json; }

ExportResult<void> JsonFileWriter::commit() {
  State& s = *state_;
  // Only one commit is possible, even after a failed one, because a failure has already discarded
  // the temporary file.
  if (s.finished) return std::unexpected(ExportError::filesystem(errno_code(EBADF)));
  s.finished = true;
  auto fail = [&s](ExportError error) -> ExportResult<void> {
    s.file.discard();
    return std::unexpected(std::move(error));
  };
  if (!s.json.ok()) return fail(*s.json.error());
  // Catches a document that has no error but is not complete, such as one with a container still
  // open.
  if (!s.json.complete()) return fail(ExportError::serialization("the JSON document was left unfinished"));

  // The order matters: staged JSON goes into the escaper first, then the final line break, then
  // the bytes the escaper still holds, and last the file buffer. Flushing an outer layer earlier
  // would leave later bytes behind in it.
  if (auto w = s.json.flush(); !w) return fail(ExportError::filesystem(w.error()));
  if (auto w = s.escaper.write("\n"); !w) return fail(ExportError::filesystem(w.error()));
  if (auto w = s.escaper.finish(); !w) return fail(ExportError::filesystem(w.error()));
  if (auto w = s.buffer.flush(); !w) return fail(ExportError::filesystem(w.error()));
  return s.file.commit();
}

ExportResult<void> write_json_file(const fs::path& path, const nlohmann::ordered_json& document) {
  auto writer = JsonFileWriter::create(path);
  if (!writer) return std::unexpected(std::move(writer.error()));
  // Errors met while writing the document are stored in the writer and come back from commit().
  writer->json().json_value(document);
  return writer->commit();
}

// Uses the same layers as the file writer but collects the text in memory, and adds no line break
// at the end.
std::string pretty_json_text(const nlohmann::ordered_json& document) {
  StringSink sink;
  JsonLineTerminatorEscaper escaper(sink);
  PrettyJsonWriter json(escaper);
  json.json_value(document);
  (void)json.flush();  // writing to memory cannot fail
  (void)escaper.finish();
  return std::move(sink.text);
}

}  // namespace corvane::exports
