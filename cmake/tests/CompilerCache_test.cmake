# cmake -DWORK_DIR=... -P CompilerCache_test.cmake: ccache is used only where
# it can write its folders. Each case names ccache's folder through
# CCACHE_DIR (ccache's own configuration reading it): a folder still to be
# made under one that can be written is taken, one under a file or under a
# folder this user cannot write into is refused. Run by the superuser, the
# last case runs as the unprivileged user 65534 with the home /nonexistent.
cmake_minimum_required(VERSION 3.18)
include("${CMAKE_CURRENT_LIST_DIR}/../CompilerCache.cmake")
find_program(ccache ccache)
if(NOT ccache)
  message(STATUS "ccache is not installed: nothing to check")
  return()
endif()

if(DEFINED AS_NOBODY)
  # The inner run of the last case: what it decides goes to standard output.
  project_ccache_refused("${ccache}" refused)
  message(STATUS "refused=[${refused}]")
  return()
endif()

if(NOT WORK_DIR)
  message(FATAL_ERROR "WORK_DIR is not set")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/writable")
file(WRITE "${WORK_DIR}/file" "x")

set(failures 0)
# cache FOLDER, whether it must be refused
foreach(row "${WORK_DIR}/writable/cache|" "${WORK_DIR}/writable|" "${WORK_DIR}/file/cache|${WORK_DIR}/file/cache")
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 folder)
  list(LENGTH row n)
  set(want "")
  if(n GREATER 1)
    list(GET row 1 want)
  endif()
  set(ENV{CCACHE_DIR} "${folder}")
  project_ccache_refused("${ccache}" refused)
  if(NOT refused STREQUAL want)
    message(SEND_ERROR "CCACHE_DIR=${folder}: refused [${refused}], expected [${want}]")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
unset(ENV{CCACHE_DIR})

find_program(setpriv setpriv)
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(uid STREQUAL "0" AND setpriv)
  execute_process(
    COMMAND "${setpriv}" --reuid=65534 --regid=65534 --clear-groups
      env -u CCACHE_DIR -u XDG_CACHE_HOME -u XDG_CONFIG_HOME HOME=/nonexistent
      "${CMAKE_COMMAND}" -DAS_NOBODY=1 -P "${CMAKE_CURRENT_LIST_FILE}"
    OUTPUT_VARIABLE said ERROR_VARIABLE errors RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT said MATCHES "refused=\\[/nonexistent/")
    message(SEND_ERROR "as user 65534 with the home /nonexistent: ${said}${errors} (${result})")
    math(EXPR failures "${failures} + 1")
  endif()
endif()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
