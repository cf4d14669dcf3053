# Cross-compiling for Windows x64 with MinGW-w64 (the posix thread model, so
# std::thread works), every program linked statically, the built programs run
# under Wine through tools/lib/wine-run.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KORVANE_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${KORVANE_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KORVANE_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KORVANE_MINGW_TRIPLE}-windres REQUIRED)
find_program(CMAKE_DLLTOOL NAMES ${KORVANE_MINGW_TRIPLE}-dlltool REQUIRED)
find_program(CMAKE_OBJDUMP NAMES ${KORVANE_MINGW_TRIPLE}-objdump REQUIRED)
# The packages' programs are stripped with MinGW's strip, named here rather
# than left to CMake's guess from the compiler's name.
find_program(CMAKE_STRIP NAMES ${KORVANE_MINGW_TRIPLE}-strip REQUIRED)

# Only the target's own headers and libraries; programs come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${KORVANE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread inside every binary: the programs then need
# no DLL but nvml.dll and the system's own.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -static)

# Tests, test discovery and any other run of a built program go through Wine.
get_filename_component(KORVANE_WINE_RUN ${CMAKE_CURRENT_LIST_DIR}/../tools/lib/wine-run ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KORVANE_WINE_RUN})
