#!/usr/bin/env bash
# Builds and runs every test. Phases, each printed as one line with its wall
# time and its CPU time (user + system of all the processes it ran; the full
# output of a phase is in build/logs/ and is shown when it fails):
#   deps    the Debian packages of scripts/packages.sh
#   fresh   a fresh Debian 12 (a chroot of debootstrap's minimal system) installs
#           only those lists and configures the demo and each tree below
#   gcc     g++ build of the libraries, tools and benchmarks, warnings as errors
#   pkg     the g++ tree installed into an empty prefix and used from CMake and
#           pkg-config (scripts/install_check.sh)
#   clang   clang build of everything with ASan+UBSan and libFuzzer coverage
#   tests   the unit and end-to-end tests in that tree
#   fuzz    the fuzz targets, sharing Q3_FUZZ_SECONDS (default 120; 0 replays
#           the seed corpora only)
#   tsan    the binaries where threads meet, under ThreadSanitizer
#   win64   the Windows tree under wine64
#   netns   Fenl multicast between network namespaces (tests labelled netns)
# Phases that nothing orders run side by side (see `step` and the order at
# the end): the builds one after another at the lowest priority, beside them
# the tests of the trees already built (the clang tree's one after another:
# its tests, the network namespaces, the fuzz targets), the fresh and the
# install checks; each line is printed when its phase ends, then the wall
# time of the whole run.
# Each of the four builds (g++, clang, tsan, win64) is followed by a line that sums its steps from the
# tree's .ninja_log by kind (compiling, linking, archiving, other).
# Exits non-zero on any failure. A signal to the run (SIGTERM, SIGHUP,
# Ctrl-C) ends the steps running with every process they started and the
# network namespaces of the tests so ended, then exits 128 + the signal.
# Q3_CI_PLAIN=1 in the environment builds every tree with the build's
# speed-ups switched off (unity batches, precompiled headers, lld, ccache, line
# tables instead of full debug information in the sanitizer trees, javac's
# quick JVM, the compilers' heap in huge pages): the same checks at the cost they had before those, to measure
# what the speed-ups save.
set -eu
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
fuzz_seconds=${Q3_FUZZ_SECONDS:-120}
logs=$root/build/logs
mkdir -p "$logs"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

passed=0
failed=0
cpu_all=0

# Sets cpu_now to the CPU seconds (user + system) that this shell's finished
# child processes have used so far, with theirs (every process of a phase is
# waited for by its parent, so its time adds up here). `times` must run in
# the shell whose children are counted, not in a command substitution: there
# it would count the substitution's children only. $1 is the scratch file.
child_cpu() {
  local user sys
  times >"$1"
  { read -r _ _ && read -r user sys; } <"$1"
  cpu_sum "$user" "$sys"
}
# cpu_now: whole seconds of the sum of times such as "61m2.500s" (a comma as
# the decimal mark too), summed in milliseconds by the shell itself (a
# step's end should start no program of its own).
cpu_sum() {
  local total=0 t m f
  for t in "$@"; do
    m=${t%%m*} t=${t#*m} t=${t%s}
    if [[ $t == *[.,]* ]]; then f=${t#*[.,]}000 t=${t%%[.,]*}; else f=000; fi
    total=$((total + 10#$m * 60000 + 10#$t * 1000 + 10#${f:0:3}))
  done
  cpu_now=$((total / 1000))
}

# The phases run side by side where nothing orders them: a step is
#   step <id> <phase> "<ids it waits for>" <command...>
# and `run_steps` starts every step whose steps before it have passed, each in
# a shell of its own in the background, and waits for the next to end. A
# phase is one step or a chain of them (a build, then its tests); its line,
# printed when its last step ends, has its wall time (first start to last
# end) and its CPU time: each step's shell counts with `times` the CPU time of
# the processes it ran (every process of a step is waited for by its parent,
# so its time adds up there), whatever ran beside it. After a failure no step
# starts; those running are waited for and their lines printed, the phases
# never started are listed, and the script exits non-zero.
#
# What the phases share: two cores run the builds one after another at the
# lowest priority (build_nice), below the test runs, so a test sees the
# machine as when it ran alone, and the builds take the time its waits leave.
# The runs of one tree's tests come one after another (CTest keeps its logs
# and the tests' costs in the tree).
steps=()
declare -A step_phase step_after step_cmd step_state step_pid pid_step
declare -A phase_steps phase_left phase_start phase_end phase_cpu phase_tree phase_ninja phase_done
step() {
  local id=$1 name=$2 after=$3
  shift 3
  steps+=("$id")
  step_phase[$id]=$name
  step_after[$id]=$after
  step_cmd[$id]=$(printf '%q ' "$@")
  step_state[$id]=waiting
  phase_steps[$name]="${phase_steps[$name]:-} $id"
  phase_left[$name]=$((${phase_left[$name]:-0} + 1))
}

# phase_tree <phase> <tree>: the phase's line is followed by the sum of the
# tree's build steps (ninja_steps).
phase_tree() { phase_tree[$1]=$2; }

# The builds and the fresh and install checks run in the idle class of the
# scheduler (chrt --idle): they take only the CPU time that the test runs
# leave, so a test beside them (a reader paced against a flood, a time
# limit) gets a core whenever it wakes, as when it ran alone. Where that
# class cannot be had, the lowest nice level.
if chrt --idle 0 true 2>/dev/null; then
  build_nice="chrt --idle 0"
else
  build_nice="nice -n 19"
fi
filler_nice=$build_nice

start_step() {
  local id=$1 name=${step_phase[$1]}
  if [ -z "${phase_start[$name]:-}" ]; then
    phase_start[$name]=$EPOCHSECONDS
    phase_cpu[$name]=0
    : >"$logs/$name.log"
    if [ -n "${phase_tree[$name]:-}" ]; then
      phase_ninja[$name]=$(ninja_log_lines "${phase_tree[$name]}")
    fi
  fi
  if [ -e "$logs/.step.$id" ]; then rm -f "$logs/.step.$id"; fi
  (
    # In a shell of its own with -e: a command that fails inside a phase
    # function fails the step (as the condition of an `if` the function would
    # carry on, and only its last command would count); in the background so
    # that -e holds there.
    start=$EPOCHSECONDS rc=0
    (set -e; eval "${step_cmd[$id]}") >>"$logs/$name.log" 2>&1 </dev/null &
    wait $! || rc=$?
    end=$EPOCHSECONDS
    child_cpu "$logs/.times.$id"
    echo "$rc $start $end $cpu_now" >"$logs/.step.$id"
  ) &
  step_pid[$id]=$!
  pid_step[$!]=$id
  step_state[$id]=running
}

broken=0
end_step() {
  local id=$1 name=${step_phase[$1]} rc=1 start end cpu=0 log status=ok
  log=$logs/$name.log
  if [ -f "$logs/.step.$id" ]; then read -r rc start end cpu <"$logs/.step.$id"; fi
  end=${end:-$EPOCHSECONDS}
  phase_end[$name]=$end
  phase_cpu[$name]=$((phase_cpu[$name] + cpu))
  phase_left[$name]=$((phase_left[$name] - 1))
  if [ "$rc" -eq 0 ]; then step_state[$id]=passed; else step_state[$id]=failed; fi
  [ "$rc" -ne 0 ] || [ "${phase_left[$name]}" -eq 0 ] || return 0
  if [ "$rc" -ne 0 ]; then
    status=FAILED
    broken=1
    echo "---- last lines of $log"
    tail -n 200 "$log"
  fi
  phase_done[$name]=1
  cpu_all=$((cpu_all + phase_cpu[$name]))
  summary "$log"
  printf '%-6s %-6s %5d s wall %6d s cpu%s\n' "$name" $status $((end - phase_start[$name])) \
    "${phase_cpu[$name]}" "$summary_text"
  if [ -n "${phase_tree[$name]:-}" ]; then
    ninja_steps "${phase_tree[$name]}" "${phase_ninja[$name]}"
  fi
  count "$log"
}

# The processes a step started, at every depth, each stopped as it is found
# (so that none forks a child the walk would miss); their ids in tree_pids.
stop_tree() {
  local c
  kill -STOP "$1" 2>/dev/null || return 0
  tree_pids+=("$1")
  tree_start[$1]=$(start_time "$1")
  for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do stop_tree "$c"; done
}

# A process's start time (clock ticks after boot): with its id it names the
# process, whose id another process may be given once it has ended (ids wrap
# within minutes while builds run).
start_time() {
  sed -E 's/^.*\) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f20
}

# running <pid> [<start time>]: whether the process runs (a zombie waiting for
# its reaper has ended), and is the one that started then.
running() {
  local s
  s=$(sed -E 's/^.*\) //' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$s" ] && [ "${s%% *}" != Z ] || return 1
  [ -z "${2:-}" ] || [ "$(cut -d' ' -f20 <<<"$s")" = "$2" ]
}

# A signal to the run (a CI runner's SIGTERM, SIGHUP, Ctrl-C) ends the steps
# running with every process they started, before the run ends: the steps
# run in the background, and would otherwise go on without it (a second run
# beside them would share their trees, ports and logs).
stop_steps() {
  local id
  trap '' INT TERM HUP
  tree_pids=()
  declare -A tree_start=()
  for id in "${steps[@]}"; do
    if [ "${step_state[$id]}" = running ]; then stop_tree "${step_pid[$id]}"; fi
  done
  local p all_pids=("${tree_pids[@]}")
  if [ ${#tree_pids[@]} -gt 0 ]; then
    kill -TERM "${tree_pids[@]}" 2>/dev/null || true
    kill -CONT "${tree_pids[@]}" 2>/dev/null || true
    # What has not ended within Q3_CI_STOP_SECONDS (10; a process that
    # ignores SIGTERM) is killed, so that the run ends.
    local i left=("${tree_pids[@]}")
    for i in $(seq 1 $((${Q3_CI_STOP_SECONDS:-10} * 10))); do
      tree_pids=("${left[@]}")
      left=()
      for p in "${tree_pids[@]}"; do
        if running "$p" "${tree_start[$p]}"; then left+=("$p"); fi
      done
      [ ${#left[@]} -gt 0 ] || break
      sleep 0.1
    done
    if [ ${#left[@]} -gt 0 ]; then kill -KILL "${left[@]}" 2>/dev/null || true; fi
  fi
  wait
  # The network namespaces of the tests so ended (named after their
  # process: fenlt<pid>..., q3java<pid>), which their own ends would have
  # removed.
  local n pid
  declare -A ended_pid=()
  for p in "${all_pids[@]}"; do ended_pid[$p]=1; done
  if [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null; then
    for n in /run/netns/fenlt* /run/netns/q3java*; do
      [ -e "$n" ] || continue
      n=${n##*/}
      pid=${n#fenlt}
      pid=${pid#q3java}
      pid=${pid%%[!0-9]*}
      [ -n "$pid" ] || continue
      # A process of the steps just ended may still be on its way out (its
      # reaper is late on a busy machine): it is waited for a little.
      if [ -n "${ended_pid[$pid]:-}" ]; then
        for i in $(seq 1 50); do running "$pid" "${tree_start[$pid]}" || break; sleep 0.1; done
        running "$pid" "${tree_start[$pid]}" && continue
      else
        running "$pid" && continue
      fi
      # A deletion beside another test's namespace change may fail once.
      for i in $(seq 1 20); do
        ip netns del "$n" 2>/dev/null || true
        [ -e "/run/netns/$n" ] || break
        sleep 0.1
      done
    done
  fi
  echo "stopped by a signal: the steps running were ended"
  exit "$1"
}

run_steps() {
  local id a ready pids done_pid started=$EPOCHSECONDS
  trap 'stop_steps 130' INT
  trap 'stop_steps 143' TERM
  trap 'stop_steps 129' HUP
  while :; do
    if [ $broken -eq 0 ]; then
      for id in "${steps[@]}"; do
        [ "${step_state[$id]}" = waiting ] || continue
        ready=1
        for a in ${step_after[$id]}; do
          [ "${step_state[$a]:-}" = passed ] || ready=0
        done
        if [ $ready -eq 1 ]; then start_step "$id"; fi
      done
    fi
    pids=()
    for id in "${steps[@]}"; do
      if [ "${step_state[$id]}" = running ]; then pids+=("${step_pid[$id]}"); fi
    done
    [ ${#pids[@]} -gt 0 ] || break
    done_pid=
    wait -n -p done_pid "${pids[@]}" || true
    if [ -z "$done_pid" ]; then
      # No step's end reported (a signal): look again.
      continue
    fi
    end_step "${pid_step[$done_pid]}"
  done
  # A step left waiting with no failure before it follows a step that does
  # not exist: a fault of the order, which must not pass as a skip.
  for id in "${steps[@]}"; do
    if [ $broken -eq 0 ] && [ "${step_state[$id]}" = waiting ]; then
      echo "step $id waits for \"${step_after[$id]}\", which never passed"
      broken=1
    fi
  done
  # After a failure: the phases left, with what their steps that ran took.
  for id in "${steps[@]}"; do
    local name=${step_phase[$id]}
    [ -z "${phase_done[$name]:-}" ] || continue
    phase_done[$name]=1
    if [ -z "${phase_start[$name]:-}" ]; then
      printf '%-6s %-6s (not started: a phase failed)\n' "$name" SKIPPED
    else
      cpu_all=$((cpu_all + phase_cpu[$name]))
      printf '%-6s %-6s %5d s wall %6d s cpu (its next step not started: a phase failed)\n' "$name" STOPPED \
        $((phase_end[$name] - phase_start[$name])) "${phase_cpu[$name]}"
    fi
  done
  echo "wall: $((EPOCHSECONDS - started)) s from the first phase's start to the last one's end"
}

# The last line of a file that matches an extended pattern, in last_line
# (empty without one): one grep, the rest done by the shell.
last_match() {
  last_line=$(grep -E "$1" "$2" || true)
  last_line=${last_line##*$'\n'}
}

# The ctest closing line of a log, if it has one, with the number of test
# cases the GoogleTest binaries in it ran, in summary_text (empty without).
summary() {
  local cases
  summary_text=
  last_match 'tests passed, [0-9]+ tests failed out of' "$1"
  [ -n "$last_line" ] || return 0
  cases=$(gtest_cases "$1" PASSED)
  if [ "$cases" -gt 0 ]; then
    printf -v summary_text '  (%s; %d test cases passed)' "$last_line" "$cases"
  else
    summary_text="  ($last_line)"
  fi
}

# Sum of the "[  PASSED  ] N tests" (or FAILED) lines of the GoogleTest
# binaries in a log.
gtest_cases() {
  { grep -E "\[  $2  \] [0-9]+ tests?[,.]" "$1" || true; } |
    sed -E "s/.*\[  $2  \] ([0-9]+) test.*/\1/" | awk '{ s += $1 } END { print s + 0 }'
}

# Adds a log's results to the totals: test cases where GoogleTest binaries
# ran (a binary that died without its summary counts as one failure), CTest
# tests otherwise.
count() {
  local line total=0 bad=0 cases bad_cases
  last_match 'tests failed out of [0-9]+' "$1"
  line=$last_line
  [ -n "$line" ] || return 0
  [[ $line =~ out\ of\ ([0-9]+) ]] && total=${BASH_REMATCH[1]}
  [[ $line =~ ,\ ([0-9]+)\ tests\ failed ]] && bad=${BASH_REMATCH[1]}
  cases=$(gtest_cases "$1" PASSED)
  if [ "$cases" -gt 0 ]; then
    bad_cases=$(gtest_cases "$1" FAILED)
    passed=$((passed + cases))
    failed=$((failed + (bad_cases > bad ? bad_cases : bad)))
  else
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  fi
}

run_ctest() {
  local dir=$1
  shift
  # -V keeps every binary's own lines (test case names, counts) in the log.
  (cd "$dir" && ctest -V --output-on-failure -j "$jobs" --timeout 300 "$@")
}

# ninja_steps <tree> <lines before>: the steps of a tree's last build, from the
# lines of its .ninja_log after the given one, summed by kind: compiling
# (objects and precompiled headers), linking programs and shared libraries, archiving static
# libraries, other steps (a step with several outputs counted once). A step's time is its wall time, close to its CPU
# time while there are no more jobs than cores (more while other phases run
# beside the build).
ninja_steps() {
  [ -f "$1/.ninja_log" ] || return 0
  tail -n +"$(($2 + 1))" "$1/.ninja_log" | awk -F '\t' '
    /^#/ { next }
    seen[$1 " " $2 " " $5]++ { next }
    { t = ($2 - $1) / 1000; k = "other"
      if ($4 ~ /\.(o|obj|pch|gch)$/) k = "compile"
      else if ($4 ~ /\.a$/) k = "archive"
      else if ($4 ~ /^bin\// || $4 ~ /\.so$/) k = "link"
      n[k]++; s[k] += t }
    END { printf "       steps (.ninja_log):"
          split("compile link archive other", ks, " ")
          for (i = 1; i <= 4; i++) if (n[ks[i]]) printf "  %s %d s (%d)", ks[i], s[ks[i]], n[ks[i]]
          printf "\n" }'
}

# The package lists are in scripts/packages.sh, which the fresh phase reads too.
deps() {
  scripts/deps.sh $(scripts/packages.sh test)
  scripts/bench.sh --deps-only
  # The Windows trees' cross compilers, debug-help and zlib, and wine64.
  scripts/deps.sh $(scripts/packages.sh windows)
}

# The builds run at the lowest priority (build_nice); the tests they are for
# at the usual one.
gcc_build() {
  $build_nice scripts/configure.sh gcc
  $build_nice cmake --build build/gcc -j "$jobs"
  # The library that ships holds neither the source nor the build tree's path.
  cmake/q3_no_build_path.sh build/gcc/lib/libquor3j.so "$root/" "$root/build/gcc/"
}

# The number of lines of a tree's .ninja_log so far (0 without one).
ninja_log_lines() {
  if [ -f "$1/.ninja_log" ]; then wc -l <"$1/.ninja_log"; else echo 0; fi
}

clang_build() {
  Q3_FUZZ_SECONDS=$fuzz_seconds $build_nice scripts/configure.sh clang
  $build_nice cmake --build build/clang -j "$jobs"
}

tsan_build() {
  $build_nice scripts/configure.sh tsan
  $build_nice cmake --build build/tsan -j "$jobs" --target q3_tsan_tests
}

# win64: the Windows tree (mingw-w64 x86-64) of the port layer, the support
# library's Windows form, the bus client, the transport module (trox_win32)
# and GoogleTest, with the Linux peers of its tests (ryxd, troxecho) taken
# from the g++ tree; its programs under wine64, side by side: headless, each
# in a prefix of build/win64 that no other program running holds (reused
# from run to run, cmake/q3_wine_run.sh), its wine server stopped after the
# program, each within its own time limit. The x86 libraries are compiled
# too (build/win32; no 32-bit wine to run them).
win64_build() {
  # The wine tests' Linux peers come from the g++ tree built before.
  $build_nice scripts/configure.sh win64
  $build_nice cmake --build build/win64 -j "$jobs"
  $build_nice scripts/configure.sh win32
  $build_nice cmake --build build/win32 -j "$jobs" --target q3_win32 q3_support
}
win64_run() {
  (cd build/win64 && ctest -V --output-on-failure -j "$jobs" --timeout 300)
}

# Fenl multicast between network namespaces: a sender and two receivers in
# processes of their own, paced so that the run takes well under a minute
# under the sanitizers. As root the namespaces must be made (a skip would
# hide a broken set-up); elsewhere the test skips itself with the reason.
# Each test makes namespaces of its own (named after its process), so they
# run side by side, beside the builds.
netns() {
  if [ "$(id -u)" -eq 0 ]; then
    Q3_REQUIRE_NETNS=1 run_ctest build/clang -L netns
  else
    run_ctest build/clang -L netns
  fi
}

# The order. The builds, one after another: clang (its tests are the longest
# chain of runs), g++ (the Windows tree's peers, the install check), win64,
# tsan. The clang tree's runs while the other trees build: its unit and
# end-to-end tests, then the network namespaces (mostly waiting on their
# paced peers), then the fuzz targets. The fuzz targets' budget is of wall
# time, so they run beside nothing but the builds and checks of the idle
# class, which they take both cores from: the wine and tsan tests follow
# them (and their trees' builds). The fresh check fills what the rest leaves
# of the two cores; the install check comes after the last build, beside the
# last tests (mostly waiting on their threads' timers and peers), whose
# cores it would otherwise leave idle at the end of the run.
step deps deps "" deps
# fresh: a minimal Debian 12 in a chroot, given only the lists of
# scripts/packages.sh, configures the demo and every tree.
step fresh fresh "deps" $filler_nice scripts/fresh_check.sh
step clang clang "deps" clang_build
phase_tree clang build/clang
step tests tests "clang" run_ctest build/clang -LE 'fuzz|netns'
step netns netns "tests" netns
step fuzz fuzz "netns" run_ctest build/clang -L fuzz
step gcc gcc "clang" gcc_build
phase_tree gcc build/gcc
# pkg: the g++ tree installed into an empty prefix, used from CMake and pkg-config.
step pkg pkg "gcc tsan-build" $filler_nice env Q3_INSTALL_CHECK_JOBS="$jobs" scripts/install_check.sh build/gcc
step win64-build win64 "gcc" win64_build
step win64-run win64 "win64-build fuzz" win64_run
phase_tree win64 build/win64
step tsan-build tsan "win64-build" tsan_build
step tsan-run tsan "tsan-build fuzz" run_ctest build/tsan --no-tests=ignore
phase_tree tsan build/tsan
run_steps
echo "cpu: $cpu_all s in all phases ($((cpu_all / 60)) CPU-minutes)"
echo "total: $passed passed, $((broken && !failed ? 1 : failed)) failed"
[ $broken -eq 0 ]
