# packaging.cmake: the Debian packages, built by CPack from the install
# components of cmake/install.cmake:
#   libpbxlink0    the runtime component: the shared library
#   libpbxlink-dev the dev component: header, development link, pkg-config
#                  file, CMake package; the integration guide, the protocol
#                  and the example host under /usr/share/doc
#   pbxlink-tools  the tools component (pbxhost, pbxsim, their man pages and
#                  texts, the service and the daily trace-pruning timer),
#                  only when this build has the tools; its maintainer
#                  scripts make the service's user and directories, enable
#                  the timer, restart the service on an upgrade and stop it
#                  on removal
# `cpack -G DEB` in the build directory writes them; lintian finds no error
# in them (the package test checks both). Included from the root
# CMakeLists.txt after cmake/install.cmake.

set(PBX_DEB_MAINTAINER "pbxlink developers <pbxlink@example.org>")
set(PBX_DEB_DIR ${PROJECT_BINARY_DIR}/debian)
set(PBX_DEB_PACKAGES libpbxlink0 libpbxlink-dev)
set(CPACK_COMPONENTS_ALL runtime dev)
if(TARGET pbxhost OR TARGET pbxsim)
  list(APPEND PBX_DEB_PACKAGES pbxlink-tools)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()

# Every package carries its copyright and changelog, as Debian requires.
find_program(PBX_GZIP gzip)
if(PBX_GZIP)
  add_custom_command(OUTPUT ${PBX_DEB_DIR}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PBX_DEB_DIR}
    COMMAND ${PBX_GZIP} -9nc ${PROJECT_SOURCE_DIR}/cmake/debian/changelog > ${PBX_DEB_DIR}/changelog.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog)
  add_custom_target(pbxlink_debian_changelog ALL DEPENDS ${PBX_DEB_DIR}/changelog.gz)
endif()
foreach(package IN LISTS PBX_DEB_PACKAGES)
  if(package STREQUAL libpbxlink0)
    set(component runtime)
  elseif(package STREQUAL libpbxlink-dev)
    set(component dev)
  else()
    set(component tools)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  if(PBX_GZIP)
    install(FILES ${PBX_DEB_DIR}/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endif()
endforeach()

# The texts each package's reader needs, beside its copyright: a host's
# developer the integration guide, the protocol and the example host; the
# tools' user the database's and the simulator's texts, which pbxhost(1)
# and pbxsim(1) point to.
install(FILES ${PROJECT_SOURCE_DIR}/docs/integration.md ${PROJECT_SOURCE_DIR}/docs/protocol.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libpbxlink-dev COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/examples/minimal_host.c
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/libpbxlink-dev/examples COMPONENT dev)
if(TARGET pbxhost)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/pbxhost-database.md ${PROJECT_SOURCE_DIR}/docs/api.md
    ${PROJECT_SOURCE_DIR}/docs/openapi.json DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/pbxlink-tools COMPONENT tools)
endif()
if(TARGET pbxsim)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/pbxsim.md
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/pbxlink-tools COMPONENT tools)
endif()

# The library package tells the dynamic linker's cache about its library.
file(WRITE ${PBX_DEB_DIR}/runtime/triggers "activate-noawait ldconfig\n")

set(CPACK_PACKAGE_NAME pbxlink)
set(CPACK_PACKAGE_VENDOR "pbxlink developers")
set(CPACK_PACKAGE_CONTACT "${PBX_DEB_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Absolute destinations (the service's conffile in /etc) need the staging
# directory to be DESTDIR, with the packaged prefix as the install prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PBX_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libpbxlink0)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PBX_DEB_DIR}/runtime/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "driver library linking a hotel PMS to its telephone exchange
pbxlink carries a property-management system's guest-room jobs (check-in,
check-out, outside line, wake-up calls) to the hotel's PBX, takes call
charges, room status and wake-up results from it, and supervises the link.
The host application loads the library and calls its one export, Run.

This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libpbxlink-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libpbxlink0 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "driver library linking a hotel PMS to its telephone exchange (development)
pbxlink carries a property-management system's guest-room jobs to the
hotel's PBX and posts call charges, room status and wake-up results back.

This package holds what a host needs to build against the library: the C
header pbxlink/driver_context.h, the pkg-config file and the CMake package
(find_package(pbxlink CONFIG), target pbxlink::pbxlink).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME pbxlink-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION comm)
# pbxhost loads the library with dlopen, which dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libpbxlink0 (= ${PROJECT_VERSION}), adduser")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "host and PBX simulator for the pbxlink driver
pbxhost runs the pbxlink driver against a PBX over TCP or a serial line,
keeps its job queue and the records it receives in an SQLite database, and
comes with a systemd service. pbxsim simulates a PBX that speaks the same
protocol, for tests and demonstrations.")
set(PBX_TOOLS_MAINTAINER_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/tools)
if(EXISTS ${PBX_TOOLS_MAINTAINER_SCRIPTS}/postinst)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA
    ${PBX_TOOLS_MAINTAINER_SCRIPTS}/postinst ${PBX_TOOLS_MAINTAINER_SCRIPTS}/prerm
    ${PBX_TOOLS_MAINTAINER_SCRIPTS}/postrm ${PBX_TOOLS_MAINTAINER_SCRIPTS}/conffiles)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)

# The package test: builds the packages into a temporary directory, checks
# what each holds and runs lintian on them. It installs nothing, and
# packaging a sanitized build is no use, so it stays out of that build.
find_program(PBX_DPKG_DEB dpkg-deb)
if(PBX_BUILD_STATIC AND TARGET pbxlink_static)
  set(PBX_DEB_STATIC 1)
else()
  set(PBX_DEB_STATIC 0)
endif()
if(PBX_BUILD_TESTS AND NOT PBX_SANITIZE AND PBX_DPKG_DEB)
  add_test(NAME Package.DebianPackagesHoldTheirPartsAndPassLintian
    COMMAND sh ${PROJECT_SOURCE_DIR}/tests/install/package_test.sh
            ${PROJECT_BINARY_DIR} ${PROJECT_VERSION} "${PBX_DEB_PACKAGES}" ${CMAKE_INSTALL_LIBDIR}
            $<IF:$<CONFIG:>,noconfig,$<LOWER_CASE:$<CONFIG>>> ${PBX_DEB_STATIC})
  set_tests_properties(Package.DebianPackagesHoldTheirPartsAndPassLintian PROPERTIES
    TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()
