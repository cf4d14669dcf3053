# Cross-compiling for Linux on arm64 with Debian's aarch64 cross compiler
# (g++-aarch64-linux-gnu) against the arm64 library packages installed
# beside the host's (multiarch: /usr/lib/aarch64-linux-gnu), the built
# programs run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(KORVANE_CROSS_TRIPLE aarch64-linux-gnu)
find_program(CMAKE_C_COMPILER NAMES ${KORVANE_CROSS_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KORVANE_CROSS_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_STRIP NAMES ${KORVANE_CROSS_TRIPLE}-strip REQUIRED)
find_program(CMAKE_NM NAMES ${KORVANE_CROSS_TRIPLE}-nm REQUIRED)
find_program(CMAKE_OBJDUMP NAMES ${KORVANE_CROSS_TRIPLE}-objdump REQUIRED)
set(CMAKE_LIBRARY_ARCHITECTURE ${KORVANE_CROSS_TRIPLE})

# Libraries and headers of the target only: the cross compiler's own root,
# the multiarch folders below /, and KORVANE_CROSS_ROOT, a folder of arm64
# packages unpacked by hand (those Debian cannot install beside their amd64
# builds). Programs come from the host.
set(KORVANE_CROSS_ROOT "" CACHE PATH "Unpacked arm64 packages searched beside the system's")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KORVANE_CROSS_ROOT)
set(CMAKE_FIND_ROOT_PATH /usr/${KORVANE_CROSS_TRIPLE} ${KORVANE_CROSS_ROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests, test discovery and any other run of a built program go through
# qemu; programs a test starts run through the kernel's binfmt_misc entry for
# arm64, which tools/steps/arm64.sh registers.
find_program(KORVANE_QEMU NAMES qemu-aarch64-static qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KORVANE_QEMU})

# pkg-config (which FindOpenSSL asks first) reads the arm64 packages' files,
# those unpacked into KORVANE_CROSS_ROOT first.
set(ENV{PKG_CONFIG_LIBDIR}
    ${KORVANE_CROSS_ROOT}/usr/lib/${KORVANE_CROSS_TRIPLE}/pkgconfig:/usr/lib/${KORVANE_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
