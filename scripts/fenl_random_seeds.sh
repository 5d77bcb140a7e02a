#!/usr/bin/env bash
# fenl_random_seeds.sh [seeds per kind] [first seed] [binary]: runs the
# multicast engine's random-schedule test over many seeds of every kind
# (each alone and all at once), several kinds side by side, and prints the
# seeds that fail as "FAILED-SEED <kind> <seed>" and any run of seeds that
# crashed part-way as "BROKEN-CHUNK"; exit status 1 when any did.
# Add each to the table of seeds that once failed in random_schedule_test.cpp.
# FENL_RANDOM_KINDS chooses the kinds (all ten by default), FENL_RANDOM_JOBS
# how many run side by side (4).
set -u
cd "$(dirname "$0")/.."
seeds=${1:-2000}
first=${2:-1}
bin=${3:-build/clang/bin/trox_fenl_random_schedule_tests}
jobs=${FENL_RANDOM_JOBS:-4}
chunk=${FENL_RANDOM_CHUNK:-250}
[ -x "$bin" ] || { echo "no $bin: build trox_fenl_random_schedule_tests first" >&2; exit 2; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
n=0
kinds=${FENL_RANDOM_KINDS:-loss reorder late writerRestart readerRestart heldClock wrap oldRun fullTable all}
nk=$(echo $kinds | wc -w)
for kind in $kinds; do
  s=$first
  while [ "$s" -lt $((first + seeds)) ]; do
    c=$chunk
    [ $((s + c)) -gt $((first + seeds)) ] && c=$((first + seeds - s))
    (FENL_RANDOM_KIND=$kind FENL_RANDOM_FIRST=$s FENL_RANDOM_SEEDS=$c FENL_RANDOM_LIST=1 \
      ASAN_OPTIONS=detect_leaks=0 "$bin" --gtest_brief=1 >"$out/$kind.$s" 2>&1
     echo $? >"$out/$kind.$s.rc") &
    n=$((n + 1))
    if [ "$n" -ge "$jobs" ]; then wait -n; n=$((n - 1)); fi
    s=$((s + c))
  done
done
wait
# A chunk whose test program never printed its closing count crashed (a
# sanitizer's report, a signal) part-way: its later seeds never ran.
broken=0
for rc in "$out"/*.rc; do
  log=${rc%.rc}
  if ! grep -q '^\[==========\] .* ran\.' "$log"; then
    name=$(basename "$log")
    echo "BROKEN-CHUNK ${name%%.*} from seed ${name#*.} (exit $(cat "$rc")):"
    tail -n 20 "$log"
    broken=$((broken + 1))
  fi
done
failed=$(cat "$out"/*[0-9] | grep -h '^FAILED-SEED' | sort -k2,2 -k3,3n)
if [ -n "$failed" ]; then
  echo "$failed"
  echo "$(echo "$failed" | wc -l) failing seeds of $((seeds * nk))"
  exit 1
fi
if [ "$broken" -gt 0 ]; then
  echo "$broken chunks ended early"
  exit 1
fi
echo "all $((seeds * nk)) seeds passed"
