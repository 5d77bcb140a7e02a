#!/bin/sh
# Runs one Windows program under wine (cmake/q3_wine_run.sh) while a Linux bus
# daemon listens on a free loopback port; the program finds the daemon's text
# in Q3_RYXD_DAEMON. The daemon is stopped after the run.
# Usage: q3_wine_with_ryxd.sh <ryxd> <wine> <prefix> <seconds> <program> [arguments]
set -u
ryxd=$1
shift
here=$(dirname "$0")
out=$(mktemp)
"$ryxd" -listen tcp:0 >"$out" 2>&1 &
pid=$!
port=
i=0
while [ $i -lt 100 ]; do
  port=$(sed -n 's/^ryxd listening on tcp:\([0-9][0-9]*\).*/\1/p' "$out")
  [ -n "$port" ] && break
  kill -0 $pid 2>/dev/null || break
  sleep 0.05
  i=$((i + 1))
done
if [ -z "$port" ]; then
  echo "q3_wine_with_ryxd: the daemon did not start:" >&2
  cat "$out" >&2
  kill $pid 2>/dev/null
  rm -f "$out"
  exit 1
fi
Q3_RYXD_DAEMON="tcp:127.0.0.1:$port" "$here/q3_wine_run.sh" "$@"
rc=$?
kill $pid 2>/dev/null
wait $pid 2>/dev/null
rm -f "$out"
exit $rc
