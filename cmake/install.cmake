# install.cmake: what `cmake --install` puts in place, in three components
# that the Debian packages follow (cmake/packaging.cmake):
#   runtime  the shared library libpbxlink.so.<version> and its soname link
#   dev      the header, the development link, the pkg-config file and the
#            CMake package (find_package(pbxlink 0.1 CONFIG) gives
#            pbxlink::pbxlink); the static library when PBX_BUILD_STATIC asks
#   tools    pbxhost and pbxsim, their man pages and the service, when built
# Included from the root CMakeLists.txt after every target is defined. The
# tests of these rules are registered at the end.

# Debian keeps libraries in a directory per architecture (multiarch), for
# /usr/local as well as for /usr; elsewhere GNUInstallDirs decides. A
# CMAKE_INSTALL_LIBDIR given on the command line, or set before, wins.
if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND CMAKE_LIBRARY_ARCHITECTURE AND EXISTS /etc/debian_version)
  set(CMAKE_INSTALL_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}" CACHE PATH "Object code libraries")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PBX_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/pbxlink)

# In-tree users (add_subdirectory) see the same name and include path as
# users of the installed package.
if(NOT TARGET pbxlink::pbxlink)
  add_library(pbxlink::pbxlink ALIAS pbxlink)
endif()
target_include_directories(pbxlink INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)

install(TARGETS pbxlink EXPORT pbxlinkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/pbxlink/driver_context.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/pbxlink COMPONENT dev)

# The static library carries the driver's internals as well; it is built and
# installed only when asked for, as a plain archive (no CMake target).
if(PBX_BUILD_STATIC AND TARGET pbxlink_static)
  install(TARGETS pbxlink_static ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
endif()

# The CMake package: relocatable, found from any prefix it is installed to.
install(EXPORT pbxlinkTargets NAMESPACE pbxlink:: FILE pbxlinkTargets.cmake
  DESTINATION ${PBX_CMAKE_PACKAGE_DIR} COMPONENT dev)
file(WRITE ${PROJECT_BINARY_DIR}/pbxlinkConfig.cmake
  "# pbxlinkConfig.cmake: the imported target pbxlink::pbxlink, the shared\n"
  "# driver library with its include directory.\n"
  "include(\"\${CMAKE_CURRENT_LIST_DIR}/pbxlinkTargets.cmake\")\n")
# One soname per major version, so any 0.x satisfies a request for 0.1.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/pbxlinkConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/pbxlinkConfig.cmake ${PROJECT_BINARY_DIR}/pbxlinkConfigVersion.cmake
  DESTINATION ${PBX_CMAKE_PACKAGE_DIR} COMPONENT dev)

# The pkg-config file names the prefix it is installed under, which is known
# only at install time (`cmake --install --prefix`, CPack's staging), so it is
# written then from a template that carries the rest.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(PBX_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(PBX_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
file(WRITE ${PROJECT_BINARY_DIR}/pbxlink.pc.in
  "prefix=@PBX_PC_PREFIX@\n"
  "libdir=${PBX_PC_LIBDIR}\n"
  "includedir=${PBX_PC_INCLUDEDIR}\n"
  "\n"
  "Name: pbxlink\n"
  "Description: Driver library linking a hotel PMS host to a PBX\n"
  "Version: ${PROJECT_VERSION}\n"
  "Libs: -L\${libdir} -lpbxlink\n"
  "Cflags: -I\${includedir}\n")
# Installs that run at once (a test's and CPack's) each get a file of their own.
install(CODE "
  set(PBX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  string(MD5 pbx_pc_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(pbx_pc_file \"${PROJECT_BINARY_DIR}/pc/\${pbx_pc_dir}/pbxlink.pc\")
  configure_file(\"${PROJECT_BINARY_DIR}/pbxlink.pc.in\" \"\${pbx_pc_file}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
       TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES \"\${pbx_pc_file}\")
" COMPONENT dev)

# The tools, when this build has them. Their man pages are made at build
# time from the programs' own help (every command's, so every option is on
# the page) and a hand-written template for the rest (tools/man), then
# compressed as Debian wants them. The script fails the build when a page
# would lack an option that --help-all (pbxhost) or --help (pbxsim) names.
find_program(PBX_MAN_PYTHON3 python3)
find_program(PBX_GZIP gzip)
set(PBX_MAN_PAGES)
set(PBX_MAN_HELP_pbxhost --help-all)
set(PBX_MAN_HELP_pbxsim --help)
# A text the help names by its path in the source tree is named by its
# packaged one (cmake/packaging.cmake installs them).
set(PBX_MAN_REWRITES
  --rewrite=docs/pbxhost-database.md=/usr/share/doc/pbxlink-tools/pbxhost-database.md
  --rewrite=docs/api.md=/usr/share/doc/pbxlink-tools/api.md
  --rewrite=docs/openapi.json=/usr/share/doc/pbxlink-tools/openapi.json
  --rewrite=docs/pbxsim.md=/usr/share/doc/pbxlink-tools/pbxsim.md
  --rewrite=docs/integration.md=/usr/share/doc/libpbxlink-dev/integration.md
  --rewrite=docs/protocol.md=/usr/share/doc/libpbxlink-dev/protocol.md)
# The page's date: today, or SOURCE_DATE_EPOCH's day for a reproducible build.
string(TIMESTAMP PBX_MAN_DATE "%Y-%m-%d" UTC)
foreach(tool pbxhost pbxsim)
  if(NOT TARGET ${tool})
    continue()
  endif()
  install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  if(PBX_MAN_PYTHON3 AND PBX_GZIP)
    set(page ${PROJECT_BINARY_DIR}/man/${tool}.1)
    set(template ${PROJECT_SOURCE_DIR}/tools/man/${tool}.1.in)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${PBX_MAN_PYTHON3} ${PROJECT_SOURCE_DIR}/tools/man/help_to_man.py
              --program $<TARGET_FILE:${tool}> --name ${tool} --version ${PROJECT_VERSION}
              --date ${PBX_MAN_DATE} --template ${template} --output ${page}
              --check=${PBX_MAN_HELP_${tool}} ${PBX_MAN_REWRITES}
      COMMAND ${PBX_GZIP} -9nf ${page}
      DEPENDS ${tool} ${template} ${PROJECT_SOURCE_DIR}/tools/man/help_to_man.py
      COMMENT "Man page of ${tool} from its help and tools/man/${tool}.1.in")
    list(APPEND PBX_MAN_PAGES ${page}.gz)
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  endif()
endforeach()
if((TARGET pbxhost OR TARGET pbxsim) AND NOT (PBX_MAN_PYTHON3 AND PBX_GZIP))
  message(STATUS "The tools' man pages are not made: they need python3 and gzip "
    "(scripts/deps.sh installs them)")
endif()
if(PBX_MAN_PAGES)
  add_custom_target(pbxlink_man_pages ALL DEPENDS ${PBX_MAN_PAGES})
endif()

# The service that runs `pbxhost run`: its unit, the conffile with its link
# options, the daily timer (and its oneshot service) that runs
# `pbxhost prune-traces`, and the rule that removes old trace files. The
# units name the packaged paths (/usr/bin, /etc/default); an install under
# another prefix gets them rewritten to that prefix, which is known only at
# install time.
set(PBX_SERVICE_DIR ${PROJECT_SOURCE_DIR}/tools/pbxhost/packaging)
if(TARGET pbxhost AND EXISTS ${PBX_SERVICE_DIR}/pbxhost.service)
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(pbx_etc /etc)
    else()
      set(pbx_etc \"\${CMAKE_INSTALL_PREFIX}/etc\")
    endif()
    file(INSTALL DESTINATION \"\${pbx_etc}/default\" TYPE FILE RENAME pbxhost
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
         FILES \"${PBX_SERVICE_DIR}/pbxhost.default\")
    # The service, and the daily timer and its service that prune the trace.
    foreach(pbx_unit_file pbxhost.service pbxhost-prune-traces.service pbxhost-prune-traces.timer)
      file(READ \"${PBX_SERVICE_DIR}/\${pbx_unit_file}\" pbx_unit)
      string(REPLACE \"/usr/bin/pbxhost\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/pbxhost\" pbx_unit \"\${pbx_unit}\")
      string(REPLACE \"/etc/default/pbxhost\" \"\${pbx_etc}/default/pbxhost\" pbx_unit \"\${pbx_unit}\")
      string(MD5 pbx_unit_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
      file(WRITE \"${PROJECT_BINARY_DIR}/service/\${pbx_unit_dir}/\${pbx_unit_file}\" \"\${pbx_unit}\")
      file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
           PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
           FILES \"${PROJECT_BINARY_DIR}/service/\${pbx_unit_dir}/\${pbx_unit_file}\")
    endforeach()
  " COMPONENT tools)
  install(FILES ${PBX_SERVICE_DIR}/pbxhost.tmpfiles DESTINATION lib/tmpfiles.d RENAME pbxhost.conf
    COMPONENT tools)
endif()

# Tests: the version the header carries, the set-up script, the export
# check, and an install into a temporary prefix that two C consumers build
# and run against (one through find_package, one, the minimal example host,
# through pkg-config, run against pbxsim, or a scripted PBX when the build has
# no pbxsim). A sanitized library cannot
# be linked by a plain consumer, so the install test stays out of that build.
if(PBX_BUILD_TESTS)
  add_executable(pbxlink_header_version ${PROJECT_SOURCE_DIR}/tests/install/header_version.c)
  target_include_directories(pbxlink_header_version PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_compile_definitions(pbxlink_header_version PRIVATE
    PROJECT_MAJOR=${PROJECT_VERSION_MAJOR} PROJECT_MINOR=${PROJECT_VERSION_MINOR}
    PROJECT_PATCH=${PROJECT_VERSION_PATCH})
  target_compile_options(pbxlink_header_version PRIVATE ${PBX_WARNINGS})
  add_test(NAME Install.HeaderVersionIsTheProjectVersion COMMAND pbxlink_header_version)

  # scripts/deps.sh as root, through sudo, without sudo and without apt.
  add_test(NAME Setup.DepsInstallsOrSaysHow COMMAND sh ${PROJECT_SOURCE_DIR}/tests/install/deps_test.sh
    ${PROJECT_SOURCE_DIR})

  # The export check must refuse what the shared library must never be:
  # Run without its version, and any export beside it.
  file(WRITE ${PROJECT_BINARY_DIR}/decoy_unversioned.map "{ global: Run; local: *; };\n")
  file(WRITE ${PROJECT_BINARY_DIR}/decoy_extra.map "PBXLINK_0 { global: Run; Extra; local: *; };\n")
  foreach(decoy unversioned extra)
    add_library(pbxlink_export_decoy_${decoy} SHARED ${PROJECT_SOURCE_DIR}/tests/install/export_decoy.c)
    target_link_options(pbxlink_export_decoy_${decoy} PRIVATE
      -Wl,--version-script=${PROJECT_BINARY_DIR}/decoy_${decoy}.map)
  endforeach()
  add_test(NAME SharedLibrary.ExportCheckRefusesRunWithoutItsVersion
    COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/check_exports.sh $<TARGET_FILE:pbxlink_export_decoy_unversioned>)
  add_test(NAME SharedLibrary.ExportCheckRefusesASecondExport
    COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/check_exports.sh $<TARGET_FILE:pbxlink_export_decoy_extra>)
  set_tests_properties(SharedLibrary.ExportCheckRefusesRunWithoutItsVersion PROPERTIES
    PASS_REGULAR_EXPRESSION "Run@@PBXLINK_0 is not exported")
  set_tests_properties(SharedLibrary.ExportCheckRefusesASecondExport PROPERTIES
    PASS_REGULAR_EXPRESSION "unexpected exports:[\r\n]+[^\r\n]*Extra@@PBXLINK_0")

  if(NOT PBX_SANITIZE)
    # The example host runs against pbxsim when this build has it, else
    # against the scripted peer.
    if(TARGET pbxsim)
      set(PBX_INSTALL_PEER pbxsim $<TARGET_FILE:pbxsim>)
    else()
      add_executable(pbxlink_scripted_peer ${PROJECT_SOURCE_DIR}/tests/install/scripted_peer.c)
      target_compile_options(pbxlink_scripted_peer PRIVATE ${PBX_WARNINGS})
      set(PBX_INSTALL_PEER scripted $<TARGET_FILE:pbxlink_scripted_peer>)
    endif()
    add_test(NAME Install.ConsumersBuildAndRunAgainstATemporaryPrefix
      COMMAND sh ${PROJECT_SOURCE_DIR}/tests/install/install_test.sh
              ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR} ${PROJECT_VERSION}
              ${PBX_INSTALL_PEER} ${CMAKE_C_COMPILER})
    set_tests_properties(Install.ConsumersBuildAndRunAgainstATemporaryPrefix PROPERTIES TIMEOUT 120)
  endif()
endif()
