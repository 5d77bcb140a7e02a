#!/usr/bin/env bash
# configure.sh <tree> [<build folder>]: configures one of the trees that
# scripts/test.sh builds, into <build folder>/<tree> (default build/<tree>):
#   gcc     g++ tree of the libraries, tools and benchmarks, no tests
#   clang   clang tree of everything with ASan+UBSan and libFuzzer coverage
#   tsan    clang tree of the binaries where threads meet, under ThreadSanitizer
#   win64   Windows tree (mingw-w64 x86-64), its Linux peers from <folder>/gcc/bin
#   win32   Windows x86 libraries (mingw-w64 i686)
# scripts/fresh_check.sh configures the same trees on a fresh Debian 12.
# Q3_CI_PLAIN=1 switches the build's speed-ups off; Q3_FUZZ_SECONDS (default
# 120) is the fuzzing time of the clang tree's tests.
set -eu
cd "$(dirname "$0")/.."
tree=$1
out=$(realpath -m "${2:-build}")
if [ "${Q3_CI_PLAIN:-0}" = 1 ]; then speed=OFF; else speed=ON; fi
speedups="-DQ3_UNITY=$speed -DQ3_TEST_PCH=$speed -DQ3_BENCH_PCH=$speed -DQ3_LLD=$speed -DQ3_CCACHE=$speed -DQ3_LINE_TABLES=$speed -DQ3_QUICK_JAVAC=$speed -DQ3_HUGE_PAGES=$speed"
win_speedups="-DQ3_UNITY=$speed -DQ3_WINDOWS_PCH=$speed -DQ3_HUGE_PAGES=$speed -DQ3_LINE_TABLES=$speed -DQ3_LLD=$speed"
case $tree in
  gcc)
    CC=gcc CXX=g++ cmake -S . -B "$out/gcc" -G Ninja -DCMAKE_BUILD_TYPE= -DQ3_TESTS=OFF \
      -DQ3_BENCH=ON -DQ3_WERROR=ON $speedups ;;
  clang)
    CC=clang CXX=clang++ cmake -S . -B "$out/clang" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DQ3_SANITIZE=ON -DQ3_FUZZ=ON -DQ3_WERROR=ON -DQ3_FUZZ_SECONDS="${Q3_FUZZ_SECONDS:-120}" $speedups ;;
  tsan)
    CC=clang CXX=clang++ cmake -S . -B "$out/tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQ3_TSAN=ON \
      -DQ3_WERROR=ON $speedups ;;
  win64)
    cmake -S . -B "$out/win64" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
      -DCMAKE_BUILD_TYPE=Debug -DQ3_WERROR=ON -DQ3_HOST_BIN="$out/gcc/bin" $win_speedups ;;
  win32)
    cmake -S . -B "$out/win32" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake \
      -DCMAKE_BUILD_TYPE=Debug -DQ3_WERROR=ON $win_speedups ;;
  *)
    echo "configure.sh: no tree named $tree (gcc, clang, tsan, win64, win32)" >&2
    exit 2 ;;
esac
