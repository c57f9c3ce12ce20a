# Debian packages, made by `cpack -G DEB` in a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr (scripts/package does both):
#   vornsim      the programs and their manual pages (needs libx11-6 to run)
#   vornsim-dev  the static libraries, headers, CMake package and pkg-config
#                files (programs built with qvl need libx11-dev)

set(CPACK_PACKAGE_NAME vornsim)
set(CPACK_PACKAGE_VENDOR "Vorn-Simulator developers")
set(VORNSIM_PACKAGE_MAINTAINER "Vorn-Simulator developers <vornsim@example.org>"
  CACHE STRING "Maintainer field of the Debian packages")
set(CPACK_PACKAGE_CONTACT "${VORNSIM_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME vornsim)
# dpkg-shlibdeps works out the run-time libraries (libc6, libstdc++6,
# libx11-6, ...) from the programs themselves.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
"simulator of a long-slit spectrograph control unit
vornsim stands in for the control unit of a long-slit spectrograph (decker,
prism, shutter and three calibration lamps) on a TCP port, so that
instrument-control software can be developed and tested without the
instrument. It shows a small X11 control panel or runs headless. vornctl
sends requests to it from the command line.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME vornsim-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libx11-dev")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
"Vorn-Simulator libraries (static) and headers
The four libraries of Vorn-Simulator for C and C++ programs: tcpip (a TCP
command server thread, client requests and UDP messages), ptlib (thread and
inter-process primitives), utils (debug trace, parameter and log files,
time, text and astronomy helpers) and qvl (an X11 widget toolkit). With a
CMake package (find_package(vornsim COMPONENTS ...)) and pkg-config files
(vornsim-utils, vornsim-tcpip, vornsim-ptlib, vornsim-qvl).")

# Each package carries the copyright and changelog files Debian asks for;
# a plain `cmake --install` leaves them out.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
vornsim_gzip(${PROJECT_BINARY_DIR}/debian/changelog ${PROJECT_BINARY_DIR}/debian/changelog.gz)
foreach(component runtime development)
  string(TOUPPER ${component} upper)
  set(docdir ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${docdir} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

include(CPack)
