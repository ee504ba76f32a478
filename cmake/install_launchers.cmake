# Run by `cmake --install`: the ways to start the installed program, which need the prefix
# given at install time: the command on the path (a link to the program, which runs the
# restic beside it) and the application menu entry. Expects, each under the prefix unless
# absolute: ZARVO_BIN_DIR, ZARVO_PROGRAM_DIR, ZARVO_ENTRY; and ZARVO_NAME, ZARVO_COMMENT,
# ZARVO_ICON, ZARVO_WM_CLASS.

function(zarvo_under_prefix out path)
  if(IS_ABSOLUTE "${path}")
    set(${out} "${path}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${path}" PARENT_SCOPE)
  endif()
endfunction()

# One argument of an Exec key: quoted when it holds a reserved character, with the quoted
# form's escapes, "%" doubled, and the string value's escape of the backslash on top.
function(zarvo_exec_argument out arg)
  set(value "${arg}")
  if(value MATCHES "[ \t\n\"'\\\\><~|&;$*?#()`]")
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(REPLACE "`" "\\`" value "${value}")
    string(REPLACE "$" "\\$" value "${value}")
    set(value "\"${value}\"")
  endif()
  string(REPLACE "%" "%%" value "${value}")
  string(REPLACE "\\" "\\\\" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

zarvo_under_prefix(bin_dir "${ZARVO_BIN_DIR}")
zarvo_under_prefix(program_dir "${ZARVO_PROGRAM_DIR}")
zarvo_under_prefix(entry "${ZARVO_ENTRY}")

# A relative link, so that the installed tree can be moved as a whole.
cmake_path(RELATIVE_PATH program_dir BASE_DIRECTORY "${bin_dir}" OUTPUT_VARIABLE link_target)
set(link "$ENV{DESTDIR}${bin_dir}/zarvo-backup")
message(STATUS "Installing: ${link}")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${bin_dir}")
file(CREATE_LINK "${link_target}/zarvo-backup" "${link}" SYMBOLIC)

zarvo_exec_argument(exec "${bin_dir}/zarvo-backup")
set(text "[Desktop Entry]
Type=Application
Version=1.0
Name=${ZARVO_NAME}
Comment=${ZARVO_COMMENT}
Icon=${ZARVO_ICON}
Exec=${exec}
Terminal=false
Categories=Utility;Archiving;
StartupNotify=true
StartupWMClass=${ZARVO_WM_CLASS}
")
message(STATUS "Installing: $ENV{DESTDIR}${entry}")
file(WRITE "$ENV{DESTDIR}${entry}" "${text}")
# Listed in install_manifest.txt like the installed files, so that they can be removed alike.
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${link}" "$ENV{DESTDIR}${entry}")
