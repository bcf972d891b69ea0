// The support bundle: one ZIP that a user hands to support, holding the four support logs and
// chain-state.json as they stand after rotation, a summary of counts per log, a description of the
// application and its environment, and a manifest with the size and SHA-256 of every other file.
//
// The files are assembled in <app data>/support-bundle-staging/<uuid>/, packed into the
// destination and the staging folder removed again. The destination is replaced only by a finished
// archive: a failed run leaves whatever was there before (or nothing) in place.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::support_logs {

inline constexpr std::string_view kStagingDirName = "support-bundle-staging";
inline constexpr std::string_view kLogIntegrityText =
    "Each JSONL entry contains previousHash and entryHash. manifest.json hashes every bundled file.";

// What the bundle needs of the application: its data folder (or the resolver's own error text) and
// its package name and version.
struct AppContext {
  std::function<std::expected<std::filesystem::path, std::string>()> resolve_app_data_dir;
  std::string package_name;
  std::string package_version;
};

struct SupportBundleResult {
  std::string path;  // the destination in displayed form, not sanitised
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;  // size of the finished ZIP, 0 when unreadable
};

struct LogCounts {
  std::uint64_t entries = 0;
  std::uint64_t info = 0;
  std::uint64_t warn = 0;
  std::uint64_t error = 0;
  std::optional<std::uint64_t> first_timestamp_ms;
  std::optional<std::uint64_t> last_timestamp_ms;
};

struct SupportSummary {
  std::uint8_t schema_version = 1;
  std::uint64_t generated_at_ms = 0;
  std::string generated_at;
  std::uint64_t retention_days = 30;
  std::string log_integrity{kLogIntegrityText};
  LogCounts events;
  LogCounts imports;
  LogCounts exports;
  LogCounts errors;
};

struct ManifestFileEntry {
  std::string path;
  std::uint64_t total_bytes = 0;
  std::string sha256;
};

struct SupportBundleManifest {
  std::uint8_t schema_version = 1;
  std::uint64_t generated_at_ms = 0;
  std::string generated_at;
  std::uint64_t retention_days = 30;
  std::vector<ManifestFileEntry> files;
};

// The documents in their fixed key order.
nlohmann::ordered_json to_json(const SupportBundleResult& result);
nlohmann::ordered_json to_json(const LogCounts& counts);
nlohmann::ordered_json to_json(const SupportSummary& summary);
nlohmann::ordered_json to_json(const SupportBundleManifest& manifest);

// Rotates the logs, records support_bundle.started, stages and packs the bundle into `destination`
// (trimmed and non-blank), removes the staging folder and records support_bundle.completed or
// support_bundle.failed. The error is the text the user is shown.
std::expected<SupportBundleResult, std::string> create_support_bundle(const AppContext& app,
                                                                      const std::filesystem::path& destination);

// Copies one log into the staging folder; an absent source gives an empty file.
std::expected<void, std::string> copy_log_or_create_empty(const std::filesystem::path& source,
                                                          const std::filesystem::path& target);

// Counts the entries of one JSONL log; a file that cannot be opened counts as empty.
LogCounts read_counts(const std::filesystem::path& path);

// Writes a document pretty-printed (two-space indent) with one final line feed.
std::expected<void, std::string> write_json_file(const std::filesystem::path& path,
                                                 const nlohmann::ordered_json& document);
std::expected<void, std::string> write_json_file(const std::filesystem::path& path, const nlohmann::json& document);

// environment.json: application and platform, paths shown with "~" for the home folder.
nlohmann::json build_environment(const AppContext& app, const std::filesystem::path& app_data_dir);

// Sizes and hashes of every regular file of the staging folder except manifest.json, by name.
std::expected<SupportBundleManifest, std::string> build_manifest(const std::filesystem::path& staging_dir);

// Packs the staging folder's regular files, by name, into a ZIP at `destination`: Deflate, mode
// 0644, one UTC entry time for all.
std::expected<SupportBundleResult, std::string> zip_staging_dir(const std::filesystem::path& staging_dir,
                                                                const std::filesystem::path& destination);

}  // namespace corvane::support_logs
