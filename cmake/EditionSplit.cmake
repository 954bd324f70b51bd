# The two editions of the stitching library differ only where a source sees
# LUMISK_PRO_EDITION, in its own text or in a header it includes from the
# source tree. A source that sees it nowhere compiles to the same object in
# both editions, so it is compiled once, for the standard edition, and the
# Pro edition takes that object.
#
# project_edition_sources(OUT SOURCES...): OUT gets those of SOURCES that see
# LUMISK_PRO_EDITION. The includes are followed through the source tree
# ("stitch/core/X.h" from the root, or beside the including file); a file
# that this reads is a dependency of the configure step, so an edit that
# makes a source depend on the edition splits the sources again.

function(project_edition_file_depends file out)
  string(MAKE_C_IDENTIFIER "${file}" id)
  get_property(known GLOBAL PROPERTY project_edition_${id} SET)
  if(known)
    get_property(result GLOBAL PROPERTY project_edition_${id})
    set(${out} ${result} PARENT_SCOPE)
    return()
  endif()
  # An include cycle counts as independent while it is being walked.
  set_property(GLOBAL PROPERTY project_edition_${id} 0)
  set_property(GLOBAL APPEND PROPERTY project_edition_scanned "${file}")
  file(STRINGS "${file}" lines REGEX "LUMISK_PRO_EDITION|^[ \t]*#[ \t]*include[ \t]*[\"<]")
  set(result 0)
  get_filename_component(dir "${file}" DIRECTORY)
  foreach(line IN LISTS lines)
    if(line MATCHES "LUMISK_PRO_EDITION")
      set(result 1)
      break()
    endif()
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">]")
      continue()
    endif()
    set(name "${CMAKE_MATCH_1}")
    set(found "")
    if(EXISTS "${dir}/${name}" AND NOT IS_DIRECTORY "${dir}/${name}")
      set(found "${dir}/${name}")
    elseif(EXISTS "${PROJECT_SOURCE_DIR}/${name}" AND NOT IS_DIRECTORY "${PROJECT_SOURCE_DIR}/${name}")
      set(found "${PROJECT_SOURCE_DIR}/${name}")
    endif()
    if(found)
      get_filename_component(found "${found}" REALPATH)
      project_edition_file_depends("${found}" included)
      if(included)
        set(result 1)
        break()
      endif()
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY project_edition_${id} ${result})
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(project_edition_sources out)
  set(dependent)
  foreach(source IN LISTS ARGN)
    get_filename_component(path "${source}" REALPATH)
    project_edition_file_depends("${path}" depends)
    if(depends)
      list(APPEND dependent "${source}")
    endif()
  endforeach()
  get_property(scanned GLOBAL PROPERTY project_edition_scanned)
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${scanned})
  set(${out} ${dependent} PARENT_SCOPE)
endfunction()

# project_objects_except(OUT TARGET SOURCES...): the objects of the object
# library TARGET but those of SOURCES, as a generator expression.
function(project_objects_except out target)
  set(names)
  foreach(source IN LISTS ARGN)
    get_filename_component(name "${source}" NAME)
    string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" name "${name}")
    list(APPEND names "${name}")
  endforeach()
  if(names)
    list(JOIN names "|" alternatives)
    set(${out} "$<FILTER:$<TARGET_OBJECTS:${target}>,EXCLUDE,/(${alternatives})\\.o$>" PARENT_SCOPE)
  else()
    set(${out} "$<TARGET_OBJECTS:${target}>" PARENT_SCOPE)
  endif()
endfunction()
