// Packing the staging folder into the bundle's ZIP.

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "corvane/common/private_files.hpp"
#include "corvane/common/text.hpp"
#include "corvane/support_logs/bundle.hpp"
#include "line_reader.hpp"

namespace corvane::support_logs {
namespace {

std::string os_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

struct DosTime {
  zip_uint16_t time = 0;
  zip_uint16_t date = (1 << 5) | 1;  // 1980-01-01 00:00:00, the earliest the fields can hold
};

// The moment as UTC wall-clock time in the ZIP's date and time fields. Set explicitly because
// the ZIP library would convert with the process's local time zone.
DosTime dos_time_utc(std::time_t moment) {
  std::tm utc{};
  if (::gmtime_r(&moment, &utc) == nullptr) return {};
  const int year = utc.tm_year + 1900;
  if (year < 1980 || year > 2107) return {};
  DosTime out;
  out.time = static_cast<zip_uint16_t>((utc.tm_hour << 11) | (utc.tm_min << 5) | (utc.tm_sec / 2));
  out.date = static_cast<zip_uint16_t>(((year - 1980) << 9) | ((utc.tm_mon + 1) << 5) | utc.tm_mday);
  return out;
}

// Makes sure the destination can be written without touching what is there: a new empty file is
// created when there is none (and removed again if packing fails); an existing file is only
// opened for writing. The finished archive then replaces it in one rename.
struct DestinationProbe {
  bool created = false;
  int error = 0;
};

DestinationProbe probe_destination(const std::filesystem::path& destination) {
  DestinationProbe probe;
  int fd;
  do {
    // The user's alone; the ZIP library gives the archive that replaces it the same mode.
    fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    probe.created = true;
  } else if (errno == EEXIST) {
    do {
      fd = ::open(destination.c_str(), O_WRONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
  }
  if (fd < 0) {
    probe.error = errno;
    return probe;
  }
  ::close(fd);
  return probe;
}

}  // namespace

std::expected<SupportBundleResult, std::string> zip_staging_dir(const std::filesystem::path& staging_dir,
                                                                const std::filesystem::path& destination) {
  if (const auto parent = destination.parent_path(); !parent.empty()) {
    if (auto made = create_private_directories(parent); !made) {
      return std::unexpected(fmt::format("could not create {}: {}", display_path(parent), made.error().message()));
    }
  }
  const DestinationProbe probe = probe_destination(destination);
  if (probe.error != 0) {
    return std::unexpected(
        fmt::format("could not create {}: {}", display_path(destination), os_error_text(probe.error)));
  }

  zip_t* archive = nullptr;
  // On any failure: the archive is discarded (the ZIP library writes through a temporary file and
  // renames it into place only when it finishes) and an empty file this run made is removed.
  const auto fail = [&](std::string message) -> std::expected<SupportBundleResult, std::string> {
    if (archive != nullptr) zip_discard(archive);
    if (probe.created) ::unlink(destination.c_str());
    return std::unexpected(std::move(message));
  };

  int open_error = 0;
  archive = zip_open(destination.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &open_error);
  if (archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, open_error);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(fmt::format("could not create {}: {}", display_path(destination), text));
  }
  const DosTime entry_time = dos_time_utc(std::time(nullptr));

  std::error_code ec;
  std::filesystem::directory_iterator listing(staging_dir, ec);
  if (ec) return fail(fmt::format("could not read {}: {}", display_path(staging_dir), ec.message()));
  std::vector<std::filesystem::path> files;
  for (; listing != std::filesystem::directory_iterator(); listing.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (listing->is_regular_file(entry_ec) && !listing->is_symlink(entry_ec)) files.push_back(listing->path());
  }
  std::sort(files.begin(), files.end());

  std::uint64_t file_count = 0;
  for (const std::filesystem::path& file : files) {
    const std::string name = file.filename().native();
    if (!detail::is_valid_utf8(name)) continue;
    std::FILE* stream = std::fopen(file.c_str(), "rbe");
    if (stream == nullptr) return fail(fmt::format("could not open {}: {}", display_path(file), os_error_text(errno)));
    zip_error_t source_error;
    zip_error_init(&source_error);
    // The library reads the file when the archive is finished, streaming it into the entry.
    zip_source_t* source = zip_source_filep_create(stream, 0, -1, &source_error);
    if (source == nullptr) {
      std::fclose(stream);
      std::string text = zip_error_strerror(&source_error);
      zip_error_fini(&source_error);
      return fail(fmt::format("could not add {} to ZIP: {}", name, text));
    }
    zip_error_fini(&source_error);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return fail(fmt::format("could not add {} to ZIP: {}", name, zip_strerror(archive)));
    }
    const auto entry = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(archive, entry, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_external_attributes(archive, entry, 0, ZIP_OPSYS_UNIX, 0100644u << 16) != 0 ||
        zip_file_set_dostime(archive, entry, entry_time.time, entry_time.date, 0) != 0) {
      return fail(fmt::format("could not add {} to ZIP: {}", name, zip_strerror(archive)));
    }
    ++file_count;
  }

  if (zip_close(archive) != 0) {
    return fail(fmt::format("could not finish support ZIP: {}", zip_strerror(archive)));
  }
  archive = nullptr;

  SupportBundleResult result;
  result.path = display_path(destination);
  result.file_count = file_count;
  const std::uintmax_t size = std::filesystem::file_size(destination, ec);
  result.total_bytes = ec ? 0 : static_cast<std::uint64_t>(size);
  return result;
}

}  // namespace corvane::support_logs
