# ccache, when it is installed and can write where it keeps its objects.
#
# ccache puts its cache and its temporary files into the folders of its
# configuration (CCACHE_DIR, a ccache.conf, or else under the home folder).
# A user who cannot write there (a service account whose home is
# /nonexistent, a container's user) would see every compile fail, so the
# build then goes on without ccache and says why.

# Sets result to TRUE when path, or the nearest folder above it that exists,
# is a folder this user may write into.
function(project_folder_writable path result)
  set(folder "${path}")
  while(NOT EXISTS "${folder}")
    get_filename_component(parent "${folder}" DIRECTORY)
    if(parent STREQUAL folder OR parent STREQUAL "")
      break()
    endif()
    set(folder "${parent}")
  endwhile()
  set(${result} FALSE PARENT_SCOPE)
  if(IS_DIRECTORY "${folder}")
    execute_process(COMMAND test -w "${folder}" RESULT_VARIABLE denied)
    if(denied EQUAL 0)
      set(${result} TRUE PARENT_SCOPE)
    endif()
  endif()
endfunction()

# Sets folder to the folder ccache uses for key (cache_dir, temporary_dir),
# as ccache itself reads its configuration; empty when it cannot say.
function(project_ccache_folder program key folder)
  execute_process(COMMAND "${program}" --get-config "${key}" OUTPUT_VARIABLE value
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(failed)
    set(value "")
  endif()
  set(${folder} "${value}" PARENT_SCOPE)
endfunction()

# Sets refused to the first of ccache's folders that this user cannot write
# into; empty when ccache can work.
function(project_ccache_refused program refused)
  foreach(key cache_dir temporary_dir)
    project_ccache_folder("${program}" ${key} folder)
    if(folder STREQUAL "" AND key STREQUAL "cache_dir")
      # A ccache without --get-config: its default folder.
      if(DEFINED ENV{CCACHE_DIR})
        set(folder "$ENV{CCACHE_DIR}")
      elseif(DEFINED ENV{HOME})
        set(folder "$ENV{HOME}/.cache/ccache")
      endif()
    endif()
    if(NOT folder STREQUAL "")
      project_folder_writable("${folder}" writable)
      if(NOT writable)
        set(${refused} "${folder}" PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
  set(${refused} "" PARENT_SCOPE)
endfunction()

if(NOT CMAKE_SCRIPT_MODE_FILE)
  find_program(CCACHE_PROGRAM ccache)
  if(CCACHE_PROGRAM)
    project_ccache_refused("${CCACHE_PROGRAM}" ccache_refused)
    if(ccache_refused STREQUAL "")
      set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
      set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
    else()
      message(STATUS "ccache: not used, this user cannot write into ${ccache_refused} "
                     "(a writable CCACHE_DIR brings it back)")
    endif()
  endif()
endif()
