#!/usr/bin/env bash
# kill -9 of a write-back mount while it uploads, then a restart on the same cache directory,
# 20 times: the share of acknowledged changes the drive does not have afterwards.
# Prints "writeback_kill_lost ratio=N target=0". Needs root and /dev/fuse.
set -uo pipefail
bin=${LV_BINARY_DIR:-build/release}/tests/journal/journal_wb_crash_test
out=$(LV_WB_KILL_TRIALS=${LV_WB_KILL_TRIALS:-20} "$bin" 2>&1)
line=$(grep -m1 '^writeback_kill_lost ' <<<"$out")
if [ -z "$line" ]; then
  tail -n 40 <<<"$out" >&2
  echo "writeback_kill_lost ratio=1 target=0"
  exit 1
fi
echo "$line"
