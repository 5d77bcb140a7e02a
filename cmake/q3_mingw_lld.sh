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
args=()
rest=$line
token='^ +("(([^"\\]|\\.)*)"|[^ "]+)(.*)$'
escape='^([^\\]*)\\(.)(.*)$'
while [[ $rest =~ $token ]]; do
  rest=${BASH_REMATCH[4]}
  if [[ ${BASH_REMATCH[1]} == \"* ]]; then
    q=${BASH_REMATCH[2]} a=
    while [[ $q =~ $escape ]]; do
      a+=${BASH_REMATCH[1]}${BASH_REMATCH[2]}
      q=${BASH_REMATCH[3]}
    done
    args+=("$a$q")
  else
    args+=("${BASH_REMATCH[1]}")
  fi
done
# Anything left unread: not the form expected, so the driver links as usual.
[[ $rest =~ ^\ *$ ]] || exec "$@"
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
