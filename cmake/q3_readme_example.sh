#!/usr/bin/env bash
# Compiles and runs the Java program of README.md as written there:
#   q3_readme_example.sh <README> <javac> <java> <demo jar> <library dir>
# The program is the ```java block after the line "<!-- java-example: NAME.java -->".
# It is compiled against the demo jar and run under q3java_test.sh (-Xcheck:jni)
# through scripts/quor3_demo.sh, with quor3d and ryxd from PATH; the test
# passes when it exits 0 and printed the image of DEMO.ARAR.
set -u
readme=$1 javac=$2 java=$3 jar=$4 libdir=$5
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
name=$(sed -n 's/^<!-- java-example: \([A-Za-z0-9_]*\)\.java -->$/\1/p' "$readme" | head -1)
if [ -z "$name" ]; then
  echo "q3_readme_example: no java-example marker in $readme" >&2
  exit 1
fi
awk -v marker="<!-- java-example: $name.java -->" '
  $0 == marker { found = 1; next }
  found == 1 && $0 == "```java" { found = 2; next }
  found == 2 && $0 == "```" { exit }
  found == 2 { print }
' "$readme" >"$scratch/$name.java"
if [ ! -s "$scratch/$name.java" ]; then
  echo "q3_readme_example: no java block after the marker" >&2
  exit 1
fi
mkdir -p "$scratch/classes"
"$javac" -Xlint:all -Werror -cp "$jar" -d "$scratch/classes" "$scratch/$name.java" || exit 1
# A free port found by the script may be taken before quor3d's ryxd binds
# it (other tests run meanwhile): such a start is tried again.
for attempt in 1 2 3; do
  "$root/scripts/quor3_demo.sh" -seconds 5 -- \
    "$root/cmake/q3java_test.sh" "$java" "$libdir" "$jar:$scratch/classes" "$name" >"$scratch/out" 2>&1
  status=$?
  grep -q "^quor3_demo.sh: quor3d did not start" "$scratch/out" || break
done
cat "$scratch/out"
if [ "$status" -ne 0 ]; then
  echo "q3_readme_example: $name exited with $status" >&2
  exit "$status"
fi
if ! grep -q '^DEMO\.ARAR .*BID=' "$scratch/out"; then
  echo "q3_readme_example: $name printed no image of DEMO.ARAR" >&2
  exit 1
fi
exit 0
