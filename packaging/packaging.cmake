# What `cmake --install` puts in place, and the Debian package that CPack's
# DEB generator makes of it (`cpack -G DEB` in the build directory): the
# program, its manual page, its configuration (conffiles in the package), and
# systemd units that are installed but not enabled.

set(VANTROPE_PACKAGE_MAINTAINER "Vantrope developers <vantrope@example.org>"
    CACHE STRING "The Maintainer field of the Debian package")

# The manual page carries the project's version, compressed as Debian wants it.
set(MAN_PAGE ${CMAKE_CURRENT_BINARY_DIR}/vantrope.1)
configure_file(doc/vantrope.1 ${MAN_PAGE} @ONLY)
find_program(GZIP gzip REQUIRED)
add_custom_command(OUTPUT vantrope.1.gz
                   COMMAND ${GZIP} -9nc ${MAN_PAGE} > vantrope.1.gz
                   DEPENDS ${MAN_PAGE} VERBATIM)
string(TIMESTAMP VANTROPE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(packaging/changelog.in changelog @ONLY)
add_custom_command(OUTPUT changelog.gz
                   COMMAND ${GZIP} -9nc changelog > changelog.gz
                   DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog VERBATIM)
add_custom_target(compressed_documents ALL DEPENDS vantrope.1.gz changelog.gz)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS vantrope RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vantrope.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The configuration goes where the install's prefix keeps it, decided at
# install time as GNUInstallDirs does: /etc for /usr (the package), /etc/opt/X
# for /opt/X, else <prefix>/etc.
install(CODE "set(VANTROPE_SOURCE \"${CMAKE_CURRENT_SOURCE_DIR}\")")
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(vantrope_etc "/etc")
  elseif(CMAKE_INSTALL_PREFIX MATCHES "^/opt/")
    set(vantrope_etc "/etc${CMAKE_INSTALL_PREFIX}")
  else()
    set(vantrope_etc "${CMAKE_INSTALL_PREFIX}/etc")
  endif()
  file(INSTALL "${VANTROPE_SOURCE}/packaging/vantrope.cfg" DESTINATION "${vantrope_etc}/vantrope")
  file(INSTALL "${VANTROPE_SOURCE}/packaging/vantrope.default" DESTINATION "${vantrope_etc}/default"
       RENAME vantrope)
]])
install(FILES packaging/run-as-mail-user.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES packaging/vantrope.service packaging/vantrope.timer packaging/vantrope.path
        DESTINATION lib/systemd/system)
install(FILES packaging/vantrope.tmpfiles DESTINATION lib/tmpfiles.d RENAME vantrope.conf)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantrope)
set(CPACK_PACKAGE_VENDOR "the Vantrope developers")
set(CPACK_PACKAGE_CONTACT "${VANTROPE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "move the mail waiting in a Binkley-style outbound to a directory per node")
# The first line of the Description field is the summary above.
set(CPACK_PACKAGE_DESCRIPTION
    "Vantrope takes the FidoNet mail that waits in a Binkley-style outbound for
the nodes listed in vantrope.cfg and moves it into a directory per node:
packets become .pkt files under a free name, the files that flow files list
are copied and then emptied or deleted as their line says, and the outbound
is cleaned up. Nothing is deleted before its copy is on disk.
.
A systemd service with a timer and a path unit comes with it, installed but
not enabled.")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# A Debian package lies in /usr and /etc whatever prefix the build was
# configured with: cpack installs with the prefix /usr (and so the
# configuration in /etc) under a staging directory, the files outside the
# prefix put in place by the install itself.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
# Debian strips what dh_strip strips: also the compiler's .comment and .note sections.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/strip_sections.cmake)
# The Depends field is computed by dpkg-shlibdeps: without it the package
# would depend on nothing.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/packaging/cpack_checks.cmake)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/prerm ${CMAKE_CURRENT_SOURCE_DIR}/packaging/postrm
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
