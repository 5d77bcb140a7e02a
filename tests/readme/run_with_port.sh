#!/usr/bin/env bash
# Runs a README program on the loopback port (and the two after it) given as
# its one argument: run_with_port.sh <program>. The port is one nothing
# answers on now; when another process binds it first (the program then
# fails with EADDRINUSE, 98), the run is tried again on another port.
set -u
program=$1
free_port() {
  local base=$((20000 + RANDOM % 20000)) p
  for ((p = base; p < base + 200; ++p)); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for attempt in 1 2 3; do
  port=$(free_port) || { echo "run_with_port: no free port" >&2; exit 1; }
  "$program" "$port" >"$out" 2>&1
  status=$?
  grep -q "(98)" "$out" || break
done
cat "$out"
exit "$status"
