# CMake toolchain for the Windows build: x86-64 MinGW-w64 with the POSIX
# thread model (the win32 model has no std::mutex in GCC 12), static
# executables that need no DLL, and only the private prefix
# (QT70_WIN_PREFIX, made by scripts/build-windows) and MinGW's own tree as
# places to find headers, libraries and packages: the build machine's
# /usr/include never reaches the cross compiler.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QT70_WIN_HOST x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${QT70_WIN_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QT70_WIN_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${QT70_WIN_HOST}-windres)

if(NOT QT70_WIN_PREFIX)
  set(QT70_WIN_PREFIX ${CMAKE_CURRENT_LIST_DIR}/../build-windows/prefix)
endif()
get_filename_component(QT70_WIN_PREFIX "${QT70_WIN_PREFIX}" ABSOLUTE)
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QT70_WIN_PREFIX)

set(CMAKE_FIND_ROOT_PATH ${QT70_WIN_PREFIX} /usr/${QT70_WIN_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_PREFIX_PATH ${QT70_WIN_PREFIX})

# pkg-config reads the prefix's files only, and names what the static
# libraries need in turn (zlib and Winsock for libxml2).
set(PKG_CONFIG_ARGN --static)
set(ENV{PKG_CONFIG_LIBDIR} ${QT70_WIN_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs, and GoogleTest's discovery of their tests, run under wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine-run)
