# Fails when a source includes by a path that climbs out of its folder
# ("../"): a module sees other modules only through its view (see
# trellios_module), and a relative include would reach around it.
# Usage: cmake -DROOT=<source dir> -DSTAMP=<file to touch> -P check_includes.cmake
file(GLOB_RECURSE sources RELATIVE ${ROOT}
  ${ROOT}/app/*.cpp ${ROOT}/app/*.h
  ${ROOT}/tests/unit/*.cpp ${ROOT}/tests/http/*.cpp ${ROOT}/tests/http/*.h
  ${ROOT}/tests/process/*.cpp ${ROOT}/tests/support/*.cpp ${ROOT}/tests/support/*.h
  ${ROOT}/tests/fuzz/*.cpp ${ROOT}/tests/fuzz/*.h ${ROOT}/bench/*.cpp ${ROOT}/bench/*.c)
set(bad "")
foreach(f IN LISTS sources)
  file(STRINGS ${ROOT}/${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*\\.\\./")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    list(APPEND bad "${f}: ${line}")
  endforeach()
endforeach()
if(bad)
  list(JOIN bad "\n  " text)
  message(FATAL_ERROR "includes that climb out of their module (\"../\"); include by the module's path instead:\n  ${text}")
endif()
file(TOUCH ${STAMP})
