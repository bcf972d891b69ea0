#include "descriptor_database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "corvane/common/sqlite_vfs.hpp"

namespace corvane::sms_ingest::encrypted_backup {
namespace {

constexpr const char* kVfsName = "corvane-descriptor";

// What the engine allocates per open file (szOsFile); the engine's part comes first.
struct DescriptorFile {
  sqlite3_file base;
  int fd;
};

DescriptorFile& descriptor_file(sqlite3_file* file) { return *reinterpret_cast<DescriptorFile*>(file); }

int close_file(sqlite3_file* file) {
  ::close(descriptor_file(file).fd);
  return SQLITE_OK;
}

int read_file(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  auto* at = static_cast<unsigned char*>(buffer);
  const auto wanted = static_cast<std::size_t>(amount);
  std::size_t done = 0;
  while (done < wanted) {
    const ssize_t got = ::pread(descriptor_file(file).fd, at + done, wanted - done,
                                static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return SQLITE_IOERR_READ;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  if (done < wanted) {
    // The engine requires the rest zeroed when the file ends early.
    std::memset(at + done, 0, wanted - done);
    return SQLITE_IOERR_SHORT_READ;
  }
  return SQLITE_OK;
}

int write_file(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; }
int truncate_file(sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; }
int sync_file(sqlite3_file*, int) { return SQLITE_OK; }

int file_size(sqlite3_file* file, sqlite3_int64* size) {
  struct stat info {};
  if (::fstat(descriptor_file(file).fd, &info) != 0) return SQLITE_IOERR_FSTAT;
  *size = static_cast<sqlite3_int64>(info.st_size);
  return SQLITE_OK;
}

// Nobody else can reach the file, and nobody writes it: locks have nothing to guard.
int lock_file(sqlite3_file*, int) { return SQLITE_OK; }
int check_reserved_lock(sqlite3_file*, int* reserved) {
  *reserved = 0;
  return SQLITE_OK;
}
int file_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int sector_size(sqlite3_file*) { return 4096; }
int device_characteristics(sqlite3_file*) { return SQLITE_IOCAP_IMMUTABLE; }

const sqlite3_io_methods kFileMethods = {
    .iVersion = 1,  // no shared memory, no memory mapping
    .xClose = close_file,
    .xRead = read_file,
    .xWrite = write_file,
    .xTruncate = truncate_file,
    .xSync = sync_file,
    .xFileSize = file_size,
    .xLock = lock_file,
    .xUnlock = lock_file,
    .xCheckReservedLock = check_reserved_lock,
    .xFileControl = file_control,
    .xSectorSize = sector_size,
    .xDeviceCharacteristics = device_characteristics,
    .xShmMap = nullptr,
    .xShmLock = nullptr,
    .xShmBarrier = nullptr,
    .xShmUnmap = nullptr,
    .xFetch = nullptr,
    .xUnfetch = nullptr,
};

// The name is "descriptor/<number>"; only the main database opens, and only to be read (an
// immutable database has no journal or write-ahead log).
int open_file(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  file->pMethods = nullptr;  // tells the engine that nothing needs closing
  if (name == nullptr || (flags & SQLITE_OPEN_MAIN_DB) == 0 || (flags & SQLITE_OPEN_READWRITE) != 0) {
    return SQLITE_CANTOPEN;
  }
  const std::string_view text(name);
  const std::string_view number = text.substr(text.rfind('/') + 1);
  int source = -1;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), source);
  if (error != std::errc() || end != number.data() + number.size() || source < 0) return SQLITE_CANTOPEN;
  const int fd = ::fcntl(source, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return SQLITE_CANTOPEN;
  descriptor_file(file).fd = fd;
  file->pMethods = &kFileMethods;
  if (out_flags != nullptr) *out_flags = SQLITE_OPEN_READONLY;
  return SQLITE_OK;
}

int delete_file(sqlite3_vfs*, const char*, int) { return SQLITE_IOERR_DELETE; }

// No journal, write-ahead log or other file is ever beside the database.
int access_file(sqlite3_vfs*, const char*, int, int* result) {
  *result = 0;
  return SQLITE_OK;
}

// Taken as it is: the default back end would resolve symbolic links here.
int full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  sqlite3_snprintf(size, out, "%s", name);
  return SQLITE_OK;
}

// Registered once, on first use; the engine keeps the pointer for the life of the process.
bool register_vfs() {
  static const bool registered = [] {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (base == nullptr) return false;
    static sqlite3_vfs vfs{};
    // Everything that is not about files is the default back end's.
    corvane::sqlite::forward_to_base_vfs(vfs, base);
    vfs.iVersion = 1;
    vfs.szOsFile = sizeof(DescriptorFile);
    vfs.mxPathname = 512;
    vfs.zName = kVfsName;
    vfs.xOpen = open_file;
    vfs.xDelete = delete_file;
    vfs.xAccess = access_file;
    vfs.xFullPathname = full_pathname;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  return registered;
}

}  // namespace

corvane::sqlite::Result<corvane::sqlite::Connection> open_descriptor_database(int fd) {
  if (!register_vfs()) return std::unexpected(corvane::sqlite::Error{SQLITE_ERROR, "no SQLite file back end"});
  return corvane::sqlite::Connection::open_with_flags(
      fmt::format("file:descriptor/{}?mode=ro&immutable=1&vfs={}", fd, kVfsName),
      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, 5000);
}

}  // namespace corvane::sms_ingest::encrypted_backup
