# Cross-compiling Brelk.dll for 32-bit (x86) Windows with MinGW-w64 (Debian's
# mingw-w64 packages). The posix thread model is needed for std::thread,
# std::mutex and std::condition_variable; the C++ runtime and winpthread are
# linked statically so that Brelk.dll needs nothing beside it.
#   cmake -S . -B build-windows-x86 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(BRELK_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${BRELK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BRELK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${BRELK_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${BRELK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Only 64-bit Wine exists on these machines: x86 programs are built, not run.
