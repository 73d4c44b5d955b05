# What `cmake --install` puts where, and the Debian package built from the
# same rules (`cpack -G DEB` in the build directory).
#
# velstrad works in the directory of its executable (Velstra.cf, Velstra.log
# and Velstra.pid live there), so it gets a directory of its own.

set(VELSTRA_DAEMON_DIR "lib/velstra" CACHE STRING
  "Directory of velstrad and its Velstra.cf, Velstra.log and Velstra.pid, relative to the prefix")
set(VELSTRA_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Directory of the systemd unit, relative to the prefix")
set(VELSTRA_DOC_DIR "share/doc/velstra" CACHE STRING "Directory of the documentation, relative to the prefix")

if(TARGET velstrad)
  install(TARGETS velstrad RUNTIME DESTINATION ${VELSTRA_DAEMON_DIR})
endif()
if(TARGET velstra-tail)
  install(TARGETS velstra-tail RUNTIME DESTINATION bin)
endif()
if(TARGET velstra-web)
  install(TARGETS velstra-web RUNTIME DESTINATION bin)
endif()
# velstra-web(1) from its document, where the manual pages are made.
if(COMMAND velstra_man_page)
  velstra_man_page(velstra-web 1 ${PROJECT_SOURCE_DIR}/docs/velstra-web.md
    "show the live log feeds of velstrad daemons in a browser")
endif()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/Velstra.cf.example DESTINATION ${VELSTRA_DAEMON_DIR})
file(GLOB VELSTRA_DOCS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${VELSTRA_DOCS} DESTINATION ${VELSTRA_DOC_DIR})

# The unit names the daemon by its absolute path, so it is written at install
# time, when the prefix is final (`cmake --install --prefix` may change it).
install(CODE "
  set(VELSTRA_DAEMON_PATH \"\${CMAKE_INSTALL_PREFIX}/${VELSTRA_DAEMON_DIR}\")
  set(VELSTRA_DOC_PATH \"\${CMAKE_INSTALL_PREFIX}/${VELSTRA_DOC_DIR}\")
  set(unit \"\${CMAKE_INSTALL_PREFIX}/${VELSTRA_SYSTEMD_UNIT_DIR}/velstrad.service\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${unit}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/velstrad.service.in\" \"\$ENV{DESTDIR}\${unit}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\$ENV{DESTDIR}\${unit}\")
")

# Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velstra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Live feed of web server log files to monitoring clients")
set(CPACK_PACKAGE_DESCRIPTION
  "velstrad feeds a web server's log files, live, to remote monitoring clients over TCP.\n velstra-tail is a command-line monitoring client; velstra-web shows the feeds\n in a browser.")
string(REGEX REPLACE "^mailto:" "" VELSTRA_SUPPORT_ADDRESS "${VELSTRA_SUPPORT_URL}")
set(CPACK_PACKAGE_CONTACT "${VELSTRA_HOLDER_NAME} <${VELSTRA_SUPPORT_ADDRESS}>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VELSTRA_HOMEPAGE_URL}")
find_program(VELSTRA_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VELSTRA_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6, zlib1g, libcpp-httplib0.11, libssl3")
endif()
set(CPACK_STRIP_FILES ON)
include(CPack)

if(VELSTRA_TESTS)
  set(expect EXPECT_DAEMON=0 EXPECT_TAIL=0 EXPECT_WEB=0)
  if(TARGET velstrad)
    list(TRANSFORM expect REPLACE "EXPECT_DAEMON=0" "EXPECT_DAEMON=1")
  endif()
  if(TARGET velstra-tail)
    list(TRANSFORM expect REPLACE "EXPECT_TAIL=0" "EXPECT_TAIL=1")
  endif()
  if(TARGET velstra-web)
    list(TRANSFORM expect REPLACE "EXPECT_WEB=0" "EXPECT_WEB=1")
  endif()
  set(checks ${PROJECT_SOURCE_DIR}/tests/install)
  add_test(NAME install_tree COMMAND ${checks}/check-install.sh tree ${CMAKE_BINARY_DIR} ${CMAKE_COMMAND})
  add_test(NAME install_unit_verify COMMAND ${checks}/check-install.sh unit ${CMAKE_BINARY_DIR} ${CMAKE_COMMAND})
  add_test(NAME install_debian_package COMMAND ${checks}/check-package.sh ${CMAKE_BINARY_DIR} ${CMAKE_CPACK_COMMAND})
  set_tests_properties(install_tree install_unit_verify install_debian_package PROPERTIES
    ENVIRONMENT "${expect}" SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
