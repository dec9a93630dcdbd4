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
  # Damaged sizes may ask for up to 2 GiB, which the reader may allocate.
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
    "$build/bin/fuzz_$target" -max_total_time="$seconds" -rss_limit_mb=8192 \
    -malloc_limit_mb=4096 -timeout=30 -print_final_stats=1 -artifact_prefix="$work/" \
    "$work/$corpus" 2>"$work/$target.log" || {
      tail -n 60 "$work/$target.log"
      echo "fuzz_$target found a crash" >&2
      exit 1
    }
  grep -E 'stat::number_of_executed_units|Done' "$work/$target.log" | tail -n 2
done
