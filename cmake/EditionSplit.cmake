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

# project_edition_file_scan(FILE): reads FILE once, keeping whether its own
# text names LUMISK_PRO_EDITION and the files of the source tree it includes.
function(project_edition_file_scan file)
  string(MAKE_C_IDENTIFIER "${file}" id)
  get_property(known GLOBAL PROPERTY project_edition_names_${id} SET)
  if(known)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY project_edition_scanned "${file}")
  file(STRINGS "${file}" lines REGEX "LUMISK_PRO_EDITION|^[ \t]*#[ \t]*include[ \t]*[\"<]")
  set(names 0)
  set(includes)
  get_filename_component(dir "${file}" DIRECTORY)
  foreach(line IN LISTS lines)
    if(line MATCHES "LUMISK_PRO_EDITION")
      set(names 1)
      set(includes)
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
      list(APPEND includes "${found}")
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY project_edition_names_${id} ${names})
  set_property(GLOBAL PROPERTY project_edition_includes_${id} "${includes}")
endfunction()

# project_edition_file_depends(FILE OUT): OUT 1 when FILE, or a file it
# reaches through its includes, names LUMISK_PRO_EDITION. Every file FILE
# reaches is walked, each once, so an include cycle is walked whole; a
# result is kept only for a file whose walk has ended (and, when it is 0,
# for every file that walk reached: they reach no more than it does).
function(project_edition_file_depends file out)
  string(MAKE_C_IDENTIFIER "${file}" file_id)
  get_property(known GLOBAL PROPERTY project_edition_${file_id} SET)
  if(known)
    get_property(result GLOBAL PROPERTY project_edition_${file_id})
    set(${out} ${result} PARENT_SCOPE)
    return()
  endif()
  set(result 0)
  set(todo "${file}")
  set(seen)
  while(todo)
    list(POP_FRONT todo current)
    if(current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${current}")
    string(MAKE_C_IDENTIFIER "${current}" id)
    get_property(walked GLOBAL PROPERTY project_edition_${id} SET)
    if(walked)
      get_property(depends GLOBAL PROPERTY project_edition_${id})
      if(depends)
        set(result 1)
        break()
      endif()
      continue()
    endif()
    project_edition_file_scan("${current}")
    get_property(names GLOBAL PROPERTY project_edition_names_${id})
    if(names)
      set(result 1)
      break()
    endif()
    get_property(includes GLOBAL PROPERTY project_edition_includes_${id})
    list(APPEND todo ${includes})
  endwhile()
  if(result)
    set_property(GLOBAL PROPERTY project_edition_${file_id} 1)
  else()
    foreach(reached IN LISTS seen)
      string(MAKE_C_IDENTIFIER "${reached}" id)
      set_property(GLOBAL PROPERTY project_edition_${id} 0)
    endforeach()
  endif()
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
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${scanned})
  set(${out} ${dependent} PARENT_SCOPE)
endfunction()

# project_edition_objects(STANDARD PRO): the object libraries STANDARD and
# PRO hold one split, the standard edition's objects and the Pro edition's
# own; the build's check (cmake/tests) finds every source of STANDARD that
# sees LUMISK_PRO_EDITION in PRO as well.
function(project_edition_objects standard pro)
  set_property(GLOBAL APPEND PROPERTY project_edition_object_pairs "${standard}=${pro}")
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
