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
find_program(Q3_ENV_PROGRAM env)
mark_as_advanced(Q3_ENV_PROGRAM)
if(Q3_HUGE_PAGES AND Q3_ENV_PROGRAM)
  foreach(_lang C CXX)
    foreach(_kind COMPILER LINKER)
      if(NOT CMAKE_${_lang}_${_kind}_LAUNCHER)
        set(CMAKE_${_lang}_${_kind}_LAUNCHER ${Q3_ENV_PROGRAM} GLIBC_TUNABLES=glibc.malloc.hugetlb=1)
      endif()
    endforeach()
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

# Precompiled headers: a Windows library whose every source reads one header
# first (its own `-include`, e.g. win32/WinPosixAhead.h with the standard,
# POSIX-name and Windows headers) reads that header precompiled instead, once
# per library rather than once per source, where nearly all of a source's
# compile time went. The header stays the first thing each source reads, and
# the programs that take the option from the library keep reading it as
# before. Q3_WINDOWS_PCH=OFF turns this off.
option(Q3_WINDOWS_PCH "Read a Windows library's forced first header precompiled" ON)
function(q3_windows_pch)
  if(NOT Q3_WINDOWS_PCH)
    return()
  endif()
  foreach(_dir IN LISTS ARGN)
    get_property(_targets DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_t IN LISTS _targets)
      get_target_property(_type ${_t} TYPE)
      if(NOT _type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$")
        continue()
      endif()
      get_target_property(_options ${_t} COMPILE_OPTIONS)
      if(NOT _options)
        continue()
      endif()
      # Exactly one forced header, and none taken from a library it links
      # (the precompiled one must be the first thing a source reads).
      list(FIND _options -include _at)
      if(_at LESS 0)
        continue()
      endif()
      set(_others ${_options})
      list(REMOVE_AT _others ${_at})
      if("-include" IN_LIST _others)
        continue()
      endif()
      set(_forced "")
      get_target_property(_libs ${_t} LINK_LIBRARIES)
      foreach(_lib IN LISTS _libs)
        if(TARGET ${_lib})
          get_target_property(_interface ${_lib} INTERFACE_COMPILE_OPTIONS)
          if("-include" IN_LIST _interface)
            set(_forced 1)
          endif()
        endif()
      endforeach()
      if(_forced)
        continue()
      endif()
      math(EXPR _next "${_at} + 1")
      list(GET _options ${_next} _header)
      # Worth it with more than one compile.
      get_target_property(_sources ${_t} SOURCES)
      list(FILTER _sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
      list(LENGTH _sources _count)
      if(_count LESS 2)
        continue()
      endif()
      list(REMOVE_AT _options ${_at} ${_next})
      set_property(TARGET ${_t} PROPERTY COMPILE_OPTIONS "${_options}")
      target_precompile_headers(${_t} PRIVATE ${_header})
    endforeach()
  endforeach()
endfunction()
q3_windows_pch(quor3j/wincore quor3j/win32 trox/win32)
