# corvane_embed_ui(<target>): builds the web interface in ui/ with its own npm scripts and compiles
# its output, each file Brotli-compressed on its own, into the static library <target> as the
# asset table declared by corvane/shell/embedded_assets.hpp.
#
# The interface is built into this build folder (never into the source tree), so several build
# folders can build side by side. It is rebuilt when a file under ui/src or ui/public, the entry
# page or the project's configuration changes, or the top CMakeLists.txt (the version it shows).
function(corvane_embed_ui target)
  cmake_parse_arguments(ARG "" "INCLUDE_DIR" "" ${ARGN})
  set(ui_dir "${PROJECT_SOURCE_DIR}/ui")
  set(dist_dir "${CMAKE_CURRENT_BINARY_DIR}/ui-dist")
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/ui-dist.stamp")
  set(generated "${CMAKE_CURRENT_BINARY_DIR}/embedded_assets_data.cpp")

  find_program(CORVANE_NPM npm REQUIRED)
  find_program(CORVANE_BROTLI brotli REQUIRED)
  if(NOT EXISTS "${ui_dir}/node_modules")
    message(WARNING "ui/node_modules is missing: run scripts/setup (it runs npm ci in ui/)")
  endif()

  file(GLOB_RECURSE ui_sources CONFIGURE_DEPENDS "${ui_dir}/src/*" "${ui_dir}/public/*")
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND "${CORVANE_NPM}" run --silent build -- --outDir "${dist_dir}" --emptyOutDir --logLevel warn
    COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
    WORKING_DIRECTORY "${ui_dir}"
    DEPENDS ${ui_sources} "${ui_dir}/index.html" "${ui_dir}/package.json" "${ui_dir}/package-lock.json"
            "${ui_dir}/vite.config.ts" "${ui_dir}/tsconfig.json" "${PROJECT_SOURCE_DIR}/CMakeLists.txt"
    COMMENT "Building the web interface"
    VERBATIM)

  add_custom_command(
    OUTPUT "${generated}"
    COMMAND "${CMAKE_COMMAND}" -DDIST_DIR=${dist_dir} -DOUTPUT=${generated} -DBROTLI=${CORVANE_BROTLI}
            -P "${PROJECT_SOURCE_DIR}/cmake/EmbedUiAssets.cmake"
    DEPENDS "${stamp}" "${PROJECT_SOURCE_DIR}/cmake/EmbedUiAssets.cmake"
    COMMENT "Compressing the web interface into the asset table"
    VERBATIM)

  add_library(${target} STATIC "${generated}")
  target_include_directories(${target} PUBLIC "${ARG_INCLUDE_DIR}")
endfunction()
