# Shared build helpers: every library and program of the project goes through
# these so warnings, include paths and install rules stay identical.

# Warnings are errors on our own code only (not on what we include from
# outside), applied per target so nothing leaks into the exported targets.
function(vornsim_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  # GCC's flow analysis reports false "maybe uninitialized" inside the standard
  # library (std::function in std::regex) once sanitizer instrumentation is on.
  if((VORNSIM_SANITIZE OR VORNSIM_TSAN) AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()

set(VORNSIM_PC_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/library.pc.in)
set(VORNSIM_CONFIG_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/vornsimConfig.cmake.in)

# vornsim_add_library(NAME HEADER <public header> SOURCES ... [DEPS ...] [PC_REQUIRES ...] [PC_LIBS ...])
# Builds a static library with its public header under include/<folder>/,
# installs it with a pkg-config file and exports it as vornsim::NAME.
function(vornsim_add_library name)
  cmake_parse_arguments(ARG "" "HEADER;DESCRIPTION" "SOURCES;DEPS;PC_REQUIRES;PC_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  add_library(vornsim::${name} ALIAS ${name})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  vornsim_warnings(${name})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  install(TARGETS ${name} EXPORT vornsimTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  get_filename_component(folder ${ARG_HEADER} DIRECTORY)
  get_filename_component(folder ${folder} NAME)
  install(FILES ${ARG_HEADER} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${folder})

  set(PC_NAME ${name})
  set(PC_DESCRIPTION "${ARG_DESCRIPTION}")
  list(JOIN ARG_PC_REQUIRES " " PC_REQUIRES)
  list(JOIN ARG_PC_LIBS " " PC_LIBS)
  configure_file(${VORNSIM_PC_TEMPLATE} ${PROJECT_BINARY_DIR}/pkgconfig/vornsim-${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/vornsim-${name}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

# The CMake package: find_package(vornsim) gives vornsim::utils, vornsim::tcpip, ...
function(vornsim_install_package)
  include(CMakePackageConfigHelpers)
  set(dest ${CMAKE_INSTALL_LIBDIR}/cmake/vornsim)
  install(EXPORT vornsimTargets NAMESPACE vornsim:: DESTINATION ${dest})
  configure_package_config_file(${VORNSIM_CONFIG_TEMPLATE}
    ${PROJECT_BINARY_DIR}/vornsimConfig.cmake INSTALL_DESTINATION ${dest})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/vornsimConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/vornsimConfig.cmake
    ${PROJECT_BINARY_DIR}/vornsimConfigVersion.cmake DESTINATION ${dest})
endfunction()
