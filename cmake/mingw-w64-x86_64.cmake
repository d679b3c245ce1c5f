# Cross toolchain for the Windows x86-64 build: Debian's mingw-w64 with
# POSIX threads (std::thread, std::jthread), everything linked statically.
# RODIRAVO_WINDEPS_PREFIX names the dependency prefix (scripts/windows-deps).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-gcc-ranlib-posix CACHE FILEPATH "")
set(CMAKE_CROSSCOMPILING_EMULATOR wine CACHE STRING "")
if(DEFINED ENV{RODIRAVO_WINDEPS_PREFIX} AND NOT RODIRAVO_WINDEPS_PREFIX)
  set(RODIRAVO_WINDEPS_PREFIX "$ENV{RODIRAVO_WINDEPS_PREFIX}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RODIRAVO_WINDEPS_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${RODIRAVO_WINDEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only: the zlib import library sits beside the static one.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
