#!/usr/bin/env bash
# adapter_dropping_seeds.sh [seeds] [first seed] [binary]: runs the response
# queue's dropping against its model publisher over many seeds (four chunks
# side by side) and prints each failing chunk's report; exit status 1 when
# any failed. Add each failing seed to the test's table of seeds that once
# failed.
set -u
cd "$(dirname "$0")/.."
seeds=${1:-5000}
first=${2:-1}
bin=${3:-build/clang/bin/q3_adapter_dropping_tests}
[ -x "$bin" ] || { echo "no $bin: build q3_adapter_dropping_tests first" >&2; exit 2; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
chunk=$(((seeds + 3) / 4))
s=$first
while [ "$s" -lt $((first + seeds)) ]; do
  c=$chunk
  [ $((s + c)) -gt $((first + seeds)) ] && c=$((first + seeds - s))
  Q3_DROPPING_MODEL_FIRST=$s Q3_DROPPING_MODEL_SEEDS=$c "$bin" \
    --gtest_filter='DroppingModel.JavaSees*' --gtest_brief=1 >"$out/$s" 2>&1 &
  s=$((s + c))
done
failed=0
for pid in $(jobs -p); do wait "$pid" || failed=1; done
if [ "$failed" = 1 ]; then
  grep -h "seed [0-9]*" "$out"/* | sort -u | head -50
  echo "FAILED"
  exit 1
fi
echo "all $seeds seeds from $first passed"
