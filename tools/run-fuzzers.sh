#!/usr/bin/env bash
# Runs each journal fuzz target for a while (default 60 s) from its seed
# corpus, under AddressSanitizer and UndefinedBehaviorSanitizer. Any crash
# fails the run. Usage: tools/run-fuzzers.sh [build-dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/fuzz}
seconds=${2:-60}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in BBRecord ThrMsgRecord; do
  corpus=$(echo "$target" | tr '[:upper:]' '[:lower:]')
  mkdir -p "$work/$corpus"
  cp fuzz/corpus/"$corpus"/* "$work/$corpus/"
  # The readers allocate in step with what they read, a few kilobytes for
  # a fuzz input: an allocation over 64 MiB, as a damaged size would ask
  # for, is a crash.
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
    "$build/bin/fuzz_$target" -max_total_time="$seconds" -rss_limit_mb=2048 \
    -malloc_limit_mb=64 -timeout=30 -print_final_stats=1 -artifact_prefix="$work/" \
    "$work/$corpus" 2>"$work/$target.log" || {
      tail -n 60 "$work/$target.log"
      echo "fuzz_$target found a crash" >&2
      exit 1
    }
  grep -E 'stat::number_of_executed_units|Done' "$work/$target.log" | tail -n 2
done
