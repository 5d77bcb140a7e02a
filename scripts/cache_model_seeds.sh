#!/usr/bin/env bash
# cache_model_seeds.sh [seeds per setup] [first seed] [steps] [binary]: runs
# the image cache's random model test over many seeds of every setup (native
# images, Pelkline slots, per-item templates, field lists) and prints the
# seeds that fail as "FAILED-SEED <setup> <seed>" (a seed that ends the
# process, a sanitizer's report, as the last one begun); exit status 1 when
# any did. Add each to kOnceFailed in cache_model_test.cpp.
# CACHE_MODEL_JOBS chooses how many run side by side (4).
set -u
cd "$(dirname "$0")/.."
seeds=${1:-2000}
first=${2:-1}
steps=${3:-300}
bin=${4:-build/clang/bin/q3_cache_tests}
jobs=${CACHE_MODEL_JOBS:-4}
chunk=${CACHE_MODEL_CHUNK:-100}
[ -x "$bin" ] || { echo "no $bin: build q3_cache_tests first" >&2; exit 2; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
setups="native slots peritem fieldlists"
n=0
for setup in $setups; do
  s=$first
  while [ "$s" -lt $((first + seeds)) ]; do
    c=$chunk
    [ $((s + c)) -gt $((first + seeds)) ] && c=$((first + seeds - s))
    (
      Q3_CACHE_MODEL_FIRST=$s Q3_CACHE_MODEL_SEEDS=$c Q3_CACHE_MODEL_STEPS=$steps \
        Q3_CACHE_MODEL_LIST=1 ASAN_OPTIONS=detect_leaks=0 \
        "$bin" --gtest_brief=1 --gtest_filter="Setups/CacheModel.*/$setup" >"$out/$setup.$s" 2>&1
      rc=$?
      # A seed that ended the process: the last one begun.
      if [ $rc -ne 0 ] && ! grep -q '^FAILED-SEED' "$out/$setup.$s"; then
        grep '^BEGUN-SEED' "$out/$setup.$s" | tail -1 | sed 's/^BEGUN-SEED/FAILED-SEED/' >>"$out/$setup.$s"
      fi
    ) &
    n=$((n + 1))
    if [ "$n" -ge "$jobs" ]; then wait -n; n=$((n - 1)); fi
    s=$((s + c))
  done
done
wait
failed=$(cat "$out"/* | grep -h '^FAILED-SEED' | sort -u -k2,2 -k3,3n)
total=$((seeds * 4))
if [ -n "$failed" ]; then
  echo "$failed"
  echo "$(echo "$failed" | wc -l) failing seeds of $total (a process that ended skips the rest of its chunk)"
  exit 1
fi
echo "all $total seeds passed"
