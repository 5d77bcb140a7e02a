#!/usr/bin/env bash
# Installs a built tree into an empty prefix and uses it as a user would:
#   - the prefix holds both libraries with their version links, the tools,
#     the CMake and pkg-config package files, no internal header, no jar;
#   - the headers sit in one folder per package (include/quor3j/,
#     include/troxTroxJNI/), nothing else directly under include/;
#   - every installed header compiles on its own as C++, and every one that
#     declares C functions also as C, with nothing but its package's folder
#     on the include path;
#   - those C headers of both packages compile together in any order, as C
#     and as C++ (per header a unit with it first and every other after);
#   - every constant a header declares with a value is defined: a program
#     takes the address of each;
#   - tests/install/ is built twice against the prefix, through
#     find_package (optimised) and through pkg-config (not optimised), and both programs run with the
#     prefix's libraries.
# Usage: scripts/install_check.sh [tree]   (default build/gcc, the tree that
# scripts/test.sh builds first; configured and built here when missing).
set -eu
cd "$(dirname "$0")/.."
root=$PWD
tree=$(realpath -m "${1:-build/gcc}")
work=$tree/install-check
prefix=$work/prefix
jobs=${Q3_INSTALL_CHECK_JOBS:-3}

if [ ! -f "$tree/CMakeCache.txt" ]; then
  CC=gcc CXX=g++ cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE= -DQ3_TESTS=OFF \
    -DQ3_WERROR=ON >/dev/null
fi
cmake --build "$tree" -j "$jobs" --target quor3j troxTroxJNI ryxd quor3d >/dev/null

rm -rf "$work"
mkdir -p "$work"
cmake --install "$tree" --prefix "$prefix" >"$work/install.log"

bad=0
problem() {
  echo "install check: $*" >&2
  bad=1
}

# Layout: real file, soname link and development link of each library.
for lib in libquor3j.so.1.1 libtroxTroxJNI.so.1.4.5; do
  base=${lib%%.so.*}.so
  so1=$(sed -E 's/^(.*\.so\.[0-9]+).*/\1/' <<<"$lib")
  [ -f "$prefix/lib/$lib" ] && [ ! -L "$prefix/lib/$lib" ] || problem "lib/$lib missing"
  [ "$(readlink "$prefix/lib/$so1")" = "$lib" ] || problem "lib/$so1 is not a link to $lib"
  [ "$(readlink "$prefix/lib/$base")" = "$so1" ] || problem "lib/$base is not a link to $so1"
  objdump -p "$prefix/lib/$lib" | grep -q "SONAME *$so1\$" || problem "$lib has no SONAME $so1"
done
for f in bin/ryxd bin/quor3d; do
  [ -x "$prefix/$f" ] || problem "$f missing"
done
for f in lib/cmake/quor3j/quor3jConfig.cmake lib/cmake/quor3j/quor3jConfigVersion.cmake \
         lib/cmake/troxTroxJNI/troxTroxJNIConfig.cmake \
         lib/cmake/troxTroxJNI/troxTroxJNIConfigVersion.cmake \
         lib/pkgconfig/quor3j.pc lib/pkgconfig/troxTroxJNI.pc \
         include/quor3j/msg/MoxMsg.h include/quor3j/busclient/ryx.h \
         include/troxTroxJNI/Trox/Impl/trox.h include/troxTroxJNI/codec/troxCodec.h; do
  [ -f "$prefix/$f" ] || problem "$f missing"
done
extra=$(find "$prefix" \( -name '*_int.h' -o -name '*.jar' -o -name '*.a' \) | sed "s|^$prefix/||")
[ -z "$extra" ] || problem "not meant to ship: $extra"

# One folder per package under include/, so that generic folder names
# (msg/, time/, select/ ...) meet no other package's headers.
top=$(cd "$prefix/include" && find . -mindepth 1 -maxdepth 1 | sed 's|^\./||' | sort | tr '\n' ' ')
[ "$top" = "quor3j troxTroxJNI " ] || problem "include/ holds more than quor3j/ and troxTroxJNI/: $top"

# Every header on its own, included twice (its guard), as C++; every header
# that declares C functions (C linkage: an extern "C" block or declaration
# outside comments) also as C. Each line of the lists is <package>/<header>;
# the header is included as its users write it, with the package's folder
# on the include path.
(cd "$prefix/include" && find . -name '*.h' | sed 's|^\./||' | sort) >"$work/headers"
declares_c() { # <header>: whether its own text, comments out, gives C linkage
  g++ -x c++ -fpreprocessed -dD -E -P "$1" | grep -q 'extern[[:space:]]*"C"'
}
while read -r h; do
  if declares_c "$prefix/include/$h"; then echo "$h"; fi
done <"$work/headers" >"$work/c_headers"
[ -s "$work/c_headers" ] || problem "no installed header declares C functions"
check_header() { # <language> <package>/<header>
  local std=-std=c++17 cc=g++ package=${2%%/*} header=${2#*/}
  if [ "$1" = c ]; then std=-std=c11 cc=gcc; fi
  printf '#include "%s"\n#include "%s"\nint q3_install_check_unit;\n' "$header" "$header" |
    "$cc" -x "$1" $std -fsyntax-only -Wall -Wextra -Werror -I "$prefix/include/$package" - ||
    { echo "install check: $2 does not compile on its own as $1" >&2; return 1; }
}
export -f check_header
export prefix
xargs -P "$jobs" -I{} bash -c 'check_header c++ "$1"' _ {} <"$work/headers" || bad=1
xargs -P "$jobs" -I{} bash -c 'check_header c "$1"' _ {} <"$work/c_headers" || bad=1

# The C headers of both packages go together in any order: per header one
# unit, as C and as C++, with it first and every other after it, so that a
# name one of them defines as a macro and another declares is found in
# whichever order a user includes them. Only when a unit fails are its
# header's pairs compiled one by one: a pair A, B that does not go together
# fails A's unit and is named there. A unit that fails through no pair of
# its own is named only when no pair was.
order_unit() { # <language> <header>...: compiles them in this order
  local std=-std=c++17 cc=g++ h
  if [ "$1" = c ]; then std=-std=c11 cc=gcc; fi
  local language=$1
  shift
  { for h in "$@"; do printf '#include "%s"\n' "${h#*/}"; done; echo 'int q3_install_check_unit;'; } |
    "$cc" -x "$language" $std -fsyntax-only -Wall -Wextra -Werror -I "$prefix/include/quor3j" \
      -I "$prefix/include/troxTroxJNI" - 2>/dev/null
}
check_order() { # <language> <package>/<header>: "pair ..." or "unit ..." lines
  local others other named=0
  others=$(grep -vxF "$2" "$work/c_headers")
  # shellcheck disable=SC2086
  order_unit "$1" "$2" $others && return 0
  for other in $others; do
    if ! order_unit "$1" "$2" "$other"; then
      echo "pair $2 followed by $other does not compile as $1"
      named=1
    fi
  done
  [ $named -eq 1 ] || echo "unit $2 followed by every other C header does not compile as $1"
}
export -f order_unit check_order
export work
for language in c c++; do
  xargs -P "$jobs" -I{} bash -c 'check_order "$1" "$2"' _ "$language" {} <"$work/c_headers"
done | sort >"$work/order"
if [ -s "$work/order" ]; then
  if grep -q '^pair ' "$work/order"; then grep '^pair ' "$work/order"; else cat "$work/order"; fi |
    sed 's/^[a-z]* /install check: /' >&2
  bad=1
fi

# Runs a program and checks that it took both libraries from the prefix.
run_from_prefix() {
  local program=$1
  for lib in libquor3j.so.1 libtroxTroxJNI.so.1; do
    ldd "$program" | grep -q "$lib => $prefix/lib/$lib" || problem "$program does not load $prefix/lib/$lib"
  done
  "$program" || problem "$program failed"
}

# Through find_package.
CXX=g++ cmake -S tests/install -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release >"$work/cmake.log" ||
  { cat "$work/cmake.log"; problem "find_package project does not configure"; }
cmake --build "$work/cmake" >>"$work/cmake.log" ||
  { cat "$work/cmake.log"; problem "find_package project does not build"; }
[ -x "$work/cmake/install_check" ] && run_from_prefix "$work/cmake/install_check"

# Through pkg-config (the private requirements must resolve too).
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
for pc in quor3j troxTroxJNI; do
  pkg-config --exists --print-errors "$pc" || problem "pkg-config does not find $pc"
  pkg-config --static --libs "$pc" >/dev/null || problem "$pc: its private requirements do not resolve"
done
[ "$(pkg-config --modversion quor3j)" = 1.1 ] || problem "quor3j.pc: version is not 1.1"
[ "$(pkg-config --modversion troxTroxJNI)" = 1.4.5 ] || problem "troxTroxJNI.pc: version is not 1.4.5"
# shellcheck disable=SC2046
g++ -std=c++17 -Wall -Wextra -Werror $(pkg-config --cflags quor3j troxTroxJNI) \
  tests/install/main.cpp tests/install/constants.cpp -o "$work/install_check_pc" \
  $(pkg-config --libs quor3j troxTroxJNI) -Wl,-rpath,"$prefix/lib" ||
  problem "pkg-config build failed"
[ -x "$work/install_check_pc" ] && run_from_prefix "$work/install_check_pc"

if [ $bad -ne 0 ]; then
  exit 1
fi
echo "install check: $(wc -l <"$work/headers") headers ($(wc -l <"$work/c_headers") also as C, in any order)," \
  "find_package and pkg-config builds: ok"
