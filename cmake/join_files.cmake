# cmake -DOUT=FILE -P join_files.cmake INPUT...
# Writes the INPUTs, in the order given, into FILE with one empty line between two of them.
set(text "")
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE 4 ${last})
  file(READ "${CMAKE_ARGV${i}}" part)
  if(i GREATER 4)
    string(APPEND text "\n")
  endif()
  string(APPEND text "${part}")
endforeach()
file(WRITE "${OUT}" "${text}")
