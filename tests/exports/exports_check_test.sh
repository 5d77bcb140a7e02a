#!/usr/bin/env bash
# exports_check_test.sh <C++ compiler>: cmake/q3_exports.sh on small
# libraries built here. The library exports what its installed header
# declares (a C function, a global, a class with its vtable and type
# information) and the JNI entry points; it must not export a name no
# installed header declares, nor a test hook, and no installed header may
# name a test hook.
set -u
cd "$(dirname "$0")/../.."
exports=$PWD/cmake/q3_exports.sh
cxx=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

cat >"$work/api.h" <<'EOF'
/* The library's interface: api_undeclared is mentioned here only. */
#ifdef __cplusplus
extern "C" {
#endif
int api_call(int value);
extern int api_level;
#ifdef __cplusplus
}
class Shape {
 public:
  virtual ~Shape();
  virtual int Area() const;
};
#endif
EOF
cp "$work/api.h" "$work/api_hook.h"
echo 'void api_ResetForTest(void);' >>"$work/api_hook.h"

cat >"$work/lib.cpp" <<'EOF'
#include "api.h"
#define Q3_EXPORT __attribute__((visibility("default")))
extern "C" Q3_EXPORT int api_call(int value) { return value + 1; }
int api_level = 2;
Shape::~Shape() = default;
int Shape::Area() const { return 0; }
extern "C" Q3_EXPORT int Java_com_example_Api_call(void*, void*, int v) { return api_call(v); }
extern "C" Q3_EXPORT int JNI_OnLoad(void*, void*) { return 0x10008; }
extern "C" Q3_EXPORT void JNI_OnUnload(void*, void*) {}
#ifdef WITH_UNDECLARED
extern "C" Q3_EXPORT int api_undeclared(void) { return 3; }
#endif
#ifdef WITH_C_HOOK
extern "C" Q3_EXPORT void api_ResetForTest(void) { api_level = 2; }
#endif
#ifdef WITH_OTHER_HOOKS
void ResetCacheForTests() {}
extern "C" Q3_EXPORT void api_reset_for_test(void) {}
#endif
EOF

# A case: its name, the installed header, what the check must say ("ok", or
# the texts it must report, separated by ";") and the macros the library is
# built with.
run_case() { # <name> <header> <expected> <compiler flags>...
  local name=$1 header=$2 expected=$3
  shift 3
  local lib=$work/$name.so out status
  if ! "$cxx" -std=c++17 -shared -fPIC -fvisibility=default -I "$work" "$@" "$work/lib.cpp" -o "$lib"; then
    echo "FAIL $name: the library does not build" >&2
    failures=$((failures + 1))
    return
  fi
  printf 'header %s\nrequire api_call\nrequire Java_*\n' "$work/$header" >"$work/$name.interface"
  out=$("$exports" check "$lib" "$work/$name.interface" 2>&1)
  status=$?
  if [ "$expected" = ok ]; then
    if [ $status -ne 0 ]; then
      echo "FAIL $name: the check refused a library that exports its interface only:" >&2
      echo "$out" >&2
      failures=$((failures + 1))
    fi
    return
  fi
  if [ $status -eq 0 ]; then
    echo "FAIL $name: the check passed; expected it to report $expected:" >&2
    echo "$out" >&2
    failures=$((failures + 1))
    return
  fi
  local IFS=';'
  for want in $expected; do
    if ! grep -q -F -- "$want" <<<"$out"; then
      echo "FAIL $name: the check does not report $want:" >&2
      echo "$out" >&2
      failures=$((failures + 1))
    fi
  done
}

run_case interface_only api.h ok
run_case undeclared api.h "api_undeclared" -DWITH_UNDECLARED
run_case exported_hooks api.h \
  "api_ResetForTest (a test hook);ResetCacheForTests() (a test hook);api_reset_for_test (a test hook)" \
  -DWITH_C_HOOK -DWITH_OTHER_HOOKS
run_case declared_hook api_hook.h \
  "api_ResetForTest (a test hook);api_ResetForTest	(a test hook named in $work/api_hook.h)" -DWITH_C_HOOK
run_case hook_in_header api_hook.h "api_ResetForTest	(a test hook named in $work/api_hook.h)"

# The version script written from the archive keeps the declared names and
# the JNI entry points and leaves out the undeclared name and the hooks: the
# library linked with it passes the check.
"$cxx" -std=c++17 -fPIC -I "$work" -DWITH_UNDECLARED -DWITH_C_HOOK -DWITH_OTHER_HOOKS -c "$work/lib.cpp" -o "$work/lib.o" &&
  ar rcs "$work/liball.a" "$work/lib.o" || { echo "FAIL map: the archive does not build" >&2; exit 1; }
printf 'header %s\n' "$work/api.h" >"$work/map.interface"
"$exports" map "$work/map.ver" "$work/map.interface" "$work/liball.a" || failures=$((failures + 1))
"$cxx" -shared -Wl,--whole-archive "$work/liball.a" -Wl,--no-whole-archive \
  -Wl,--version-script="$work/map.ver" -o "$work/mapped.so" || failures=$((failures + 1))
if ! out=$("$exports" check "$work/mapped.so" "$work/map.interface" 2>&1); then
  echo "FAIL map: the library linked with the written script fails the check:" >&2
  echo "$out" >&2
  failures=$((failures + 1))
fi
for want in api_call api_level _ZTV5Shape _ZTI5Shape Java_com_example_Api_call JNI_OnLoad JNI_OnUnload; do
  nm -D --defined-only "$work/mapped.so" | grep -q " $want\$" ||
    { echo "FAIL map: $want is not exported" >&2; failures=$((failures + 1)); }
done
for unwanted in api_undeclared api_ResetForTest api_reset_for_test; do
  if nm -D --defined-only "$work/mapped.so" | grep -q " $unwanted\$"; then
    echo "FAIL map: $unwanted is exported" >&2
    failures=$((failures + 1))
  fi
done

if [ $failures -ne 0 ]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "q3_exports.sh: every case as expected"
