#include "corvane/core/library_key.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "corvane/common/file_write.hpp"
#include "corvane/common/hash.hpp"
#include "corvane/common/private_files.hpp"
#include "corvane/common/text.hpp"

namespace corvane::app {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int error) { return std::generic_category().message(error); }

// nlohmann's messages start with "[json.exception.parse_error.101] "; the interface gets the rest.
std::string json_error_text(const std::exception& error) {
  std::string_view text = error.what();
  if (text.starts_with("[json.exception.")) {
    std::size_t end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// The identifier record from app-install.json: an empty object when there is no file.
std::expected<Json, std::string> read_install_record(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Json::object();
    return std::unexpected(fmt::format("Could not read {}: {}", display_path(file), errno_text(errno)));
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return std::unexpected(fmt::format("Could not read {}: {}", display_path(file), errno_text(error)));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  Json record;
  try {
    record = Json::parse(text);
  } catch (const std::exception& error) {
    return std::unexpected(fmt::format("Could not parse {}: {}", display_path(file), json_error_text(error)));
  }
  if (!record.is_object()) {
    return std::unexpected(fmt::format("Could not parse {}: invalid type: {}, expected an object", display_path(file),
                                       describe_json_value(record)));
  }
  auto id = record.find(kInstallIdKey);
  if (id != record.end() && !id->is_null() && !id->is_string()) {
    return std::unexpected(fmt::format("Could not parse {}: invalid type: {}, expected a string for `{}`",
                                       display_path(file), describe_json_value(*id), kInstallIdKey));
  }
  return record;
}

// The stored identifier, trimmed, when it is there and not blank.
std::optional<std::string> stored_install_id(const Json& record) {
  auto id = record.find(kInstallIdKey);
  if (id == record.end() || !id->is_string()) return std::nullopt;
  std::string_view trimmed = trim(id->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Writes the whole text to a temporary file beside `file` (readable by the owner only: the
// identifier is as good as the key) and renames it over `file`. The rename itself must reach the
// disk too: an identifier lost after a power cut would leave the library keyed with it unreadable.
std::expected<void, std::string> write_file_atomically(const fs::path& file, const std::string& text) {
  auto written = replace_file_atomically(file, text, {.mode = 0600, .sync_data = true, .sync_folder = true});
  if (!written) return std::unexpected(written.error().message());
  return {};
}

// Serialises the creation of the identifier: a lock for the threads of this process and an
// advisory lock on the folder for other processes.
class CreationLock {
 public:
  explicit CreationLock(const fs::path& folder) : guard_(mutex()) {
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~CreationLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the advisory lock
  }
  CreationLock(const CreationLock&) = delete;
  CreationLock& operator=(const CreationLock&) = delete;

 private:
  static std::mutex& mutex() {
    static std::mutex creation;
    return creation;
  }
  std::lock_guard<std::mutex> guard_;
  int fd_ = -1;
};

}  // namespace

std::string random_uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // OpenSSL's generator does not fail on a working system; fall back to the kernel's.
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    urandom.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string hex = to_hex(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

std::string ensure_app_install_id(Json& record, bool& changed) {
  if (auto stored = stored_install_id(record)) return *stored;
  std::string id = random_uuid_v4();
  record[std::string(kInstallIdKey)] = id;
  changed = true;
  return id;
}

std::string library_key_for_install_id(std::string_view install_id) {
  return sha256_hex(fmt::format("{}:{}:{}", kLibraryKeyContext, install_id, kLibraryKeyLabel));
}

std::expected<std::string, std::string> local_store_key_hex_in(const fs::path& app_data_dir) {
  if (auto made = create_private_directories(app_data_dir); !made) {
    return std::unexpected(fmt::format("Could not prepare the app data directory {}: {}", display_path(app_data_dir),
                                       made.error().message()));
  }
  const fs::path file = app_data_dir / kInstallFileName;
  auto record = read_install_record(file);
  if (!record) return std::unexpected(record.error());
  if (auto stored = stored_install_id(*record)) return library_key_for_install_id(*stored);

  // Creating the identifier: read again under the lock, so that of several callers meeting a
  // missing identifier only the first creates one and the others use it.
  CreationLock lock(app_data_dir);
  record = read_install_record(file);
  if (!record) return std::unexpected(record.error());
  bool changed = false;
  std::string id = ensure_app_install_id(*record, changed);
  if (changed) {
    if (auto written = write_file_atomically(file, record->dump(2)); !written) {
      return std::unexpected(fmt::format("Could not write {}: {}", display_path(file), written.error()));
    }
  }
  return library_key_for_install_id(id);
}

std::expected<std::string, std::string> local_store_key_hex(const AppHandle& app) {
  auto folder = app.app_data_dir();
  if (!folder) return std::unexpected(fmt::format("Could not resolve the app data directory: {}", folder.error()));
  return local_store_key_hex_in(*folder);
}

std::expected<std::optional<store::Connection>, std::string> open_existing_local_library(const AppHandle& app) {
  auto folder = app.app_data_dir();
  if (!folder) return std::unexpected(folder.error());
  const fs::path library = *folder / kLibraryFileName;
  // The key comes first, so the first library command of a new installation creates the
  // identifier even when there is no library yet.
  auto key = local_store_key_hex(app);
  if (!key) return std::unexpected(key.error());
  auto connection = store::open_existing_library_encrypted(library, *key);
  if (!connection) return std::unexpected(connection.error().display());
  return std::move(*connection);
}

}  // namespace corvane::app
