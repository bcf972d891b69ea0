/*
 * Builds an SQLite VFS that behaves like another one by handing calls on to it.
 * forward_to_base_vfs keeps the base in pAppData and installs the small functions above it as the
 * method table. Each of them finds the base through the VFS that SQLite called it on, and passes
 * the base, not the wrapper, as first argument, since the base's methods expect their own
 * structure there.
 */
#include "corvane/common/sqlite_vfs.hpp"

namespace corvane::sqlite {
namespace {

sqlite3_vfs* base_of(sqlite3_vfs* vfs) { return base_vfs_of(vfs); }

int open_file(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  return base_of(vfs)->xOpen(base_of(vfs), name, file, flags, out_flags);
}
int delete_file(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  return base_of(vfs)->xDelete(base_of(vfs), name, sync_dir);
}
int access_file(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
  return base_of(vfs)->xAccess(base_of(vfs), name, flags, result);
}
int full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return base_of(vfs)->xFullPathname(base_of(vfs), name, size, out);
}
void* dl_open(sqlite3_vfs* vfs, const char* name) { return base_of(vfs)->xDlOpen(base_of(vfs), name); }
void dl_error(sqlite3_vfs* vfs, int size, char* out) { base_of(vfs)->xDlError(base_of(vfs), size, out); }
void (*dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
  return base_of(vfs)->xDlSym(base_of(vfs), handle, symbol);
}
void dl_close(sqlite3_vfs* vfs, void* handle) { base_of(vfs)->xDlClose(base_of(vfs), handle); }
int randomness(sqlite3_vfs* vfs, int size, char* out) { return base_of(vfs)->xRandomness(base_of(vfs), size, out); }
int sleep_for(sqlite3_vfs* vfs, int microseconds) { return base_of(vfs)->xSleep(base_of(vfs), microseconds); }
int current_time(sqlite3_vfs* vfs, double* now) { return base_of(vfs)->xCurrentTime(base_of(vfs), now); }
int last_error(sqlite3_vfs* vfs, int size, char* out) { return base_of(vfs)->xGetLastError(base_of(vfs), size, out); }
int current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* now) {
  sqlite3_vfs* base = base_of(vfs);
  // The field xCurrentTimeInt64 exists only from version 2 of the structure, so the version is
  // tested before the field is read. Otherwise the Julian day number is scaled to milliseconds:
  // 2440587.5 days give 210866760000000.
  if (base->iVersion >= 2 && base->xCurrentTimeInt64 != nullptr) return base->xCurrentTimeInt64(base, now);
  double days = 0;
  const int rc = base->xCurrentTime(base, &days);
  *now = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

}  // namespace

void forward_to_base_vfs(sqlite3_vfs& vfs, sqlite3_vfs* base) {
  // Clears whatever the caller had set, zName included, so a name or a replaced method must be set
  // after this call.
  vfs = sqlite3_vfs{};
  vfs.iVersion = 2;
  // The base's xOpen builds its own file object in the memory that SQLite allocates by this size.
  vfs.szOsFile = base->szOsFile;
  vfs.mxPathname = base->mxPathname;
  vfs.pAppData = base;
  vfs.xOpen = open_file;
  vfs.xDelete = delete_file;
  vfs.xAccess = access_file;
  vfs.xFullPathname = full_pathname;
  vfs.xDlOpen = dl_open;
  vfs.xDlError = dl_error;
  vfs.xDlSym = dl_sym;
  vfs.xDlClose = dl_close;
  vfs.xRandomness = randomness;
  vfs.xSleep = sleep_for;
  vfs.xCurrentTime = current_time;
  vfs.xGetLastError = last_error;
  vfs.xCurrentTimeInt64 = current_time_int64;
}

}  // namespace corvane::sqlite
