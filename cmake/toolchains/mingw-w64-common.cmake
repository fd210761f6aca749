# What both mingw-w64 toolchain files share; each sets PBX_MINGW_TRIPLE and
# CMAKE_SYSTEM_PROCESSOR first. Debian's cross compilers with the POSIX
# thread model (the -posix names), the C and C++ runtimes linked in
# statically, and Wine to run the tests when it is there.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${PBX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PBX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PBX_MINGW_TRIPLE}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${PBX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No libgcc_s, libstdc++ or libwinpthread DLL beside ours: every program
# and the DLL carry their runtime inside.
set(PBX_MINGW_STATIC "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${PBX_MINGW_STATIC}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${PBX_MINGW_STATIC}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${PBX_MINGW_STATIC}")

# CTest runs the cross-built programs under Wine.
find_program(PBX_WINE wine)
if(PBX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PBX_WINE})
endif()
