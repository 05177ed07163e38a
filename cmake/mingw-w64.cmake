# Cross-compiles for Windows x86-64 with Debian's MinGW-w64 (the posix thread model,
# which C++ threads need). Dependencies are looked up only in the MinGW sysroot and in
# the folder where scripts/build-windows-deps.sh puts cJSON and GoogleTest.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TERNLINK_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TERNLINK_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TERNLINK_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TERNLINK_MINGW_PREFIX}-windres)

if(NOT TERNLINK_WINDOWS_DEPS)
  set(TERNLINK_WINDOWS_DEPS ${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps)
endif()
get_filename_component(TERNLINK_WINDOWS_DEPS ${TERNLINK_WINDOWS_DEPS} ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH /usr/${TERNLINK_MINGW_PREFIX} ${TERNLINK_WINDOWS_DEPS}/cjson ${TERNLINK_WINDOWS_DEPS}/gtest)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything the DLL and the programs need from the compiler's runtime (libgcc,
# libstdc++, winpthread) and zlib is linked in, so they import only system DLLs.
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
