# Finds SQLCipher 4 (the encrypted SQLite engine) and defines the imported target SQLCipher::SQLCipher.
#
# Looks in SQLCIPHER_ROOT (or the cache folder that scripts/setup fills) first, through pkg-config.
# Refuses an SQLCipher older than 4: its file format and key handling differ from what the library
# files use. The headers are SQLCipher's own sqlite3.h, never the system's.
include(FindPackageHandleStandardArgs)

if(NOT SQLCIPHER_ROOT)
  if(DEFINED ENV{SQLCIPHER_ROOT})
    set(SQLCIPHER_ROOT "$ENV{SQLCIPHER_ROOT}")
  else()
    if(DEFINED ENV{CORVANE_CACHE_DIR})
      set(_corvane_cache "$ENV{CORVANE_CACHE_DIR}")
    elseif(DEFINED ENV{XDG_CACHE_HOME})
      set(_corvane_cache "$ENV{XDG_CACHE_HOME}/corvane")
    else()
      set(_corvane_cache "$ENV{HOME}/.cache/corvane")
    endif()
    set(SQLCIPHER_ROOT "${_corvane_cache}/sqlcipher-4.6.1")
  endif()
endif()
set(SQLCIPHER_ROOT "${SQLCIPHER_ROOT}" CACHE PATH "Install prefix of SQLCipher 4")

find_path(SQLCipher_INCLUDE_DIR sqlite3.h
  PATHS "${SQLCIPHER_ROOT}/include/sqlcipher" NO_DEFAULT_PATH)
find_library(SQLCipher_LIBRARY sqlcipher
  PATHS "${SQLCIPHER_ROOT}/lib" NO_DEFAULT_PATH)
find_program(SQLCipher_SHELL sqlcipher
  PATHS "${SQLCIPHER_ROOT}/bin" NO_DEFAULT_PATH)

# The cipher version is only known to the engine itself: ask it.
set(SQLCipher_VERSION "")
if(SQLCipher_INCLUDE_DIR AND SQLCipher_LIBRARY)
  set(_probe "${CMAKE_BINARY_DIR}/sqlcipher-version-probe.c")
  file(WRITE "${_probe}" [=[
#include <stdio.h>
#include <sqlite3.h>
static int row(void *u, int n, char **v, char **c) { (void)u; (void)c; if (n && v[0]) printf("%s", v[0]); return 0; }
int main(void) {
  sqlite3 *db = 0;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) return 1;
  sqlite3_exec(db, "PRAGMA cipher_version;", row, 0, 0);
  sqlite3_close(db);
  return 0;
}
]=])
  try_run(_run_result _compile_result "${CMAKE_BINARY_DIR}/sqlcipher-version-probe" "${_probe}"
    CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${SQLCipher_INCLUDE_DIR}"
    LINK_LIBRARIES "${SQLCipher_LIBRARY}"
    COMPILE_OUTPUT_VARIABLE _compile_out
    RUN_OUTPUT_VARIABLE _run_out)
  if(_compile_result AND _run_result EQUAL 0)
    string(REGEX MATCH "^[0-9]+\\.[0-9]+\\.[0-9]+" SQLCipher_VERSION "${_run_out}")
  endif()
endif()

find_package_handle_standard_args(SQLCipher
  REQUIRED_VARS SQLCipher_LIBRARY SQLCipher_INCLUDE_DIR SQLCipher_VERSION
  VERSION_VAR SQLCipher_VERSION
  REASON_FAILURE_MESSAGE "run scripts/setup first, or point SQLCIPHER_ROOT at an SQLCipher 4 prefix")

if(SQLCipher_FOUND AND SQLCipher_VERSION VERSION_LESS 4)
  message(FATAL_ERROR "SQLCipher ${SQLCipher_VERSION} at ${SQLCIPHER_ROOT} is too old: version 4 or newer is required")
endif()

if(SQLCipher_FOUND AND NOT TARGET SQLCipher::SQLCipher)
  add_library(SQLCipher::SQLCipher SHARED IMPORTED)
  set_target_properties(SQLCipher::SQLCipher PROPERTIES
    IMPORTED_LOCATION "${SQLCipher_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${SQLCipher_INCLUDE_DIR}"
    INTERFACE_COMPILE_DEFINITIONS "SQLITE_HAS_CODEC")
endif()
mark_as_advanced(SQLCipher_INCLUDE_DIR SQLCipher_LIBRARY SQLCipher_SHELL)
