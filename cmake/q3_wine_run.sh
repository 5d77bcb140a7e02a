#!/bin/sh
# Runs one Windows program under wine, headless, in the build tree's prefix,
# with its own wine server that ends with the run.
# Usage: q3_wine_run.sh <wine> <prefix> <seconds> <program> [arguments]
set -u
wine=$1 prefix=$2 seconds=$3
shift 3
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
mkdir -p "$prefix"
timeout -k 5 "$seconds" "$wine" "$@"
rc=$?
WINEPREFIX="$prefix" timeout 20 wineserver -k 2>/dev/null
exit $rc
