# Cross build for 64-bit Windows with the MinGW-w64 compilers
# (Debian package g++-mingw-w64-x86-64).
#
# The compilers of the posix thread model: their std::thread, mutexes and
# condition variables are built on winpthreads, so -j, the Quake 2
# lookahead and the writing thread run as on Linux. (The default, win32
# model has no C++ threads.)
#
# The program is linked statically (libstdc++, libgcc, winpthreads and the
# C runtime's start-up code), so dorvanel.exe needs nothing beyond the DLLs
# that every Windows has; tests/windows_imports_test checks its imports.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)

# Headers and libraries come from the cross environment only; programs run
# during the build come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
