# Helpers shared by the module CMakeLists files.

# corvane_library(<name> SOURCES ... [DEPS ...]): a static library target corvane_<name> with its
# public headers in include/ and the alias corvane::<name>.
function(corvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(corvane_${name} STATIC ${ARG_SOURCES})
  add_library(corvane::${name} ALIAS corvane_${name})
  target_include_directories(corvane_${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include")
  target_link_libraries(corvane_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# Every program we link must take SQLite from SQLCipher only: the system libsqlite3 exports the
# same symbols, and whichever loads first would silently serve both.
function(corvane_forbid_system_sqlite target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -DBINARY=$<TARGET_FILE:${target}>
            -P "${PROJECT_SOURCE_DIR}/cmake/CheckNoSystemSqlite.cmake"
    VERBATIM)
endfunction()

# corvane_executable(<name> SOURCES ... [DEPS ...])
function(corvane_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  corvane_forbid_system_sqlite(${name})
endfunction()

# corvane_test(<name> SOURCES ... [DEPS ...]): a GoogleTest program whose cases CTest lists one
# by one. Test programs find their inputs through CORVANE_SOURCE_DIR / CORVANE_BINARY_DIR.
function(corvane_test name)
  if(NOT CORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  corvane_executable(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    CORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    CORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endfunction()

# corvane_embed_text_files(<target> NAMESPACE <ns> ENTRIES <symbol> <file> ...): compiles each file
# into <target> as `const std::string_view <ns>::<symbol>` (declare it in a header of the module).
# Pages and scripts that ship inside reports stay files of their own in the source tree.
function(corvane_embed_text_files target)
  cmake_parse_arguments(ARG "" "NAMESPACE" "ENTRIES" ${ARGN})
  set(generated "${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded_text.cpp")
  set(files)
  list(LENGTH ARG_ENTRIES count)
  math(EXPR last "${count} - 1")
  set(entries)
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET ARG_ENTRIES ${i} symbol)
    list(GET ARG_ENTRIES ${j} file)
    get_filename_component(file "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND files "${file}")
    list(APPEND entries "${symbol}" "${file}")
  endforeach()
  string(REPLACE ";" "|" entries_arg "${entries}")
  add_custom_command(
    OUTPUT "${generated}"
    COMMAND "${CMAKE_COMMAND}" "-DNAMESPACE=${ARG_NAMESPACE}" "-DOUTPUT=${generated}" "-DENTRIES=${entries_arg}"
            -P "${PROJECT_SOURCE_DIR}/cmake/EmbedTextFiles.cmake"
    DEPENDS ${files} "${PROJECT_SOURCE_DIR}/cmake/EmbedTextFiles.cmake"
    COMMENT "Embedding ${target}'s text files"
    VERBATIM)
  target_sources(${target} PRIVATE "${generated}")
endfunction()
