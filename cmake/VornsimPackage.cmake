# Debian packages, made by `cpack -G DEB` in a build configured with
# -DCMAKE_INSTALL_PREFIX=/usr (scripts/package does both):
#   vornsim      the programs and their manual pages (needs libx11-6 and
#                netbase to run)
#   vornsim-dev  the static libraries, headers, CMake package and pkg-config
#                files (programs built with qvl need libx11-dev, those built
#                with tcpip netbase)
#   python3-vornsim  the Python package vornsim (clients, Simulator, pytest
#                plugin), laid out as pip installs it; left out without python3
#                and its setuptools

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
# Maintainer scripts go in as 0755, whatever their mode in the tree.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME vornsim)
# dpkg-shlibdeps works out the run-time libraries (libc6, libstdc++6,
# libx11-6, ...) from the programs themselves and adds them to netbase, whose
# /etc/protocols the network library reads to look up "tcp".
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "netbase")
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
# Programs built with tcpip look protocols up in /etc/protocols (netbase).
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libx11-dev, netbase")
# The pkg-config files are one of two ways in (the CMake package the other).
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_RECOMMENDS "pkg-config")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
"Vorn-Simulator libraries (static) and headers
The four libraries of Vorn-Simulator for C and C++ programs: tcpip (a TCP
command server thread, client requests and UDP messages), ptlib (thread and
inter-process primitives), utils (debug trace, parameter and log files,
time, text and astronomy helpers) and qvl (an X11 widget toolkit). With a
CMake package (find_package(vornsim COMPONENTS ...)) and pkg-config files
(vornsim-utils, vornsim-tcpip, vornsim-ptlib, vornsim-qvl).")

# The Python package, built by setuptools (python_dist_packages.py) into the
# build tree: the same files and metadata as `pip install ./python`, without
# the licence file, which the copyright file carries.
file(STRINGS ${PROJECT_SOURCE_DIR}/python/pyproject.toml python_version REGEX "^version = ")
if(NOT python_version STREQUAL "version = \"${PROJECT_VERSION}\"")
  message(FATAL_ERROR "python/pyproject.toml has ${python_version}, the project ${PROJECT_VERSION}")
endif()
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  # setuptools builds the wheel; before version 70.1 with the wheel package.
  execute_process(COMMAND ${Python3_EXECUTABLE} -c
      "import importlib.util as u, setuptools; assert u.find_spec('setuptools.command.bdist_wheel') or u.find_spec('wheel')"
    RESULT_VARIABLE python_build_missing OUTPUT_QUIET ERROR_QUIET)
endif()
if(Python3_Interpreter_FOUND AND NOT python_build_missing)
  set(tree ${PROJECT_BINARY_DIR}/python-dist-packages)
  file(GLOB_RECURSE python_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/python/src/*.py
    ${PROJECT_SOURCE_DIR}/python/src/py.typed)
  add_custom_command(OUTPUT ${tree}.stamp
    COMMAND ${CMAKE_COMMAND} -E env PYTHONDONTWRITEBYTECODE=1 ${Python3_EXECUTABLE}
      ${CMAKE_CURRENT_LIST_DIR}/python_dist_packages.py ${PROJECT_SOURCE_DIR}/python
      ${PROJECT_BINARY_DIR}/python-wheel ${tree}
    COMMAND ${CMAKE_COMMAND} -E touch ${tree}.stamp
    DEPENDS ${python_sources} ${PROJECT_SOURCE_DIR}/python/pyproject.toml ${CMAKE_CURRENT_LIST_DIR}/python_dist_packages.py
    COMMENT "Laying out the Python package vornsim" VERBATIM)
  add_custom_target(python_dist_packages ALL DEPENDS ${tree}.stamp)
  install(DIRECTORY ${tree}/ DESTINATION lib/python3/dist-packages COMPONENT python EXCLUDE_FROM_ALL)
  list(APPEND CPACK_COMPONENTS_ALL python)
else()
  message(STATUS "python3 with setuptools (Debian packages python3-setuptools, python3-wheel) not found: "
                 "the Debian package python3-vornsim is left out")
endif()

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-vornsim)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, vornsim")
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "python3-pytest")
# Byte-compiled at installation and cleaned at removal, as Debian's own
# Python packages are.
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/debian/python3-vornsim/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/python3-vornsim/prerm)
set(CPACK_COMPONENT_PYTHON_DESCRIPTION
"Python clients and pytest fixtures for Vorn-Simulator
The Python package vornsim: clients for the command port and the control
channel of vornsim, a Simulator class that runs it on free loopback ports,
and a pytest plugin whose fixtures (vornsim, vornsim_command,
vornsim_control, vornsim_factory) a test uses by naming them. One simulator
serves a test session and is reset to a fresh start before each test.")

# Each package carries the copyright and changelog files Debian asks for;
# a plain `cmake --install` leaves them out.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
vornsim_gzip(${PROJECT_BINARY_DIR}/debian/changelog ${PROJECT_BINARY_DIR}/debian/changelog.gz)
foreach(component ${CPACK_COMPONENTS_ALL})
  string(TOUPPER ${component} upper)
  set(docdir ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${docdir} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

include(CPack)
