# Read by cpack before it packages (CPACK_PROJECT_CONFIG_FILE). The native
# package's dependencies come from dpkg-shlibdeps (Debian's dpkg-dev), which
# cpack runs on the programs that file(1) calls ELF: without either, the
# package would depend on nothing and yurnlog would not find toml++.
if(CPACK_DEBIAN_PACKAGE_SHLIBDEPS)
  find_program(_pellomar_shlibdeps dpkg-shlibdeps)
  find_program(_pellomar_file file)
  if(NOT _pellomar_shlibdeps OR NOT _pellomar_file)
    message(FATAL_ERROR "the .deb needs dpkg-shlibdeps and file for its dependencies: "
                        "apt-get install dpkg-dev file (or .ci/install-packages.sh packages)")
  endif()
endif()
