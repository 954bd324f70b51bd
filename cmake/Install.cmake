# The installed layout (cmake --install BUILD --prefix PREFIX): every program
# in PREFIX/bin with what it reads beside it (settings file, translations,
# web folder, panorama folder), the shared libraries in PREFIX/lib. The
# programs find the libraries relative to themselves, so the prefix can be
# moved or copied whole. Each program is its own install component (the
# shared libraries it loads are components of their own names).

set(PROJECT_INSTALL_BIN bin)
set(PROJECT_INSTALL_LIB lib)
# The minimal web page of tests/web: Miravo's and Peravel's "Web" folder
# (the start page template.html) and PanoServe's "webroot" (index.html).
set(PROJECT_WEB_PAGE_DIR "${PROJECT_SOURCE_DIR}/tests/web")

# project_install_program(TARGET [FILES file...] [WEB folder]): installs the
# program TARGET into bin as component TARGET, with the files given (from
# the source or the build tree) beside it and, with WEB, the minimal web
# page's files in bin/FOLDER.
function(project_install_program target)
  cmake_parse_arguments(I "" "WEB" "FILES" ${ARGN})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../${PROJECT_INSTALL_LIB}")
  install(TARGETS ${target} RUNTIME DESTINATION ${PROJECT_INSTALL_BIN} COMPONENT ${target})
  if(I_FILES)
    install(FILES ${I_FILES} DESTINATION ${PROJECT_INSTALL_BIN} COMPONENT ${target})
  endif()
  if(I_WEB STREQUAL "webroot")
    install(FILES "${PROJECT_WEB_PAGE_DIR}/index.html" "${PROJECT_WEB_PAGE_DIR}/bundle.js"
      DESTINATION ${PROJECT_INSTALL_BIN}/${I_WEB} COMPONENT ${target})
  elseif(I_WEB)
    install(FILES "${PROJECT_WEB_PAGE_DIR}/template.html" "${PROJECT_WEB_PAGE_DIR}/bundle.js"
      DESTINATION ${PROJECT_INSTALL_BIN}/${I_WEB} COMPONENT ${target})
  endif()
endfunction()

# project_install_library(TARGET): a shared library into lib, as component TARGET.
function(project_install_library target)
  install(TARGETS ${target} LIBRARY DESTINATION ${PROJECT_INSTALL_LIB} COMPONENT ${target})
endfunction()
