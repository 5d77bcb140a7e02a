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
usage() {
  cat <<'TEXT'
usage: scripts/demo.sh [-seconds S]      quor3d ticks six instruments of DEMO on the bus; a
                                         Java program subscribes to them through libquor3j
                                         and prints each image and update for S seconds (15)
       scripts/demo.sh bus [-port PORT] [-count N] [-keep]
                                         q3demo: a publisher and a subscriber on the bus
       scripts/demo.sh trox              a Java server and client through troxTroxJNI
       scripts/demo.sh both              one JVM with both modules: quor3d's updates reach a
                                         live adapter of libquor3j, and a Trox client channel
                                         relays each to a Trox server of the same program
       scripts/demo.sh -h | --help       this text

Each first builds build/release (missing Debian packages are installed first).
TEXT
}
case "${1:-}" in
  -h | --help | help) usage; exit 0 ;;
  "" | -seconds | -port | bus | trox | both) ;;
  *) usage >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."
scripts/deps.sh $(scripts/packages.sh demo)
mkdir -p build/logs
log=build/logs/demo-build.log
: >"$log"
# Everything goes to the log; of ninja's "[done/all] step" lines one line
# shows, rewritten in place on a terminal, every tenth of the way otherwise.
progress() {
  if [ -t 1 ]; then
    local width line
    width=$(($(tput cols 2>/dev/null || echo 80) - 1))
    while IFS= read -r line; do
      printf '%s\n' "$line" >>"$log"
      case $line in \[[0-9]*/[0-9]*\]*) printf '\r\033[K%s' "${line:0:width}" ;; esac
    done
    echo
  else
    awk -v logfile="$log" '{ print >>logfile }
      /^\[[0-9]+\/[0-9]+\]/ { split(substr($1, 2), n, "/"); tenth = int(10 * n[1] / n[2])
        if (tenth > shown) { shown = tenth; print "  " 10 * tenth "% " $1; fflush() } }'
  fi
}
if [ -f build/release/build.ninja ]; then
  echo "building build/release (log: $log)"
else
  echo "building build/release for the first time (log: $log): about 6 CPU-minutes,"
  echo "so roughly 1 to 2 minutes on 8 cores, 3 to 5 on 2; later builds redo only what changed"
fi
if ! (set -o pipefail
      { cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQ3_TESTS=OFF &&
        cmake --build build/release -j "$(nproc)"; } 2>&1 | progress); then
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
