# GCC's compilers take their collector's memory with mmap(2), out of reach of
# glibc's malloc tunable (Q3_HUGE_PAGES): cmake/q3_huge_maps.c, preloaded into
# them, puts those maps on 2 MiB boundaries in transparent huge pages. It is
# compiled here, at configure time, with the host's C compiler into
# <tree>/q3_huge_maps/, and used only where it loads cleanly into a program
# started with it. Sets Q3_HUGE_MAPS_ENV to the NAME=value word that goes
# before a GCC compile command (LD_PRELOAD=<library>), or to nothing.
set(Q3_HUGE_MAPS_ENV "")
set(_q3_hm_src ${CMAKE_CURRENT_LIST_DIR}/q3_huge_maps.c)
set(_q3_hm_lib ${CMAKE_BINARY_DIR}/q3_huge_maps/libq3_huge_maps.so)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_q3_hm_src})
# LD_PRELOAD splits its list at spaces and colons, and the word goes through
# the shell Ninja runs each command in: only a plain path is used.
if(CMAKE_HOST_SYSTEM_NAME STREQUAL "Linux" AND _q3_hm_lib MATCHES "^[A-Za-z0-9_./+=,@%-]+$")
  find_program(Q3_HOST_CC NAMES cc gcc NO_CMAKE_FIND_ROOT_PATH)
  mark_as_advanced(Q3_HOST_CC)
  if(Q3_HOST_CC AND (NOT EXISTS ${_q3_hm_lib} OR ${_q3_hm_src} IS_NEWER_THAN ${_q3_hm_lib}))
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/q3_huge_maps)
    # Written beside it under a name of this run's own, then renamed: a tree
    # never holds half a library, also with two configures at once.
    string(RANDOM LENGTH 12 _q3_hm_tag)
    set(_q3_hm_new ${_q3_hm_lib}.${_q3_hm_tag}.new)
    execute_process(COMMAND ${Q3_HOST_CC} -O2 -shared -fPIC -o ${_q3_hm_new} ${_q3_hm_src}
                    RESULT_VARIABLE _q3_hm_rc OUTPUT_QUIET ERROR_QUIET)
    if(_q3_hm_rc EQUAL 0)
      file(RENAME ${_q3_hm_new} ${_q3_hm_lib})
    else()
      # No library rather than one of an older source (one that another
      # configure has just made from this source stays).
      file(REMOVE ${_q3_hm_new})
      if(EXISTS ${_q3_hm_lib} AND ${_q3_hm_src} IS_NEWER_THAN ${_q3_hm_lib})
        file(REMOVE ${_q3_hm_lib})
      endif()
    endif()
  endif()
  if(EXISTS ${_q3_hm_lib})
    # The compiler started with it must run and the loader say nothing.
    execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_PRELOAD=${_q3_hm_lib} ${CMAKE_CXX_COMPILER} --version
                    RESULT_VARIABLE _q3_hm_rc OUTPUT_QUIET ERROR_VARIABLE _q3_hm_err)
    if(_q3_hm_rc EQUAL 0 AND _q3_hm_err STREQUAL "")
      set(Q3_HUGE_MAPS_ENV LD_PRELOAD=${_q3_hm_lib})
    endif()
  endif()
endif()
