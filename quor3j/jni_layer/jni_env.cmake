# JVM attachment, the upcalls into the Java adapter class, thread-exit
# notification, the Java-backed configuration store and log sink, and the
# version natives.
if(NOT JNI_INCLUDE_DIRS)
  find_package(JNI REQUIRED)
endif()
add_library(q3_jni_env STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/JQuor3AdapterWrapper.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/JniConfigDb.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/JniEnvManager.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/JniHelper.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/JniLogger.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ThreadTerminationNotifier.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/quor3jni_natives.cpp)
target_include_directories(q3_jni_env PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/.. ${JNI_INCLUDE_DIRS})
target_link_libraries(q3_jni_env PUBLIC q3_util q3_support pthread)
q3_module_library(q3_jni_env)

set(_t ${CMAKE_CURRENT_SOURCE_DIR}/tests)
# Without a JVM: a JVM and JNI of the tests' own, so that attachment, exit
# notification and the upcalls also run under ThreadSanitizer (a real JVM
# does not run there).
q3_test(q3_jni_env_tests TSAN
  SOURCES ${_t}/fake_jvm.cpp ${_t}/env_manager_test.cpp ${_t}/upcall_test.cpp
  LIBS q3_jni_env)
