#include "corvane/common/sealed_temp_files.hpp"
#include "corvane/common/sqlite_vfs.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

namespace corvane::sqlite {
namespace {

constexpr const char* kVfsName = "corvane-sealed-temp";
constexpr int kTemporaryKinds =
    SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_SUBJOURNAL | SQLITE_OPEN_TRANSIENT_DB;
constexpr std::size_t kBlock = 16;
constexpr std::size_t kZeroChunk = 64 * 1024;

std::atomic<std::uint64_t> opened_count{0};

// The state of one sealed file. Its bytes [0, end) on disk are ciphertext; whatever lies beyond
// (the default back end may extend a file by whole chunks, or keep bytes past a truncation) reads
// as zeros, which is what the engine expects past the end of what it wrote.
struct Seal {
  EVP_CIPHER_CTX* cipher = nullptr;
  sqlite3_int64 end = 0;
  std::vector<unsigned char> scratch;

  ~Seal() { EVP_CIPHER_CTX_free(cipher); }

  // Counter mode is its own inverse: XORs the key stream at byte `offset` into n bytes.
  bool apply(const unsigned char* in, unsigned char* out, std::size_t n, sqlite3_int64 offset) {
    const auto position = static_cast<std::uint64_t>(offset);
    std::array<unsigned char, kBlock> counter{};
    std::uint64_t block = position / kBlock;
    for (std::size_t i = 0; i < 8; ++i) {
      counter[kBlock - 1 - i] = static_cast<unsigned char>(block & 0xff);
      block >>= 8;
    }
    if (EVP_EncryptInit_ex(cipher, nullptr, nullptr, nullptr, counter.data()) != 1) return false;
    int produced = 0;
    if (const std::size_t skip = position % kBlock; skip > 0) {
      std::array<unsigned char, kBlock> discard{};
      if (EVP_EncryptUpdate(cipher, discard.data(), &produced, discard.data(), static_cast<int>(skip)) != 1) {
        return false;
      }
    }
    return EVP_EncryptUpdate(cipher, out, &produced, in, static_cast<int>(n)) == 1;
  }
};

// What the engine allocates per open file: our part, then the default back end's file, whose
// alignment the offset keeps. A file passed through is the default back end's file alone, written
// from the start of the same allocation.
struct SealedFile {
  sqlite3_file header;
  Seal* seal;
};
constexpr std::size_t kInnerOffset = (sizeof(SealedFile) + alignof(std::max_align_t) - 1) /
                                     alignof(std::max_align_t) * alignof(std::max_align_t);

SealedFile& sealed(sqlite3_file* file) { return *reinterpret_cast<SealedFile*>(file); }
sqlite3_file* inner(sqlite3_file* file) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<unsigned char*>(file) + kInnerOffset);
}

int close_file(sqlite3_file* file) {
  sqlite3_file* under = inner(file);
  const int rc = under->pMethods != nullptr ? under->pMethods->xClose(under) : SQLITE_OK;
  delete sealed(file).seal;
  sealed(file).seal = nullptr;
  return rc;
}

int read_file(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  sqlite3_file* under = inner(file);
  const int rc = under->pMethods->xRead(under, buffer, amount, offset);
  if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
  Seal& seal = *sealed(file).seal;
  auto* bytes = static_cast<unsigned char*>(buffer);
  const auto wanted = static_cast<sqlite3_int64>(amount);
  const sqlite3_int64 sealed_bytes = std::clamp<sqlite3_int64>(seal.end - offset, 0, wanted);
  if (sealed_bytes > 0 && !seal.apply(bytes, bytes, static_cast<std::size_t>(sealed_bytes), offset)) {
    return SQLITE_IOERR_READ;
  }
  std::memset(bytes + sealed_bytes, 0, static_cast<std::size_t>(wanted - sealed_bytes));
  return rc;
}

int write_sealed(sqlite3_file* file, const unsigned char* data, std::size_t n, sqlite3_int64 offset) {
  Seal& seal = *sealed(file).seal;
  seal.scratch.resize(std::max(seal.scratch.size(), n));
  if (!seal.apply(data, seal.scratch.data(), n, offset)) return SQLITE_IOERR_WRITE;
  sqlite3_file* under = inner(file);
  return under->pMethods->xWrite(under, seal.scratch.data(), static_cast<int>(n), offset);
}

int write_file(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  Seal& seal = *sealed(file).seal;
  // A write past the end first seals the zeros in between, so that no stretch of the file below
  // its end is left as plain zeros that would read back as key stream.
  if (offset > seal.end) {
    static const std::vector<unsigned char> zeros(kZeroChunk, 0);
    for (sqlite3_int64 at = seal.end; at < offset;) {
      const auto n = static_cast<std::size_t>(std::min<sqlite3_int64>(offset - at, kZeroChunk));
      if (const int rc = write_sealed(file, zeros.data(), n, at); rc != SQLITE_OK) return rc;
      at += static_cast<sqlite3_int64>(n);
      seal.end = at;
    }
  }
  if (const int rc = write_sealed(file, static_cast<const unsigned char*>(buffer), static_cast<std::size_t>(amount),
                                  offset);
      rc != SQLITE_OK) {
    return rc;
  }
  seal.end = std::max(seal.end, offset + amount);
  return SQLITE_OK;
}

int truncate_file(sqlite3_file* file, sqlite3_int64 size) {
  sqlite3_file* under = inner(file);
  const int rc = under->pMethods->xTruncate(under, size);
  if (rc == SQLITE_OK) sealed(file).seal->end = std::min(sealed(file).seal->end, size);
  return rc;
}

int sync_file(sqlite3_file* file, int flags) { return inner(file)->pMethods->xSync(inner(file), flags); }
int file_size(sqlite3_file* file, sqlite3_int64* size) {
  return inner(file)->pMethods->xFileSize(inner(file), size);
}
int lock_file(sqlite3_file* file, int level) { return inner(file)->pMethods->xLock(inner(file), level); }
int unlock_file(sqlite3_file* file, int level) { return inner(file)->pMethods->xUnlock(inner(file), level); }
int check_reserved_lock(sqlite3_file* file, int* reserved) {
  return inner(file)->pMethods->xCheckReservedLock(inner(file), reserved);
}
int file_control(sqlite3_file* file, int op, void* argument) {
  return inner(file)->pMethods->xFileControl(inner(file), op, argument);
}
int sector_size(sqlite3_file* file) { return inner(file)->pMethods->xSectorSize(inner(file)); }
int device_characteristics(sqlite3_file* file) {
  return inner(file)->pMethods->xDeviceCharacteristics(inner(file));
}

const sqlite3_io_methods kSealedMethods = {
    .iVersion = 1,  // no shared memory, and no memory mapping that would hand out ciphertext
    .xClose = close_file,
    .xRead = read_file,
    .xWrite = write_file,
    .xTruncate = truncate_file,
    .xSync = sync_file,
    .xFileSize = file_size,
    .xLock = lock_file,
    .xUnlock = unlock_file,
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

Seal* new_seal() {
  std::array<unsigned char, 32> key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return nullptr;
  auto* seal = new (std::nothrow) Seal;
  if (seal == nullptr) return nullptr;
  seal->cipher = EVP_CIPHER_CTX_new();
  const bool keyed = seal->cipher != nullptr &&
                     EVP_EncryptInit_ex(seal->cipher, EVP_aes_256_ctr(), nullptr, key.data(), nullptr) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!keyed) {
    delete seal;
    return nullptr;
  }
  return seal;
}

int open_file(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  sqlite3_vfs* base = base_vfs_of(vfs);
  // Anything without a name is temporary too: the default back end makes one up and deletes it.
  if ((flags & kTemporaryKinds) == 0 && name != nullptr) return base->xOpen(base, name, file, flags, out_flags);

  file->pMethods = nullptr;
  sqlite3_file* under = inner(file);
  under->pMethods = nullptr;
  Seal* seal = new_seal();
  if (seal == nullptr) return SQLITE_CANTOPEN;
  const int rc = base->xOpen(base, name, under, flags, out_flags);
  if (rc != SQLITE_OK) {
    delete seal;
    if (under->pMethods != nullptr) under->pMethods->xClose(under);
    return rc;
  }
  sqlite3_int64 size = 0;
  if (under->pMethods->xFileSize(under, &size) != SQLITE_OK || size != 0) {
    // Only fresh, empty files are sealed: anything already there was not written under this key.
    under->pMethods->xClose(under);
    delete seal;
    return SQLITE_CANTOPEN;
  }
  sealed(file).seal = seal;
  file->pMethods = &kSealedMethods;
  opened_count.fetch_add(1, std::memory_order_relaxed);
  return SQLITE_OK;
}

}  // namespace

const char* sealed_temp_files_vfs() {
  // Registered once; the engine keeps the pointer for the life of the process.
  static const bool registered = [] {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (base == nullptr) return false;
    static sqlite3_vfs vfs{};
    // Everything but opening files is the default back end's.
    forward_to_base_vfs(vfs, base);
    vfs.szOsFile = static_cast<int>(kInnerOffset) + base->szOsFile;
    vfs.zName = kVfsName;
    vfs.xOpen = open_file;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  return registered ? kVfsName : nullptr;
}

std::uint64_t sealed_temp_files_opened() { return opened_count.load(std::memory_order_relaxed); }

}  // namespace corvane::sqlite
