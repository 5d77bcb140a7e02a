#!/usr/bin/env bash
# Writes the program of README.md named NAME into OUT, as written there:
#   q3_readme_extract.sh <README> <NAME> <OUT>
# The program is the fenced block right after the line "<!-- example: NAME -->".
set -u
readme=$1 name=$2 out=$3
awk -v marker="<!-- example: $name -->" '
  $0 == marker { found = 1; next }
  found == 1 && /^```/ { found = 2; next }
  found == 2 && $0 == "```" { exit }
  found == 2 { print }
' "$readme" >"$out.tmp"
if [ ! -s "$out.tmp" ]; then
  echo "q3_readme_extract: no block after \"<!-- example: $name -->\" in $readme" >&2
  rm -f "$out.tmp"
  exit 1
fi
mv "$out.tmp" "$out"
