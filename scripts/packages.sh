#!/usr/bin/env bash
# packages.sh <list>...: prints the Debian packages of the named lists on one
# line, for scripts/deps.sh. Every script that installs what it builds with
# reads its list here, and the fresh-machine check (scripts/fresh_check.sh)
# installs exactly these lists into a bare Debian 12 before it configures.
#   demo         scripts/demo.sh: the release tree of the libraries, tools and jars
#   test         scripts/test.sh: the g++, sanitizer and ThreadSanitizer trees
#                and the peers their tests run against
#   bench        scripts/bench.sh, and the g++ tree of scripts/test.sh, which
#                builds the benchmarks: the libraries measured beside ours
#   windows      scripts/test.sh: the Windows trees' cross compilers and wine
#   multicast    scripts/bench.sh multicast
#   classic_msa  scripts/bench.sh classic_msa
# What configuring the project needs comes first in each list that builds it:
# pkg-config among it, as the forms library finds libtirpc through it (on
# Debian 12 a transitional package for pkgconf, which a minimal system lacks).
set -eu -o pipefail
core="cmake ninja-build g++ pkg-config zlib1g-dev libtirpc-dev libcurl4-openssl-dev default-jdk-headless"
for list in "$@"; do
  case $list in
    demo)
      echo "$core libgtest-dev libgmock-dev" ;;
    test)
      echo "$core clang libclang-rt-14-dev lld libgtest-dev libgmock-dev libvterm-dev netbase" \
        "tinyproxy nginx openssl iproute2 nftables" ;;
    bench)
      echo "$core libbenchmark-dev libmsgpack-dev nats-server libnats-dev libabsl-dev libevent-dev" \
        "libuv1-dev libvterm-dev libdeflate-dev libquickfix-dev libzmq3-dev libboost-dev nginx" \
        "openssl libprotobuf-dev protobuf-compiler libflatbuffers-dev flatbuffers-compiler" ;;
    windows)
      echo "g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev wine64 wine" \
        "g++-mingw-w64-i686-posix" ;;
    multicast)
      echo "$core libzmq3-dev libpgm-dev libnorm-dev valgrind sockperf iperf iproute2 nftables" ;;
    classic_msa)
      echo "$core libbenchmark-dev libmsgpack-dev libzmq3-dev" ;;
    *)
      echo "packages.sh: no list named $list (demo, test, bench, windows, multicast, classic_msa)" >&2
      exit 2 ;;
  esac
done | tr '\n' ' ' | sed 's/ *$//'
echo
