# 64-bit ARM boards (Debian arm64): Debian's g++-aarch64-linux-gnu, the
# target's libraries from multiarch (/usr/lib/aarch64-linux-gnu), and
# qemu-aarch64 to run the built programs and the tests on this machine.
set(PELLOMAR_TARGET_TRIPLE aarch64-linux-gnu)
set(PELLOMAR_TARGET_PROCESSOR aarch64)
set(PELLOMAR_TARGET_DEB_ARCH arm64)
set(PELLOMAR_TARGET_QEMU qemu-aarch64)
set(PELLOMAR_TARGET_LOADER /lib/ld-linux-aarch64.so.1)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
