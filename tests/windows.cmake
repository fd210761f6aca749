# The Windows test build: GoogleTest compiled from Debian's googletest
# sources with the project's own cross toolchain, and each test program run
# whole under Wine (CMAKE_CROSSCOMPILING_EMULATOR, set by the toolchain
# file), split into shards that CTest runs side by side.
#
# A program that Wine cannot start (a 32-bit one on a 64-bit-only Wine)
# exits 0 having run nothing, so the exit code proves nothing: a shard
# passes only when GoogleTest's closing line says that every test it ran
# passed and no line reports a failure.
set(PBX_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
  "GoogleTest sources, built with the project's toolchain for Windows")
if(NOT EXISTS ${PBX_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${PBX_GTEST_SOURCE_DIR}: install Debian's googletest "
    "(scripts/deps-windows.sh) or set PBX_GTEST_SOURCE_DIR")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${PBX_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# Newer GoogleTest sources name their targets GTest::... themselves.
foreach(library gtest gtest_main gmock)
  if(NOT TARGET GTest::${library})
    add_library(GTest::${library} ALIAS ${library})
  endif()
endforeach()

# Wine keeps its Windows installation in a prefix of the build's own, made
# on first use (scripts/test-windows.sh makes it and starts the wine server
# before CTest runs), without debug noise or installer prompts.
set(PBX_WINEPREFIX ${CMAKE_BINARY_DIR}/wine CACHE PATH "The Wine prefix the tests run in")
set(PBX_WINE_ENVIRONMENT "WINEPREFIX=${PBX_WINEPREFIX};WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=")

function(pbx_add_wine_gtest target shards)
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    set(name ${target}.shard${index})
    add_test(NAME ${name} COMMAND ${target} --gtest_color=no)
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "${PBX_WINE_ENVIRONMENT};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}"
      PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] [1-9][0-9]* tests?\\."
      FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\]")
  endforeach()
endfunction()
