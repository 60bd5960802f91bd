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

# The target's programs need its dynamic loader and libraries. Debian's
# multiarch packages (libc6:armhf and the like, which the target's GoogleTest
# and toml++ bring) put them where the loader looks on this machine's own
# root, next to the target's other libraries: the emulator then runs from /.
# With only the cross compiler's libc (libc6-*-cross), -L points it at that.
# Never a mix: a loader of one and a libc of the other crash in fork().
find_program(PELLOMAR_QEMU ${PELLOMAR_TARGET_QEMU})
if(PELLOMAR_QEMU)
  if(EXISTS ${PELLOMAR_TARGET_LOADER})
    set(CMAKE_CROSSCOMPILING_EMULATOR ${PELLOMAR_QEMU} -L /)
  else()
    set(CMAKE_CROSSCOMPILING_EMULATOR ${PELLOMAR_QEMU} -L /usr/${PELLOMAR_TARGET_TRIPLE})
  endif()
else()
  message(WARNING
    "${PELLOMAR_TARGET_QEMU} not found: the build works, but its tests cannot run here "
    "(Debian: apt-get install qemu-user).")
endif()
