#!/usr/bin/env bash
# q3_mingw_lld.sh <ld.lld> <mingw-w64 compiler driver> <link arguments...>
# Links a Windows program or DLL with lld. The mingw-w64 drivers of Debian
# are built to run the GNU linker (--with-ld) and ignore -fuse-ld=lld, and
# the GNU linker takes a dozen times longer on the Windows trees' test
# programs (the static GoogleTest, libstdc++ and line tables). So the driver
# is asked for the linker command it would run (-###: start files, library
# directories, the libraries it adds, the static and DLL options), and lld,
# which reads the same options for the i386pep target, runs it instead,
# less the options of the GNU linker's LTO plugin (no LTO objects here).
# Any other command (not a link through the driver) runs as given.
set -eu
lld=$1
shift
# A response file (@file) the driver would copy into one of its own for the
# linker, which -### removes on exit: such a link runs as given.
for a in "$@"; do
  case $a in @*) exec "$@" ;; esac
done
# gcc -### writes each argument of each command it would run on stderr: a
# plain one as it is, any other in double quotes with ", \ and $ escaped.
if ! plan=$("$@" -### 2>&1 >/dev/null); then
  exec "$@"
fi
line=
while IFS= read -r l; do
  case $l in " "*/collect2" "* | " \""*/collect2\"" "*) line=$l ;; esac
done <<<"$plan"
[ -n "$line" ] || exec "$@"
# The line cut at each single space, in one pass; a quoted argument's pieces
# are joined again (with the spaces it held) until its closing quote.
mapfile -t -d ' ' words <<<"${line# }"
words[-1]=${words[-1]%$'\n'}
[ -n "${words[-1]}" ] || unset 'words[-1]'
quoted='^"(([^"\\]|\\.)*)"$'
escape='^([^\\]*)\\(.)(.*)$'
args=()
open=
for w in "${words[@]}"; do
  if [ -n "$open" ]; then
    open+=" $w"
  elif [[ $w == \"* ]]; then
    open=$w
  elif [ -n "$w" ]; then
    [[ $w != *[\"\\]* ]] || exec "$@"
    args+=("$w")
    continue
  else
    exec "$@"
  fi
  [[ $open =~ $quoted ]] || continue
  q=${BASH_REMATCH[1]} a=
  while [[ $q =~ $escape ]]; do
    a+=${BASH_REMATCH[1]}${BASH_REMATCH[2]}
    q=${BASH_REMATCH[3]}
  done
  args+=("$a$q")
  open=
done
# A quote left open: not the form expected, so the driver links as usual.
[ -z "$open" ] || exec "$@"
out=()
skip=0
for a in "${args[@]:1}"; do
  if [ $skip -eq 1 ]; then skip=0; continue; fi
  case $a in
    -plugin) skip=1 ;;
    -plugin-opt=*) ;;
    *) out+=("$a") ;;
  esac
done
exec "$lld" "${out[@]}"
