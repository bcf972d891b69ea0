// The support bundle: staging its files and the run that makes it.

#include "corvane/support_logs/bundle.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "corvane/common/clock.hpp"
#include "corvane/common/file_write.hpp"
#include "corvane/common/hash.hpp"
#include "corvane/common/private_files.hpp"
#include "corvane/common/text.hpp"
#include "corvane/support_logs/chain.hpp"
#include "corvane/support_logs/redaction.hpp"
#include "json_text.hpp"
#include "line_reader.hpp"
#include "log_lock.hpp"

namespace corvane::support_logs {
namespace {

// The platform this build runs on, as environment.json reports it.
#if defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#elif defined(__x86_64__)
// Chosen by the compiler's target macros, not asked of the running system: an x86_64 build run
// under translation on an ARM machine still reports "x86_64".
constexpr const char* kArch = "x86_64";
#else
constexpr const char* kArch = "unknown";
#endif
#if defined(__APPLE__)
constexpr const char* kOs = "macos";
#elif defined(__linux__)
constexpr const char* kOs = "linux";
#else
constexpr const char* kOs = "unknown";
#endif

std::string os_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Sixteen random bytes become 32 hex digits, cut into groups of 8, 4, 4, 4 and 12. If the OpenSSL
// generator fails, std::random_device refills the whole array, so bytes from the failed call are
// not used.
std::string new_uuid_v4() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Only the name of a private staging folder hangs on it: any unpredictable value will do.
    std::random_device random;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
  }
  // Puts the version digit 4 in the high half of byte 6 and keeps the low half: 0xab & 0x0f is
  // 0x0b, and | 0x40 gives 0x4b.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  // Sets the top two bits of byte 8 to 10, the UUID variant, so the fourth group starts with 8, 9,
  // a or b: 0xff becomes 0x3f, then 0xbf.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  const std::string hex = corvane::to_hex(std::span<const std::uint8_t>(bytes, sizeof bytes));
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

// Writes the text and a closing line feed straight into the target, truncating what was there. A
// failure can leave a partial file behind; in a bundle run it lies in the staging folder, which
// create_support_bundle removes afterwards.
std::expected<void, std::string> write_document(const std::filesystem::path& path, const std::string& text) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(fmt::format("could not create {}: {}", display_path(path), os_error_text(errno)));
  if (auto written = write_all(fd, text); !written) {
    ::close(fd);
    return std::unexpected(
        fmt::format("could not write {}: {}", display_path(path), os_error_text(written.error().value())));
  }
  const auto finished = write_all(fd, "\n");
  // The close stands first in the condition so that it runs even when the line feed could not be
  // written; the other way round, the short circuit would leak the descriptor. If both fail, the
  // write error is the one reported, and errno is used only when the close alone failed.
  if (::close(fd) != 0 || !finished) {
    return std::unexpected(fmt::format("could not finish {}: {}", display_path(path),
                                       os_error_text(finished ? errno : finished.error().value())));
  }
  return {};
}

// SHA-256 of a file, read 64 KiB at a time.
std::expected<std::string, int> hash_file(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // Errors leave as a bare errno value; build_manifest adds the path and the text.
  if (fd < 0) return std::unexpected(errno);
  corvane::Sha256 hash;
  std::vector<std::uint8_t> chunk(64 * 1024);
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // Saved before the close, which may overwrite errno.
      const int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    if (got == 0) break;
    // A read may return fewer bytes than asked for, so only the first `got` bytes count; the rest
    // of the buffer is left over from an earlier round.
    hash.update(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(got)));
  }
  ::close(fd);
  return hash.finish_hex();
}

// The line-based logs that create_support_bundle rotates. The chain state is missing here because
// it is one JSON document, not a series of entries, though it is copied into the bundle with them.
constexpr std::string_view kLogFiles[] = {kEventsFileName, kImportsFileName, kExportsFileName, kErrorsFileName};

// Steps of the run between creating the staging folder and removing it.
std::expected<SupportBundleResult, std::string> stage_and_pack(const AppContext& app,
                                                               const std::filesystem::path& app_data_dir,
                                                               const std::filesystem::path& staging,
                                                               const std::filesystem::path& destination,
                                                               std::uint64_t bundle_time_ms) {
  // The steps build on each other: five copies, then the summary counted from them, then the
  // environment, then a manifest over these seven files, then the ZIP, which holds eight with
  // manifest.json. An error returns at once and leaves the staging folder to the caller.
  const std::filesystem::path log_dir = app_data_dir / kSupportLogDirName;
  {
    // Under the support-log lock, so that the copies and chain-state.json show one moment: no
    // entry is half-written into a copy, and the copied heads match the copied logs.
    detail::LogLock lock(log_dir);
    for (std::string_view name :
         {kEventsFileName, kImportsFileName, kExportsFileName, kErrorsFileName, kChainStateFileName}) {
      if (auto copied = copy_log_or_create_empty(log_dir / name, staging / name); !copied)
        return std::unexpected(copied.error());
    }
  }

  SupportSummary summary;
  summary.generated_at_ms = bundle_time_ms;
  summary.generated_at = iso_from_ms(bundle_time_ms);
  // Counted from the staged copies, not the live logs: the lock is released by now and other
  // writers may append, but the numbers must match the files that are packed.
  summary.events = read_counts(staging / kEventsFileName);
  summary.imports = read_counts(staging / kImportsFileName);
  summary.exports = read_counts(staging / kExportsFileName);
  summary.errors = read_counts(staging / kErrorsFileName);
  if (auto written = write_json_file(staging / "support-summary.json", to_json(summary)); !written) {
    return std::unexpected(written.error());
  }
  if (auto written = write_json_file(staging / "environment.json", build_environment(app, app_data_dir)); !written) {
    return std::unexpected(written.error());
  }
  // Must come after the last data file is written, or that file would be absent from the list, and
  // no listed file may change afterwards, or its hash would no longer match.
  auto manifest = build_manifest(staging);
  if (!manifest) return std::unexpected(manifest.error());
  if (auto written = write_json_file(staging / "manifest.json", to_json(*manifest)); !written) {
    return std::unexpected(written.error());
  }
  return zip_staging_dir(staging, destination);
}

}  // namespace

nlohmann::ordered_json to_json(const SupportBundleResult& result) {
  nlohmann::ordered_json out;
  out["path"] = result.path;
  out["fileCount"] = result.file_count;
  out["totalBytes"] = result.total_bytes;
  return out;
}

nlohmann::ordered_json to_json(const LogCounts& counts) {
  nlohmann::ordered_json out;
  out["entries"] = counts.entries;
  out["info"] = counts.info;
  out["warn"] = counts.warn;
  out["error"] = counts.error;
  // Null marks a log without entries, which a 0 could not be told apart from an entry stamped at
  // the epoch.
  out["firstTimestampMs"] = counts.first_timestamp_ms ? nlohmann::ordered_json(*counts.first_timestamp_ms) : nullptr;
  out["lastTimestampMs"] = counts.last_timestamp_ms ? nlohmann::ordered_json(*counts.last_timestamp_ms) : nullptr;
  return out;
}

nlohmann::ordered_json to_json(const SupportSummary& summary) {
  nlohmann::ordered_json out;
  out["schemaVersion"] = summary.schema_version;
  out["generatedAtMs"] = summary.generated_at_ms;
  out["generatedAt"] = summary.generated_at;
  out["retentionDays"] = summary.retention_days;
  out["logIntegrity"] = summary.log_integrity;
  out["events"] = to_json(summary.events);
  out["imports"] = to_json(summary.imports);
  out["exports"] = to_json(summary.exports);
  out["errors"] = to_json(summary.errors);
  return out;
}

nlohmann::ordered_json to_json(const SupportBundleManifest& manifest) {
  nlohmann::ordered_json out;
  out["schemaVersion"] = manifest.schema_version;
  out["generatedAtMs"] = manifest.generated_at_ms;
  out["generatedAt"] = manifest.generated_at;
  out["retentionDays"] = manifest.retention_days;
  // Set up front so that a manifest without files still has the member, as an empty array.
  out["files"] = nlohmann::ordered_json::array();
  for (const ManifestFileEntry& file : manifest.files) {
    nlohmann::ordered_json entry;
    entry["path"] = file.path;
    entry["totalBytes"] = file.total_bytes;
    entry["sha256"] = file.sha256;
    out["files"].push_back(std::move(entry));
  }
  return out;
}

// Gives the bundle the same set of files whether or not each log has been written yet: a log that
// does not exist is staged as an empty file, for which read_counts then reports zero entries.
std::expected<void, std::string> copy_log_or_create_empty(const std::filesystem::path& source,
                                                          const std::filesystem::path& target) {
  std::error_code ec;
  if (const auto parent = target.parent_path(); !parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(fmt::format("could not create {}: {}", display_path(parent), ec.message()));
  }
  struct stat info {};
  if (::stat(source.c_str(), &info) == 0) {
    // Without overwrite_existing, copy_file reports an error when the target is already there.
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(fmt::format("could not copy {}: {}", display_path(source), ec.message()));
    return {};
  }
  int fd;
  do {
    fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return std::unexpected(fmt::format("could not create {}: {}", display_path(target), os_error_text(errno)));
  ::close(fd);
  return {};
}

// Each readable entry falls under exactly one level, so info, warn and error add up to entries.
// For the levels "info", "warn" and "debug" the result is entries 3, info 2, warn 1, error 0.
LogCounts read_counts(const std::filesystem::path& path) {
  LogCounts counts;
  detail::LineReader reader(path);
  std::string line;
  while (reader.next(line)) {
    // Ends the count at the first line that is not UTF-8, as last_entry_hash does in its search;
    // the entries before it still count.
    if (!detail::is_valid_utf8(line)) break;
    const auto entry = read_entry(line);
    // A line that does not read as an entry, such as one cut short by a crash, is passed over and
    // not counted.
    if (!entry) continue;
    ++counts.entries;
    if (entry->level == "warn") {
      ++counts.warn;
    } else if (entry->level == "error") {
      ++counts.error;
    } else {
      ++counts.info;
    }
    const std::uint64_t at = entry->timestamp_ms;
    // Smallest and largest time, not those of the first and last line, because a clock set back
    // can put an earlier time further down: 500, 300, 900 gives first 300 and last 900.
    counts.first_timestamp_ms = counts.first_timestamp_ms ? std::min(*counts.first_timestamp_ms, at) : at;
    counts.last_timestamp_ms = counts.last_timestamp_ms ? std::max(*counts.last_timestamp_ms, at) : at;
  }
  return counts;
}

std::expected<void, std::string> write_json_file(const std::filesystem::path& path,
                                                 const nlohmann::ordered_json& document) {
  return write_document(path, detail::pretty_json(document));
}

// Unlike the ordered_json overload, which keeps the order of insertion, nlohmann::json holds its
// members sorted by key, so environment.json comes out in key order.
std::expected<void, std::string> write_json_file(const std::filesystem::path& path, const nlohmann::json& document) {
  return write_document(path, detail::pretty_json(document));
}

nlohmann::json build_environment(const AppContext& app, const std::filesystem::path& app_data_dir) {
  nlohmann::json environment = nlohmann::json::object();
  // Goes through sanitize_message because the folder usually lies under the home folder, whose
  // path would show the user name.
  environment["appDataDir"] = sanitize_message(display_path(app_data_dir));
  environment["appName"] = app.package_name;
  environment["appVersion"] = app.package_version;
  environment["arch"] = kArch;
  environment["family"] = "unix";
  const char* lang = std::getenv("LANG");
  // LANG comes from outside and may hold any bytes; unset or not UTF-8 is reported as null, since
  // JSON text must be valid Unicode.
  environment["localeEnv"] =
      lang != nullptr && detail::is_valid_utf8(lang) ? nlohmann::json(std::string(lang)) : nlohmann::json(nullptr);
  environment["os"] = kOs;
  environment["supportLogDir"] = sanitize_message(display_path(app_data_dir / kSupportLogDirName));
  return environment;
}

// Looks at the top level of the folder only and describes each regular file by name, size and
// SHA-256. A file whose size or content cannot be read fails the whole manifest instead of being
// left out.
std::expected<SupportBundleManifest, std::string> build_manifest(const std::filesystem::path& staging_dir) {
  std::error_code ec;
  std::filesystem::directory_iterator listing(staging_dir, ec);
  if (ec) return std::unexpected(fmt::format("could not read {}: {}", display_path(staging_dir), ec.message()));
  SupportBundleManifest manifest;
  for (; listing != std::filesystem::directory_iterator(); listing.increment(ec)) {
    if (ec) break;
    // Kept apart from `ec`, which belongs to the iteration, so that a question about one entry
    // does not overwrite the loop's own error.
    std::error_code entry_ec;
    // is_regular_file follows links, so a link to a file needs the second test to be skipped.
    // zip_staging_dir applies the same two tests, which keeps the list and the archive in
    // agreement.
    if (!listing->is_regular_file(entry_ec) || listing->is_symlink(entry_ec)) continue;
    const std::string name = listing->path().filename().native();
    // The manifest cannot list itself, as writing its own hash into it would change that hash.
    // Names that are not UTF-8 are skipped in the ZIP as well.
    if (!detail::is_valid_utf8(name) || name == "manifest.json") continue;
    const std::filesystem::path file = listing->path();
    const std::uintmax_t size = std::filesystem::file_size(file, entry_ec);
    if (entry_ec) return std::unexpected(fmt::format("could not stat {}: {}", display_path(file), entry_ec.message()));
    auto hash = hash_file(file);
    if (!hash)
      return std::unexpected(fmt::format("could not hash {}: {}", display_path(file), os_error_text(hash.error())));
    manifest.files.push_back({name, static_cast<std::uint64_t>(size), std::move(*hash)});
  }
  // A directory is listed in no defined order; sorting by name makes the list repeatable, with
  // "environment.json" before "support-summary.json".
  std::sort(manifest.files.begin(), manifest.files.end(),
            [](const ManifestFileEntry& a, const ManifestFileEntry& b) { return a.path < b.path; });
  // Read after the hashing, so it never precedes the summary's time on a clock that goes forward.
  manifest.generated_at_ms = static_cast<std::uint64_t>(current_time_ms());
  manifest.generated_at = iso_from_ms(manifest.generated_at_ms);
  return manifest;
}

std::expected<SupportBundleResult, std::string> create_support_bundle(const AppContext& app,
                                                                      const std::filesystem::path& destination) {
  // The resolver may be unset, and calling an empty one would throw. Without a folder there is no
  // support log either, so this failure goes to the caller alone.
  auto resolved = app.resolve_app_data_dir ? app.resolve_app_data_dir()
                                           : std::expected<std::filesystem::path, std::string>(
                                                 std::unexpected(std::string("application data folder unknown")));
  if (!resolved) return std::unexpected(resolved.error());
  const std::filesystem::path app_data_dir = *resolved;
  // One reading serves both the rotation cut-off and the summary's time.
  const std::uint64_t bundle_time_ms = static_cast<std::uint64_t>(current_time_ms());

  // Done before the copying, so that entries past the retention time are dropped from the logs
  // first. rotate_jsonl reports nothing, and a rotation that fails does not stop the bundle.
  for (std::string_view name : kLogFiles) rotate_jsonl(support_log_path(app_data_dir, name), bundle_time_ms);
  // Recorded before the logs are copied, so the bundle holds the start of its own run; the
  // completed or failed event comes after packing and stands only in the live log.
  record_event(app_data_dir, "app", "support_bundle.started", "info",
               nlohmann::json{{"destination", sanitize_message(display_path(destination))}});

  // A fresh random name per run keeps two runs at the same time out of each other's files.
  const std::filesystem::path staging = app_data_dir / kStagingDirName / new_uuid_v4();
  if (auto made = create_private_directories(staging); !made) {
    return std::unexpected(fmt::format("could not create {}: {}", display_path(staging), made.error().message()));
  }
  std::error_code ec;

  auto result = stage_and_pack(app, app_data_dir, staging, destination, bundle_time_ms);
  // Comes before the result is examined, so that success and error both clean up. Its error code
  // is ignored: a leftover folder does not turn a finished bundle into a failure.
  std::filesystem::remove_all(staging, ec);

  if (!result) {
    // The level "error" under the category "app" makes record_event write a second entry under the
    // category "error".
    record_event(app_data_dir, "app", "support_bundle.failed", "error",
                 nlohmann::json{{"error", sanitize_message(result.error())}});
    return std::unexpected(result.error());
  }
  record_event(app_data_dir, "app", "support_bundle.completed", "info",
               nlohmann::json{{"fileCount", result->file_count},
                              {"path", sanitize_message(result->path)},
                              {"totalBytes", result->total_bytes}});
  return result;
}

}  // namespace corvane::support_logs
