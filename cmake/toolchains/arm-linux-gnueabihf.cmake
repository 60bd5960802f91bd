# 32-bit ARM boards (Debian armhf): Debian's g++-arm-linux-gnueabihf, the
# target's libraries from multiarch (/usr/lib/arm-linux-gnueabihf), and
# qemu-arm to run the built programs and the tests on this machine.
set(PELLOMAR_TARGET_TRIPLE arm-linux-gnueabihf)
set(PELLOMAR_TARGET_PROCESSOR arm)
set(PELLOMAR_TARGET_DEB_ARCH armhf)
set(PELLOMAR_TARGET_QEMU qemu-arm)
set(PELLOMAR_TARGET_LOADER /lib/ld-linux-armhf.so.3)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

# A 32-bit board still has files past 2 GiB and a clock past 2038: glibc
# gives 64-bit off_t and time_t on request. Every object is built so, the
# tests included, so that they agree on the layout of every struct.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
