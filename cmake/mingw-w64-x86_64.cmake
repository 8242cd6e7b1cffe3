# Cross-compiling Brelk.dll for 64-bit Windows with MinGW-w64 (Debian's
# mingw-w64 packages). The posix thread model is needed for std::thread,
# std::mutex and std::condition_variable; the C++ runtime and winpthread are
# linked statically so that Brelk.dll needs nothing beside it.
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BRELK_MINGW_TRIPLE x86_64-w64-mingw32)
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

# Windows programs built here run under Wine.
find_program(BRELK_WINE wine)
if(BRELK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BRELK_WINE})
endif()
