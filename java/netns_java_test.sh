#!/usr/bin/env bash
# Runs one JVM test (the arguments of q3java_test.sh) inside a network
# namespace of its own: only lo, brought up, with the multicast range routed
# to it. Without root or ip it is skipped (exit 77) unless Q3_REQUIRE_NETNS=1.
set -u
here=$(cd "$(dirname "$0")" && pwd)
skip() {
  if [ "${Q3_REQUIRE_NETNS:-0}" = 1 ]; then
    echo "netns_java_test: $1" >&2
    exit 1
  fi
  echo "netns_java_test: skipped: $1"
  exit 77
}
[ "$(id -u)" = 0 ] || skip "not root"
command -v ip >/dev/null 2>&1 || skip "no ip command"
ns="q3java$$"
ip netns add "$ns" || skip "cannot make a namespace"
trap 'ip netns del "$ns" 2>/dev/null' EXIT
ip -n "$ns" link set lo up
ip -n "$ns" route add 224.0.0.0/4 dev lo
ip netns exec "$ns" "$here/../cmake/q3java_test.sh" "$@"
