# JVM attachment, the upcalls into the Java adapter class, thread-exit
# notification, the Java-backed configuration store and log sink, and the
# version natives.
if(NOT JNI_INCLUDE_DIRS)
  find_package(JNI REQUIRED COMPONENTS JVM)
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

# In a real JVM: our own JQuor3Adapter and test helpers as a jar; gtest
# cases that create the JVM in their process (-Xcheck:jni, its output
# searched for warnings; also under ThreadSanitizer), and a java -Xcheck:jni
# run that loads libquor3j.
if(Java_FOUND)
  file(GLOB q3_jni_adapter_java CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/java/test/com/halvane/quor3j/jni/adapter/*.java)
  q3_java_jar(quor3j_adapter_tests_jar SOURCES ${q3_jni_adapter_java})
  q3_test(q3_jni_jvm_tests TSAN
    SOURCES ${_t}/jvm_test.cpp
    LIBS q3_jni_env ${JAVA_JVM_LIBRARY})
  if(TARGET q3_jni_jvm_tests)
    target_compile_definitions(q3_jni_jvm_tests PRIVATE
      Q3_JNI_TEST_JAR="$<TARGET_PROPERTY:quor3j_adapter_tests_jar,JAR_FILE>")
    add_dependencies(q3_jni_jvm_tests quor3j_adapter_tests_jar)
    # The JVM uses SIGSEGV itself and keeps memory a leak check would
    # report; under ThreadSanitizer the JVM's own library is set aside.
    set_property(TEST q3_jni_jvm_tests APPEND PROPERTY ENVIRONMENT
      "ASAN_OPTIONS=handle_segv=0:detect_leaks=0:allow_user_segv_handler=1"
      "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${_t}/jvm_tsan.supp")
  endif()
  q3_java_test(jvm.quor3j.JniLayerLoadTest
    CLASS com.halvane.quor3j.jni.adapter.JniLayerLoadTest
    CLASSPATH quor3j_adapter_tests_jar
    LIBS quor3j)
endif()
