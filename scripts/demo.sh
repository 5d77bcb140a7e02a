#!/usr/bin/env bash
# Builds the project and runs its main job.
#
#   scripts/demo.sh [-seconds S]   a Java program subscribing through libquor3j
#                                  to instruments that quor3d serves on the bus
#   scripts/demo.sh bus [...]      q3demo: a publisher and a subscriber on the bus
#   scripts/demo.sh trox           a Java server and client through troxTroxJNI
#   scripts/demo.sh both           one JVM with both modules: quor3d's updates
#                                  reach a live adapter of libquor3j, and a Trox
#                                  client channel relays each to a Trox server
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh $(scripts/packages.sh demo)
mkdir -p build/logs
log=build/logs/demo-build.log
echo "building build/release (log: $log)"
if ! { cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQ3_TESTS=OFF &&
       cmake --build build/release -j "$(nproc)"; } >"$log" 2>&1; then
  tail -40 "$log"
  echo "the build failed; the whole output is in $log" >&2
  exit 1
fi
bin="$PWD/build/release/bin"
case "${1:-}" in
  trox)
    # A Java server and client exchanging messages through troxTroxJNI.
    exec java -Djava.library.path="$PWD/build/release/lib" \
      -cp "$PWD/build/release/java/trox_transport_jar.jar:$PWD/build/release/java/trox_demo_jar.jar" \
      com.orlekhalvane.trox.demo.TroxDemo
    ;;
  both)
    # ryxd and quor3d start on free ports; a live adapter subscribes to three
    # items; each update it delivers goes through a Trox client channel to a
    # Trox server channel of the same program, which checks that every one
    # arrives once, in order and unchanged. Then all of it shuts down and the
    # program looks for threads and processes left behind.
    rel="$PWD/build/release"
    out=$(mktemp)
    trap 'rm -f "$out"' EXIT
    set +e
    PATH="$bin:$PATH" java -Xcheck:jni -Djava.library.path="$rel/lib" \
      -cp "$rel/quor3j/jni_layer/quor3j_adapter_tests_jar.jar:$rel/java/trox_transport_jar.jar:$rel/java/both_modules_jar.jar" \
      com.halvane.scenario.BothModulesScenario -updates 9 -pause 300 -verbose 2>&1 | tee "$out"
    status=${PIPESTATUS[0]}
    set -e
    if grep -q WARNING "$out"; then
      echo "demo: the JVM warned about a JNI call (-Xcheck:jni)" >&2
      exit 1
    fi
    exit "$status"
    ;;
  bus)
    shift
    PATH="$bin:$PATH" exec "$bin/q3demo" "$@"
    ;;
  *)
    # quor3d ticks six instruments (its bus session starts ryxd); the Java
    # program opens a live adapter, subscribes and prints for 15 s.
    PATH="$bin:$PATH" exec scripts/quor3_demo.sh "$@" -- \
      java -Djava.library.path="$PWD/build/release/lib" \
      -cp "$PWD/build/release/java/quor3j_demo_jar.jar" com.halvane.quor3j.demo.Quor3Demo
    ;;
esac
