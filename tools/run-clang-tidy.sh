#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy) over the library's and the host's
# sources, and the headers they include; any finding fails the run.
# Usage: tools/run-clang-tidy.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/tidy}
# A clang configuration gives clang-tidy the flags clang understands; only
# the compile database is needed, so nothing is built.
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DQEL_BUILD_TESTS=OFF \
  -DQEL_BUILD_EXAMPLES=OFF -DQEL_BUILD_TOOLS=OFF >/dev/null
log=$(mktemp)
trap 'rm -f "$log"' EXIT
sources='/(Host|System)/[^/]+\.m/src/[^/]+\.cpp'  # a path's end
status=0
run-clang-tidy -p "$build" -quiet -j "$(nproc)" "$sources\$" >"$log" 2>&1 || status=$?
# A header's finding is reported once for each source that includes it.
findings=$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error):' | sort -u || true)
if [ -n "$findings" ]; then
  echo "$findings" >&2
  echo "clang-tidy: $(echo "$findings" | wc -l) finding(s)" >&2
  exit 1
fi
# Findings are warnings, which leave the status alone: a failed status
# without one means clang-tidy could not run.
if [ "$status" -ne 0 ]; then
  tail -n 20 "$log" >&2
  echo "clang-tidy did not run (status $status)" >&2
  exit 1
fi
checked=$(grep -oE '"file": *"[^"]*"' "$build/compile_commands.json" | grep -cE "$sources\"")
echo "clang-tidy: no findings in $checked sources"
