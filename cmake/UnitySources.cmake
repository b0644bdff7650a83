# Batched compilation of the big targets: several sources compiled as one
# unit, so that the headers they share (Beast, Asio, nlohmann/json, gtest) are
# parsed and their templates instantiated once per batch instead of once per
# file.
#
#   kelto_unity_sources(<target> <batch size> <source>...)
#
# The sources are grouped by folder (src/api, src/service, tests/store, ...:
# the first two parts of the path below the source root), each group cut into
# as few batches of at most <batch size> files as it takes, of near-equal
# size; a folder of one file is compiled as it is. A new file then
# reshuffles the batches of its own folder only. Each
# batch is a file ${CMAKE_BINARY_DIR}/unity/<target>_<group>_<n>.cc of
# `#include "<path below the source root>"` lines, compiled with the source
# root on the include path: the same text in every clone of the tree, so that
# the compiler cache (paths relative to the checkout) serves another clone as
# well. A batch file is written only when its text changes, so that running
# CMake again rebuilds nothing.
#
# With KELTO_UNITY_BUILD=OFF the sources are compiled one by one.
#
# All files of a batch share one translation unit, and which files share one
# changes as files come and go, so within one folder:
# - a file-local name (anonymous namespace, static) is defined by one file
#   only, and no file-local overload may be a better match for a call in
#   another file than the function that call means;
# - a `using namespace` or `#pragma GCC diagnostic` reaches the files after
#   it (push and pop the pragma);
# - inside namespace kelto, `testing::` names kelto::testing as soon as any
#   file before declared it: gtest's own names are written `::testing::`.
# Sources that cannot share a unit (a main(), a definition another program
# replaces at link time) are added to the target on their own.

option(KELTO_UNITY_BUILD "Compile the sources of the big targets in batches of several files" ON)

function(kelto_unity_sources target batch_size)
  if(NOT KELTO_UNITY_BUILD OR batch_size LESS 2)
    target_sources(${target} PRIVATE ${ARGN})
    return()
  endif()

  # Group by folder, in a stable order.
  set(groups)
  foreach(source IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE
      OUTPUT_VARIABLE absolute)
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${absolute}" NORMALIZE inside)
    if(NOT inside)
      message(FATAL_ERROR "kelto_unity_sources(${target}): ${source} is outside the source tree")
    endif()
    cmake_path(RELATIVE_PATH absolute BASE_DIRECTORY "${CMAKE_SOURCE_DIR}" OUTPUT_VARIABLE relative)
    set(group "top")  # a file right below src/, tests/, ...
    if(relative MATCHES "^[^/]+/([^/]+)/")
      string(MAKE_C_IDENTIFIER "${CMAKE_MATCH_1}" group)  # src/api/x.cc -> api
    endif()
    list(APPEND groups ${group})
    list(APPEND group_${group} "${relative}")
  endforeach()
  list(REMOVE_DUPLICATES groups)
  list(SORT groups)

  set(directory "${CMAKE_BINARY_DIR}/unity")
  set(written)   # the batch files
  set(direct)    # sources compiled as they are: alone in their folder
  set(batched)   # sources compiled through a batch
  foreach(group IN LISTS groups)
    set(members ${group_${group}})
    list(SORT members)
    list(LENGTH members count)
    if(count EQUAL 1)
      list(APPEND direct "${CMAKE_SOURCE_DIR}/${members}")
      continue()
    endif()
    math(EXPR batches "(${count} + ${batch_size} - 1) / ${batch_size}")
    # The first <extra> batches take one file more than the rest.
    math(EXPR base "${count} / ${batches}")
    math(EXPR extra "${count} % ${batches}")
    set(next 0)
    foreach(batch RANGE 1 ${batches})
      set(size ${base})
      if(batch LESS_EQUAL extra)
        math(EXPR size "${size} + 1")
      endif()
      set(text "// Written by cmake/UnitySources.cmake: ${size} sources of ${target} as one unit.\n")
      foreach(offset RANGE 1 ${size})
        list(GET members ${next} member)
        string(APPEND text "#include \"${member}\"\n")
        list(APPEND batched "${CMAKE_SOURCE_DIR}/${member}")
        math(EXPR next "${next} + 1")
      endforeach()
      set(file "${directory}/${target}_${group}_${batch}.cc")
      set(old "")
      if(EXISTS "${file}")
        file(READ "${file}" old)
      endif()
      if(NOT old STREQUAL text)
        file(WRITE "${file}" "${text}")
      endif()
      list(APPEND written "${file}")
    endforeach()
  endforeach()

  # Batches of an earlier configuration (a folder that lost files) go.
  file(GLOB stale "${directory}/${target}_*.cc")
  foreach(file IN LISTS stale)
    if(NOT file IN_LIST written)
      file(REMOVE "${file}")
    endif()
  endforeach()

  target_sources(${target} PRIVATE ${written} ${direct})
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}")
  # The batched sources stay listed (for IDEs), but only the batches are compiled.
  target_sources(${target} PRIVATE ${batched})
  set_source_files_properties(${batched} PROPERTIES HEADER_FILE_ONLY ON)
endfunction()
