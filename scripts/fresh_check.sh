#!/usr/bin/env bash
# fresh_check.sh: checks that the package lists of scripts/packages.sh are
# all a fresh Debian 12 needs to configure the project, as a new user's
# machine would run scripts/demo.sh and scripts/test.sh. In a chroot of a
# minimal Debian 12 (debootstrap --variant=minbase) that has nothing else:
#   1. installs the demo list, then configures the demo's release tree;
#   2. installs the lists of scripts/test.sh (test, bench, windows), then
#      configures each of its trees (scripts/configure.sh gcc clang tsan
#      win64 win32).
# A package missing from a list stops the configure step that needs it, and
# the check with it.
#
# The base is made once and kept outside the tree, in $Q3_FRESH_CACHE
# (default /var/cache/q3-fresh): the minimal system as debootstrap installs
# it (about 100 s), a plain folder. Each run copies it into a new folder
# under /var/tmp, binds the host's apt package cache into it (packages come
# from there, and from the host's mirrors when missing) and the source tree
# read-only, and removes it all at the end.
# Needs root (chroot, mounts: through sudo otherwise); debootstrap is
# installed with apt-get when missing. Q3_FRESH_WITHOUT="<package>..." leaves packages out of every list,
# to see the check fail as it must.
set -eu -o pipefail
cd "$(dirname "$0")/.."
src=$PWD
if [ "$(id -u)" -ne 0 ]; then
  # As scripts/deps.sh does: through sudo when not root.
  command -v sudo >/dev/null || { echo "fresh check: needs root (a chroot and its mounts)" >&2; exit 1; }
  exec sudo Q3_FRESH_CACHE="${Q3_FRESH_CACHE:-}" Q3_FRESH_WITHOUT="${Q3_FRESH_WITHOUT:-}" "$0" "$@"
fi
scripts/deps.sh debootstrap
cache=${Q3_FRESH_CACHE:-/var/cache/q3-fresh}
suite=bookworm
mirror=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
mirror=${mirror:-http://deb.debian.org/debian}
mkdir -p "$cache"
base=$cache/$suite-minbase
# The base, once: debootstrap downloads and installs the minimal system in
# one run, into a folder renamed into place when complete (a tarball of its
# packages installed by a second run, kept as a tar, cost a clean machine
# about 30 CPU-s more).
# A run ended while it makes the base (a signal, a failed download) removes
# its half-made folder, once nothing debootstrap mounted is left below it.
# Two runs making it at once each make their own; the first renamed into
# place is kept, the other is removed.
remove_work() {
  local m
  for m in $(awk -v w="$work/" 'index($2, w) == 1 { print $2 }' /proc/mounts | sort -r); do
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
  done
  if grep -q " $work/" /proc/mounts; then
    echo "fresh check: $work still has mounts; left in place" >&2
  else
    rm -rf "$work" "$work.log"
  fi
}
if [ ! -d "$base" ]; then
  echo "making $base (once)"
  work=$(mktemp -d "$cache/make.XXXXXX")
  trap remove_work EXIT
  debootstrap --variant=minbase "$suite" "$work/root" "$mirror" >"$work.log" 2>&1 ||
    { tail -20 "$work.log"; exit 1; }
  mv -T "$work/root" "$base" 2>/dev/null || [ -d "$base" ] ||
    { echo "fresh check: $base could not be put in place" >&2; exit 1; }
  remove_work
  trap - EXIT
fi

root=$(mktemp -d /var/tmp/q3-fresh.XXXXXX)
mounts=()
cleanup() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[$i]}" 2>/dev/null || umount -l "${mounts[$i]}" 2>/dev/null || true
  done
  # Never remove while anything is still mounted below: a bind of the host's
  # apt cache or of the source tree would be emptied with it.
  if grep -q " $root/" /proc/mounts; then
    echo "fresh check: $root still has mounts; left in place" >&2
  else
    rm -rf "$root"
  fi
}
trap cleanup EXIT
mount_in() { # <mount arguments...> <target below the chroot>
  local target=${*: -1}
  mkdir -p "$target"
  mount "$@"
  mounts+=("$target")
}

cp -a "$base/." "$root/"
# The host's mirrors (so that its package cache matches what apt picks),
# name service, no services started by packages, and dpkg without fsync,
# without documentation and without the CA certificates: the system is
# thrown away after the check, no configure step reads a document or makes
# a TLS connection (apt uses the host's mirrors, which Debian gives as
# http), and without the certificates ca-certificates' maintainer scripts
# skip their loops over 140 certificates (a few programs started per
# certificate, in three loops: about 35 CPU-s; update-ca-certificates
# warns once for each certificate it misses). The package itself, and
# ca-certificates-java's keystore (empty), are still installed and set up.
rm -f "$root/etc/apt/sources.list"
cp /etc/apt/sources.list.d/debian.sources "$root/etc/apt/sources.list.d/"
# The host's package indexes, so that apt-get update only checks them.
cp -p /var/lib/apt/lists/*_InRelease /var/lib/apt/lists/*_Packages* "$root/var/lib/apt/lists/" 2>/dev/null || true
cp /etc/resolv.conf "$root/etc/resolv.conf"
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod +x "$root/usr/sbin/policy-rc.d"
cat >"$root/etc/dpkg/dpkg.cfg.d/q3-fresh" <<'EOF'
force-unsafe-io
path-exclude=/usr/share/doc/*
path-exclude=/usr/share/man/*
path-exclude=/usr/share/locale/*
path-exclude=/usr/share/info/*
path-exclude=/usr/share/ca-certificates
path-exclude=/usr/share/ca-certificates/*
EOF
mount_in -t proc proc "$root/proc"
mount_in --bind /dev "$root/dev"
mount_in --bind /dev/pts "$root/dev/pts"
mount_in --bind /var/cache/apt/archives "$root/var/cache/apt/archives"
mount_in --bind "$src" "$root/src"
mount -o remount,bind,ro "$root/src"

# The lists as the scripts install them, less Q3_FRESH_WITHOUT.
lists() {
  local p out=()
  for p in $(scripts/packages.sh "$@"); do
    case " ${Q3_FRESH_WITHOUT:-} " in *" $p "*) ;; *) out+=("$p") ;; esac
  done
  echo "${out[*]}"
}
inside() { # <step> <command>: runs the command in the chroot, timed
  local start=$SECONDS
  if ! chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      HOME=/root LANG=C.UTF-8 bash -c "cd /src && $2"; then
    echo "fresh check: $1 failed on a fresh Debian 12" >&2
    return 1
  fi
  echo "fresh check: $1 ok ($((SECONDS - start)) s)"
}

# 1. The demo, as scripts/demo.sh configures it.
demo_configure="cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQ3_TESTS=OFF"
grep -qF -- "$demo_configure" scripts/demo.sh ||
  { echo "fresh check: scripts/demo.sh no longer configures with: $demo_configure" >&2; exit 1; }
inside "demo packages" "scripts/deps.sh $(lists demo)"
inside "demo configure" "${demo_configure/-B build\//-B /tmp/build/} >/tmp/demo.log 2>&1 || { tail -30 /tmp/demo.log; exit 1; }"

# 2. The trees of scripts/test.sh, after its three lists (in one apt-get
# run: the same packages as its deps phase installs in three), configured side
# by side.
inside "test packages" "scripts/deps.sh $(lists test bench windows)"
inside "test configure (gcc clang tsan win64 win32)" '
  trees="gcc clang tsan win64 win32" status=0
  for t in $trees; do scripts/configure.sh $t /tmp/build >/tmp/$t.log 2>&1 & eval "pid_$t=$!"; done
  for t in $trees; do
    eval "pid=\$pid_$t"
    wait $pid || { echo "---- scripts/configure.sh $t:"; tail -30 /tmp/$t.log; status=1; }
  done
  exit $status'
echo "fresh check: a fresh Debian 12 configures the demo and every tree of scripts/test.sh from the lists alone"
