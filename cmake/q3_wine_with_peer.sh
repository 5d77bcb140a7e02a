#!/bin/sh
# Runs one Windows program under wine (cmake/q3_wine_run.sh) while a Linux
# peer listens on a free loopback port, and stops the peer after the run.
#   ryxd:     the bus daemon; the program finds its text in Q3_RYXD_DAEMON
#   troxecho: the Trox echo server; its port in Q3_TROX_SERVICE
#   ciserver: the stand-in channel server (TCP only); its port in Q3_CISERVER_PORT
# Usage: q3_wine_with_peer.sh <kind> <peer program> <wine> <prefix> <seconds> <program> [arguments]
set -u
kind=$1 peer=$2
shift 2
here=$(dirname "$0")
case $kind in
  ryxd) set_args="-listen tcp:0" pattern='s/^ryxd listening on tcp:\([0-9][0-9]*\).*/\1/p' ;;
  troxecho) set_args="-port 0" pattern='s/^troxecho listening on \([0-9][0-9]*\)$/\1/p' ;;
  ciserver) set_args="-port 0 -types tcp" pattern='s/^ciserver listening on port \([0-9][0-9]*\).*/\1/p' ;;
  *) echo "q3_wine_with_peer: unknown peer kind $kind" >&2; exit 2 ;;
esac
out=$(mktemp)
# shellcheck disable=SC2086
"$peer" $set_args >"$out" 2>&1 &
pid=$!
port=
i=0
while [ $i -lt 200 ]; do
  port=$(sed -n "$pattern" "$out")
  [ -n "$port" ] && break
  kill -0 $pid 2>/dev/null || break
  sleep 0.05
  i=$((i + 1))
done
if [ -z "$port" ]; then
  echo "q3_wine_with_peer: $kind did not start:" >&2
  cat "$out" >&2
  kill $pid 2>/dev/null
  rm -f "$out"
  exit 1
fi
case $kind in
  ryxd) Q3_RYXD_DAEMON="tcp:127.0.0.1:$port" "$here/q3_wine_run.sh" "$@" ;;
  troxecho) Q3_TROX_SERVICE="$port" "$here/q3_wine_run.sh" "$@" ;;
  ciserver) Q3_CISERVER_PORT="$port" "$here/q3_wine_run.sh" "$@" ;;
esac
rc=$?
kill $pid 2>/dev/null
wait $pid 2>/dev/null
rm -f "$out"
exit $rc
