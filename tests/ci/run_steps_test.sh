#!/usr/bin/env bash
# run_steps_test.sh: the step scheduler of scripts/test.sh, on steps made
# here in a scratch copy (everything before the script's own order, then a
# table of cases). A failing step fails the run with its log shown and
# starts nothing that follows it; many steps ending together all count; a
# signal to the run (SIGTERM, SIGHUP, SIGINT) ends the steps running with
# every process they started, and the run exits 128 + the signal.
set -u
cd "$(dirname "$0")/../.."
src=$PWD/scripts/test.sh
work=$(mktemp -d)
# Processes left by a failing case, killed at the end: each by its id and
# start time, so that a process given a freed id since is left alone.
kids=()
declare -A kid_start=()
kid() {
  local p
  for p in "$@"; do
    kids+=("$p")
    kid_start[$p]=$(start_time "$p")
  done
}
cleanup() {
  local p
  for p in "${kids[@]}"; do
    if [ -n "${kid_start[$p]}" ] && [ "$(start_time "$p")" = "${kid_start[$p]}" ]; then
      kill -KILL "$p" 2>/dev/null
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# alive <pid> <start time>: whether that process runs (a zombie waiting for
# its reaper does not; nor does another process given the id since: ids
# wrap within minutes while builds run beside).
start_time() { sed -E 's/^.*\) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f20; }
alive() {
  local s
  s=$(sed -E 's/^.*\) //' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$s" ] && [ "${s%% *}" != Z ] && [ "$(cut -d' ' -f20 <<<"$s")" = "$2" ]
}

mkdir -p "$work/scripts"
if ! grep -q '^# The order\.' "$src"; then
  echo "FAIL: scripts/test.sh has no line '# The order.' to cut at"
  exit 1
fi
# scratch <steps...>: the scheduler with the given step lines as its order.
scratch() {
  {
    sed -n '1,/^# The order\./p' "$src" | sed '$d'
    printf '%s\n' "$@"
    echo 'run_steps'
    echo 'echo "total: $passed passed, $((broken && !failed ? 1 : failed)) failed"'
    echo '[ $broken -eq 0 ]'
  } >"$work/scripts/test.sh"
}

# A failing step beside a passing one, and a step after the failing one.
scratch "step a a \"\" bash -c 'echo a-log-line; exit 3'" \
        "step b b \"\" bash -c 'sleep 0.2; echo b-done'" \
        "step c c \"a\" touch $work/c-ran"
out=$(bash "$work/scripts/test.sh" 2>&1)
rc=$?
[ $rc -ne 0 ] || fail "a failing step: the run exits 0"
grep -q 'a-log-line' <<<"$out" || fail "a failing step: its log is not shown"
grep -Eq '^a +FAILED' <<<"$out" || fail "a failing step: no FAILED line"
grep -Eq '^b +ok' <<<"$out" || fail "a failing step: the step beside it not waited for"
[ ! -e "$work/c-ran" ] || fail "a failing step: the step after it ran"

# Forty steps ending at nearly the same time, then one after two of them.
lines=()
for i in $(seq 1 40); do lines+=("step s$i s$i \"\" bash -c 'sleep 0.0$((i % 5)); exit 0'"); done
lines+=("step last last \"s1 s40\" true")
scratch "${lines[@]}"
out=$(bash "$work/scripts/test.sh" 2>&1)
rc=$?
[ $rc -eq 0 ] || fail "many steps: the run exits $rc"
[ "$(grep -Ec '^(s[0-9]+|last) +ok' <<<"$out")" -eq 41 ] || fail "many steps: not every step's line"

# The sums a phase line prints: CPU times as `times` writes them, and the
# closing lines of logs, read without starting a program per step.
scratch 'for c in "0m0.000s 0m0.000s:0" "0m0.999s 0m0.001s:1" "61m2.500s 0m0,600s:3663" "1m59.9s 0m0.1s:120" "0m7s 2m0.050s:127"; do
  cpu_sum ${c%:*}; [ "$cpu_now" = "${c##*:}" ] || echo "cpu-sum-bad: $c gave $cpu_now"
done' \
  "printf 'x\\n[  PASSED  ] 3 tests.\\n100%% tests passed, 0 tests failed out of 2\\n[  PASSED  ] 4 tests.\\n' >$work/ok.log" \
  "printf 'x\\n90%% tests passed, 1 tests failed out of 10\\n' >$work/bad.log" \
  "printf 'no closing line\\n' >$work/none.log" \
  "summary $work/ok.log; echo \"summary-ok:\$summary_text\"; summary $work/none.log; echo \"summary-none:[\$summary_text]\"" \
  "count $work/ok.log; count $work/bad.log; count $work/none.log; echo \"counted: \$passed \$failed\""
out=$(bash "$work/scripts/test.sh" 2>&1)
grep -q 'cpu-sum-bad' <<<"$out" && fail "CPU sums: $(grep 'cpu-sum-bad' <<<"$out" | head -3)"
grep -qF 'summary-ok:  (100% tests passed, 0 tests failed out of 2; 7 test cases passed)' <<<"$out" ||
  fail "a log's summary: $(grep summary-ok <<<"$out")"
grep -qF 'summary-none:[]' <<<"$out" || fail "a log without a closing line has a summary"
grep -qF 'counted: 16 1' <<<"$out" || fail "counts of passed and failed: $(grep counted <<<"$out")"

# A signal to the run while steps run: one with grandchildren, one that
# ignores SIGTERM (killed after Q3_CI_STOP_SECONDS).
export Q3_CI_STOP_SECONDS=1
# As root, a step like a test of the network namespaces: a namespace named
# after its process, which the run removes once the process is ended.
netns=0
if [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null && ip netns add "fenlt$$probe" 2>/dev/null; then
  ip netns del "fenlt$$probe"
  netns=1
fi
for sig in TERM HUP INT; do
  marks=$work/marks.$sig
  mkdir -p "$marks"
  netns_step="step d d \"\" true"
  if [ $netns -eq 1 ]; then
    netns_step="step d d \"\" bash -c 'ip netns add fenlt\$\$n0 && echo fenlt\$\$n0 >$marks/ns; exec sleep 600'"
  fi
  scratch "step a a \"\" bash -c 'sleep 600 & echo \$! >$marks/a1; sleep 600 & echo \$! >$marks/a2; wait'" \
          "step b b \"\" bash -c 'echo \$\$ >$marks/b; exec sleep 600'" \
          "step c c \"\" bash -c 'trap \"\" TERM; echo \$\$ >$marks/c; while :; do sleep 0.05; done'" \
          "$netns_step"
  # SIGINT is ignored by a command started in the background of a shell
  # without job control: the run is started as a job.
  set -m
  bash "$work/scripts/test.sh" >"$work/out.$sig" 2>&1 &
  run=$!
  set +m
  kid "$run"
  for _ in $(seq 1 500); do
    [ -s "$marks/a1" ] && [ -s "$marks/a2" ] && [ -s "$marks/b" ] && [ -s "$marks/c" ] &&
      { [ $netns -eq 0 ] || [ -s "$marks/ns" ]; } && break
    sleep 0.01
  done
  pids=$(cat "$marks/a1" "$marks/a2" "$marks/b" "$marks/c" 2>/dev/null)
  kid $pids
  [ "$(wc -w <<<"$pids")" -eq 4 ] || fail "SIG$sig: the steps did not start"
  declare -A started=()
  for p in $pids; do started[$p]=$(start_time "$p"); done
  kill -"$sig" "$run"
  wait "$run"
  rc=$?
  want=$((128 + $(kill -l "$sig")))
  [ $rc -eq $want ] || fail "SIG$sig: the run exits $rc, not $want"
  # A process the run killed may still be on its way out on a loaded
  # machine; one the run missed would sleep for ten minutes.
  for p in $pids; do
    for _ in $(seq 1 1000); do alive "$p" "${started[$p]}" || break; sleep 0.01; done
    if alive "$p" "${started[$p]}"; then
      fail "SIG$sig: process $p of a step still runs: $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)"
    fi
  done
  if [ $netns -eq 1 ]; then
    ns=$(cat "$marks/ns" 2>/dev/null)
    if [ -z "$ns" ]; then
      fail "SIG$sig: the namespace step did not start"
    elif [ -e "/run/netns/$ns" ]; then
      fail "SIG$sig: namespace $ns left behind"
      ip netns del "$ns"
    fi
  fi
done

if [ $failures -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "all passed"
