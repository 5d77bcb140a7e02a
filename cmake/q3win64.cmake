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

# q3_wine_ryxd_test(<name> <program target> [seconds]): the same with a Linux
# bus daemon on a free loopback port for the run (cmake/q3_wine_with_ryxd.sh).
function(q3_wine_ryxd_test name target)
  set(_seconds 120)
  if(ARGC GREATER 2)
    set(_seconds ${ARGV2})
  endif()
  add_test(NAME ${name}
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/q3_wine_with_ryxd.sh ${Q3_HOST_RYXD} ${Q3_WINE64}
            ${Q3_WINEPREFIX} ${_seconds} $<TARGET_FILE:${target}>)
endfunction()

# The Linux bus daemon the wine tests talk to, built with the host's compiler
# (it shares no code with the bus client).
find_program(Q3_HOST_CXX NAMES g++ c++ clang++ PATHS /usr/bin NO_DEFAULT_PATH)
set(Q3_HOST_RYXD ${CMAKE_BINARY_DIR}/host/ryxd)
set(_ryxd ${CMAKE_SOURCE_DIR}/tools/ryxd)
add_custom_command(OUTPUT ${Q3_HOST_RYXD}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
  COMMAND ${Q3_HOST_CXX} -std=c++17 -O1 -I${CMAKE_SOURCE_DIR}/tools -o ${Q3_HOST_RYXD}
          ${_ryxd}/main.cpp ${_ryxd}/ryxd_wire.cpp ${_ryxd}/ryxd_daemon.cpp
  DEPENDS ${_ryxd}/main.cpp ${_ryxd}/ryxd_wire.cpp ${_ryxd}/ryxd_daemon.cpp
          ${_ryxd}/ryxd_wire.h ${_ryxd}/ryxd_daemon.h
  COMMENT "Building the Linux bus daemon for the wine tests")
add_custom_target(q3_host_ryxd DEPENDS ${Q3_HOST_RYXD})

enable_testing()
# No mingw GoogleTest package: built here from the system's sources.
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
include_directories(${CMAKE_SOURCE_DIR}/quor3j)
add_subdirectory(quor3j/wincore)
add_subdirectory(quor3j/win32)
add_subdirectory(trox/win32)
