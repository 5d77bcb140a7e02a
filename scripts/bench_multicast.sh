#!/usr/bin/env bash
# Reliable multicast side by side: our multicast channel (connection type 4),
# ZeroMQ PUB/SUB over epgm:// and norm://, and plain UDP multicast, between
# network namespaces joined by a bridge, with loss on one reader's leg from
# an nftables rule. Runs scripts/bench.sh multicast (or this script alone);
# needs root; not part of CI.
#
#   scripts/bench_multicast.sh [options]
#     --seconds N        length of each run (6 keeps the whole suite under about
#                        15 minutes on a loaded 8-core machine; 8 took 16.6)
#     --linger MS        the writer's end-marker time after a run (1500)
#     --sizes "A B"      message sizes (100 2985 200000)
#     --losses "A B"     loss percentages on the first reader's leg (0 1 5)
#     --readers "A B"    readers per run (1 2)
#     --transports "..." trox epgm norm udp
#     --rate LIST        messages/s the writer offers per size, "SIZE=N,..." or
#                        one N for all (0: as fast as the writer can; ZeroMQ's
#                        PUB then drops past its high-water mark)
#                        (100=5000,2985=5000,200000=50)
#     --zrate KBIT       ZMQ_RATE (1000000 kbit/s: the veth links are not shaped)
#     --recovery MS      ZMQ_RECOVERY_IVL (1000 ms, about our hold time)
#     --hwm N            ZeroMQ high-water marks (200000, our sender queue)
#     --out FILE         the results (build/bench/multicast/results.txt) and
#                        the table beside it (table.md)
#     --no-build --no-ceiling --no-profile --no-matrix
#     --profile-seconds N  length of the callgrind run (10)
#     --ceiling-seconds N  length of each sockperf and iperf run (4)
#
# One cell alone, e.g.: --transports trox --readers 1 --sizes 100 --losses 5 \
#   --seconds 5 --no-ceiling --no-profile
# A run of our channel that delivers a message twice, out of order or
# damaged, or misses one without a loss read before it, fails the script.
set -eu
cd "$(dirname "$0")/.."

SECS=6 LINGER=1500 SIZES="100 2985 200000" LOSSES="0 1 5" READERS="1 2"
TRANSPORTS="trox epgm norm udp" RATE=100=5000,2985=5000,200000=50 ZRATE=1000000 RECOVERY=1000 HWM=200000
CEIL_SECS=4 OUT=build/bench/multicast/results.txt BUILD=1 CEILING=1 PROFILE=1 MATRIX=1 PROFILE_SECS=10
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) SECS=$2; shift 2 ;;
    --linger) LINGER=$2; shift 2 ;;
    --sizes) SIZES=$2; shift 2 ;;
    --losses) LOSSES=$2; shift 2 ;;
    --readers) READERS=$2; shift 2 ;;
    --transports) TRANSPORTS=$2; shift 2 ;;
    --rate) RATE=$2; shift 2 ;;
    --zrate) ZRATE=$2; shift 2 ;;
    --recovery) RECOVERY=$2; shift 2 ;;
    --hwm) HWM=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    --profile-seconds) PROFILE_SECS=$2; shift 2 ;;
    --ceiling-seconds) CEIL_SECS=$2; shift 2 ;;
    --no-build) BUILD=0; shift ;;
    --no-ceiling) CEILING=0; shift ;;
    --no-profile) PROFILE=0; shift ;;
    --no-matrix) MATRIX=0; shift ;;
    *) echo "unknown option $1" >&2; exit 64 ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "bench_multicast.sh needs root (network namespaces)" >&2; exit 1; }

if [ "$BUILD" = 1 ]; then
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQ3_TESTS=OFF -DQ3_BENCH=ON >/dev/null
  cmake --build build/bench -j "${Q3_JOBS:-$(nproc)}" --target q3_mcast_driver
fi
DRIVER="$PWD/build/bench/bin/q3_mcast_driver"
[ -x "$DRIVER" ] || { echo "no $DRIVER" >&2; exit 1; }
DIR=$(dirname "$OUT")
mkdir -p "$DIR"
: >"$OUT"
LOGS="$DIR/logs"
rm -rf "$LOGS"
mkdir -p "$LOGS"

# ---- the rig: hub bridge, node 0 writes, nodes 1 (lossy leg) and 2 read ----
P="q3mc$$"
HUB="${P}h"
NODES=3
addr() { echo "198.18.78.$((10 + $1))"; }
node() { echo "${P}n$1"; }
cleanup() {
  for i in $(seq 0 $((NODES - 1))); do ip netns del "$(node "$i")" 2>/dev/null || true; done
  ip netns del "$HUB" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM
ip netns add "$HUB"
ip -n "$HUB" link add br0 type bridge mcast_snooping 0
ip -n "$HUB" link set br0 up
ip -n "$HUB" link set lo up
for i in $(seq 0 $((NODES - 1))); do
  ns=$(node "$i")
  ip netns add "$ns"
  ip -n "$ns" link add veth0 mtu 9000 type veth peer name "n$i" mtu 9000 netns "$HUB"
  ip -n "$HUB" link set "n$i" master br0 up
  ip -n "$ns" addr add "$(addr "$i")/24" dev veth0
  ip -n "$ns" link set veth0 up
  ip -n "$ns" link set lo up
  ip -n "$ns" route add 224.0.0.0/4 dev veth0
done
NETEM=no
if ip netns exec "$(node 1)" tc qdisc add dev veth0 root netem delay 1ms 2>/dev/null; then
  NETEM=yes
  ip netns exec "$(node 1)" tc qdisc del dev veth0 root 2>/dev/null || true
fi
setLoss() {  # percent on node 1's ingress (0 removes the rule)
  ip netns exec "$(node 1)" nft delete table netdev q3loss 2>/dev/null || true
  if [ "$1" != 0 ]; then
    printf 'table netdev q3loss {\n chain ingress {\n  type filter hook ingress device "veth0" priority 0;\n  numgen random mod 100 < %s drop\n }\n}\n' "$1" |
      ip netns exec "$(node 1)" nft -f -
  fi
  if [ "$NETEM" = yes ]; then
    ip netns exec "$(node 1)" tc qdisc replace dev veth0 root netem delay 1ms
  fi
}

{
  echo "# date $(date -u +%FT%TZ) kernel $(uname -r) cpus $(nproc) netem $NETEM"
  echo "# load before $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "# seconds $SECS rate $RATE zrate $ZRATE recovery $RECOVERY hwm $HWM"
} >>"$OUT"

rateFor() {  # the offered rate for size $1
  case $RATE in
    *=*) echo "$RATE" | tr ',' '\n' | awk -F= -v s="$1" '$1 == s { r = $2 } END { print r + 0 }' ;;
    *) echo "$RATE" ;;
  esac
}
status=0
RUN=0
BOUND=$((SECS + LINGER / 1000 + 15))
runCell() {  # transport readers size loss
  local t=$1 r=$2 s=$3 l=$4 group port
  RUN=$((RUN + 1))
  case $t in
    trox) group=239.192.1.3 port=$((15000 + 2 * RUN)) ;;
    epgm) group=239.192.1.1 port=5555 ;;
    norm) group=239.192.1.2 port=5556 ;;
    udp) group=239.192.1.4 port=$((16000 + RUN)) ;;
  esac
  if [ "$t" = udp ] && [ "$s" -gt 65000 ]; then
    echo "cell $t r=$r size=$s loss=$l: n/a (above the datagram limit)" >>"$OUT"
    return
  fi
  setLoss "$l"
  local common=(-t "$t" -group "$group" -port "$port" -unicast $((port + 1)) -size "$s"
    -seconds "$SECS" -linger "$LINGER" -zrate "$ZRATE" -recovery "$RECOVERY" -hwm "$HWM")
  local tag="$t-r$r-s$s-l$l" pids=() i rate
  rate=$(rateFor "$s")
  for i in $(seq 1 "$r"); do
    ip netns exec "$(node "$i")" timeout "$BOUND" ${Q3_MCAST_READ_WRAP:-} "$DRIVER" read -if "$(addr "$i")" "${common[@]}" \
      -deadline $(((SECS + 2) * 1000 + LINGER)) -idle 2000 >"$LOGS/$tag-read$i.out" 2>"$LOGS/$tag-read$i.err" &
    pids+=($!)
  done
  sleep 0.5
  ip netns exec "$(node 0)" timeout "$BOUND" "$DRIVER" write -if "$(addr 0)" "${common[@]}" \
    -rate "$rate" >"$LOGS/$tag-write.out" 2>"$LOGS/$tag-write.err" &
  local wpid=$!
  local rc
  for i in $(seq 1 "$r"); do
    rc=0
    wait "${pids[$((i - 1))]}" || rc=$?
    local leg=clean
    [ "$i" = 1 ] && leg=lossy
    local line
    line=$(grep '^result' "$LOGS/$tag-read$i.out" || true)
    echo "cell $t r=$r size=$s loss=$l leg=$leg offered=$rate rc=$rc $line" >>"$OUT"
    if [ "$t" = trox ] && { [ "$rc" = 3 ] || [ -z "$line" ]; }; then
      echo "FAIL $tag reader $i: $(cat "$LOGS/$tag-read$i.err")" >&2
      status=1
    fi
  done
  rc=0
  wait "$wpid" || rc=$?
  echo "cell $t r=$r size=$s loss=$l leg=writer offered=$rate rc=$rc $(grep '^result' "$LOGS/$tag-write.out" || true)" >>"$OUT"
  echo "$tag done (load $(cut -d' ' -f1 /proc/loadavg))"
}

if [ "$MATRIX" = 1 ]; then
  for t in $TRANSPORTS; do
    for r in $READERS; do
      for s in $SIZES; do
        for l in $LOSSES; do runCell "$t" "$r" "$s" "$l"; done
      done
    done
  done
  setLoss 0
fi

# ---- raw UDP ceiling: sockperf (throughput, ping-pong) and iperf -u ----
if [ "$CEILING" = 1 ]; then
  for s in $SIZES; do
    [ "$s" -gt 65000 ] && continue
    if command -v sockperf >/dev/null; then
      ip netns exec "$(node 1)" timeout $((SECS + 10)) sockperf server -i 239.192.1.5 -p 11111 \
        --mc-rx-if "$(addr 1)" >"$LOGS/sockperf-server-$s.out" 2>&1 &
      sp=$!
      sleep 1
      tp=$(ip netns exec "$(node 0)" timeout $((SECS + 10)) sockperf throughput -i 239.192.1.5 \
        -p 11111 --mc-tx-if "$(addr 0)" -m "$s" -t "$CEIL_SECS" 2>&1 | tee "$LOGS/sockperf-tp-$s.out" |
        grep -o 'Summary: Message Rate is [0-9]* \[msg/sec\]' | grep -o '[0-9]*' || true)
      pp=$(ip netns exec "$(node 0)" timeout $((SECS + 10)) sockperf ping-pong -i 239.192.1.5 \
        -p 11111 --mc-tx-if "$(addr 0)" -m "$s" -t "$CEIL_SECS" 2>&1 | tee "$LOGS/sockperf-pp-$s.out" |
        grep -o 'percentile 50.000 = *[0-9.]*' | grep -o '[0-9.]*$' || true)
      kill "$sp" 2>/dev/null || true
      wait "$sp" 2>/dev/null || true
      echo "ceiling sockperf size=$s msgs_per_s=${tp:-?} pingpong_p50_half_rtt_us=${pp:-?}" >>"$OUT"
    else
      echo "ceiling sockperf size=$s n/a (sockperf not installed)" >>"$OUT"
    fi
    if command -v iperf >/dev/null; then
      ip netns exec "$(node 1)" timeout $((SECS + 10)) iperf -s -u -B 239.192.1.6 -p 11112 \
        -l 65000 -i 0 >"$LOGS/iperf-server-$s.out" 2>&1 &
      ip_=$!
      sleep 1
      ip netns exec "$(node 0)" timeout $((SECS + 10)) iperf -c 239.192.1.6 -p 11112 -u -b 100G \
        -l "$s" -t "$CEIL_SECS" -T 1 >"$LOGS/iperf-client-$s.out" 2>&1 || true
      sleep 1
      kill "$ip_" 2>/dev/null || true
      wait "$ip_" 2>/dev/null || true
      line=$(grep -E '[0-9.]+ [KMG]?bits/sec' "$LOGS/iperf-server-$s.out" | tail -1 | tr -s ' ' || true)
      echo "ceiling iperf size=$s server: ${line:-?}" >>"$OUT"
    else
      echo "ceiling iperf size=$s n/a (iperf not installed)" >>"$OUT"
    fi
  done
fi

# ---- callgrind: one writer, one reader, 100 B, no loss ----
if [ "$PROFILE" = 1 ] && command -v valgrind >/dev/null; then
  setLoss 0
  cg=(-t trox -group 239.192.1.3 -port 17000 -unicast 17001 -size 100 -seconds "$PROFILE_SECS"
    -linger 2000 -activate 60000 -settle 2000 -idle 20000)
  ip netns exec "$(node 1)" timeout $((PROFILE_SECS + 90)) valgrind --tool=callgrind \
    --callgrind-out-file="$DIR/callgrind.read" "$DRIVER" read -if "$(addr 1)" "${cg[@]}" \
    -deadline $(((PROFILE_SECS + 60) * 1000)) >"$LOGS/cg-read.out" 2>"$LOGS/cg-read.err" &
  cr=$!
  sleep 3
  ip netns exec "$(node 0)" timeout $((PROFILE_SECS + 90)) valgrind --tool=callgrind \
    --callgrind-out-file="$DIR/callgrind.write" "$DRIVER" write -if "$(addr 0)" "${cg[@]}" \
    -rate 2000 >"$LOGS/cg-write.out" 2>"$LOGS/cg-write.err" || true
  wait "$cr" || true
  for role in write read; do
    echo "profile $role $(grep '^result' "$LOGS/cg-$role.out" || true)" >>"$OUT"
    if [ -f "$DIR/callgrind.$role" ]; then
      # The dynamic linker's start-up lookups left out: a run under
      # callgrind is short enough for them to show.
      callgrind_annotate --inclusive=no "$DIR/callgrind.$role" 2>/dev/null |
        grep -E '^ *[0-9,]+ \([ 0-9.]+%\)' | grep -v -e 'ld-linux' -e '/elf/' |
        grep -v 'PROGRAM TOTALS' | head -5 | sed "s/^/profile $role top /" >>"$OUT"
    fi
  done
fi

echo "# load after $(cut -d' ' -f1-3 /proc/loadavg)" >>"$OUT"
python3 "$(dirname "$0")/bench_multicast_table.py" "$OUT" >"$DIR/table.md" || status=1
cat "$DIR/table.md"
[ "$status" = 0 ] || echo "a run of our channel broke its delivery promises or gave no result (see above)" >&2
exit $status
