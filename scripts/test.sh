#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test; then, when clang is available, builds the libFuzzer
# targets and runs each for a short bounded time. Exits non-zero on any failure.
set -eu
cd "$(dirname "$0")/.."
root=$PWD

scripts/deps.sh cmake ninja-build g++ libgtest-dev libgmock-dev zlib1g-dev
# clang only drives the fuzz targets; a machine without it still runs the rest.
scripts/deps.sh clang libclang-rt-14-dev 2>/dev/null || scripts/deps.sh clang || true

jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQ3_SANITIZE=ON
cmake --build build/asan -j "$jobs"
(cd build/asan && ctest --output-on-failure -j "$jobs" --timeout 300)

# Binaries where threads meet run again under ThreadSanitizer.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQ3_TSAN=ON
cmake --build build/tsan -j "$jobs" --target q3_tsan_tests
(cd build/tsan && ctest --output-on-failure -j "$jobs" --timeout 300 --no-tests=ignore)

if command -v clang++ >/dev/null 2>&1; then
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQ3_FUZZ=ON \
    -DQ3_FUZZ_SECONDS="${Q3_FUZZ_SECONDS:-15}"
  cmake --build build/fuzz -j "$jobs"
  (cd build/fuzz && ctest --output-on-failure -j "$jobs")
else
  echo "clang not found: fuzz targets were only replayed from their seed corpora"
fi
echo "all tests passed"
