#!/usr/bin/env bash
# Runs one JVM test: q3java_test.sh <java> <library dirs> <classpath> <main class> [args...]
# The JVM checks every JNI call (-Xcheck:jni); the test fails on a non-zero
# exit and on any JNI warning, fatal JNI error or sanitizer report in the
# output. With Q3_JAVA_PRELOAD set (sanitizer trees) the sanitizer runtime is
# preloaded, since the JVM itself does not link it; the C++ runtime is
# preloaded after it, so that the sanitizer finds the functions it wraps
# there (C++ exceptions thrown inside the module go through one of them).
set -u
java=$1 libdirs=$2 classpath=$3
shift 3
out=$(mktemp)
trap 'rm -f "$out"' EXIT
if [ -n "${Q3_JAVA_PRELOAD:-}" ]; then
  export LD_PRELOAD="$Q3_JAVA_PRELOAD libstdc++.so.6"
  export ASAN_OPTIONS=handle_segv=0:detect_leaks=0:allow_user_segv_handler=1:abort_on_error=0
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi
"$java" -Xcheck:jni -Xss2m -Djava.library.path="$libdirs" -cp "$classpath" "$@" >"$out" 2>&1
status=$?
cat "$out"
if grep -qE 'WARNING|FATAL ERROR in native method|ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer' "$out"; then
  echo "q3java_test: JNI warning or sanitizer report in the JVM's output" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "q3java_test: the JVM exited with $status" >&2
  exit "$status"
fi
exit 0
