#!/usr/bin/env bash
# The dynamic symbols a shared library of this project exports: its
# interface and nothing else, so that a program or another JNI library that
# defines a name of ours (Batching, heart_beat, Node_Create ...) neither
# takes nor lends that name.
#
#   q3_exports.sh map <version script> <interface file> <static library>...
#     Writes the linker version script that keeps global the interface's
#     symbols defined in the static libraries and makes every other symbol
#     local.
#   q3_exports.sh check <shared library> <interface file>
#     Lists the library's exported dynamic symbols and fails on one outside
#     the interface, on a required one that is missing, and on a test hook
#     that is exported or declared in an installed header.
#
# The interface file has one entry a line:
#   header <path>     an installed header. A C name is interface when the
#                     header declares or calls it as a function, declares it
#                     extern (globals such as the classic interface's User
#                     and Group) or names it in a macro; a struct member of
#                     the same name does not count. A C++ symbol is when it
#                     belongs to a class or struct the header defines (its
#                     vtable and type information included), or to a
#                     namespace it opens and then to a name the header
#                     names, or is an operator taking such a class.
#   require <glob>    check only: a symbol (raw or demangled) that must be
#                     exported.
# Besides the headers' names, only the JNI entry points are interface (Java_*,
# JNI_OnLoad, JNI_OnUnload): the JVM finds them by name, no header declares
# them. A test hook (a name ending in ForTest, ForTests or _for_test) is never
# interface, and no installed header may name one.
# Comments in headers do not count: a name a comment mentions is no interface.
set -eu
mode=$1
shift

# The words, classes and namespaces of the headers, then the required names,
# then the symbols ("S <raw>\t<demangled>"), classified by awk.
classify() { # <interface file> <symbol list: raw names, one a line>
  local interface=$1 names=$2 headers
  headers=$(awk '$1 == "header" { print $2 }' "$interface")
  {
    # Comments out, one line per header (declarations span lines).
    # shellcheck disable=SC2086
    for h in $headers; do
      echo "F $h"
      awk '
        BEGIN { inc = 0 }
        {
          line = $0; out = ""
          while (length(line) > 0) {
            if (inc) {
              p = index(line, "*/")
              if (p == 0) { line = ""; break }
              line = substr(line, p + 2); inc = 0
              continue
            }
            a = index(line, "/*"); b = index(line, "//")
            if (a == 0 && b == 0) { out = out line; break }
            if (b != 0 && (a == 0 || b < a)) { out = out substr(line, 1, b - 1); break }
            out = out substr(line, 1, a - 1) " "; line = substr(line, a + 2); inc = 1
          }
          printf "%s ", out
          if (out ~ /^[ \t]*#[ \t]*define[ \t]/) macros = macros " " out
        }
        END { printf "\n"; print "M " macros }' "$h" | sed '1s/^/H /'
    done
    awk '$1 == "require" { print "P", $1, $2 }' "$interface"
    paste "$names" <(c++filt <"$names") | sed 's/^/S /'
  } | awk -v mode="$mode" '
    function glob2re(g,  r) {
      r = g
      gsub(/[.+^$(){}|\[\]\\]/, "\\\\&", r)
      gsub(/\*/, ".*", r); gsub(/\?/, ".", r)
      return "^" r "$"
    }
    # The leading scope names of a demangled C++ name, in comp[1..n]; the
    # rest (parameters) in rest.
    function scope(d,  i, c, depth, head, start, pos, s, n) {
      sub(/^(vtable|typeinfo|typeinfo name|VTT|guard variable|TLS init function|TLS wrapper function|reference temporary #[0-9]+|construction vtable) for /, "", d)
      sub(/^(non-virtual thunk|virtual thunk|covariant return thunk) to /, "", d)
      # Operators whose names hold angle brackets read as plain names.
      gsub(/operator(<<=|>>=|<<|>>|<=>|<=|>=|->\*|->|<|>)/, "operator_", d)
      # The head: up to the first top-level "(" (outside template arguments).
      depth = 0; pos = length(d) + 1
      for (i = 1; i <= length(d); i++) {
        c = substr(d, i, 1)
        if (c == "<") depth++
        else if (c == ">") depth--
        else if (c == "(" && depth == 0 && substr(d, 1, i - 1) !~ /operator$/) { pos = i; break }
      }
      head = substr(d, 1, pos - 1); rest = substr(d, pos)
      # A function template is printed with its return type first.
      if (head !~ /operator/) {
        depth = 0; start = 1
        for (i = 1; i <= length(head); i++) {
          c = substr(head, i, 1)
          if (c == "<") depth++
          else if (c == ">") depth--
          else if (c == " " && depth == 0) start = i + 1
        }
        head = substr(head, start)
      }
      # Split at top-level "::", dropping template arguments.
      n = 0; depth = 0; s = ""
      for (i = 1; i <= length(head); i++) {
        c = substr(head, i, 1)
        if (c == "<") { depth++; continue }
        if (c == ">" && depth > 0) { depth--; continue }
        if (depth > 0) continue
        if (c == ":" && substr(head, i + 1, 1) == ":") { comp[++n] = s; s = ""; i++; continue }
        s = s c
      }
      comp[++n] = s
      return n
    }
    function cxx_interface(d,  n, w, k, parts) {
      n = scope(d)
      last = comp[n]
      if (comp[1] in classes) return 1
      if (n >= 2 && (comp[1] in spaces) && ((comp[2] in classes) || (comp[2] in words))) return 1
      if (n == 1 && (comp[1] in words)) return 1
      if (n == 1 && comp[1] ~ /^operator/) {
        k = split(rest, parts, /[^A-Za-z0-9_]+/)
        for (w = 1; w <= k; w++) if (parts[w] in classes) return 1
      }
      return 0
    }
    # C names a header declares: called or declared as functions, in extern
    # declarations, in macros.
    function cnames(t,  m) {
      while (match(t, /[A-Za-z_][A-Za-z0-9_]*[ \t]*\(/)) {
        m = substr(t, RSTART, RLENGTH); sub(/[ \t]*\($/, "", m); cwords[m] = 1
        t = substr(t, RSTART + RLENGTH)
      }
    }
    function allwords(t, into) {
      while (match(t, /[A-Za-z_][A-Za-z0-9_]*/)) { into[substr(t, RSTART, RLENGTH)] = 1; t = substr(t, RSTART + RLENGTH) }
    }
    function jni(raw) {
      return raw ~ /^Java_/ || raw == "JNI_OnLoad" || raw == "JNI_OnUnload"
    }
    function hook(name) { return name ~ /(ForTests?|_for_test)$/ }
    $1 == "F" { file = $2; next }
    $1 == "M" { allwords(substr($0, 3), cwords); next }
    $1 == "H" {
      text = substr($0, 3)
      split("", here)
      allwords(text, here)
      for (w in here) {
        words[w] = 1
        if (hook(w)) hooks[++nhooks] = w "\t(a test hook named in " file ")"
      }
      cnames(text)
      t = text
      while (match(t, /extern[ \t]+[^;{}"]*;/)) {
        m = substr(t, RSTART, RLENGTH); t = substr(t, RSTART + RLENGTH)
        allwords(m, cwords)
      }
      t = text
      while (match(t, /(class|struct|union)[ \t]+[A-Za-z_][A-Za-z0-9_]*[ \t]*(final[ \t]*)?[:{]/)) {
        m = substr(t, RSTART, RLENGTH); pre = substr(t, 1, RSTART - 1); t = substr(t, RSTART + RLENGTH)
        if (pre ~ /enum[ \t]+$/) continue
        sub(/^(class|struct|union)[ \t]+/, "", m); sub(/[^A-Za-z0-9_].*$/, "", m)
        classes[m] = 1
      }
      t = text
      while (match(t, /namespace[ \t]+[A-Za-z_][A-Za-z0-9_]*[ \t]*\{/)) {
        m = substr(t, RSTART, RLENGTH); t = substr(t, RSTART + RLENGTH)
        sub(/^namespace[ \t]+/, "", m); sub(/[^A-Za-z0-9_].*$/, "", m)
        spaces[m] = 1
      }
      next
    }
    $1 == "P" && $2 == "require" { req[++nreq] = $3; reqre[nreq] = glob2re($3); next }
    $1 == "S" {
      raw = $2; d = substr($0, length("S ") + length(raw) + 2)
      if (raw in seen) next
      seen[raw] = 1
      ok = 0
      if (raw ~ /^_Z/) ok = cxx_interface(d)
      else {
        last = raw
        ok = (raw in cwords) || jni(raw)
      }
      for (i = 1; i <= nreq; i++) if (raw ~ reqre[i] || d ~ reqre[i]) found[i] = 1
      if (hook(last)) print "!\t" raw "\t" d " (a test hook)"
      else if (ok) print "+\t" raw "\t" d
      else print "-\t" raw "\t" d
      next
    }
    END {
      if (mode == "check") {
        for (i = 1; i <= nreq; i++) if (!(i in found)) print "?\t" req[i] "\t(required, not exported)"
        for (i = 1; i <= nhooks; i++) print "!\t" hooks[i]
      }
    }'
}

case $mode in
  map)
    out=$1 interface=$2
    shift 2
    names=$(mktemp)
    trap 'rm -f "$names" "$names.sorted"' EXIT
    # Global symbols defined in the archives (weak ones too).
    nm -g --defined-only -P "$@" 2>/dev/null | awk 'NF >= 2 && $2 ~ /^[BDGRSTVWiu]$/ { print $1 }' |
      sort -u >"$names"
    {
      echo "/* Written by cmake/q3_exports.sh from the installed headers: the"
      echo "   library exports these and nothing else. */"
      echo "{"
      echo "  global:"
      classify "$interface" "$names" | awk -F '\t' '$1 == "+" { printf "    \"%s\";\n", $2 }'
      echo "  local: *;"
      echo "};"
    } >"$out.tmp"
    mv "$out.tmp" "$out"
    ;;
  check)
    lib=$1 interface=$2
    names=$(mktemp)
    result=$(mktemp)
    trap 'rm -f "$names" "$result"' EXIT
    nm -D --defined-only -P "$lib" | awk 'NF >= 2 { print $1 }' | sort -u >"$names"
    classify "$interface" "$names" >"$result"
    total=$(grep -c '^+' "$result" || true)
    if grep -q '^[-?!]' "$result"; then
      echo "$(basename "$lib"): exported symbols outside the interface, required ones missing, or test hooks:" >&2
      grep '^[-?!]' "$result" | cut -f 2- >&2
      echo "($(grep -c '^-' "$result" || true) outside, $(grep -c '^?' "$result" || true) missing," \
        "$(grep -c '^!' "$result" || true) test hooks, $total in the interface)" >&2
      exit 1
    fi
    echo "$(basename "$lib"): $total exported symbols, all in the interface"
    ;;
  *)
    echo "usage: q3_exports.sh map <version script> <interface file> <static library>... |" >&2
    echo "       q3_exports.sh check <shared library> <interface file>" >&2
    exit 2
    ;;
esac
