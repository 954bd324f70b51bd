# Compiler flags shared by every target of the project.
add_library(project_options INTERFACE)
target_compile_options(project_options INTERFACE
  -Wall -Wextra -Wno-unused-parameter)
target_include_directories(project_options INTERFACE ${PROJECT_SOURCE_DIR})
target_link_libraries(project_options INTERFACE Threads::Threads)

if(LUMISK_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "LUMISK_FUZZ needs clang (CC=clang CXX=clang++)")
endif()
# The sanitizers: LUMISK_SANITIZE for the tests, LUMISK_FUZZ for the fuzz
# targets; both on is the one tree CI builds (scripts/test.sh), where the
# sources compile once for the tests and the fuzz targets alike.
if(LUMISK_SANITIZE OR LUMISK_FUZZ)
  set(project_sanitizers address,undefined,float-cast-overflow)
  set(project_compile_sanitizers ${project_sanitizers})
  if(LUMISK_FUZZ)
    # Every object carries the fuzzer's coverage hooks; only the fuzz
    # targets link libFuzzer's main (project_add_fuzz), the rest link as
    # usual.
    set(project_compile_sanitizers fuzzer-no-link,${project_sanitizers})
  endif()
  add_compile_options(-fsanitize=${project_compile_sanitizers} -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined,float-cast-overflow)
  add_link_options(-fsanitize=${project_sanitizers})
endif()
# clang links the sanitizer runtimes into programs only: a shared library
# built under them leaves the runtime's names to the program that loads it.
if((LUMISK_SANITIZE OR LUMISK_FUZZ) AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(PROJECT_SHARED_LIBS_LEAVE_SANITIZER_NAMES ON)
else()
  set(PROJECT_SHARED_LIBS_LEAVE_SANITIZER_NAMES OFF)
endif()

# project_add_tests(NAME DIR LIBS...): one GoogleTest executable from DIR/*_test.cpp.
function(project_add_tests name dir)
  project_add_test_program(${name} ${dir} test_main ${ARGN})
endfunction()

# project_add_gui_tests(NAME DIR LIBS...): the same for tests that open
# windows: a QApplication on the display that scripts/test.sh gives the
# whole ctest run (one Xvfb), the label "gui", and TEST_SCREENSHOT_DIR, the
# build tree's folder for the screenshots they keep. Under the sanitizers
# the exit-time allocations of Qt, fontconfig and Mesa stay out of the leak
# report (tests/gui/lsan.supp names only those libraries, and an allocation
# is recorded with its allocator and direct caller alone, so that only what
# those libraries allocate themselves matches; the allocation stacks of the
# sanitizer's other reports are that short there too), and the strict
# string checks are off, since libxkbcommon copies key names with strndup
# from buffers that carry no terminator. The leak check does not scan
# thread-local storage there: the sanitizer walks each thread's TLS blocks,
# and in these processes (web engine and GL threads, plug-ins loaded late)
# it now and then took a block that was not there and crashed in the scan.
function(project_add_gui_tests name dir)
  project_add_test_program(${name} ${dir} test_main_qt ${ARGN})
  if(NOT TARGET ${name})
    return()
  endif()
  # The discovered tests get their variables once ctest has read their list
  # (a list of variables cannot pass through the discovery's properties).
  set(env_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake")
  file(WRITE "${env_file}"
    "set(added)\n"
    "if(EXISTS \"${CMAKE_CURRENT_BINARY_DIR}/${name}[1]_tests.cmake\")\n"
    "  file(STRINGS \"${CMAKE_CURRENT_BINARY_DIR}/${name}[1]_tests.cmake\" added REGEX \"^ *add_test\\\\(\\\\[=\\\\[\")\n"
    "endif()\n"
    "set(names)\n"
    "foreach(line IN LISTS added)\n"
    "  string(REGEX REPLACE \"^ *add_test\\\\(\\\\[=\\\\[([^]]*)\\\\]=\\\\].*\" \"\\\\1\" test_name \"\${line}\")\n"
    "  list(APPEND names \"\${test_name}\")\n"
    "endforeach()\n"
    "if(names)\n"
    "  set_tests_properties(\${names} PROPERTIES LABELS gui ENVIRONMENT\n"
    "    \"PROJECT_SOURCE_DIR=${PROJECT_SOURCE_DIR};TEST_SCREENSHOT_DIR=${PROJECT_BINARY_DIR}/screenshots;"
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/gui/lsan.supp:print_suppressions=0:use_tls=0:malloc_context_size=2;"
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=0\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${env_file}")
endfunction()

# How the test programs compile: most of a test tree's build is the test
# files themselves, each of which instantiates GoogleTest's and the
# fixtures' templates again and has them instrumented by the sanitizers.
# LUMISK_UNITY_BUILD compiles a test program's files LUMISK_UNITY_BATCH_SIZE
# at a time as one source, so that what they share is compiled once per
# batch; touching a test file recompiles its batch. A test file that
# defines a macro before its includes (e.g. QTEST_QPA_MOUSE_HANDLING, which
# changes what QTest's headers do) compiles alone; the test files are
# dependencies of the configure step, so that an edit that adds or takes out
# such a line sorts the batches again. Under the sanitizers the
# test files themselves are optimised at -O1: the code under test keeps the
# build's flags, the checks and the instrumentation stay the same.
option(LUMISK_UNITY_BUILD "Compile the test programs' sources in batches" ON)
set(LUMISK_UNITY_BATCH_SIZE 4 CACHE STRING "Test sources compiled together in one batch")
function(project_test_build_options name)
  if(LUMISK_UNITY_BUILD)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${LUMISK_UNITY_BATCH_SIZE})
    foreach(source ${ARGN})
      file(STRINGS "${source}" defines REGEX "^[ \t]*#[ \t]*define[ \t]")
      if(defines)
        set_source_files_properties("${source}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARGN})
  endif()
  if(LUMISK_SANITIZE OR LUMISK_FUZZ)
    target_compile_options(${name} PRIVATE -O1)
  endif()
endfunction()

function(project_add_test_program name dir main)
  if(NOT LUMISK_BUILD_TESTS)
    return()
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  if(NOT test_sources)
    return()
  endif()
  add_executable(${name} ${test_sources})
  target_link_libraries(${name} PRIVATE project_options ${ARGN} ${main} build_tree_paths GTest::gtest)
  project_test_build_options(${name} ${test_sources})
  if(LUMISK_FUZZ)
    # The test sources never reach a fuzz target: no coverage hooks.
    target_compile_options(${name} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
  gtest_discover_tests(${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "PROJECT_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  # The known costs (seconds, memory, label) of the slow and heavy tests,
  # given to this program's tests once its test list is read (once each: a
  # test's resource groups add up each time they are set).
  set(costs_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_test_costs.cmake")
  file(WRITE "${costs_file}" "set(project_test_list \"${CMAKE_CURRENT_BINARY_DIR}/${name}[1]_tests.cmake\")\n"
    "include(\"${PROJECT_SOURCE_DIR}/cmake/TestCosts.cmake\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${costs_file}")
endfunction()

# project_add_bench(NAME SOURCES... LIBS libs...): a benchmark program bench_NAME.
function(project_add_bench name)
  if(NOT LUMISK_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(bench_${name} ${B_SOURCES})
  target_link_libraries(bench_${name} PRIVATE project_options ${B_LIBS} benchmark::benchmark)
  set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

# project_add_fuzz(NAME SOURCES... LIBS libs...): a libFuzzer program fuzz_NAME
# in build/fuzz.
function(project_add_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(fuzz_${name} ${F_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE project_options ${F_LIBS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY LUMISK_FUZZ_TARGETS fuzz_${name})
endfunction()
