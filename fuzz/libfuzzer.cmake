# Initial cache of the fuzz build (cmake -C fuzz/libfuzzer.cmake): every library compiled by
# Debian's clang-16 with libFuzzer's coverage instrumentation, AddressSanitizer and
# UndefinedBehaviorSanitizer, against the system's libstdc++ 12.
#
# clang 16 reports __cpp_concepts as 201907, and libstdc++ 12 offers std::expected only from
# 202002 on. What <expected> relies on (conditionally trivial special members) is in clang 16,
# so the macro is raised to the value libstdc++ looks for.
set(CMAKE_C_COMPILER clang-16 CACHE FILEPATH "")
set(CMAKE_CXX_COMPILER clang++-16 CACHE FILEPATH "")
set(CMAKE_BUILD_TYPE "" CACHE STRING "")
set(CMAKE_C_FLAGS "-O1 -g -fsanitize=fuzzer-no-link" CACHE STRING "")
set(CMAKE_CXX_FLAGS "-O1 -g -fsanitize=fuzzer-no-link -D__cpp_concepts=202002L -Wno-macro-redefined" CACHE STRING "")
set(CORVANE_SANITIZE ON CACHE BOOL "")
set(CORVANE_BUILD_TESTS OFF CACHE BOOL "")
set(CORVANE_FUZZ ON CACHE BOOL "")
