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

enable_testing()
# No mingw GoogleTest package: built here from the system's sources.
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
include_directories(${CMAKE_SOURCE_DIR}/quor3j)
add_subdirectory(quor3j/wincore)
add_subdirectory(quor3j/win32)
