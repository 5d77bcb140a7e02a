#!/usr/bin/env bash
# q3_no_build_path.sh <library> <path>...: fails when the library's data
# (what the program itself reads, debug information aside) holds one of the
# given absolute paths, such as the source or build tree it was built in.
set -u
library=$1
shift
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
for section in .rodata .data .data.rel.ro; do
  objcopy -O binary --only-section="$section" "$library" "$scratch/section" 2>/dev/null || continue
  for path in "$@"; do
    if grep -aqF -- "$path" "$scratch/section"; then
      echo "q3_no_build_path: $library holds $path in $section:" >&2
      grep -aoF -- "$path" "$scratch/section" | head -3 >&2
      status=1
    fi
  done
done
[ "$status" -eq 0 ] && echo "q3_no_build_path: $library holds none of: $*"
exit "$status"
