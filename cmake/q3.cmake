# Project-wide compiler settings and the helpers every folder uses.

add_compile_options(-Wall -Wextra)

# __FILE__ (the source path of a problem report) is written relative to the
# source root, so that no library or program holds the path it was built in.
# Ninja names sources inside the source tree relative to the build tree
# ("../../quor3j/..."), other generators by their absolute path.
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
file(RELATIVE_PATH _q3_source_from_build ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
string(REGEX REPLACE "/+$" "" _q3_source_from_build "${_q3_source_from_build}")
if(_q3_source_from_build AND NOT IS_ABSOLUTE "${_q3_source_from_build}")
  add_compile_options(-fmacro-prefix-map=${_q3_source_from_build}/=)
endif()

if(Q3_WERROR)
  add_compile_options(-Werror)
endif()

if(Q3_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "Q3_FUZZ needs clang (CXX=clang++ CC=clang)")
endif()

# Debug information in the sanitizer trees: line tables only (clang; g++'s
# -g1 is the same), which is what their reports print (function, file, line,
# inlined frames) and about a tenth cheaper to compile and link than full
# debug information. Coming after the build type's -g, it is the one used.
# Q3_LINE_TABLES=OFF keeps the build type's full debug information.
option(Q3_LINE_TABLES "Line tables only as the sanitizer trees' debug information" ON)
if(NOT Q3_LINE_TABLES)
  set(Q3_SANITIZER_DEBUG "")
elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(Q3_SANITIZER_DEBUG -gline-tables-only)
else()
  set(Q3_SANITIZER_DEBUG -g1)
endif()

if(Q3_TSAN)
  # ThreadSanitizer tree: only the test binaries marked TSAN are built and run.
  add_compile_options(${Q3_SANITIZER_DEBUG} -O1 -fno-omit-frame-pointer -fsanitize=thread)
  add_link_options(-fsanitize=thread)
elseif(Q3_SANITIZE OR Q3_FUZZ)
  # One tree for the tests and the fuzz targets: everything is built with
  # AddressSanitizer and UndefinedBehaviorSanitizer; with Q3_FUZZ the code also
  # gets libFuzzer's coverage instrumentation and only the fuzz targets link
  # the libFuzzer driver.
  add_compile_options(${Q3_SANITIZER_DEBUG} -O1 -fno-omit-frame-pointer
                      -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(Q3_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
endif()

# Compilers and linkers take their heap in transparent huge pages where the
# system hands them out on request (glibc's malloc tunable, set in their
# environment; older glibc and systems with huge pages off ignore it): a
# large compile spends much of its time on page-table misses and page
# faults, and takes about a quarter to a third less CPU time this way on a
# busy machine. Q3_HUGE_PAGES=OFF leaves the compilers' heap as it is.
option(Q3_HUGE_PAGES "Compile and link with the heap in transparent huge pages" ON)
include(${CMAKE_CURRENT_LIST_DIR}/q3_env_launch.cmake)
set(_q3_launch "")
if(Q3_HUGE_PAGES AND Q3_ENV_LAUNCH_OK)
  set(_q3_launch ${Q3_ENV_LAUNCH} GLIBC_TUNABLES=glibc.malloc.hugetlb=1)
  foreach(_lang C CXX)
    if(NOT CMAKE_${_lang}_LINKER_LAUNCHER)
      set(CMAKE_${_lang}_LINKER_LAUNCHER ${_q3_launch})
    endif()
  endforeach()
  # GCC's collector maps its memory itself: those maps too (compiles only).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    include(${CMAKE_CURRENT_LIST_DIR}/q3_huge_maps.cmake)
    list(APPEND _q3_launch ${Q3_HUGE_MAPS_ENV})
  endif()
endif()

# ccache, when it is installed, compiles every tree through its cache (the
# shared one of /etc/ccache.conf or ~/.config/ccache). CCACHE_DISABLE=1 in the
# environment of the build turns it off for that build, Q3_CCACHE=OFF for the
# tree. Precompiled headers are cached with the sloppiness they need, set in
# ccache's environment as above.
option(Q3_CCACHE "Compile through ccache when it is installed" ON)
if(Q3_CCACHE)
  find_program(Q3_CCACHE_PROGRAM ccache)
  mark_as_advanced(Q3_CCACHE_PROGRAM)
  if(Q3_CCACHE_PROGRAM)
    if(NOT _q3_launch)
      if(Q3_ENV_LAUNCH_OK)
        set(_q3_launch ${Q3_ENV_LAUNCH})
      else()
        set(_q3_launch ${CMAKE_COMMAND} -E env)
      endif()
    endif()
    list(APPEND _q3_launch CCACHE_SLOPPINESS=pch_defines,time_macros ${Q3_CCACHE_PROGRAM})
  endif()
endif()
if(_q3_launch)
  foreach(_lang C CXX)
    if(NOT CMAKE_${_lang}_COMPILER_LAUNCHER)
      set(CMAKE_${_lang}_COMPILER_LAUNCHER ${_q3_launch})
    endif()
  endforeach()
endif()

# lld, when it is installed, links every program and library: the sanitized
# test and fuzz programs take a few times less than with the default linker.
# Each link runs on one thread: Ninja already runs as many links side by side
# as there are cores, and lld's own threads then only add CPU time (about
# two fifths of a sanitized test program's link) and even wall time.
# Q3_LLD=OFF keeps the default linker.
option(Q3_LLD "Link with lld when it is installed" ON)
if(Q3_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld Q3_HAVE_LLD)
  if(Q3_HAVE_LLD)
    add_link_options(-fuse-ld=lld LINKER:--threads=1)
  endif()
endif()

# Static libraries: the old archive removed with rm(1), then one archiver
# run that writes the members and their symbol index (`qcs`), with GNU ar
# where it is installed. CMake's own rule starts `cmake -E rm`, the
# archiver and ranlib, and takes llvm-ar and llvm-ranlib in the clang
# trees, each of which loads all of LLVM: about a quarter of a second of CPU
# time per library on a small virtual machine, for each of a tree's dozens.
if(CMAKE_GENERATOR MATCHES "Ninja" AND CMAKE_HOST_UNIX)
  find_program(Q3_GNU_AR NAMES ar)
  mark_as_advanced(Q3_GNU_AR)
  if(Q3_GNU_AR)
    foreach(_lang C CXX)
      set(CMAKE_${_lang}_CREATE_STATIC_LIBRARY "rm -f <TARGET> && \"${Q3_GNU_AR}\" qcs <TARGET> <LINK_FLAGS> <OBJECTS>")
    endforeach()
  endif()
endif()

# Static libraries that make up libquor3j.so register themselves here; the
# shared library is linked from them once every folder has been read.
function(q3_module_library target)
  set_property(GLOBAL APPEND PROPERTY Q3_QUOR3J_LIBS ${target})
endfunction()

function(q3_trox_library target)
  set_property(GLOBAL APPEND PROPERTY Q3_TROX_LIBS ${target})
endfunction()

# The flags of test sources in the sanitizer trees: the code under test keeps
# the tree's optimisation and coverage; the test sources themselves (large
# tables of cases) compile in a quarter of the time without optimisation and
# without fuzzing coverage (with the tree's line tables).
function(q3_test_flags target)
  if(Q3_TSAN OR Q3_SANITIZE OR Q3_FUZZ)
    target_compile_options(${target} PRIVATE -O0 ${Q3_SANITIZER_DEBUG})
    if(Q3_FUZZ)
      target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
    endif()
  endif()
endfunction()

# q3_write_if_changed(<file> <content>): a file generated at configure time,
# rewritten only when it changes, so that configuring again rebuilds nothing.
function(q3_write_if_changed file content)
  set(_old "")
  if(EXISTS ${file})
    file(READ ${file} _old)
  endif()
  if(NOT _old STREQUAL content)
    file(WRITE ${file} "${content}")
  endif()
endfunction()

# q3_shared_headers(<target> <precompiled> <headers file> HEADERS <header>...
#                   [LIBS <library>...])
# Headers that every source of a group of programs reads first. With
# <precompiled> true, the object library <target> compiles them once per
# tree (its source <target>.cpp in the tree), for the programs to reuse
# (target_precompile_headers(... REUSE_FROM <target>)): reading the header
# costs a fraction of parsing them in every source. It is
# position-independent like the programs (-fPIE, not a library's -fPIC): the
# compiler refuses a header built with other code options. Otherwise
# <headers file> includes them, for the programs to read first from text
# (-include), so that they see the same declarations either way.
function(q3_shared_headers target precompiled headers_file)
  cmake_parse_arguments(H "" "" "HEADERS;LIBS" ${ARGN})
  if(precompiled)
    set(_source ${CMAKE_BINARY_DIR}/${target}.cpp)
    if(NOT EXISTS ${_source})
      file(WRITE ${_source} "// Compiles a shared precompiled header.\n")
    endif()
    add_library(${target} OBJECT ${_source})
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${target} PRIVATE -fPIE)
    target_link_libraries(${target} PRIVATE ${H_LIBS})
    target_precompile_headers(${target} PRIVATE ${H_HEADERS})
  else()
    set(_content "// Shared headers, read first by every source of the programs that use them.\n")
    foreach(_h IN LISTS H_HEADERS)
      string(APPEND _content "#include ${_h}\n")
    endforeach()
    q3_write_if_changed(${headers_file} "${_content}")
  endif()
endfunction()

# Every test source starts from one precompiled header (GoogleTest, gmock and
# the standard headers most tests include), compiled once per tree by the
# object library q3_test_pch with the test sources' flags. Q3_TEST_PCH=OFF
# turns it off: each test source then reads the same headers from text,
# first (q3_test_headers.h in the tree).
option(Q3_TEST_PCH "Compile the test sources with one shared precompiled header" ON)
set(Q3_TEST_HEADERS
  <gtest/gtest.h> <gmock/gmock.h>
  <algorithm> <atomic> <chrono> <cstdio> <cstdlib> <cstring> <functional>
  <memory> <ostream> <string> <thread> <vector>)
if(Q3_TESTS)
  find_package(GTest REQUIRED)
  q3_shared_headers(q3_test_pch ${Q3_TEST_PCH} ${CMAKE_BINARY_DIR}/q3_test_headers.h
    HEADERS ${Q3_TEST_HEADERS} LIBS GTest::gmock GTest::gtest)
  if(Q3_TEST_PCH)
    q3_test_flags(q3_test_pch)
  else()
    set(Q3_TEST_HEADERS_FILE ${CMAKE_BINARY_DIR}/q3_test_headers.h)
  endif()
endif()

# Unity builds: a test binary's sources are compiled eight at a time as one
# translation unit, which parses the shared headers and emits the shared
# inline code once per batch instead of once per file. Only sources that
# were built together this way and found to agree (no clashing names in
# anonymous namespaces, no macros that leak) take part: cmake/unity_tests.txt
# lists them as "<binary> <source relative to the source root>", in the
# binary's order. A source added later, or a binary not listed, compiles on
# its own until it is added there (scripts/unity_check.py finds the sources
# that can). q3_test(... NO_UNITY) or Q3_UNITY=OFF turns unity builds off.
option(Q3_UNITY "Compile the listed test sources of a binary in unity batches" ON)
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/unity_tests.txt _q3_unity_lines REGEX "^[^#]")
foreach(_line IN LISTS _q3_unity_lines)
  string(REGEX REPLACE "[ \t]+" ";" _pair "${_line}")
  list(GET _pair 0 _bin)
  list(GET _pair 1 _src)
  set_property(GLOBAL APPEND PROPERTY Q3_UNITY_${_bin} ${CMAKE_SOURCE_DIR}/${_src})
endforeach()

# Unity builds of the libraries: cmake/unity_libraries.txt lists, as
# "<library> <source relative to the source root>", the sources of each
# library that were built together and found to agree, eight at a time in the
# listed order (scripts/unity_check.py writes it, with the flags of the clang
# and the g++ trees). Once every folder has been read, q3_unity_libraries()
# replaces each listed library's listed sources by generated files that
# include them in those batches of eight (a source that is gone leaves its
# place empty, so a batch never mixes sources that were not checked
# together). Unlike CMake's own UNITY_BUILD this leaves the sources'
# properties alone, which other targets of the same folder (a test binary that
# compiles a library source itself) keep using. A source added later, or one
# with its own compile settings, compiles on its own; Q3_UNITY=OFF turns
# these batches off too.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/unity_libraries.txt _q3_unity_library_lines REGEX "^[^#]")
# Editing either list configures the tree again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/unity_tests.txt ${CMAKE_CURRENT_LIST_DIR}/unity_libraries.txt)

function(q3_unity_libraries)
  if(NOT Q3_UNITY)
    return()
  endif()
  set(_targets "")
  foreach(_line IN LISTS _q3_unity_library_lines)
    string(REGEX REPLACE "[ \t]+" ";" _pair "${_line}")
    list(GET _pair 0 _t)
    list(GET _pair 1 _src)
    list(APPEND _targets ${_t})
    list(APPEND _listed_${_t} ${CMAKE_SOURCE_DIR}/${_src})
  endforeach()
  list(REMOVE_DUPLICATES _targets)
  foreach(_t IN LISTS _targets)
    if(NOT TARGET ${_t})
      continue()
    endif()
    get_target_property(_sources ${_t} SOURCES)
    get_target_property(_dir ${_t} SOURCE_DIR)
    # The target's own sources by absolute path; those with settings of their
    # own stay out of the batches.
    set(_plain "")
    set(_abs_sources "")
    foreach(_src IN LISTS _sources)
      if(_src MATCHES "\\$<" OR IS_ABSOLUTE "${_src}")
        set(_abs "${_src}")
      else()
        set(_abs "${_dir}/${_src}")
      endif()
      list(APPEND _abs_sources "${_abs}")
      if(NOT _abs MATCHES "\\.(cpp|cc|cxx)$" OR NOT EXISTS "${_abs}")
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
        list(APPEND _plain "${_abs}")
      endif()
    endforeach()
    # Batches of eight places in the listed order.
    set(_index 0)
    set(_batches "")
    foreach(_abs IN LISTS _listed_${_t})
      math(EXPR _batch "${_index} / 8")
      math(EXPR _index "${_index} + 1")
      if(_abs IN_LIST _plain)
        list(APPEND _batch_${_batch} "${_abs}")
        list(APPEND _batches ${_batch})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES _batches)
    set(_together "")
    set(_unity_sources "")
    foreach(_batch IN LISTS _batches)
      list(LENGTH _batch_${_batch} _n)
      if(_n LESS 2)
        continue()
      endif()
      set(_content "// Generated from cmake/unity_libraries.txt: one unity batch of ${_t}.\n")
      foreach(_abs IN LISTS _batch_${_batch})
        string(APPEND _content "#include \"${_abs}\"\n")
        list(APPEND _together "${_abs}")
      endforeach()
      set(_file ${CMAKE_BINARY_DIR}/q3_unity/${_t}_${_batch}.cxx)
      q3_write_if_changed(${_file} "${_content}")
      list(APPEND _unity_sources ${_file})
    endforeach()
    foreach(_batch IN LISTS _batches)
      unset(_batch_${_batch})
    endforeach()
    if(NOT _unity_sources)
      continue()
    endif()
    set(_new_sources "")
    foreach(_abs IN LISTS _abs_sources)
      if(NOT _abs IN_LIST _together)
        list(APPEND _new_sources "${_abs}")
      endif()
    endforeach()
    set_property(TARGET ${_t} PROPERTY SOURCES ${_new_sources} ${_unity_sources})
  endforeach()
endfunction()

# q3_test_headers(<target> <C sources of the target>): the target's test
# sources start from the shared test header, precompiled or read from text.
function(q3_test_headers target c_sources)
  if(TARGET q3_test_pch AND NOT c_sources)
    target_precompile_headers(${target} REUSE_FROM q3_test_pch)
  elseif(Q3_TEST_HEADERS_FILE)
    target_compile_options(${target} PRIVATE
      "SHELL:$<$<COMPILE_LANGUAGE:CXX>:-include ${Q3_TEST_HEADERS_FILE}>")
  endif()
endfunction()

# q3_test_helper(<target> SOURCES ... LIBS ... [INCLUDES <folder>...]
#                [DEFINITIONS <definition>...])
# Helper sources that several test binaries compile on their own, outside
# their unity batches: the object library <target> compiles them once per
# tree, with the test sources' flags and shared header, and a binary lists
# <target> among its LIBS instead of the sources. LIBS and INCLUDES give the
# helpers' includes; DEFINITIONS are the macros they read, which every binary
# that links them defines alike. Built only for the binaries that link it
# (the ThreadSanitizer tree builds only its own).
function(q3_test_helper name)
  if(NOT Q3_TESTS)
    return()
  endif()
  cmake_parse_arguments(H "" "" "SOURCES;LIBS;INCLUDES;DEFINITIONS" ${ARGN})
  add_library(${name} OBJECT EXCLUDE_FROM_ALL ${H_SOURCES})
  # Position-independent like the test binaries and their shared header.
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${name} PRIVATE -fPIE)
  target_link_libraries(${name} PRIVATE ${H_LIBS} GTest::gmock GTest::gtest)
  target_include_directories(${name} PRIVATE ${H_INCLUDES})
  target_compile_definitions(${name} PRIVATE ${H_DEFINITIONS})
  q3_test_flags(${name})
  q3_test_headers(${name} "")
endfunction()

# q3_test(<binary> [TSAN] [NO_UNITY] SOURCES ... LIBS ... [DEPENDS <programs the tests start>]
#         [RESOURCE_LOCK <name>] [SHARDS n])
# One GoogleTest binary, run by CTest as one test per shard (default one): a
# process per test case would spend most of the run starting sanitized
# processes. The binary's own output names every test case and failure. TSAN
# marks a binary where threads meet: the ThreadSanitizer tree (Q3_TSAN) builds
# and runs only those, under the target q3_tsan_tests. RESOURCE_LOCK keeps the
# binary apart from other tests holding the same lock (for tests that need
# exclusive ports). NO_UNITY compiles every source of the binary on its own.
function(q3_test name)
  if(NOT Q3_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "TSAN;NO_UNITY" "SHARDS;RESOURCE_LOCK" "SOURCES;LIBS;DEPENDS" ${ARGN})
  if(Q3_TSAN AND NOT T_TSAN)
    return()
  endif()
  if(Q3_TSAN)
    set_property(GLOBAL APPEND PROPERTY Q3_TSAN_TESTS ${name})
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main pthread)
  q3_test_flags(${name})
  # The shared header is C++ only: a binary with a C source among its own
  # (a check that the public headers compile as C) parses its includes.
  set(_c_sources ${T_SOURCES})
  list(FILTER _c_sources INCLUDE REGEX "\\.c$")
  q3_test_headers(${name} "${_c_sources}")
  get_property(_unity GLOBAL PROPERTY Q3_UNITY_${name})
  if(Q3_UNITY AND _unity AND NOT T_NO_UNITY)
    set(_together "")
    foreach(_src IN LISTS T_SOURCES)
      get_filename_component(_abs ${_src} ABSOLUTE)
      if(_abs IN_LIST _unity)
        list(APPEND _together ${_src})
      else()
        set_source_files_properties(${_src} TARGET_DIRECTORY ${name}
          PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
    list(LENGTH _together _n)
    if(_n GREATER 1)
      set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    endif()
  endif()
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  if(NOT T_SHARDS)
    set(T_SHARDS 1)
  endif()
  set(_env "PATH=${CMAKE_BINARY_DIR}/bin:$ENV{PATH};Q3_SOURCE_DIR=${CMAKE_SOURCE_DIR};Q3_BINARY_DIR=${CMAKE_BINARY_DIR}")
  math(EXPR _last "${T_SHARDS} - 1")
  foreach(_i RANGE ${_last})
    if(T_SHARDS EQUAL 1)
      set(_test ${name})
      set(_shard_env "")
    else()
      set(_test ${name}.${_i})
      set(_shard_env ";GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${_i}")
    endif()
    add_test(NAME ${_test} COMMAND ${name} --gtest_color=no)
    set_tests_properties(${_test} PROPERTIES ENVIRONMENT "${_env}${_shard_env}" LABELS gtest)
    if(T_RESOURCE_LOCK)
      set_tests_properties(${_test} PROPERTIES RESOURCE_LOCK ${T_RESOURCE_LOCK})
    endif()
  endforeach()
endfunction()

# q3_fuzz(<name> SOURCES ... LIBS ... CORPUS <dir> [MAX_LEN <bytes>])
# With Q3_FUZZ a libFuzzer binary that CTest runs from the checked-in seed
# corpus for its share of the total budget Q3_FUZZ_SECONDS (0: the seeds are
# only replayed); otherwise the same entry point linked to a small driver that
# replays the corpus, so the seeds are regression tests of every build.
# MAX_LEN bounds the inputs libFuzzer makes (default: from the corpus).
function(q3_fuzz name)
  cmake_parse_arguments(F "" "CORPUS;MAX_LEN" "SOURCES;LIBS" ${ARGN})
  if(Q3_TSAN OR NOT (Q3_TESTS OR Q3_FUZZ))
    return()
  endif()
  if(Q3_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    if(NOT F_MAX_LEN)
      set(F_MAX_LEN 0)
    endif()
    set_property(GLOBAL APPEND PROPERTY Q3_FUZZ_TARGETS "${name}|${F_CORPUS}|${F_MAX_LEN}")
  else()
    add_executable(${name} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/fuzz/driver/replay_main.cpp)
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    add_test(NAME replay.${name} COMMAND ${name} ${F_CORPUS})
  endif()
endfunction()

# Called once every folder has been read: each fuzz target gets an equal
# share of the total budget, at least one second while there is a budget.
function(q3_fuzz_tests)
  get_property(_targets GLOBAL PROPERTY Q3_FUZZ_TARGETS)
  list(LENGTH _targets _count)
  if(_count EQUAL 0)
    return()
  endif()
  math(EXPR _share "${Q3_FUZZ_SECONDS} / ${_count}")
  if(Q3_FUZZ_SECONDS GREATER 0 AND _share LESS 1)
    set(_share 1)
  endif()
  message(STATUS "fuzzing: ${_count} targets, ${_share} s each (budget ${Q3_FUZZ_SECONDS} s)")
  foreach(_entry IN LISTS _targets)
    string(REPLACE "|" ";" _parts "${_entry}")
    list(GET _parts 0 _name)
    list(GET _parts 1 _corpus)
    list(GET _parts 2 _max_len)
    add_test(NAME fuzz.${_name}
      COMMAND ${CMAKE_SOURCE_DIR}/fuzz/run_fuzz.sh $<TARGET_FILE:${_name}> ${_corpus}
              ${CMAKE_BINARY_DIR}/fuzz-work/${_name} ${_share} ${_max_len})
    set_tests_properties(fuzz.${_name} PROPERTIES TIMEOUT 900 LABELS fuzz)
  endforeach()
endfunction()

# Adds every immediate sub-folder of the current folder that has a CMakeLists.txt,
# so that new areas plug in without editing a shared file.
macro(q3_add_subfolders)
  file(GLOB _q3_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _q3_children)
  foreach(_q3_child IN LISTS _q3_children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_q3_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_q3_child}/CMakeLists.txt)
      add_subdirectory(${_q3_child})
    endif()
  endforeach()
endmacro()
