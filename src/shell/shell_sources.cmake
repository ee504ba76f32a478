# The GTK/WebKit shell and the build-time embedding of files into the program.

# Host tool that writes embedded files as C++ tables; built before anything that embeds.
add_executable(zarvo_embed_tool ${CMAKE_CURRENT_LIST_DIR}/embed_tool.cpp)
target_link_libraries(zarvo_embed_tool PRIVATE PkgConfig::BROTLI)

# zarvo_embed_page(target DIR dir [NAME name] files...)
# Brotli-compresses `files` (paths relative to `dir`) at build time and adds to `target` a
# generated source with `std::vector<zarvo::shell::EmbeddedFile> zarvo::shell::embedded::NAME()`
# (NAME defaults to page_files), keyed "/" + the file's path under `dir`, declared in
# #include "embedded/NAME.h".
function(zarvo_embed_page target)
  cmake_parse_arguments(E "" "DIR;NAME" "" ${ARGN})
  if(NOT E_NAME)
    set(E_NAME page_files)
  endif()
  if(NOT E_DIR OR NOT E_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zarvo_embed_page(${target}): DIR and files are required")
  endif()
  cmake_path(ABSOLUTE_PATH E_DIR BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
  set(inputs "")
  foreach(file IN LISTS E_UNPARSED_ARGUMENTS)
    list(APPEND inputs ${E_DIR}/${file})
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/zarvo_embed/embedded)
  file(MAKE_DIRECTORY ${out})
  add_custom_command(
    OUTPUT ${out}/${E_NAME}.cpp ${out}/${E_NAME}.h
    COMMAND zarvo_embed_tool page ${E_NAME} ${out}/${E_NAME}.cpp ${out}/${E_NAME}.h ${E_DIR}
            ${E_UNPARSED_ARGUMENTS}
    DEPENDS zarvo_embed_tool ${inputs}
    COMMENT "Embedding page files as ${E_NAME}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out}/${E_NAME}.cpp ${out}/${E_NAME}.h)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/zarvo_embed)
endfunction()

# zarvo_embed_bytes(target NAME name FILE file)
# Adds `std::string_view zarvo::shell::embedded::NAME()` with the file's bytes, unchanged,
# declared in #include "embedded/NAME.h".
function(zarvo_embed_bytes target)
  cmake_parse_arguments(E "" "NAME;FILE" "" ${ARGN})
  if(NOT E_NAME OR NOT E_FILE)
    message(FATAL_ERROR "zarvo_embed_bytes(${target}): NAME and FILE are required")
  endif()
  cmake_path(ABSOLUTE_PATH E_FILE BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/zarvo_embed/embedded)
  file(MAKE_DIRECTORY ${out})
  add_custom_command(
    OUTPUT ${out}/${E_NAME}.cpp ${out}/${E_NAME}.h
    COMMAND zarvo_embed_tool bytes ${E_NAME} ${out}/${E_NAME}.cpp ${out}/${E_NAME}.h ${E_FILE}
    DEPENDS zarvo_embed_tool ${E_FILE}
    COMMENT "Embedding ${E_FILE} as ${E_NAME}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out}/${E_NAME}.cpp ${out}/${E_NAME}.h)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/zarvo_embed)
endfunction()

add_library(zarvo_shell STATIC
  ${CMAKE_CURRENT_LIST_DIR}/embedded.cpp
  ${CMAKE_CURRENT_LIST_DIR}/application.cpp
  ${CMAKE_CURRENT_LIST_DIR}/services.cpp)
target_link_libraries(zarvo_shell PUBLIC zarvo_shell_core zarvo_common PkgConfig::GTK
                                         PkgConfig::WEBKIT PkgConfig::BROTLI nlohmann_json::nlohmann_json)
if(ZARVO_TEST_AUTOMATION)
  target_compile_definitions(zarvo_shell PRIVATE ZARVO_TEST_AUTOMATION=1)
endif()
zarvo_embed_bytes(zarvo_shell NAME bridge_js FILE ${CMAKE_CURRENT_LIST_DIR}/bridge.js)

include(${CMAKE_CURRENT_SOURCE_DIR}/tray_sources.cmake OPTIONAL)
