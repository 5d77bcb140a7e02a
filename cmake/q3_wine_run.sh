#!/bin/sh
# Runs one Windows program under wine, headless, in a prefix of the build
# tree, with its own wine server that ends with the run.
# Usage: q3_wine_run.sh <wine> <prefix> <seconds> <program> [arguments]
# Programs run side by side (ctest -j) each take a prefix no other run holds:
# <prefix> itself, else <prefix>-1, <prefix>-2 ... (each made by wine on its
# first use and kept for the next runs), held by a lock on <prefix>[-N].lock
# for the whole run. Each prefix has a wine server of its own, so stopping
# it after the run ends no other program's.
set -u
wine=$1 base=$2 seconds=$3
shift 3
mkdir -p "$(dirname "$base")"
slot=0
while :; do
  prefix=$base
  [ $slot -eq 0 ] || prefix=$base-$slot
  exec 9>"$prefix.lock"
  if flock -n 9; then break; fi
  exec 9>&-
  slot=$((slot + 1))
  if [ $slot -ge 64 ]; then
    echo "q3_wine_run: no free prefix beside $base" >&2
    exit 1
  fi
done
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
mkdir -p "$prefix"
# The lock stays with this shell: neither wine nor its server keeps it.
timeout -k 5 "$seconds" "$wine" "$@" 9>&-
rc=$?
WINEPREFIX="$prefix" timeout 20 wineserver -k 2>/dev/null 9>&-
exit $rc
