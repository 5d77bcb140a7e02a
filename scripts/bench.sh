#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs them, each next to the
# library users would pick instead. With --deps-only it only installs what
# the benchmarks need (scripts/test.sh builds them without running them).
set -eu
cd "$(dirname "$0")/.."
# scripts/bench.sh multicast [options]: the multicast comparison in network
# namespaces (root; not part of CI), see scripts/bench_multicast.sh.
if [ "${1:-}" = multicast ]; then
  shift
  scripts/deps.sh $(scripts/packages.sh multicast)
  exec scripts/bench_multicast.sh "$@"
fi
# scripts/bench.sh classic_msa [options]: point-to-point FORM items between two processes through ciserver next to msgpack-c over ZeroMQ, pinned to CPUs 4-7 (all processes of a side), medians of 5 interleaved runs.
[ "${1:-}" = classic_msa ] && shift && scripts/deps.sh $(scripts/packages.sh classic_msa) && cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQ3_TESTS=OFF -DQ3_BENCH=ON >/dev/null && cmake --build build/bench --target bench_classic_msa && PATH="$PWD/build/bench/bin:$PATH" exec taskset -c 4-7 build/bench/bin/bench_classic_msa --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true "$@"
# The package lists are in scripts/packages.sh.
scripts/deps.sh $(scripts/packages.sh bench)
[ "${1:-}" = "--deps-only" ] && exit 0
# scripts/bench.sh repeat [options]: the Summary rows listed in
# scripts/bench_rows.txt as medians and spreads (lowest-highest) of interleaved
# process runs, see scripts/bench_repeat.py (e.g. --runs 5 --cpus 4
# --min-time 0.2); builds only the programs those rows need.
if [ "${1:-}" = repeat ]; then
  shift
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQ3_TESTS=OFF -DQ3_BENCH=ON >/dev/null
  # shellcheck disable=SC2046
  cmake --build build/bench -j3 --target $(grep -v '^#' scripts/bench_rows.txt | cut -d'|' -f1 | sort -u)
  exec python3 scripts/bench_repeat.py --bin build/bench/bin --rows scripts/bench_rows.txt "$@"
fi
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQ3_TESTS=OFF -DQ3_BENCH=ON >/dev/null
cmake --build build/bench -j "$(nproc)"
status=0
for b in build/bench/bin/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  # bench_bus is not a Google Benchmark program (its own -quick/-runs/-secs):
  # the extra arguments are not for it.
  if [ "$(basename "$b")" = bench_bus ]; then
    PATH="$PWD/build/bench/bin:$PATH" "$b" || status=1
  else
    PATH="$PWD/build/bench/bin:$PATH" "$b" "$@" || status=1
  fi
done
exit $status
