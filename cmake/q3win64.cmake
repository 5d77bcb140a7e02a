# The Windows tree (build/win64, cross compiled with
# cmake/mingw-w64-x86_64.cmake): the Windows port layer and its portable core.
# Its programs run under wine64 with a prefix of their own in the tree.
add_compile_options(-Wall -Wextra)
if(Q3_WERROR)
  add_compile_options(-Werror)
endif()
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
# One self-contained program: no mingw run-time DLLs to find under wine.
add_link_options(-static -static-libgcc -static-libstdc++)

# Debug information: function descriptions and line tables (-g1), which is
# what a problem report's stack trace reads through dbghelp (module, function,
# file, line), without the types and local variables of full debug
# information; it compiles and above all links in much less time. Coming
# after the build type's -g, it is the one used. Q3_LINE_TABLES=OFF keeps
# the build type's full debug information.
option(Q3_LINE_TABLES "Function and line tables only as the debug information" ON)
if(Q3_LINE_TABLES)
  add_compile_options($<$<CONFIG:Debug>:-g1>)
endif()

# The cross compiler and linker take their heap in transparent huge pages, as
# in the Linux trees (cmake/q3.cmake); Q3_HUGE_PAGES=OFF leaves it as it is.
option(Q3_HUGE_PAGES "Compile and link with the heap in transparent huge pages" ON)
include(${CMAKE_CURRENT_LIST_DIR}/q3_env_launch.cmake)
if(Q3_HUGE_PAGES AND Q3_ENV_LAUNCH_OK)
  # The cross compilers' collector maps too (cmake/q3_huge_maps.cmake).
  include(${CMAKE_CURRENT_LIST_DIR}/q3_huge_maps.cmake)
  foreach(_lang C CXX)
    if(NOT CMAKE_${_lang}_COMPILER_LAUNCHER)
      set(CMAKE_${_lang}_COMPILER_LAUNCHER ${Q3_ENV_LAUNCH} GLIBC_TUNABLES=glibc.malloc.hugetlb=1
          ${Q3_HUGE_MAPS_ENV})
    endif()
    if(NOT CMAKE_${_lang}_LINKER_LAUNCHER)
      set(CMAKE_${_lang}_LINKER_LAUNCHER ${Q3_ENV_LAUNCH} GLIBC_TUNABLES=glibc.malloc.hugetlb=1)
    endif()
  endforeach()
endif()

# lld, when it is installed, links the programs and DLLs: a test program
# with the static GoogleTest and libstdc++ takes a few tenths of a second
# instead of several seconds with the GNU linker. The mingw-w64 drivers run
# the GNU linker whatever -fuse-ld says, so each link goes through
# cmake/q3_mingw_lld.sh, which runs the driver's linker command with lld.
# Q3_LLD=OFF keeps the GNU linker.
option(Q3_LLD "Link with lld when it is installed" ON)
if(Q3_LLD)
  find_program(Q3_LLD_PROGRAM ld.lld)
  mark_as_advanced(Q3_LLD_PROGRAM)
  if(Q3_LLD_PROGRAM)
    foreach(_lang C CXX)
      set(CMAKE_${_lang}_LINKER_LAUNCHER ${CMAKE_${_lang}_LINKER_LAUNCHER}
          ${CMAKE_SOURCE_DIR}/cmake/q3_mingw_lld.sh ${Q3_LLD_PROGRAM})
    endforeach()
    # The GNU linker's stack reserve (2 MiB, also every thread's default),
    # where lld would give 1 MiB: the programs run as they did.
    add_link_options(LINKER:--stack,2097152)
  endif()
endif()

# Static libraries: as in the Linux trees (cmake/q3.cmake), one run of the
# cross archiver writing members and index, after rm(1) of the old archive.
if(CMAKE_GENERATOR MATCHES "Ninja" AND CMAKE_HOST_UNIX AND CMAKE_AR)
  foreach(_lang C CXX)
    set(CMAKE_${_lang}_CREATE_STATIC_LIBRARY "rm -f <TARGET> && <CMAKE_AR> qcs <TARGET> <LINK_FLAGS> <OBJECTS>")
  endforeach()
endif()

find_program(Q3_WINE64 NAMES wine64 wine PATHS /usr/lib/wine)
set(Q3_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)

# q3_wine_test(<name> <program target> [seconds]): runs the program under
# wine64, headless, with the tree's prefix, within a time limit.
function(q3_wine_test name target)
  set(_seconds 120)
  if(ARGC GREATER 2)
    set(_seconds ${ARGV2})
  endif()
  add_test(NAME ${name}
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/q3_wine_run.sh ${Q3_WINE64} ${Q3_WINEPREFIX} ${_seconds}
            $<TARGET_FILE:${target}>)
endfunction()

# q3_wine_peer_test(<name> <program target> <peer kind> [seconds]): the same
# with a Linux peer (ryxd, troxecho or ciserver) on a free loopback port for the run
# (cmake/q3_wine_with_peer.sh).
function(q3_wine_peer_test name target kind)
  set(_seconds 120)
  if(ARGC GREATER 3)
    set(_seconds ${ARGV3})
  endif()
  add_test(NAME ${name}
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/q3_wine_with_peer.sh ${kind} ${Q3_HOST_BIN}/${kind} ${Q3_WINE64}
            ${Q3_WINEPREFIX} ${_seconds} $<TARGET_FILE:${target}>)
endfunction()

# The Linux peers of the wine tests (the bus daemon, the Trox echo server,
# the stand-in channel server):
# taken from a native tree that already has them (Q3_HOST_BIN, as
# scripts/test.sh passes its g++ tree), else built by the host's compilers in
# a native tree of their own with no tests.
set(Q3_HOST_BIN "" CACHE PATH "Folder holding native ryxd, troxecho and ciserver; empty builds them here")
if(Q3_HOST_BIN)
  add_custom_target(q3_host_peers)
else()
  include(ExternalProject)
  find_program(Q3_HOST_CC NAMES gcc cc clang PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(Q3_HOST_CXX NAMES g++ c++ clang++ PATHS /usr/bin NO_DEFAULT_PATH)
  set(Q3_HOST_BIN ${CMAKE_BINARY_DIR}/host-tree/bin)
  # Its own build runs apart from the outer one's job count: bounded here.
  set(Q3_HOST_JOBS 2 CACHE STRING "Parallel jobs of the native peers' build")
  ExternalProject_Add(q3_host_peers
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/host-tree
    CMAKE_GENERATOR Ninja
    CMAKE_ARGS -DCMAKE_C_COMPILER=${Q3_HOST_CC} -DCMAKE_CXX_COMPILER=${Q3_HOST_CXX}
               -DCMAKE_BUILD_TYPE=Debug -DQ3_TESTS=OFF -DQ3_BENCH=OFF -DQ3_FUZZ=OFF
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> -j ${Q3_HOST_JOBS} --target ryxd troxecho ciserver
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    EXCLUDE_FROM_ALL ON)
endif()

enable_testing()
# No mingw GoogleTest package: built here from the system's sources.
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
include_directories(${CMAKE_SOURCE_DIR}/quor3j)
add_subdirectory(quor3j/wincore)
add_subdirectory(quor3j/win32)
add_subdirectory(trox/win32)

# Unity builds: the sources of a Windows target that cmake/unity_libraries.txt
# puts in one batch of a Linux library (checked there to compile together,
# eight at a time in the listed order) compile as one translation unit here
# too, which parses <windows.h> and the standard headers once per batch
# instead of once per file. A source in no batch, or with settings of its
# own, compiles on its own; Q3_UNITY=OFF turns the batches off.
option(Q3_UNITY "Compile the listed library sources in unity batches" ON)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/unity_libraries.txt)
function(q3_unity_windows)
  if(NOT Q3_UNITY)
    return()
  endif()
  # Each listed source's batch: "<library>_<number>".
  file(STRINGS ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/unity_libraries.txt _lines REGEX "^[^#]")
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "[ \t]+" ";" _pair "${_line}")
    list(GET _pair 0 _lib)
    list(GET _pair 1 _src)
    if(NOT DEFINED _count_${_lib})
      set(_count_${_lib} 0)
    endif()
    math(EXPR _batch "${_count_${_lib}} / 8")
    math(EXPR _count_${_lib} "${_count_${_lib}} + 1")
    string(MD5 _id "${CMAKE_SOURCE_DIR}/${_src}")
    if(NOT DEFINED _batch_of_${_id})
      set(_batch_of_${_id} ${_lib}_${_batch})
      # The list's order is the order the batch was checked in (a source may
      # rely on what one before it declared, e.g. a using-directive).
      math(EXPR _pos "100000 + ${_count_${_lib}}")
      set(_pos_of_${_id} ${_pos})
    endif()
  endforeach()
  foreach(_dir IN LISTS ARGN)
    get_property(_targets DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_t IN LISTS _targets)
      get_target_property(_type ${_t} TYPE)
      if(_type STREQUAL "INTERFACE_LIBRARY" OR _type STREQUAL "UTILITY")
        continue()
      endif()
      get_target_property(_sources ${_t} SOURCES)
      get_target_property(_sdir ${_t} SOURCE_DIR)
      set(_abs_sources "")
      set(_keys "")
      foreach(_src IN LISTS _sources)
        if(_src MATCHES "\\$<" OR IS_ABSOLUTE "${_src}")
          set(_abs "${_src}")
        else()
          set(_abs "${_sdir}/${_src}")
        endif()
        get_filename_component(_abs "${_abs}" ABSOLUTE)
        list(APPEND _abs_sources "${_abs}")
        string(MD5 _id "${_abs}")
        if(NOT DEFINED _batch_of_${_id})
          continue()
        endif()
        set(_own "")
        foreach(_prop COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES
                      SKIP_UNITY_BUILD_INCLUSION)
          get_source_file_property(_value "${_abs}" TARGET_DIRECTORY ${_t} ${_prop})
          if(_value)
            set(_own 1)
          endif()
        endforeach()
        if(NOT _own)
          set(_key ${_batch_of_${_id}})
          list(APPEND _keys ${_key})
          list(APPEND _in_${_key} "${_pos_of_${_id}}|${_abs}")
        endif()
      endforeach()
      list(REMOVE_DUPLICATES _keys)
      set(_together "")
      set(_unity_sources "")
      foreach(_key IN LISTS _keys)
        list(LENGTH _in_${_key} _n)
        if(_n GREATER 1)
          set(_content "// Generated from cmake/unity_libraries.txt: batch ${_key} in ${_t}.\n")
          list(SORT _in_${_key})
          foreach(_entry IN LISTS _in_${_key})
            string(REGEX REPLACE "^[0-9]+\\|" "" _abs "${_entry}")
            string(APPEND _content "#include \"${_abs}\"\n")
            list(APPEND _together "${_abs}")
          endforeach()
          set(_file ${CMAKE_BINARY_DIR}/q3_unity/${_t}_${_key}.cxx)
          set(_old "")
          if(EXISTS ${_file})
            file(READ ${_file} _old)
          endif()
          if(NOT _old STREQUAL _content)
            file(WRITE ${_file} "${_content}")
          endif()
          list(APPEND _unity_sources ${_file})
        endif()
        unset(_in_${_key})
      endforeach()
      if(_unity_sources)
        set(_new_sources "")
        foreach(_abs IN LISTS _abs_sources)
          if(NOT _abs IN_LIST _together)
            list(APPEND _new_sources "${_abs}")
          endif()
        endforeach()
        set_property(TARGET ${_t} PROPERTY SOURCES ${_new_sources} ${_unity_sources})
      endif()
    endforeach()
  endforeach()
endfunction()
# Pipe.cpp reads <winsock2.h> (win32/WinPort.h), which must come before the
# <windows.h> of the support sources ahead of it in their batch.
set_source_files_properties(${CMAKE_SOURCE_DIR}/quor3j/support/Pipe.cpp DIRECTORY quor3j/win32
  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
q3_unity_windows(quor3j/wincore quor3j/win32 trox/win32)

# Precompiled headers: the Windows targets whose sources read headers first
# (`-include`, their own or a linked library's, e.g. win32/WinPosixAhead.h
# with the standard, POSIX-name and Windows headers) read them precompiled
# instead, where nearly all of a source's compile time went. Each list of
# such headers is compiled once per tree, by an object library
# q3_pch_<header> with the include directories of a library that reads it,
# and every target reading the same list reuses it: libraries and programs
# alike. A header that the first one already reads (WinSessionAhead.h reads
# WinPosixAhead.h) adds nothing to the list. The headers stay the first
# thing each source reads; a reusing target no longer takes the `-include`
# options from the libraries it links (their options hold it behind the
# target property Q3_AHEAD_PCH). Q3_WINDOWS_PCH=OFF turns this off.
option(Q3_WINDOWS_PCH "Read the Windows targets' forced first headers precompiled" ON)

# The headers <options> force (`-include <h>` or `SHELL:-include <h>`).
function(q3_forced_headers out options)
  set(_headers "")
  set(_next 0)
  foreach(_o IN LISTS options)
    if(_next)
      list(APPEND _headers "${_o}")
      set(_next 0)
    elseif(_o STREQUAL "-include")
      set(_next 1)
    elseif(_o MATCHES "^SHELL:-include[ \t]+(.+)$")
      list(APPEND _headers "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} "${_headers}" PARENT_SCOPE)
endfunction()

# The headers that the libraries <target> links force on it, in link order.
function(q3_inherited_headers out target)
  set(_headers "")
  set(_seen "")
  get_target_property(_queue ${target} LINK_LIBRARIES)
  while(_queue)
    list(POP_FRONT _queue _lib)
    if(NOT TARGET "${_lib}" OR _lib IN_LIST _seen)
      continue()
    endif()
    list(APPEND _seen ${_lib})
    get_target_property(_options ${_lib} INTERFACE_COMPILE_OPTIONS)
    if(_options)
      q3_forced_headers(_own "${_options}")
      list(APPEND _headers ${_own})
    endif()
    get_target_property(_more ${_lib} INTERFACE_LINK_LIBRARIES)
    if(_more)
      list(PREPEND _queue ${_more})
    endif()
  endwhile()
  set(${out} "${_headers}" PARENT_SCOPE)
endfunction()

function(q3_windows_pch)
  if(NOT Q3_WINDOWS_PCH)
    return()
  endif()
  set(_keys "")
  set(_forcing "")
  foreach(_dir IN LISTS ARGN)
    get_property(_targets DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_t IN LISTS _targets)
      get_target_property(_type ${_t} TYPE)
      if(NOT _type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
        continue()
      endif()
      get_target_property(_options ${_t} INTERFACE_COMPILE_OPTIONS)
      get_target_property(_more ${_t} COMPILE_OPTIONS)
      if("${_options};${_more}" MATCHES "-include")
        list(APPEND _forcing ${_t})
      endif()
      # C++ sources only: the precompiled headers are C++.
      get_target_property(_sources ${_t} SOURCES)
      set(_other ${_sources})
      list(FILTER _other EXCLUDE REGEX "\\.(cpp|cc|cxx|h|hpp)$")
      if(_other)
        continue()
      endif()
      get_target_property(_options ${_t} COMPILE_OPTIONS)
      set(_own "")
      if(_options)
        q3_forced_headers(_own "${_options}")
      endif()
      q3_inherited_headers(_inherited ${_t})
      set(_headers ${_own} ${_inherited})
      list(REMOVE_DUPLICATES _headers)
      if(NOT _headers)
        continue()
      endif()
      list(GET _headers 0 _first)
      file(STRINGS ${_first} _reads REGEX "^#include \"")
      set(_list ${_first})
      list(REMOVE_AT _headers 0)
      foreach(_h IN LISTS _headers)
        get_filename_component(_name ${_h} NAME)
        string(REPLACE "." "\\." _name "${_name}")
        set(_hit ${_reads})
        list(FILTER _hit INCLUDE REGEX "[\"/]${_name}\"")
        if(NOT _hit)
          list(APPEND _list ${_h})
        endif()
      endforeach()
      string(MD5 _key "${_list}")
      if(NOT _key IN_LIST _keys)
        list(APPEND _keys ${_key})
        set(_list_${_key} ${_list})
      endif()
      list(APPEND _users_${_key} ${_t})
      # The library forcing the first header lends its include directories.
      if(_first IN_LIST _own AND NOT DEFINED _owner_${_key} AND NOT _type STREQUAL "EXECUTABLE")
        set(_owner_${_key} ${_t})
      endif()
    endforeach()
  endforeach()
  foreach(_key IN LISTS _keys)
    if(NOT DEFINED _owner_${_key})
      continue()
    endif()
    set(_name q3_pch)
    foreach(_h IN LISTS _list_${_key})
      get_filename_component(_base ${_h} NAME_WE)
      string(APPEND _name _${_base})
    endforeach()
    set(_source ${CMAKE_BINARY_DIR}/${_name}.cpp)
    if(NOT EXISTS ${_source})
      file(WRITE ${_source} "// Compiles a shared precompiled header.\n")
    endif()
    set(_owner ${_owner_${_key}})
    add_library(${_name} OBJECT ${_source})
    set_target_properties(${_name} PROPERTIES
      INCLUDE_DIRECTORIES "$<TARGET_PROPERTY:${_owner},INCLUDE_DIRECTORIES>"
      COMPILE_DEFINITIONS "$<TARGET_PROPERTY:${_owner},COMPILE_DEFINITIONS>"
      Q3_AHEAD_PCH ON)
    target_precompile_headers(${_name} PRIVATE ${_list_${_key}})
    foreach(_t IN LISTS _users_${_key})
      set_property(TARGET ${_t} PROPERTY Q3_AHEAD_PCH ON)
      target_precompile_headers(${_t} REUSE_FROM ${_name})
    endforeach()
  endforeach()
  # A forced header reaches only the targets that do not read it precompiled.
  foreach(_t IN LISTS _forcing)
    foreach(_prop COMPILE_OPTIONS INTERFACE_COMPILE_OPTIONS)
      get_target_property(_options ${_t} ${_prop})
      if(NOT _options)
        continue()
      endif()
      set(_new "")
      set(_next 0)
      foreach(_o IN LISTS _options)
        if(_next)
          list(APPEND _new "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:Q3_AHEAD_PCH>>>:SHELL:-include ${_o}>")
          set(_next 0)
        elseif(_o STREQUAL "-include")
          set(_next 1)
        elseif(_o MATCHES "^SHELL:-include[ \t]+(.+)$")
          list(APPEND _new "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:Q3_AHEAD_PCH>>>:${_o}>")
        else()
          list(APPEND _new "${_o}")
        endif()
      endforeach()
      set_property(TARGET ${_t} PROPERTY ${_prop} "${_new}")
    endforeach()
  endforeach()
endfunction()
q3_windows_pch(quor3j/wincore quor3j/win32 trox/win32)
