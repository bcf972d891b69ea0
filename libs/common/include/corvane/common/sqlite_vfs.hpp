// File back ends of our own that sit over SQLite's default one.
#pragma once

#include <sqlite3.h>

namespace corvane::sqlite {

// Fills `vfs` so that every call is handed on to `base` (kept in pAppData), with base's file size,
// path length and version; the caller then names it and sets the calls it answers itself.
void forward_to_base_vfs(sqlite3_vfs& vfs, sqlite3_vfs* base);

// The back end a forwarding one was filled from.
inline sqlite3_vfs* base_vfs_of(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

}  // namespace corvane::sqlite
