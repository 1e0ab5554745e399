# cmake -DROOT=<source tree> -P no_relative_includes.cmake
# Fails, naming each line, when a C or C++ source of the tree includes a header
# by a path that climbs out of its folder ("../" or <../), past the include views
# that keep calls running one way. Build trees are not looked at.
if(NOT ROOT)
  message(FATAL_ERROR "ROOT is not set")
endif()
# The tree's own folders: build trees and hidden folders are none of its sources.
file(GLOB tops LIST_DIRECTORIES true RELATIVE ${ROOT} ${ROOT}/*)
set(sources "")
foreach(top IN LISTS tops)
  if(top MATCHES "^build" OR top MATCHES "^\\." OR NOT IS_DIRECTORY ${ROOT}/${top})
    continue()
  endif()
  file(GLOB_RECURSE found_here LIST_DIRECTORIES false RELATIVE ${ROOT}
       ${ROOT}/${top}/*.c ${ROOT}/${top}/*.cc ${ROOT}/${top}/*.cpp ${ROOT}/${top}/*.h ${ROOT}/${top}/*.hpp
       ${ROOT}/${top}/*.in)
  list(APPEND sources ${found_here})
endforeach()
set(found "")
foreach(rel IN LISTS sources)
  file(STRINGS ${ROOT}/${rel} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][ \t]*\\.\\./")
  foreach(line IN LISTS lines)
    string(APPEND found "  ${rel}: ${line}\n")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "relative includes:\n${found}")
endif()
list(LENGTH sources count)
message(STATUS "${count} sources, no relative include")
