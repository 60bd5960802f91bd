# Installing (cmake --install) and the .deb packages (cpack -G DEB).
#
# Programs to bin, their man pages (the logger is a system daemon: section 8;
# the tools are user commands: section 1), the systemd unit and the udev rule
# in the system's directories, the README among the docs.
#
# Two components, one package each: pellomar, what goes on the board (every
# install() without a COMPONENT, see CMAKE_INSTALL_DEFAULT_COMPONENT_NAME),
# and ecusim, the simulated ECU with its units for trying the service: a
# test tool, which a board in a car never runs.
include(GNUInstallDirs)

# The system directories: where this machine's systemd and udev say (on
# Debian 12 both are under /lib), overridable for other layouts.
find_package(PkgConfig QUIET)
set(_unit_dir /lib/systemd/system)
set(_udev_dir /lib/udev)
if(PKG_CONFIG_FOUND)
  pkg_get_variable(_pc_unit_dir systemd systemdsystemunitdir)
  pkg_get_variable(_pc_udev_dir udev udevdir)
  if(_pc_unit_dir)
    set(_unit_dir ${_pc_unit_dir})
  endif()
  if(_pc_udev_dir)
    set(_udev_dir ${_pc_udev_dir})
  endif()
endif()
set(PELLOMAR_SYSTEMD_UNIT_DIR ${_unit_dir} CACHE PATH "Where the systemd unit is installed")
set(PELLOMAR_UDEV_RULES_DIR ${_udev_dir}/rules.d CACHE PATH "Where the udev rule is installed")
set(PELLOMAR_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/pellomar)
set(PELLOMAR_ECUSIM_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/pellomar-ecusim)
set(PELLOMAR_SYSUSERS_DIR ${CMAKE_INSTALL_PREFIX}/lib/sysusers.d)
if(PKG_CONFIG_FOUND)
  pkg_get_variable(_pc_sysusers_dir systemd sysusersdir)
  if(_pc_sysusers_dir)
    set(PELLOMAR_SYSUSERS_DIR ${_pc_sysusers_dir})
  endif()
endif()
set(PELLOMAR_SYSUSERS_DIR ${PELLOMAR_SYSUSERS_DIR} CACHE PATH "Where the logger's sysusers.d file is installed")

install(TARGETS Pellomar yurnlog pellomar-offload pellomar-web
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS ecusim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ecusim)

# Man pages, gzipped as Debian keeps them.
set(PELLOMAR_UDEV_RULE ${PELLOMAR_UDEV_RULES_DIR}/60-pellomar.rules)
foreach(page Pellomar.8 yurnlog.1 ecusim.1 pellomar-offload.1 pellomar-web.1)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  configure_file(packaging/man/${page} ${CMAKE_BINARY_DIR}/man/${page} @ONLY)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.gz
    COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/man/${page}
    DEPENDS ${CMAKE_BINARY_DIR}/man/${page}
    COMMENT "gzip ${page}")
  list(APPEND _man_pages ${CMAKE_BINARY_DIR}/man/${page}.gz)
  set(component pellomar)
  if(page STREQUAL "ecusim.1")
    set(component ecusim)
  endif()
  install(FILES ${CMAKE_BINARY_DIR}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
          COMPONENT ${component})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${_man_pages})

# The units name the installed programs, so they are written at install
# time, for the prefix installed to (cpack's /usr, or cmake --install
# --prefix): the logger's, and the web page's beside it.
install(CODE "
  set(PELLOMAR_INSTALL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  foreach(unit pellomar pellomar-web pellomar-offload)
    configure_file(\"${CMAKE_SOURCE_DIR}/packaging/\${unit}.service.in\"
                   \"${CMAKE_BINARY_DIR}/install/\${unit}.service\" @ONLY)
  endforeach()
")
install(FILES ${CMAKE_BINARY_DIR}/install/pellomar.service
              ${CMAKE_BINARY_DIR}/install/pellomar-web.service
              ${CMAKE_BINARY_DIR}/install/pellomar-offload.service
              packaging/pellomar-offload.timer
        DESTINATION ${PELLOMAR_SYSTEMD_UNIT_DIR})
install(FILES packaging/60-pellomar.rules DESTINATION ${PELLOMAR_UDEV_RULES_DIR})
install(FILES packaging/pellomar.sysusers DESTINATION ${PELLOMAR_SYSUSERS_DIR} RENAME pellomar.conf)
install(FILES README.md DESTINATION ${PELLOMAR_DOC_DIR})
# The licence in Debian's machine-readable form, and the changelog gzipped
# as Debian keeps a native package's: in each package's doc directory.
install(FILES packaging/deb/copyright DESTINATION ${PELLOMAR_DOC_DIR})
install(FILES packaging/deb/copyright DESTINATION ${PELLOMAR_ECUSIM_DOC_DIR} COMPONENT ecusim)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/doc/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/doc
  COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/packaging/deb/changelog > ${CMAKE_BINARY_DIR}/doc/changelog.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/deb/changelog
  COMMENT "gzip changelog")
add_custom_target(changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/doc/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/doc/changelog.gz DESTINATION ${PELLOMAR_DOC_DIR})
install(FILES ${CMAKE_BINARY_DIR}/doc/changelog.gz DESTINATION ${PELLOMAR_ECUSIM_DOC_DIR}
        COMPONENT ecusim)
# Trying the service without an adapter: ecusim as a unit on /dev/ecu, and
# the logger's drop-in for its pseudo-terminal.
install(FILES packaging/try/ecusim.service packaging/try/ecusim.conf
        DESTINATION ${PELLOMAR_ECUSIM_DOC_DIR}/examples COMPONENT ecusim)
# pellomar-offload's settings, as --setup starts them (it writes the file).
install(FILES packaging/offload.toml DESTINATION ${PELLOMAR_DOC_DIR}/examples)

# ------------------------------------------------------------ .deb packages
# cpack -G DEB rather than dpkg-buildpackage: the one CMake build that the
# tests ran on makes the package, for the board's architecture too, with no
# second build description (debian/) to keep in step.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL pellomar ecusim)
set(CPACK_PACKAGE_NAME pellomar)
set(CPACK_DEBIAN_PELLOMAR_PACKAGE_NAME pellomar)
set(CPACK_DEBIAN_ECUSIM_PACKAGE_NAME pellomar-ecusim)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Pellomar")
set(CPACK_PACKAGE_CONTACT "Pellomar developers <pellomar@localhost>")
# Each package's summary is the first line of its description.
set(CPACK_DEBIAN_PELLOMAR_DESCRIPTION
    "headless ECU data logger for a small Linux board
Pellomar logs an engine control unit's configuration and realtime data from
its 19200-baud serial line into yurnlog files, one per recording, and runs as
a systemd service bound to the USB serial adapter (/dev/ecu). With yurnlog,
which checks, shows and exports the logs, pellomar-offload, which sends them
home, and pellomar-web, the board's web page.")
set(CPACK_DEBIAN_ECUSIM_DESCRIPTION
    "simulated ECU for trying and testing Pellomar
ecusim plays the engine control unit on a pseudo-terminal: a drive paced as
on a 19200-baud line, and the faults a test needs. With the units for
trying pellomar.service without an adapter (in the examples).")
# Absolute destinations (the unit, the rule) go into the package, not onto
# this machine: cpack installs with DESTDIR and the prefix /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://localhost/pellomar")
# The maintainer scripts are the logger's: the simulated ECU has none.
set(CPACK_DEBIAN_PELLOMAR_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/deb/postinst
    ${CMAKE_SOURCE_DIR}/packaging/deb/prerm
    ${CMAKE_SOURCE_DIR}/packaging/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES ON)
# Without dpkg-shlibdeps (dpkg-dev) and file, cpack would make a package
# that depends on nothing; it stops instead, with what to install.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/packaging/cpack-checks.cmake)
if(CMAKE_CROSSCOMPILING)
  # dpkg-shlibdeps reads only this machine's architecture, so the target's
  # dependencies are said here: what the programs' newest symbol versions
  # need (GLIBC_2.34, GLIBCXX_3.4.30 of g++ 12, GCC_3.5 on armhf). .ci/run
  # checks the cross-built programs against these.
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${PELLOMAR_TARGET_DEB_ARCH})
  # One string: two would be a list, joined with ';' in the control file.
  set(_cxx_runtime "libc6 (>= 2.34), libgcc-s1 (>= 3.5), libstdc++6 (>= 12)")
  string(CONCAT CPACK_DEBIAN_PELLOMAR_PACKAGE_DEPENDS
         "${_cxx_runtime}, libtomlplusplus3 (>= 3.2.0), "
         "libncursesw6 (>= 6), libtinfo6 (>= 6), libmicrohttpd12 (>= 0.9.75), libsystemd0")
  set(CPACK_DEBIAN_ECUSIM_PACKAGE_DEPENDS "${_cxx_runtime}")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
# yurnlog report inlines dygraphs from where Debian's package puts it;
# pellomar-offload runs rsync and ssh.
set(CPACK_DEBIAN_PELLOMAR_PACKAGE_RECOMMENDS "libjs-dygraphs, rsync, openssh-client")
set(CPACK_DEBIAN_PELLOMAR_PACKAGE_SUGGESTS pellomar-ecusim)
# Up to 0.3.0, ecusim and its examples came in pellomar: their package
# takes them over from such a pellomar still installed (else dpkg refuses
# to overwrite /usr/bin/ecusim).
set(CPACK_DEBIAN_ECUSIM_PACKAGE_REPLACES "pellomar (<= 0.3.0)")
include(CPack)
