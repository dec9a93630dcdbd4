#!/usr/bin/env bash
# A whole session through mtmq: a small capture run, its replay, a check of
# both journals, the replay of a copy cut short, and a check of a damaged
# copy that must name the fault's line.
# Usage: test_mtmq_session.sh <mtmq>
set -euo pipefail
mtmq=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

"$mtmq" run --workers 3 --messages 3000 --backbone 500 --capture "$dir/run" >"$dir/run.out"
grep -q '^ok: nothing lost' "$dir/run.out"
"$mtmq" replay "$dir/run" >"$dir/replay.out"
grep -q '^ok: the replay matches' "$dir/replay.out"
"$mtmq" journal check "$dir/run/BBRecord.xml" "$dir/run/ThrMsgRecord.xml" >"$dir/check.out"
grep -q 'ok.*500' "$dir/check.out"
grep -q 'ok.*9,000' "$dir/check.out"

# The thread-message journal cut after its last message, before the last
# "</STATE>" line: every message is still replayed.
mkdir "$dir/cut"
cp "$dir/run/BBRecord.xml" "$dir/run/mtmq-manifest.txt" "$dir/cut/"
head -n -2 "$dir/run/ThrMsgRecord.xml" >"$dir/cut/ThrMsgRecord.xml"
tail -n 1 "$dir/cut/ThrMsgRecord.xml" | grep -qx '</MESSAGE>'
"$mtmq" replay "$dir/cut" >"$dir/cut.out"
grep -q '^ok: the replay matches' "$dir/cut.out"
grep -q "the last without its </STATE> line" "$dir/cut.out"

# Cut one content byte out of the second backbone message (lines 6 to 8).
sed '7s/<CONTENT  mess="\(..\) /<CONTENT  mess="/' "$dir/run/BBRecord.xml" >"$dir/damaged.xml"
status=0
"$mtmq" journal check "$dir/damaged.xml" >"$dir/damaged.out" || status=$?
[ "$status" -eq 1 ]
grep -q 'line [78]: message 2' "$dir/damaged.out"
grep -q 'binary message read size differs' "$dir/damaged.out"
echo "mtmq session: ok"
