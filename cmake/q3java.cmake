# Java for the JNI modules: jars compiled with javac at build time and JVM
# tests run by CTest under -Xcheck:jni.
#
# q3_java_jar(<name> SOURCES ... [INCLUDE_JARS <jar targets>...])
#   A jar target (UseJava's add_jar) built with the tree.
#
# q3_java_test(<name> CLASS <main class> CLASSPATH <jar targets>... LIBS <native library targets>...
#              [ARGS ...] [RESOURCE_LOCK <name>])
#   One CTest test running `java -Xcheck:jni -Djava.library.path=<dirs of LIBS> -cp <jars> <class>`
#   through cmake/q3java_test.sh, which fails the test on a non-zero exit and on any JNI warning or
#   sanitizer report in the JVM's output. In a sanitizer tree the sanitizer runtime is preloaded
#   into the JVM (which does not link it) with ASAN_OPTIONS handle_segv=0:detect_leaks=0, as the
#   JVM uses SIGSEGV itself. ThreadSanitizer trees run no JVM tests.

find_package(Java 17 COMPONENTS Development Runtime)
if(Java_FOUND)
  include(UseJava)
  find_package(JNI COMPONENTS JVM)
endif()

# The sanitizer runtime a JVM must preload to load a sanitized JNI module;
# empty outside sanitizer trees.
set(Q3_JAVA_PRELOAD "")
if(Q3_SANITIZE OR Q3_FUZZ)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(_q3_asan_name libclang_rt.asan-x86_64.so)
  else()
    set(_q3_asan_name libasan.so)
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_q3_asan_name}
                  OUTPUT_VARIABLE Q3_JAVA_PRELOAD OUTPUT_STRIP_TRAILING_WHITESPACE)
  # The launcher does not load the C++ runtime, so the sanitizer would find
  # no __cxa_throw to forward to and abort on the module's first C++ throw.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so.6
                  OUTPUT_VARIABLE _q3_cxx_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(APPEND Q3_JAVA_PRELOAD ":${_q3_cxx_runtime}")
endif()

# javac's JVM runs a few seconds per jar: with only its quick compiler and the
# serial collector it uses about a third of the CPU time (the default JVM
# spends most of it in background compiler and collector threads) and is no
# slower. The classes it writes are the same. Q3_QUICK_JAVAC=OFF runs javac's
# JVM with its defaults.
option(Q3_QUICK_JAVAC "Run javac's JVM with its quick compiler and the serial collector" ON)

function(q3_java_jar name)
  cmake_parse_arguments(J "" "" "SOURCES;INCLUDE_JARS" ${ARGN})
  if(NOT Java_FOUND)
    message(STATUS "${name}: no JDK found; jar not built")
    return()
  endif()
  set(CMAKE_JAVA_COMPILE_FLAGS -Xlint:all -Werror -encoding UTF-8)
  if(Q3_QUICK_JAVAC)
    list(APPEND CMAKE_JAVA_COMPILE_FLAGS -J-XX:TieredStopAtLevel=1 -J-XX:+UseSerialGC)
  endif()
  if(J_INCLUDE_JARS)
    add_jar(${name} SOURCES ${J_SOURCES} INCLUDE_JARS ${J_INCLUDE_JARS})
  else()
    add_jar(${name} SOURCES ${J_SOURCES})
  endif()
  # A tree without tests (the g++ tree of scripts/test.sh, releases) builds a
  # tests' jar only when another jar needs it (a benchmark's).
  if(NOT Q3_TESTS AND name MATCHES "_tests_jar$")
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

function(q3_java_test name)
  cmake_parse_arguments(J "" "CLASS;RESOURCE_LOCK" "CLASSPATH;LIBS;ARGS" ${ARGN})
  if(NOT Q3_TESTS OR Q3_TSAN OR NOT Java_FOUND)
    return()
  endif()
  set(_cp "")
  foreach(_jar IN LISTS J_CLASSPATH)
    list(APPEND _cp "$<TARGET_PROPERTY:${_jar},JAR_FILE>")
  endforeach()
  set(_libdirs "")
  foreach(_lib IN LISTS J_LIBS)
    list(APPEND _libdirs "$<TARGET_FILE_DIR:${_lib}>")
  endforeach()
  add_test(NAME ${name}
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/q3java_test.sh ${Java_JAVA_EXECUTABLE}
            "$<JOIN:${_libdirs},:>" "$<JOIN:${_cp},:>" ${J_CLASS} ${J_ARGS})
  set(_env "PATH=${CMAKE_BINARY_DIR}/bin:$ENV{PATH};Q3_SOURCE_DIR=${CMAKE_SOURCE_DIR};Q3_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(Q3_JAVA_PRELOAD)
    list(APPEND _env "Q3_JAVA_PRELOAD=${Q3_JAVA_PRELOAD}")
  endif()
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${_env}" LABELS jvm TIMEOUT 300)
  if(J_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${J_RESOURCE_LOCK})
  endif()
endfunction()
