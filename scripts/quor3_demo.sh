#!/usr/bin/env bash
# Runs the quor3j demo around a Java command: starts quor3d in demo mode on a
# free local port (its bus session starts ryxd there), runs the command with
# "-daemon tcp:PORT -seconds S" appended, then stops quor3d and that ryxd.
# quor3d and ryxd are taken from PATH. The exit code is the command's.
#
# Usage: quor3_demo.sh [-seconds S] [-port PORT] -- COMMAND [ARGS...]
set -u

seconds=15
port=
usage() {
  echo "usage: quor3_demo.sh [-seconds S] [-port PORT] -- COMMAND [ARGS...]" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case $1 in
    -seconds) [ $# -ge 2 ] || usage; seconds=$2; shift 2 ;;
    -port) [ $# -ge 2 ] || usage; port=$2; shift 2 ;;
    --) shift; break ;;
    *) usage ;;
  esac
done
[ $# -gt 0 ] || usage

# A port on 127.0.0.1 that nothing answers on.
free_port() {
  local base=$((20000 + RANDOM % 20000)) p
  for ((p = base; p < base + 200; ++p)); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

# The ryxd that process $1 started (its child), if any.
child_ryxd() {
  local stat pid rest ppid
  for stat in /proc/[0-9]*/stat; do
    read -r pid rest <"$stat" 2>/dev/null || continue
    [ "${rest%% *}" = "(ryxd)" ] || continue
    rest=${rest#* }      # drop the name
    ppid=${rest#* }      # drop the state
    ppid=${ppid%% *}
    if [ "$ppid" = "$1" ]; then
      echo "$pid"
      return 0
    fi
  done
  return 1
}

quor3d_pid=
ryxd_pid=
log=$(mktemp)
stop() {
  if [ -n "$quor3d_pid" ]; then
    [ -n "$ryxd_pid" ] || ryxd_pid=$(child_ryxd "$quor3d_pid")
    kill "$quor3d_pid" 2>/dev/null
    wait "$quor3d_pid" 2>/dev/null
  fi
  if [ -n "$ryxd_pid" ]; then
    kill "$ryxd_pid" 2>/dev/null
    for _ in $(seq 100); do
      [ -d "/proc/$ryxd_pid" ] || break
      sleep 0.05
    done
  fi
  if [ -n "$quor3d_pid" ]; then
    echo "stopped quor3d (pid $quor3d_pid)${ryxd_pid:+ and ryxd (pid $ryxd_pid)}"
  fi
  rm -f "$log"
}
trap stop EXIT
trap 'exit 130' INT TERM

# A port found free can be taken by another program before ryxd listens on
# it: with a port of our own choosing, start again on another one.
chosen=
[ -n "$port" ] || chosen=1
for attempt in 1 2 3 4 5; do
  if [ -n "$chosen" ]; then
    port=$(free_port) || { echo "quor3_demo.sh: no free port found" >&2; exit 1; }
  fi
  # Six instruments ticking four times a second between them.
  : >"$log"
  quor3d -daemon "tcp:$port" -demo 6 -rate 4 >"$log" 2>&1 &
  quor3d_pid=$!
  for _ in $(seq 200); do
    grep -q "^quor3d running" "$log" && break
    if ! kill -0 "$quor3d_pid" 2>/dev/null; then
      break
    fi
    sleep 0.05
  done
  grep -q "^quor3d running" "$log" && break
  if [ -n "$chosen" ] && [ "$attempt" -lt 5 ] && grep -q "Address already in use" "$log"; then
    kill "$quor3d_pid" 2>/dev/null
    wait "$quor3d_pid" 2>/dev/null
    quor3d_pid=
    continue
  fi
  echo "quor3_demo.sh: quor3d did not start on tcp:$port:" >&2
  cat "$log" >&2
  exit 1
done
ryxd_pid=$(child_ryxd "$quor3d_pid")
echo "quor3d (pid $quor3d_pid) serves 6 instruments of DEMO on tcp:$port${ryxd_pid:+ through ryxd (pid $ryxd_pid)}"

"$@" -daemon "tcp:$port" -seconds "$seconds"
status=$?
if [ "$status" -ne 0 ]; then
  echo "quor3d and ryxd said:"
  grep -v "^quor3d running" "$log" | tail -20
fi
exit "$status"
