#!/usr/bin/env bash
# huge_maps_test.sh: the preload library of cmake/q3_huge_maps.c, built as
# cmake/q3_huge_maps.cmake builds it, under a probe (huge_maps_probe.c) of
# the maps it changes and of those it must leave alone; then a GCC compile
# with it preloaded writes the same object as without.
set -eu
cd "$(dirname "$0")/../.."
cc=$(command -v cc || command -v gcc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$cc" -O2 -shared -fPIC -o "$work/libq3_huge_maps.so" cmake/q3_huge_maps.c
"$cc" -O1 -o "$work/probe" tests/ci/huge_maps_probe.c
LD_PRELOAD="$work/libq3_huge_maps.so" "$work/probe"
if command -v g++ >/dev/null; then
  for preload in "" "$work/libq3_huge_maps.so"; do
    LD_PRELOAD=$preload g++ -std=c++17 -O1 -c -o "$work/out${preload:+.huge}.o" \
      -Iquor3j -Iquor3j/msg/.. quor3j/msg/MoxMsg.cpp
  done
  cmp "$work/out.o" "$work/out.huge.o"
  echo "huge maps: a compile writes the same object with the library preloaded"
fi
