// The one writing form of report.json and manifest.json: indented JSON (two blanks per level, one
// member or element per line, `"key": value`, `{}` and `[]` when empty, exactly the form of
// nlohmann's dump(2)), U+2028 and U+2029 escaped, one line feed at the end.
//
// The form is written as a stream, one token at a time, so a document of half a million messages
// never has to exist in memory as a whole: PrettyJsonWriter → JsonLineTerminatorEscaper →
// BufferedFileWriter (8,192 bytes) → a new file beside the final one, renamed over it only when
// the document is complete. A failed write leaves neither a partial file under the final name nor
// the temporary behind.
//
// Nothing here throws. Text that is not valid UTF-8 is written with U+FFFD in place of each
// ill-formed sequence (what nlohmann's error_handler_t::replace does).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/export_model/error.hpp"
#include "corvane/export_model/file_output.hpp"

namespace corvane::exports {

// Passes every byte through except the UTF-8 forms of U+2028 (E2 80 A8) and U+2029 (E2 80 A9),
// which become the six characters \u2028 and \u2029. Raw, they are valid JSON but end a line in
// JavaScript, so a report pasted into a script would break. A sequence split across two writes
// is held back (one or two bytes) until the next write or finish().
class JsonLineTerminatorEscaper final : public ByteSink {
 public:
  explicit JsonLineTerminatorEscaper(ByteSink& out) : out_(out) {}
  std::expected<void, std::error_code> write(std::string_view bytes) override;
  // Writes a carry that was never completed unchanged. Flushing the sink below is the caller's.
  std::expected<void, std::error_code> finish();

 private:
  ByteSink& out_;
  char carry_[2] = {};
  std::size_t carry_size_ = 0;
};

// Writes one JSON value in the pretty form, token by token. The first failure (a write error, or
// a call that would not give valid JSON, such as a value in an object without its key) sticks:
// every later call does nothing, and error() tells what happened as ExportError::Serialization.
// Output reaches the sink in chunks of about 8 KiB; flush() hands on the rest.
class PrettyJsonWriter {
 public:
  static constexpr std::size_t kStagingBytes = 8192;
  explicit PrettyJsonWriter(ByteSink& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The next member's key; only inside an object, and followed by exactly one value.
  void key(std::string_view name);

  void string_value(std::string_view text);
  void int_value(std::int64_t number);
  void uint_value(std::uint64_t number);
  void bool_value(bool flag);
  void null_value();
  // Any value, written in the same form (nlohmann's dump(2) of it, placed at this depth).
  void json_value(const nlohmann::ordered_json& value);

  // key() followed by the value. Distinct names on purpose: a string literal would otherwise
  // choose a bool overload.
  void string_member(std::string_view name, std::string_view text);
  void int_member(std::string_view name, std::int64_t number);
  void uint_member(std::string_view name, std::uint64_t number);
  void bool_member(std::string_view name, bool flag);
  void null_member(std::string_view name);
  // The value, or null when absent.
  void nullable_string_member(std::string_view name, const std::optional<std::string>& text);
  void nullable_int_member(std::string_view name, std::optional<std::int64_t> number);
  void nullable_uint_member(std::string_view name, std::optional<std::uint64_t> number);

  // Ends the writing with this error (for a producer that cannot go on); the first error stays.
  void fail(ExportError error);

  // Writes what is staged to the sink. Its failure is answered, not kept: what it means depends
  // on the caller (JsonFileWriter::commit reports it as a filesystem error).
  std::expected<void, std::error_code> flush();

  bool ok() const { return !error_.has_value(); }
  const std::optional<ExportError>& error() const { return error_; }
  // One whole value has been written and every object and array is closed.
  bool complete() const { return ok() && root_written_ && frames_.empty(); }

 private:
  struct Frame {
    bool is_object = false;
    std::size_t count = 0;
  };
  bool before_value();
  void after_value();
  void close(bool is_object);
  void put(std::string_view bytes);
  void put_indent(std::size_t depth);
  void put_string(std::string_view text);

  ByteSink& out_;
  std::string pending_;
  std::vector<Frame> frames_;
  bool key_pending_ = false;
  bool root_written_ = false;
  std::optional<ExportError> error_;
};

// A document file under construction: the chain above over a new file created beside `path`
// (read and write for all, less the process's file-creation mask). commit() ends it with one line
// feed, flushes, syncs and renames it to `path`; a writer dropped without a successful commit
// removes its file.
class JsonFileWriter {
 public:
  // ExportError::Filesystem when the file cannot be created (a missing folder is not created).
  static ExportResult<JsonFileWriter> create(const std::filesystem::path& path);

  JsonFileWriter(JsonFileWriter&&) noexcept;
  JsonFileWriter& operator=(JsonFileWriter&&) noexcept;
  ~JsonFileWriter();

  PrettyJsonWriter& json();

  // The writer's error if it has one (ExportError::Serialization, also for an unfinished
  // document); then ExportError::Filesystem for the line feed, the last bytes, the sync or the
  // rename. The temporary is gone afterwards either way.
  ExportResult<void> commit();

 private:
  struct State;
  explicit JsonFileWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The whole document in one call (for small documents built in memory).
ExportResult<void> write_json_file(const std::filesystem::path& path, const nlohmann::ordered_json& document);

// The document's text in the writing form, without the final line feed: what dump(2) with
// error_handler_t::replace gives, U+2028 and U+2029 escaped.
std::string pretty_json_text(const nlohmann::ordered_json& document);

}  // namespace corvane::exports
