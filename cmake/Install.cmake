# What `cmake --install` puts where, and the Debian package built from the
# same rules (`cpack -G DEB` in the build directory).
#
# velstrad works in the directory it is started from: Velstra.cf, Velstra.log
# and Velstra.pid live there. The executable stays below the prefix; the unit
# starts it through a link in the state directory, which also holds a link
# to the configuration in /etc and is the only place the daemon writes.

set(VELSTRA_DAEMON_DIR "lib/velstra" CACHE STRING "Directory of velstrad, relative to the prefix")
set(VELSTRA_CONFIG_DIR "/etc/velstra" CACHE PATH "Directory of Velstra.cf (absolute)")
set(VELSTRA_STATE_DIR "/var/lib/velstra" CACHE PATH
  "State directory (absolute): the daemon is started there and writes its log and pid file there")
set(VELSTRA_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Directory of the systemd unit, relative to the prefix")
set(VELSTRA_SYSUSERS_DIR "lib/sysusers.d" CACHE STRING "Directory of sysusers.d files, relative to the prefix")
set(VELSTRA_TMPFILES_DIR "lib/tmpfiles.d" CACHE STRING "Directory of tmpfiles.d files, relative to the prefix")
set(VELSTRA_DATA_DIR "share/velstra" CACHE STRING
  "Directory of the configuration template, relative to the prefix")
set(VELSTRA_DOC_DIR "share/doc/velstra" CACHE STRING "Directory of the documentation, relative to the prefix")
set(VELSTRA_MAN_DIR "share/man" CACHE STRING "Directory of the manual pages, relative to the prefix")
set(VELSTRA_MAINTAINER "${VELSTRA_HOLDER_NAME} <maintainers@velstra.example>" CACHE STRING
  "Maintainer of the Debian package: a name and a mail address on a real host")
set(VELSTRA_DEBIAN_REVISION "1" CACHE STRING "Debian revision of the package")
set(VELSTRA_LICENSE "proprietary" CACHE STRING "Licence name in the package's copyright file")
set(VELSTRA_LICENSE_TEXT "All rights reserved by the copyright holder." CACHE STRING
  "Licence text in the package's copyright file (one line)")

if(NOT VELSTRA_MAINTAINER MATCHES "^[^<>]+ <[^@<> ]+@([^@<> ]+)>$")
  message(FATAL_ERROR "VELSTRA_MAINTAINER must read 'Name <address>', not '${VELSTRA_MAINTAINER}'")
endif()
set(maintainer_host "${CMAKE_MATCH_1}")
if(NOT maintainer_host MATCHES "[.]" OR maintainer_host MATCHES "(^|[.])(localhost|localdomain)$")
  message(FATAL_ERROR "VELSTRA_MAINTAINER needs a mail address on a real host, not '${maintainer_host}'")
endif()

# The packaging texts that name paths or people, filled in once here.
set(VELSTRA_PACKAGE_PREFIX /usr)
set(packaging ${PROJECT_BINARY_DIR}/packaging)
string(TIMESTAMP VELSTRA_COPYRIGHT_YEAR "%Y" UTC)
string(REGEX MATCH "[0-9]+$" VELSTRA_FIRST_YEAR "${VELSTRA_BUILD_DATE}")
set(VELSTRA_COPYRIGHT_YEARS "${VELSTRA_FIRST_YEAR}-${VELSTRA_COPYRIGHT_YEAR}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in ${packaging}/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${packaging}/changelog.Debian @ONLY)
# Debian wants the changelog at maximum compression, without a time stamp.
execute_process(COMMAND gzip -9n -c ${packaging}/changelog.Debian
  OUTPUT_FILE ${packaging}/changelog.Debian.gz RESULT_VARIABLE gzip_result)
if(NOT gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip could not compress the changelog")
endif()
# The manual pages carry the date of the latest changelog entry.
file(STRINGS ${packaging}/changelog.Debian VELSTRA_RELEASE_LINE REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX MATCH "[0-9]+ [A-Z][a-z][a-z] [0-9]+" VELSTRA_RELEASE_DATE "${VELSTRA_RELEASE_LINE}")

# The maintainer scripts, for the package's prefix.
set(VELSTRA_DAEMON_PATH ${VELSTRA_PACKAGE_PREFIX}/${VELSTRA_DAEMON_DIR})
set(VELSTRA_TEMPLATE_PATH ${VELSTRA_PACKAGE_PREFIX}/${VELSTRA_DATA_DIR}/Velstra.cf.example)
foreach(script postinst prerm postrm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/${script}.in ${packaging}/${script} @ONLY)
  list(APPEND VELSTRA_MAINTAINER_SCRIPTS ${packaging}/${script})
endforeach()

include(${PROJECT_SOURCE_DIR}/cmake/ManPages.cmake)
velstra_man_page(velstrad 8 ${PROJECT_SOURCE_DIR}/docs/velstrad.md
  "feed a web server's log files live to monitoring clients")
velstra_man_page(velstra-tail 1 ${PROJECT_SOURCE_DIR}/docs/velstra-tail.md
  "list or follow the log files a velstrad offers")
velstra_man_page(velstra-web 1 ${PROJECT_SOURCE_DIR}/docs/velstra-web.md
  "show the live log feeds of velstrad daemons in a browser")

install(TARGETS velstrad RUNTIME DESTINATION ${VELSTRA_DAEMON_DIR})
install(TARGETS velstra-tail RUNTIME DESTINATION bin)
# velstra-web is built where its HTTP library is installed.
if(TARGET velstra-web)
  install(TARGETS velstra-web RUNTIME DESTINATION bin)
endif()
# A stripped install (the package's) also drops the compiler's notes, as
# Debian's own tools do.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(exe \"${VELSTRA_DAEMON_DIR}/velstrad\" bin/velstra-tail bin/velstra-web)
      set(file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${exe}\")
      if(EXISTS \"\${file}\")
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note \"\${file}\")
      endif()
    endforeach()
  endif()
")
install(FILES ${PROJECT_SOURCE_DIR}/packaging/Velstra.cf.example DESTINATION ${VELSTRA_DATA_DIR})
# Every document; the install check finds one left out.
set(VELSTRA_DOCS building configuration log-messages performance protocol reliability security
  velstra-tail velstra-web velstrad)
list(TRANSFORM VELSTRA_DOCS PREPEND ${PROJECT_SOURCE_DIR}/docs/)
list(TRANSFORM VELSTRA_DOCS APPEND .md)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${VELSTRA_DOCS} ${PROJECT_SOURCE_DIR}/packaging/Velstra.cf.example
  ${packaging}/copyright ${packaging}/changelog.Debian.gz DESTINATION ${VELSTRA_DOC_DIR})

# The unit and the tmpfiles.d file name the daemon by its absolute path and
# link to it, so they are written at install time, when the prefix is final
# (`cmake --install --prefix` may change it).
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(VELSTRA_STATE_DIR \"${VELSTRA_STATE_DIR}\")
  set(VELSTRA_CONFIG_DIR \"${VELSTRA_CONFIG_DIR}\")
  set(VELSTRA_DOC_PATH \"\${prefix}/${VELSTRA_DOC_DIR}\")
  file(RELATIVE_PATH VELSTRA_DAEMON_LINK \"${VELSTRA_STATE_DIR}\" \"\${prefix}/${VELSTRA_DAEMON_DIR}/velstrad\")
  file(RELATIVE_PATH VELSTRA_CONFIG_LINK \"${VELSTRA_STATE_DIR}\" \"${VELSTRA_CONFIG_DIR}/Velstra.cf\")
  foreach(pair
      \"velstrad.service.in|${VELSTRA_SYSTEMD_UNIT_DIR}/velstrad.service\"
      \"velstra.sysusers.in|${VELSTRA_SYSUSERS_DIR}/velstra.conf\"
      \"velstra.tmpfiles.in|${VELSTRA_TMPFILES_DIR}/velstra.conf\")
    string(REPLACE \"|\" \";\" pair \"\${pair}\")
    list(GET pair 0 template)
    list(GET pair 1 destination)
    set(file \"\$ENV{DESTDIR}\${prefix}/\${destination}\")
    message(STATUS \"Installing: \${file}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/\${template}\" \"\${file}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${file}\")
  endforeach()
")

# Debian package. CPack carries the maintainer scripts as they are; the
# package ships no file below /etc, so it has no conffiles.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velstra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VELSTRA_DEBIAN_REVISION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "live feed of web server log files to monitoring clients")
# The summary is the first line of the field; this is the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "velstrad runs on a web server and sends what is appended to its log files,
live, to remote monitoring clients over TCP, in compressed and encrypted
frames of a POP3-like line protocol. velstra-tail is a command-line client
that lists and follows such feeds; velstra-web shows them in a browser.

The daemon runs as the system user velstra under a hardened systemd unit.
The first install writes its configuration, with a fresh password and key,
to ${VELSTRA_CONFIG_DIR}/Velstra.cf; the daemon writes nowhere but in
${VELSTRA_STATE_DIR}.")
set(CPACK_PACKAGE_CONTACT "${VELSTRA_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELSTRA_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${VELSTRA_PACKAGE_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VELSTRA_HOMEPAGE_URL}")
# The maintainer scripts run systemd-sysusers and systemd-tmpfiles; the
# daemon and the client look up "tcp" and service names in netbase's
# /etc/protocols and /etc/services, without which no port opens.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "netbase, systemd | systemd-standalone-sysusers | systemd-sysusers, systemd | systemd-standalone-tmpfiles | systemd-tmpfiles")
find_program(VELSTRA_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VELSTRA_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libc6, libgcc-s1, libstdc++6, zlib1g")
  if(TARGET velstra-web)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libssl3")
  endif()
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${VELSTRA_MAINTAINER_SCRIPTS})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_STRIP_FILES ON)
include(CPack)

if(VELSTRA_TESTS)
  # What the build has besides the daemon and velstra-tail.
  set(expect EXPECT_WEB=0 EXPECT_MAN=0 SANITIZED=0)
  if(TARGET velstra-web)
    list(TRANSFORM expect REPLACE "EXPECT_WEB=0" "EXPECT_WEB=1")
  endif()
  if(Python3_Interpreter_FOUND)
    list(TRANSFORM expect REPLACE "EXPECT_MAN=0" "EXPECT_MAN=1")
  endif()
  if(VELSTRA_SANITIZE OR VELSTRA_TSAN)
    list(TRANSFORM expect REPLACE "SANITIZED=0" "SANITIZED=1")
  endif()
  set(checks ${PROJECT_SOURCE_DIR}/tests/install)
  set(package_version ${PROJECT_VERSION}-${VELSTRA_DEBIAN_REVISION})
  add_test(NAME install_tree COMMAND ${checks}/check-install.sh ${CMAKE_BINARY_DIR} ${CMAKE_COMMAND})
  add_test(NAME install_man_pages COMMAND ${checks}/check-man.sh ${CMAKE_BINARY_DIR})
  add_test(NAME install_debian_package
    COMMAND ${checks}/check-package.sh ${CMAKE_BINARY_DIR} ${CMAKE_CPACK_COMMAND} ${package_version})
  add_test(NAME install_operator
    COMMAND ${checks}/check-operator.sh ${CMAKE_BINARY_DIR} ${CMAKE_CPACK_COMMAND} ${package_version})
  set_tests_properties(install_tree install_man_pages install_debian_package install_operator PROPERTIES
    ENVIRONMENT "${expect}" SKIP_RETURN_CODE 77 TIMEOUT 300 LABELS install)
  # Both build the package in the build tree's install step.
  set_tests_properties(install_debian_package install_operator PROPERTIES RESOURCE_LOCK velstra_package)
endif()
