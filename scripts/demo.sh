#!/usr/bin/env bash
# Builds the project and runs its main job.
set -eu
cd "$(dirname "$0")/.."
scripts/deps.sh cmake ninja-build g++ libgtest-dev libgmock-dev zlib1g-dev default-jdk-headless libcurl4-openssl-dev
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQ3_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
if [ "${1:-}" = trox ]; then
  # A Java server and client exchanging messages through troxTroxJNI.
  exec java -Djava.library.path="$PWD/build/release/lib" \
    -cp "$PWD/build/release/java/trox_transport_jar.jar:$PWD/build/release/java/trox_demo_jar.jar" \
    com.orlekhalvane.trox.demo.TroxDemo
fi
if [ -x build/release/bin/q3demo ]; then
  PATH="$PWD/build/release/bin:$PATH" exec build/release/bin/q3demo "$@"
fi
echo "built; no demo program yet"
