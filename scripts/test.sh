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
# Each of the four builds (g++, clang, tsan, win64) is followed by a line that sums its steps from the
# tree's .ninja_log by kind (compiling, linking, archiving, other).
# Exits non-zero on any failure.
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
# this shell, not in a command substitution: there it would count the
# subshell's children only.
child_cpu() {
  times >"$logs/.times"
  cpu_now=$(awk 'function s(t, m) { m = t; sub(/m.*/, "", m); sub(/^[0-9]+m/, "", t); sub(/s$/, "", t); return m * 60 + t }
                 NR == 2 { printf "%d\n", s($1) + s($2) }' "$logs/.times")
}

# phase <name> <command...>: runs the command with its output in a log and
# prints its wall and CPU time.
phase() {
  local name=$1 start end cpu log=$logs/$1.log status=ok
  shift
  start=$(date +%s)
  child_cpu
  cpu=$cpu_now
  # In its own shell with -e: a command that fails inside a phase function
  # fails the phase (as the condition of an `if` the function would carry
  # on, and only its last command would count). Started in the background so
  # that -e holds there; its CPU time is counted once it is waited for.
  (set -e; "$@") >"$log" 2>&1 &
  if ! wait $!; then
    status=FAILED
  fi
  end=$(date +%s)
  child_cpu
  cpu=$((cpu_now - cpu))
  cpu_all=$((cpu_all + cpu))
  if [ $status = FAILED ]; then
    echo "---- last lines of $log"
    tail -n 200 "$log"
  fi
  printf '%-6s %-6s %5d s wall %6d s cpu%s\n' "$name" $status $((end - start)) $cpu "$(summary "$log")"
  if [ $status = FAILED ]; then
    count "$log"
    echo "total: $passed passed, $((failed > 0 ? failed : 1)) failed"
    exit 1
  fi
  count "$log"
}

# The ctest closing line of a log, if it has one, with the number of test
# cases the GoogleTest binaries in it ran.
summary() {
  local line cases
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of' "$1" | tail -n 1 || true)
  [ -n "$line" ] || return 0
  cases=$(gtest_cases "$1" PASSED)
  if [ "$cases" -gt 0 ]; then
    printf '  (%s; %d test cases passed)' "$line" "$cases"
  else
    printf '  (%s)' "$line"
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
  local line total bad cases bad_cases
  line=$(grep -E 'tests failed out of [0-9]+' "$1" | tail -n 1 || true)
  [ -n "$line" ] || return 0
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  bad=$(sed -E 's/.*, ([0-9]+) tests failed.*/\1/' <<<"$line")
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
# time while there are no more jobs than cores.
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

gcc_build() {
  scripts/configure.sh gcc
  cmake --build build/gcc -j "$jobs"
  # The library that ships holds neither the source nor the build tree's path.
  cmake/q3_no_build_path.sh build/gcc/lib/libquor3j.so "$root/" "$root/build/gcc/"
}

# The number of lines of a tree's .ninja_log so far (0 without one).
ninja_log_lines() {
  if [ -f "$1/.ninja_log" ]; then wc -l <"$1/.ninja_log"; else echo 0; fi
}

clang_build() {
  Q3_FUZZ_SECONDS=$fuzz_seconds scripts/configure.sh clang
  cmake --build build/clang -j "$jobs"
}

tsan() {
  scripts/configure.sh tsan
  cmake --build build/tsan -j "$jobs" --target q3_tsan_tests
  run_ctest build/tsan --no-tests=ignore
}

phase deps deps
# fresh: a minimal Debian 12 in a chroot, given only the lists of
# scripts/packages.sh, configures the demo and every tree below.
phase fresh scripts/fresh_check.sh
start=$(ninja_log_lines build/gcc)
phase gcc gcc_build
ninja_steps build/gcc "$start"
# pkg: the g++ tree installed into an empty prefix, used from CMake and pkg-config.
phase pkg env Q3_INSTALL_CHECK_JOBS="$jobs" scripts/install_check.sh build/gcc
start=$(ninja_log_lines build/clang)
phase clang clang_build
ninja_steps build/clang "$start"
phase tests run_ctest build/clang -LE 'fuzz|netns'
phase fuzz run_ctest build/clang -L fuzz
start=$(ninja_log_lines build/tsan)
phase tsan tsan
ninja_steps build/tsan "$start"

# win64: the Windows tree (mingw-w64 x86-64) of the port layer, the support
# library's Windows form, the bus client, the transport module (trox_win32)
# and GoogleTest, with the Linux peers of its tests (ryxd, troxecho) taken
# from the g++ tree; its programs under wine64: headless, one prefix in
# build/win64 reused from run to run, its wine server stopped after each
# program, so the programs run one at a time, each within its own time limit. The x86 libraries are compiled too (build/win32; no
# 32-bit wine to run them).
win64() {
  # The wine tests' Linux peers come from the g++ tree built above.
  scripts/configure.sh win64
  cmake --build build/win64 -j "$jobs"
  scripts/configure.sh win32
  cmake --build build/win32 -j "$jobs" --target q3_win32 q3_support
  (cd build/win64 && ctest -V --output-on-failure -j 1 --timeout 300)
}
start=$(ninja_log_lines build/win64)
phase win64 win64
ninja_steps build/win64 "$start"

# Fenl multicast between network namespaces: a sender and two receivers in
# processes of their own, paced so that the run takes well under a minute
# under the sanitizers. As root the namespaces must be made (a skip would
# hide a broken set-up); elsewhere the test skips itself with the reason.
netns() {
  if [ "$(id -u)" -eq 0 ]; then
    Q3_REQUIRE_NETNS=1 run_ctest build/clang -L netns -j 1
  else
    run_ctest build/clang -L netns -j 1
  fi
}
phase netns netns
echo "cpu: $cpu_all s in all phases ($((cpu_all / 60)) CPU-minutes)"
echo "total: $passed passed, $failed failed"
