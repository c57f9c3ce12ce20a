# cmake -DPAGE=docs/ARCHITECTURE.md -DLINKS=links.txt -P check_dependencies.cmake
# Holds the page's block of dependencies ("```dependencies", one line a
# target: "target: dep dep") against what the build links (LINKS, one line a
# target: "target:dep|dep"). Fails, naming each difference, when they differ.

cmake_minimum_required(VERSION 3.25)

# Reads "name<separator>deps" lines into the variables <prefix>_targets and
# <prefix>_<name> (the deps, sorted).
function(read_links prefix separator)
  set(targets)
  foreach(line IN LISTS ARGN)
    if(NOT line MATCHES "^([^: ]+):(.*)$")
      message(FATAL_ERROR "${PAGE}: not a line \"target: dep dep\" in the dependencies block: '${line}'")
    endif()
    set(target ${CMAKE_MATCH_1})
    string(STRIP "${CMAKE_MATCH_2}" deps)
    string(REGEX REPLACE "${separator}+" ";" deps "${deps}")
    list(SORT deps)
    list(APPEND targets ${target})
    set(${prefix}_${target} ${deps} PARENT_SCOPE)
  endforeach()
  set(${prefix}_targets ${targets} PARENT_SCOPE)
endfunction()

file(READ ${PAGE} page)
if(NOT page MATCHES "\n```dependencies\n([^`]*)```\n")
  message(FATAL_ERROR "${PAGE}: no block \"```dependencies\" ... \"```\"")
endif()
string(STRIP "${CMAKE_MATCH_1}" block)
string(REPLACE "\n" ";" listed "${block}")

file(STRINGS ${LINKS} built)
read_links(page " " ${listed})
read_links(build "[|]" ${built})

set(faults)
foreach(target IN LISTS build_targets)
  if(NOT target IN_LIST page_targets)
    list(APPEND faults "the build has the target ${target}, which the page does not list")
    continue()
  endif()
  foreach(dep IN LISTS build_${target})
    if(NOT dep IN_LIST page_${target})
      list(APPEND faults "${target} links ${dep}, which the page does not list")
    endif()
  endforeach()
  foreach(dep IN LISTS page_${target})
    if(NOT dep IN_LIST build_${target})
      list(APPEND faults "the page lists ${target}: ${dep}, which the build does not link")
    endif()
  endforeach()
endforeach()
foreach(target IN LISTS page_targets)
  if(NOT target IN_LIST build_targets)
    list(APPEND faults "the page lists the target ${target}, which the build does not have")
  endif()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "${PAGE} and the build differ:\n  ${text}")
endif()
message(STATUS "every target links what the page lists, and nothing else")
