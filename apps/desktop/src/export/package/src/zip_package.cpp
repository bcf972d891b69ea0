#include "corvane/export_package/zip_package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "corvane/common/clock.hpp"
#include "corvane/common/file_write.hpp"
#include "corvane/common/private_files.hpp"
#include "corvane/common/text.hpp"

namespace corvane::exports {
namespace fs = std::filesystem;

namespace {

constexpr zip_uint32_t kDeflateLevel = 6;
constexpr zip_uint32_t kEntryMode = S_IFREG | 0644;

std::error_code errno_code(int error) { return std::error_code(error, std::generic_category()); }

// One packed file, read by libzip only while it writes the archive (at zip_close), one file
// after another, so no more than one descriptor is open at a time and nothing is held whole.
struct EntrySource {
  fs::path path;
  int fd = -1;
  zip_error_t error{};
  std::error_code* failure = nullptr;  // the first read failure of any entry, for the caller

  zip_int64_t fail(int zip_code, int system_error) {
    if (failure != nullptr && !*failure) *failure = errno_code(system_error);
    zip_error_set(&error, zip_code, system_error);
    return -1;
  }
};

zip_int64_t entry_source_callback(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* source = static_cast<EntrySource*>(userdata);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      do {
        source->fd = ::open(source->path.c_str(), O_RDONLY | O_CLOEXEC);
      } while (source->fd < 0 && errno == EINTR);
      if (source->fd < 0) return source->fail(ZIP_ER_OPEN, errno);
      return 0;
    case ZIP_SOURCE_READ: {
      ssize_t got;
      do {
        got = ::read(source->fd, data, length);
      } while (got < 0 && errno == EINTR);
      if (got < 0) return source->fail(ZIP_ER_READ, errno);
      return got;
    }
    case ZIP_SOURCE_CLOSE:
      if (source->fd >= 0) ::close(source->fd);
      source->fd = -1;
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &source->error);
      if (st == nullptr) return -1;
      struct stat info {};
      if (::stat(source->path.c_str(), &info) != 0) return source->fail(ZIP_ER_OPEN, errno);
      zip_stat_init(st);
      // The size lets the writer decide whether the entry needs ZIP64 fields.
      st->size = static_cast<zip_uint64_t>(info.st_size);
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source->error, data, length);
    case ZIP_SOURCE_FREE:
      if (source->fd >= 0) ::close(source->fd);
      zip_error_fini(&source->error);
      delete source;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_READABLE;
    default:
      zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// A folder only this account can enter, named after the archive beside it (".<name>.XXXXXX"),
// removed with whatever it still holds when the packing is over.
class PrivateStaging {
 public:
  static std::expected<PrivateStaging, std::error_code> create(const fs::path& archive_path) {
    std::string name = ".";
    name += archive_path.filename().string();
    name += ".XXXXXX";
    std::string pattern = (archive_path.parent_path() / name).string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(errno_code(errno));  // mode 0700
    return PrivateStaging(fs::path(std::move(pattern)));
  }
  PrivateStaging(PrivateStaging&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateStaging& operator=(PrivateStaging&&) = delete;
  ~PrivateStaging() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit PrivateStaging(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

struct DosTime {
  zip_uint16_t time = 0;
  zip_uint16_t date = (1 << 5) | 1;  // 1980-01-01 00:00:00, the earliest the format holds
};

// Now, as the MS-DOS date and time of UTC (2-second steps). libzip's own time setter would read
// the clock in the process's local zone. (libzip 1.7.3 still passes these fields through mktime
// and localtime inside; that round trip gives them back unchanged, except for a UTC reading that
// names a local time skipped by a daylight-saving jump, which comes out one hour later.)
DosTime utc_dos_time_now() {
  const std::time_t now = static_cast<std::time_t>(current_time_ms() / 1000);
  std::tm utc{};
  if (::gmtime_r(&now, &utc) == nullptr) return {};
  const int year = utc.tm_year + 1900;
  if (year < 1980 || year > 2107) return {};
  DosTime dos;
  dos.time = static_cast<zip_uint16_t>((utc.tm_hour << 11) | (utc.tm_min << 5) | (utc.tm_sec / 2));
  dos.date = static_cast<zip_uint16_t>(((year - 1980) << 9) | ((utc.tm_mon + 1) << 5) | utc.tm_mday);
  return dos;
}

std::string zip_message(zip_error_t* error) { return zip_error_strerror(error); }

ExportError zip_error_of(zip_t* archive) { return ExportError::zip(zip_message(zip_get_error(archive))); }

struct PlannedEntry {
  std::string name;
  fs::path path;
};

// The entries in input order: blank relative paths left out, "\" turned into "/", and a name
// already taken skipped (two entries of one name would make the archive ambiguous).
std::vector<PlannedEntry> plan_entries(std::span<const ArtifactFile> artifacts) {
  std::vector<PlannedEntry> entries;
  std::set<std::string> taken;
  for (const auto& artifact : artifacts) {
    if (trim(artifact.relative_path).empty()) continue;
    std::string name = artifact.relative_path;
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    if (!taken.insert(name).second) continue;
    entries.push_back(PlannedEntry{std::move(name), artifact.path});
  }
  return entries;
}

// End of central directory of an archive without entries: libzip writes no file at all then.
constexpr std::string_view kEmptyArchive{"PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22};

ExportResult<void> write_archive(const fs::path& archive_path, const std::vector<PlannedEntry>& entries,
                                 const std::optional<std::string>& password) {
  int open_error = 0;
  // ZIP_TRUNCATE: an existing file is not read; libzip writes a temporary beside it and renames
  // it over the old one only in zip_close, so nothing half-written ever carries the final name.
  zip_t* archive = zip_open(archive_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &open_error);
  if (archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, open_error);
    const int system_error = zip_error_code_system(&error);
    const bool is_system = zip_error_system_type(&error) == ZIP_ET_SYS;
    std::string message = zip_message(&error);
    zip_error_fini(&error);
    if (is_system && system_error != 0) {
      return std::unexpected(ExportError::filesystem(errno_code(system_error)));
    }
    return std::unexpected(ExportError::filesystem(std::move(message)));
  }
  auto abandon = [archive](ExportError error) -> ExportResult<void> {
    zip_discard(archive);
    return std::unexpected(std::move(error));
  };

  std::error_code read_failure;
  for (const auto& entry : entries) {
    auto* state = new EntrySource{entry.path, -1, {}, &read_failure};
    zip_error_init(&state->error);
    zip_error_t create_error;
    zip_error_init(&create_error);
    zip_source_t* source = zip_source_function_create(entry_source_callback, state, &create_error);
    if (source == nullptr) {
      zip_error_fini(&state->error);
      delete state;
      ExportError error = ExportError::zip(zip_message(&create_error));
      zip_error_fini(&create_error);
      return abandon(std::move(error));
    }
    zip_error_fini(&create_error);

    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, 0);
    if (index < 0) {
      zip_source_free(source);
      if (read_failure) return abandon(ExportError::filesystem(read_failure));
      return abandon(zip_error_of(archive));
    }
    const auto at = static_cast<zip_uint64_t>(index);
    const DosTime started = utc_dos_time_now();
    if (zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
        zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, kEntryMode << 16) != 0 ||
        zip_file_set_dostime(archive, at, started.time, started.date, 0) != 0 ||
        (password && zip_file_set_encryption(archive, at, ZIP_EM_AES_256, password->c_str()) != 0)) {
      return abandon(zip_error_of(archive));
    }
  }

  if (zip_close(archive) != 0) {
    if (read_failure) return abandon(ExportError::filesystem(read_failure));
    zip_error_t* error = zip_get_error(archive);
    // The temporary is where the archive file is created: failing to make it is failing to
    // create the archive file.
    if (zip_error_code_zip(error) == ZIP_ER_TMPOPEN && zip_error_code_system(error) != 0) {
      return abandon(ExportError::filesystem(errno_code(zip_error_code_system(error))));
    }
    return abandon(zip_error_of(archive));
  }
  return {};
}

}  // namespace

ExportResult<ArtifactFile> create_zip_package(const fs::path& export_root, const fs::path& archive_path,
                                              std::span<const ArtifactFile> artifacts,
                                              const std::optional<std::string>& password) {
  if (archive_path.has_parent_path()) {
    if (auto made = create_private_directories(archive_path.parent_path()); !made) {
      return std::unexpected(ExportError::filesystem(made.error()));
    }
  }

  std::optional<std::string> encryption_password;
  if (password) {
    const std::string_view trimmed = trim(*password);
    if (!trimmed.empty()) encryption_password = std::string(trimmed);
  }
  if (encryption_password && zip_encryption_method_supported(ZIP_EM_AES_256, 1) == 0) {
    return std::unexpected(ExportError::zip("AES-256 encryption is not available in this ZIP library"));
  }

  // The archive is written inside a folder of its own, made 0700 beside its final place, and moved
  // out only once complete and 0600: the output folder may be one that other accounts can enter (a
  // shared case folder, /tmp), and the ZIP library would give its temporary the default mode.
  auto staging = PrivateStaging::create(archive_path);
  if (!staging) return std::unexpected(ExportError::filesystem(staging.error()));
  const fs::path staged = staging->path() / archive_path.filename();

  const auto entries = plan_entries(artifacts);
  if (entries.empty()) {
    if (auto written = replace_file_atomically(staged, kEmptyArchive); !written) {
      return std::unexpected(ExportError::filesystem(written.error()));
    }
  } else if (auto written = write_archive(staged, entries, encryption_password); !written) {
    return std::unexpected(std::move(written.error()));
  } else if (auto made_private = make_file_private(staged); !made_private) {
    return std::unexpected(ExportError::filesystem(made_private.error()));
  }
  if (::rename(staged.c_str(), archive_path.c_str()) != 0) {
    return std::unexpected(ExportError::filesystem(errno_code(errno)));
  }
  return hash_existing_artifact("zip_package", export_root, archive_path);
}

}  // namespace corvane::exports
