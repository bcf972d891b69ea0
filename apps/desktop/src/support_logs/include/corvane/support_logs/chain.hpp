// Hash-chained support-log entries.
//
// Every event becomes one compact JSON line in one of four files under <app data>/support-logs/,
// chosen by its category. Each line carries the SHA-256 of its own text and the hash of the entry
// before it, so a missing or altered line shows as a break in the chain; chain-state.json records
// the head of every file's chain. Entries older than thirty days are dropped on every append.
// Event data is written with the members of every object in ascending byte order of their keys,
// whatever order the caller gave them in; the hash covers that form. Entries are read back in the
// order their bytes hold (ordered_json), so an entry that an earlier version wrote in another order
// still hashes as it was written.
//
// Writing never throws and never stops the caller; an append that could not be written, or whose
// head could not be recorded in chain-state.json, says so in its answer (a full disk). The next
// append takes the head from the file's last entry when that is newer than the recorded one, so the
// chain stays whole either way.
// One process-wide lock plus an advisory lock on the support-logs folder serialise appends and
// rotations, also across processes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::support_logs {

inline constexpr std::string_view kSupportLogDirName = "support-logs";
inline constexpr std::string_view kChainStateFileName = "chain-state.json";
inline constexpr std::string_view kEventsFileName = "events.jsonl";
inline constexpr std::string_view kImportsFileName = "imports.jsonl";
inline constexpr std::string_view kExportsFileName = "exports.jsonl";
inline constexpr std::string_view kErrorsFileName = "errors.jsonl";
inline constexpr std::uint64_t kRetentionDays = 30;
inline constexpr std::uint64_t kRetentionMs = 2'592'000'000;

// What an append answers: nothing, or what failed ("could not append to events.jsonl: No space left
// on device", "the head of events.jsonl could not be recorded in chain-state.json: ...").
using SupportLogResult = std::expected<void, std::string>;

// One entry: written as one line with its nine members in this order.
struct SupportLogEntry {
  std::uint64_t entry_number = 0;
  std::uint64_t timestamp_ms = 0;
  std::string timestamp;
  std::string level;
  std::string category;
  std::string event;
  nlohmann::ordered_json data;
  std::optional<std::string> previous_hash;
  std::string entry_hash;
};

// Records one event and, for an error-level event of a category other than "error", its mirror in
// errors.jsonl with the data {"data": <data>, "sourceCategory": <category>}.
// The first failure of the two appends.
SupportLogResult record_event(const std::filesystem::path& app_data_dir, std::string_view category,
                              std::string_view event, std::string_view level, const nlohmann::ordered_json& data);

// Appends exactly one entry to the category's file and moves the file's head in chain-state.json.
SupportLogResult append_hash_chained_jsonl(const std::filesystem::path& app_data_dir, std::string_view category,
                                           std::string_view level, std::string_view event,
                                           const nlohmann::ordered_json& data);

// Drops the entries of a log file older than thirty days before `now_ms`; lines that are not
// entries stay. Leaves the file untouched when nothing is dropped. Takes the support-log lock.
void rotate_jsonl(const std::filesystem::path& path, std::uint64_t now_ms);

// "error" and "crash" -> errors.jsonl, "import" and "backup" -> imports.jsonl, "export" ->
// exports.jsonl, anything else -> events.jsonl. Exact, case-sensitive.
std::string_view log_file_for_category(std::string_view category);

// <app data>/support-logs/<file name>
std::filesystem::path support_log_path(const std::filesystem::path& app_data_dir, std::string_view file_name);

// "warn" for warn/warning, "error" for error (ASCII letters in any case, nothing trimmed), else "info".
std::string_view normalize_level(std::string_view level);

// RFC 3339 in UTC: 2023-11-14T22:13:20+00:00, or with .050 when the milliseconds are not 0.
std::string iso_from_ms(std::uint64_t ms);

// The entry an append writes, from its parts: level normalised, data sanitised, hash computed.
SupportLogEntry build_entry(std::uint64_t entry_number, std::uint64_t entry_time_ms, std::string_view category,
                            std::string_view level, std::string_view event, const nlohmann::ordered_json& data,
                            std::optional<std::string> previous_hash);

// The compact JSON of the first eight members: what entry_hash is the SHA-256 of.
std::string hashed_text(const SupportLogEntry& entry);

// The entry's line without its line feed: the hashed text with the entryHash member added.
std::string entry_line(const SupportLogEntry& entry);

// A line read back as an entry, or nothing for a foreign line (blank, cut short, not an object,
// a required member missing or of the wrong type, one of the nine keys twice).
std::optional<SupportLogEntry> read_entry(std::string_view line);

}  // namespace corvane::support_logs
