# Cross build for the AArch64 station board with Debian's cross compiler and
# the arm64 libraries installed through multiarch (/usr/lib/aarch64-linux-gnu).
#
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# Test programs run under qemu-user (CMAKE_CROSSCOMPILING_EMULATOR) against
# the arm64 run-time libraries of multiarch (libc6:arm64, libstdc++6:arm64 and
# the rest in /lib/aarch64-linux-gnu), as on the board. The emulated root is
# therefore "/", not /usr/aarch64-linux-gnu: that folder's dynamic loader
# (libc6-arm64-cross) would be paired with the multiarch libc.so.6 of another
# build, and threads then hang in pthread_create.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Headers of the arm64 -dev packages are in /usr/include (and
# /usr/include/aarch64-linux-gnu), their libraries in /usr/lib/aarch64-linux-gnu;
# CMAKE_LIBRARY_ARCHITECTURE makes find_library and find_package look in the
# arm64 folders, never in the host's /usr/lib/x86_64-linux-gnu.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the arm64 .pc files (and the architecture-free ones).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

find_program(TAGSTATION_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
if(TAGSTATION_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TAGSTATION_QEMU_AARCH64} -L /)
endif()
