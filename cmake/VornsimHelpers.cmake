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

# vornsim_build_library(NAME SOURCES ... [DEPS ...]): a static library of the
# build tree, made the way every library of the project is: include paths from
# the repository root, the private base layer, warnings as errors. Not
# installed by itself (the simulator's own libraries stay in the build tree).
function(vornsim_build_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/vornsim>)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  # Header-only and known to the build tree alone: no installed or exported
  # library names it, so none depends on another through it.
  target_link_libraries(${name} PRIVATE $<BUILD_INTERFACE:vornsim_base>)
  vornsim_warnings(${name})
endfunction()

# vornsim_add_library(NAME HEADER <public header> SOURCES ... [DEPS ...] [PC_REQUIRES ...] [PC_LIBS ...])
# Builds the static library libvornsim_NAME.a and installs it with its public
# header under include/vornsim/<folder>/ and a pkg-config file, as component
# NAME of the CMake package (target vornsim::NAME). Installed names carry the
# project's name so they cannot meet the system's own (/usr/include/net/...);
# consumers still write #include "net/tcpip.h".
function(vornsim_add_library name)
  cmake_parse_arguments(ARG "" "HEADER;DESCRIPTION" "SOURCES;DEPS;PC_REQUIRES;PC_LIBS" ${ARGN})
  vornsim_build_library(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS})
  add_library(vornsim::${name} ALIAS ${name})
  # The libraries are C++ inside: a program linked as C (a project that
  # enables only C) needs the C++ runtime named.
  target_link_libraries(${name} INTERFACE $<$<LINK_LANGUAGE:C>:stdc++>)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON
    OUTPUT_NAME vornsim_${name} EXPORT_NAME ${name})
  install(TARGETS ${name} EXPORT vornsim_${name}Targets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  get_filename_component(folder ${ARG_HEADER} DIRECTORY)
  get_filename_component(folder ${folder} NAME)
  install(FILES ${ARG_HEADER} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vornsim/${folder}
    COMPONENT development)
  set_property(GLOBAL APPEND PROPERTY VORNSIM_LIBRARIES ${name})
  set_property(GLOBAL PROPERTY VORNSIM_DEPS_${name} ${ARG_DEPS})

  set(PC_NAME ${name})
  set(PC_DESCRIPTION "${ARG_DESCRIPTION}")
  list(JOIN ARG_PC_REQUIRES " " PC_REQUIRES)
  # A C program linking through pkg-config needs the C++ runtime too.
  list(JOIN ARG_PC_LIBS " " PC_LIBS)
  string(APPEND PC_LIBS " -lstdc++")
  vornsim_pc_locations(PC_PREFIX PC_LIBDIR PC_INCLUDEDIR)
  configure_file(${VORNSIM_PC_TEMPLATE} ${PROJECT_BINARY_DIR}/pkgconfig/vornsim-${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/vornsim-${name}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endfunction()

# The prefix, library and include folders as a pkg-config file sees them:
# relative to the file's own folder (so an installed or unpacked tree can be
# moved) however deep the library folder is (lib/x86_64-linux-gnu), or
# absolute where the install folders were given as absolute paths.
function(vornsim_pc_locations prefix_var libdir_var includedir_var)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(prefix "${CMAKE_INSTALL_PREFIX}")
  else()
    set(prefix "\${pcfiledir}")
    cmake_path(APPEND CMAKE_INSTALL_LIBDIR pkgconfig OUTPUT_VARIABLE pcdir)
    cmake_path(NORMAL_PATH pcdir)
    string(REPLACE "/" ";" parts "${pcdir}")
    foreach(part IN LISTS parts)
      if(part STREQUAL "..")
        message(FATAL_ERROR "CMAKE_INSTALL_LIBDIR must stay inside the prefix: ${CMAKE_INSTALL_LIBDIR}")
      elseif(NOT part STREQUAL "" AND NOT part STREQUAL ".")
        string(APPEND prefix "/..")
      endif()
    endforeach()
  endif()
  foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
      set(${kind} "${CMAKE_INSTALL_${kind}}")
    else()
      set(${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
    endif()
  endforeach()
  set(${prefix_var} "${prefix}" PARENT_SCOPE)
  set(${libdir_var} "${LIBDIR}" PARENT_SCOPE)
  set(${includedir_var} "${INCLUDEDIR}" PARENT_SCOPE)
endfunction()

# The CMake package: find_package(vornsim [COMPONENTS utils tcpip ...]) gives
# vornsim::utils, vornsim::tcpip, ...; each component has a targets file of its
# own, so a consumer of tcpip alone never needs X11 (which only qvl uses).
function(vornsim_install_package)
  include(CMakePackageConfigHelpers)
  set(dest ${CMAKE_INSTALL_LIBDIR}/cmake/vornsim)
  get_property(libraries GLOBAL PROPERTY VORNSIM_LIBRARIES)
  set(VORNSIM_COMPONENT_TABLE "")
  foreach(name IN LISTS libraries)
    install(EXPORT vornsim_${name}Targets NAMESPACE vornsim:: DESTINATION ${dest}
      COMPONENT development)
    # Dependencies: other components by name, outside packages by the
    # namespace of their targets (Threads::Threads -> Threads).
    get_property(deps GLOBAL PROPERTY VORNSIM_DEPS_${name})
    set(components "")
    set(packages "")
    foreach(dep IN LISTS deps)
      if(dep IN_LIST libraries)
        list(APPEND components ${dep})
      elseif(dep MATCHES "^([A-Za-z0-9_]+)::")
        list(APPEND packages ${CMAKE_MATCH_1})
      endif()
    endforeach()
    string(APPEND VORNSIM_COMPONENT_TABLE
      "set(_vornsim_components_of_${name} \"${components}\")\n"
      "set(_vornsim_packages_of_${name} \"${packages}\")\n")
  endforeach()
  set(VORNSIM_COMPONENTS "${libraries}")
  configure_package_config_file(${VORNSIM_CONFIG_TEMPLATE}
    ${PROJECT_BINARY_DIR}/vornsimConfig.cmake INSTALL_DESTINATION ${dest})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/vornsimConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/vornsimConfig.cmake
    ${PROJECT_BINARY_DIR}/vornsimConfigVersion.cmake DESTINATION ${dest} COMPONENT development)
endfunction()

# vornsim_gzip(<input> <output>): output is input compressed at build time
# (gzip -n: no name or time stamp, so every build gives the same bytes).
function(vornsim_gzip input output)
  get_filename_component(name ${output} NAME)
  get_filename_component(folder ${output} DIRECTORY)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" sh ${input} ${output}
    DEPENDS ${input} VERBATIM)
  add_custom_target(gzip_${name} ALL DEPENDS ${output})
endfunction()

# vornsim_install_man(<page.N>): installs the manual page compressed, as the
# system's own pages are.
function(vornsim_install_man page)
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${name})
  vornsim_gzip(${page} ${PROJECT_BINARY_DIR}/man/${name}.gz)
  install(FILES ${PROJECT_BINARY_DIR}/man/${name}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
    COMPONENT runtime)
endfunction()
