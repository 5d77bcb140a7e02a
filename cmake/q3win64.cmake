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
