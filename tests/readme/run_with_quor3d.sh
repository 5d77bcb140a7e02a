#!/usr/bin/env bash
# Runs a README program against quor3d's DEMO service through
# scripts/quor3_demo.sh (quor3d and ryxd from PATH), which appends
# "-daemon tcp:PORT -seconds S": run_with_quor3d.sh <program>. A free port
# found by the script may be taken before quor3d's ryxd binds it (other tests
# run meanwhile): such a start is tried again.
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for attempt in 1 2 3; do
  "$root/scripts/quor3_demo.sh" -seconds 5 -- "$@" >"$out" 2>&1
  status=$?
  grep -q "^quor3_demo.sh: quor3d did not start" "$out" || break
done
cat "$out"
exit "$status"
