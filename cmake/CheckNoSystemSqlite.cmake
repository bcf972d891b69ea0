# cmake -DBINARY=<file> -P CheckNoSystemSqlite.cmake
# Fails when the program needs the system libsqlite3 next to SQLCipher.
execute_process(COMMAND readelf -d "${BINARY}" OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${BINARY}")
endif()
if(dyn MATCHES "libsqlite3\\.so")
  message(FATAL_ERROR "${BINARY} links the system libsqlite3; link SQLCipher only")
endif()
