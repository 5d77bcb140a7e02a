#!/usr/bin/env bash
# run_fuzz.sh <fuzzer> <seed-corpus-dir> <work-dir> <seconds> [<max-len>]
# Runs one libFuzzer target for a bounded time; new inputs go to the work dir,
# the checked-in seeds are only read. With 0 seconds the seeds are replayed
# once and nothing new is tried. Any crash, leak or timeout fails. A max-len
# above 0 bounds the inputs made (else libFuzzer takes it from the corpus).
set -eu
fuzzer=$1 seeds=$2 work=$3 secs=$4 max_len=${5:-0}
len=()
if [ "$max_len" -gt 0 ]; then len=(-max_len="$max_len"); fi
mkdir -p "$work/corpus" "$work/artifacts"
if [ "$secs" -le 0 ]; then
  exec "$fuzzer" -runs=0 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$work/artifacts/" "$seeds"
fi
exec "$fuzzer" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 ${len[@]+"${len[@]}"} \
  -artifact_prefix="$work/artifacts/" -print_final_stats=1 \
  "$work/corpus" "$seeds"
