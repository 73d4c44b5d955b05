# Manual pages made from the Markdown documents in docs/, so that each page
# has one source, read on the web and by man alike:
#
#   velstra_man_page(NAME SECTION DOCUMENT SUMMARY)
#
# builds NAME.SECTION.gz with scripts/md2man.py (SUMMARY is the text after
# the dash of its NAME line) and installs it below VELSTRA_MAN_DIR.
# VELSTRA_RELEASE_DATE, when set, is the date in the page's footer.

find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  message(WARNING "python3 was not found: no manual pages are built, and the Debian package lacks them")
endif()

function(velstra_man_page name section document summary)
  if(NOT Python3_Interpreter_FOUND)
    return()
  endif()
  set(page ${PROJECT_BINARY_DIR}/man/${name}.${section}.gz)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/md2man.py
      --name ${name} --section ${section} --summary ${summary}
      --date "${VELSTRA_RELEASE_DATE}" --source "Velstra ${PROJECT_VERSION}" --manual "Velstra Manual"
      --doc-dir ${VELSTRA_PACKAGE_PREFIX}/${VELSTRA_DOC_DIR} ${document} ${page}
    DEPENDS ${document} ${PROJECT_SOURCE_DIR}/scripts/md2man.py
    COMMENT "Manual page ${name}(${section}) from ${document}"
    VERBATIM)
  add_custom_target(man-${name} ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${VELSTRA_MAN_DIR}/man${section})
endfunction()
