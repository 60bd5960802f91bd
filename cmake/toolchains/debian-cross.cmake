# What the two cross toolchain files share: Debian's cross compilers for
# PELLOMAR_TARGET_TRIPLE, and the user-mode emulator that runs the target's
# programs here (CTest, test discovery and the tests that start the built
# programs all go through CMAKE_CROSSCOMPILING_EMULATOR).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${PELLOMAR_TARGET_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${PELLOMAR_TARGET_TRIPLE})

set(CMAKE_C_COMPILER ${PELLOMAR_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PELLOMAR_TARGET_TRIPLE}-g++)

# Target libraries and packages (GoogleTest's CMake files among them) come
# from the multiarch directories; programs like pkg-config from this machine.
set(CMAKE_FIND_ROOT_PATH /usr/${PELLOMAR_TARGET_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# -L: where the emulator finds the target's dynamic loader and libc (Debian's
# libc6-*-cross, which the cross compiler links against).
find_program(PELLOMAR_QEMU ${PELLOMAR_TARGET_QEMU})
if(PELLOMAR_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PELLOMAR_QEMU} -L /usr/${PELLOMAR_TARGET_TRIPLE})
else()
  message(WARNING
    "${PELLOMAR_TARGET_QEMU} not found: the build works, but its tests cannot run here "
    "(Debian: apt-get install qemu-user).")
endif()
