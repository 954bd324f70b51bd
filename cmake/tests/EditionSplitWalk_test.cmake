# cmake -DWORK_DIR=... -P EditionSplitWalk_test.cmake: the edition split's
# walk of the includes over small trees in WORK_DIR, include cycles among
# them: each source comes out dependent on the edition exactly when a file it
# reaches names the define, whatever the order the sources are walked in, and
# every file of the trees is a configure dependency.
cmake_minimum_required(VERSION 3.18)
if(NOT WORK_DIR)
  message(FATAL_ERROR "WORK_DIR is not set")
endif()
include("${CMAKE_CURRENT_LIST_DIR}/../EditionSplit.cmake")
file(REMOVE_RECURSE "${WORK_DIR}")

set(failures 0)
# edition_split_case(NAME ORDER EXPECTED FILES...): FILES are pairs of a path
# below the case's folder and its text ("|" stands for a line break); ORDER
# names the sources in the order they are split, EXPECTED the dependent ones.
function(edition_split_case name order expected)
  set(root "${WORK_DIR}/${name}")
  set(texts ${ARGN})
  list(LENGTH texts count)
  math(EXPR last "${count} - 1")
  set(written)
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET texts ${i} path)
    list(GET texts ${j} text)
    string(REPLACE "|" "\n" text "${text}")
    file(WRITE "${root}/${path}" "${text}\n")
    list(APPEND written "${root}/${path}")
  endforeach()
  set(PROJECT_SOURCE_DIR "${root}")
  set(sources)
  foreach(source IN LISTS order)
    list(APPEND sources "${root}/${source}")
  endforeach()
  project_edition_sources(dependent ${sources})
  set(want)
  foreach(source IN LISTS expected)
    list(APPEND want "${root}/${source}")
  endforeach()
  list(SORT dependent)
  list(SORT want)
  if(NOT dependent STREQUAL want)
    string(REPLACE "${root}/" "" dependent "${dependent}")
    message(SEND_ERROR "${name}: dependent sources [${dependent}], expected [${expected}]")
    set(failures 1 PARENT_SCOPE)
  endif()
  # Each file of these trees is read (none is left unreached): a change to
  # any of them splits the sources again.
  get_property(depends DIRECTORY PROPERTY CMAKE_CONFIGURE_DEPENDS)
  foreach(file IN LISTS written)
    get_filename_component(file "${file}" REALPATH)
    if(NOT file IN_LIST depends)
      string(REPLACE "${root}/" "" file "${file}")
      message(SEND_ERROR "${name}: ${file} is no configure dependency")
      set(failures 1 PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

set(pro "#if defined(LUMISK_PRO_EDITION)|int pro = 1|#endif")
# x.h includes y.h before it tests the define, and y.h includes x.h back:
# walked from s1, y.h is reached while x.h's walk is still going on.
foreach(order "s1.cpp;s2.cpp;s3.cpp" "s2.cpp;s1.cpp;s3.cpp" "s3.cpp;s2.cpp;s1.cpp")
  string(MAKE_C_IDENTIFIER "cycle_${order}" name)
  edition_split_case(${name} "${order}" "s1.cpp;s2.cpp"
    x.h "#pragma once|#include \"y.h\"|${pro}"
    y.h "#pragma once|#include \"x.h\""
    s1.cpp "#include \"x.h\""
    s2.cpp "#include \"y.h\""
    s3.cpp "#include <vector>|int s3;")
endforeach()
# A longer cycle through folders, from the root and beside the file; the
# define at its far end.
edition_split_case(long_cycle "a.cpp;b.cpp;c.cpp" "a.cpp;b.cpp"
  sub/a.h "#pragma once|#include \"../b.h\""
  b.h "#pragma once|#include \"sub/c.h\""
  sub/c.h "#pragma once|#include \"sub/a.h\"|#include \"d.h\""
  sub/d.h "#pragma once|${pro}"
  a.cpp "#include \"sub/a.h\""
  b.cpp "#include \"b.h\""
  c.cpp "int c;")
# Cycles that reach no define, a file that includes itself, and a source
# beside them that does reach one.
edition_split_case(free_cycles "p.cpp;q.cpp;r.cpp" "r.cpp"
  p.h "#pragma once|#include \"q.h\"|#include \"p.h\""
  q.h "#pragma once|#include \"p.h\""
  pro.h "#pragma once|${pro}"
  p.cpp "#include \"p.h\""
  q.cpp "#include \"q.h\"|#include \"q.cpp\""
  r.cpp "#include \"q.h\"|#include \"pro.h\"")

if(failures)
  message(FATAL_ERROR "the edition split's walk failed")
endif()
