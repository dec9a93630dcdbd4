#!/usr/bin/env bash
# Every ```cpp block of README.md, compiled as the README writes it, one
# program each, against the build tree; a block with a main() is run too
# and must end with status 0. A block that includes a loop adapter's header
# is built with that adapter, and left out (with a line that says so) when
# the build has none.
# Usage: test_readme.sh <README.md> <flags file>
#   the flags file (written by CMake) sets cxx, build_flags, library, and
#   glib and qt when those adapters are built.
set -euo pipefail
readme=$1
# shellcheck source=/dev/null
source "$2"
# shellcheck disable=SC2154 # cxx, build_flags and library come from the flags file
: "${cxx:?}" "${build_flags[@]}" "${library[@]:?}"
# The flags of a strict user's build, as the package tests use.
strict=(-std=c++20 -Wall -Wextra -Wpedantic -Wconversion -Werror)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Each block into snippet_<n>.cpp, numbered from 1 in the README's order.
awk -v dir="$work" '
  $0 == "```cpp" { inside = 1; n++; file = sprintf("%s/snippet_%d.cpp", dir, n); next }
  inside && $0 == "```" { inside = 0; close(file); next }
  inside { print > file }' "$readme"

failed=0
built=0
for ((n = 1; ; n++)); do
  snippet=$work/snippet_$n.cpp
  [ -f "$snippet" ] || break
  name=snippet_$n
  flags=("${library[@]}")
  left_out=
  if grep -q '#include "QELHostGlib.h"' "$snippet"; then
    if [ -n "${glib+set}" ]; then flags+=("${glib[@]}"); else left_out="the GLib adapter"; fi
  fi
  if grep -q '#include "QELHostQt.h"' "$snippet"; then
    if [ -n "${qt+set}" ]; then flags+=("${qt[@]}"); else left_out="the Qt adapter"; fi
  fi
  if [ -n "$left_out" ]; then
    echo "$name: left out: this build has no $left_out"
    continue
  fi
  if ! grep -q '^int main(' "$snippet"; then
    "$cxx" "${strict[@]}" "${build_flags[@]}" -c "$snippet" -o "$work/$name.o" "${flags[@]}" ||
      { echo "FAILED: $name does not compile:"; cat -n "$snippet"; failed=1; continue; }
    echo "$name: compiles"
    built=$((built + 1))
    continue
  fi
  "$cxx" "${strict[@]}" "${build_flags[@]}" "$snippet" -o "$work/$name" "${flags[@]}" ||
    { echo "FAILED: $name does not build:"; cat -n "$snippet"; failed=1; continue; }
  if output=$("$work/$name" 2>&1); then
    echo "$name: runs: $output"
  else
    echo "FAILED: $name ended with status $?: $output"
    cat -n "$snippet"
    failed=1
  fi
  built=$((built + 1))
done
[ "$built" -gt 0 ] || { echo "FAILED: README.md has no cpp block"; exit 1; }
exit "$failed"
