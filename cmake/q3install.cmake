# What `cmake --install` puts into a prefix: the two shared libraries with
# their version links, their public headers under include/quor3j/ and
# include/troxTroxJNI/ (one folder per package, so that generic folder names
# such as msg/ or time/ meet no other package's headers) with the folder
# paths that includes name from the module root, CMake package files under
# lib/cmake/ (quor3j::quor3j, trox::troxTroxJNI), pkg-config files under
# lib/pkgconfig/ and the tools ryxd and quor3d under bin/. The Java classes
# under java/ stand in for outside Java packages and are not installed.
#
# The folders are fixed (bin, include, lib) whatever the system's habit, so
# that the package files find one another from the prefix alone. A package's
# headers go to ${Q3_INSTALL_INCLUDEDIR}/<package>, the folder its CMake
# target and its .pc file put on the include path: `#include "msg/MoxMsg.h"`
# reads the same as inside the source tree.
set(Q3_INSTALL_INCLUDEDIR include)
set(Q3_INSTALL_LIBDIR lib)
set(Q3_INSTALL_BINDIR bin)

# q3_install_headers(<package> <module root> <header relative to the root>...)
# Installs each header under include/<package>/ with its folder path from the
# module root. Internal headers (_int.h) never ship.
function(q3_install_headers package root)
  foreach(_h IN LISTS ARGN)
    if(_h MATCHES "_int\\.h$")
      message(FATAL_ERROR "q3_install_headers: ${_h} is an internal header")
    endif()
    if(NOT EXISTS ${root}/${_h})
      message(FATAL_ERROR "q3_install_headers: ${root}/${_h} does not exist")
    endif()
    get_filename_component(_dir ${_h} DIRECTORY)
    install(FILES ${root}/${_h} DESTINATION ${Q3_INSTALL_INCLUDEDIR}/${package}/${_dir}
            COMPONENT ${package})
    # The exported symbols follow the installed headers (q3_export_interface).
    set_property(GLOBAL APPEND PROPERTY Q3_INSTALLED_HEADERS_${package} ${root}/${_h})
  endforeach()
endfunction()

# q3_export_interface(<target> LIBS <static library>... [REQUIRE <glob>...])
# Links the shared library <target> with a version script that exports its
# interface and makes every other symbol local: what its installed headers
# (q3_install_headers with the package <target>) declare, and the JNI entry
# points (Java_*, JNI_OnLoad, JNI_OnUnload). Test hooks (names ending in
# ForTest) stay inside. The script is written by cmake/q3_exports.sh from the
# static libraries linked whole into the target. A test (<target>.exports)
# lists the library's exported dynamic symbols and fails on one outside the
# interface, on a REQUIRE'd one missing and on a test hook exported or named
# in an installed header.
function(q3_export_interface target)
  cmake_parse_arguments(E "" "" "REQUIRE;LIBS" ${ARGN})
  get_property(_headers GLOBAL PROPERTY Q3_INSTALLED_HEADERS_${target})
  set(_dir ${CMAKE_BINARY_DIR}/q3_exports)
  set(_interface ${_dir}/${target}.interface)
  set(_text "")
  foreach(_h IN LISTS _headers)
    string(APPEND _text "header ${_h}\n")
  endforeach()
  foreach(_p IN LISTS E_REQUIRE)
    string(APPEND _text "require ${_p}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${_interface} CONTENT "${_text}")
  set(_archives "")
  foreach(_lib IN LISTS E_LIBS)
    list(APPEND _archives $<TARGET_FILE:${_lib}>)
  endforeach()
  set(_map ${_dir}/${target}.map)
  add_custom_command(OUTPUT ${_map}
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/q3_exports.sh map ${_map} ${_interface} ${_archives}
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/q3_exports.sh ${_interface} ${_headers} ${E_LIBS}
    COMMENT "Exported symbols of ${target}" VERBATIM)
  target_sources(${target} PRIVATE ${_map})
  target_link_options(${target} PRIVATE -Wl,--version-script=${_map})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${_map})
  if(Q3_TESTS AND NOT Q3_TSAN)
    add_test(NAME ${target}.exports
      COMMAND ${CMAKE_SOURCE_DIR}/cmake/q3_exports.sh check $<TARGET_FILE:${target}> ${_interface})
  endif()
endfunction()

# q3_public_headers(<out> <module root> <folder>...): the headers of the
# folders (relative to the module root), without the internal ones.
function(q3_public_headers out root)
  set(_all "")
  foreach(_dir IN LISTS ARGN)
    file(GLOB _found CONFIGURE_DEPENDS RELATIVE ${root} ${root}/${_dir}/*.h)
    list(FILTER _found EXCLUDE REGEX "_int\\.h$")
    list(SORT _found)
    list(APPEND _all ${_found})
  endforeach()
  set(${out} ${_all} PARENT_SCOPE)
endfunction()

# q3_install_library(<target> <namespace> <version> <requires.private> <description>)
# Installs a shared library with its version links, and its CMake package
# (lib/cmake/<target>/, the target exported as <namespace>::<target>) and
# pkg-config file (lib/pkgconfig/<target>.pc).
function(q3_install_library target namespace version requires description)
  string(REGEX MATCH "^[0-9]+" _major "${version}")
  set_target_properties(${target} PROPERTIES VERSION ${version} SOVERSION ${_major})
  install(TARGETS ${target} EXPORT ${target}Targets
          LIBRARY DESTINATION ${Q3_INSTALL_LIBDIR} COMPONENT ${target}
          INCLUDES DESTINATION ${Q3_INSTALL_INCLUDEDIR}/${target})
  install(EXPORT ${target}Targets NAMESPACE ${namespace}::
          DESTINATION ${Q3_INSTALL_LIBDIR}/cmake/${target} COMPONENT ${target})

  include(CMakePackageConfigHelpers)
  set(_dir ${CMAKE_BINARY_DIR}/q3_install)
  set(Q3_PACKAGE ${target})
  set(Q3_NAMESPACE ${namespace})
  configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/q3PackageConfig.cmake.in
    ${_dir}/${target}Config.cmake
    INSTALL_DESTINATION ${Q3_INSTALL_LIBDIR}/cmake/${target})
  write_basic_package_version_file(${_dir}/${target}ConfigVersion.cmake
    VERSION ${version} COMPATIBILITY SameMajorVersion)
  install(FILES ${_dir}/${target}Config.cmake ${_dir}/${target}ConfigVersion.cmake
          DESTINATION ${Q3_INSTALL_LIBDIR}/cmake/${target} COMPONENT ${target})

  # The .pc file finds the prefix from its own place, so the same file serves
  # any --prefix and DESTDIR.
  set(Q3_PC_NAME ${target})
  set(Q3_PC_DESCRIPTION "${description}")
  set(Q3_PC_VERSION ${version})
  set(Q3_PC_REQUIRES_PRIVATE "${requires}")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/q3package.pc.in ${_dir}/${target}.pc @ONLY)
  install(FILES ${_dir}/${target}.pc DESTINATION ${Q3_INSTALL_LIBDIR}/pkgconfig
          COMPONENT ${target})
endfunction()
