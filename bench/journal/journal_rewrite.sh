#!/usr/bin/env bash
# 150 closes of one 8 MiB file on a write-back mount (FUSE, local drive service): the journal's
# disk use at its peak, sampled after every close and every 20 ms meanwhile. What is pending is
# one file; superseded saves must not pile up. Prints
#   journal_rewrite_peak_mb ratio=X target=160    (X: MiB at the peak; lower is better)
# Needs root and /dev/fuse.
set -euo pipefail
bin=${LV_BINARY_DIR:-build/release}
work=$(mktemp -d /var/tmp/lv-rewrite.XXXXXX)
ld_pid=""; m_pid=""; s_pid=""
cleanup() {
  fusermount3 -u "$work/mnt" 2>/dev/null || true
  for p in $s_pid $m_pid $ld_pid; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/mnt"
for i in 0 1 2; do head -c $((8 << 20)) /dev/urandom >"$work/src$i"; done

"$bin/tools/localdrive/larkvault-localdrive" -listen 127.0.0.1:0 -data "$work/data" -key benchkey \
  2>"$work/ld.log" &
ld_pid=$!
url=""
for _ in $(seq 200); do
  url=$(sed -n 's/.*listening on \(http:[^ ]*\).*/\1/p' "$work/ld.log" | head -n 1)
  [ -n "$url" ] && break
  sleep 0.05
done
DRIVE_URL=$url DRIVE_KEY=benchkey "$bin/app/larkvault-mount" -nfs=false -mount "$work/mnt" \
  -cache "$work/cache" 2>"$work/mount.log" &
m_pid=$!
for _ in $(seq 200); do mountpoint -q "$work/mnt" && break; sleep 0.05; done
mountpoint -q "$work/mnt" || { tail -n 20 "$work/mount.log" >&2; exit 1; }

use() { du -sk "$work/cache/journal" 2>/dev/null | cut -f1; }
( peak=0
  while :; do
    k=$(use || echo 0)
    [ "${k:-0}" -gt "$peak" ] && { peak=$k; echo "$peak" >"$work/peak"; }
    sleep 0.02
  done ) &
s_pid=$!
peak=0
for i in $(seq 150); do
  cp "$work/src$((i % 3))" "$work/mnt/f"
  k=$(use)
  [ "$k" -gt "$peak" ] && peak=$k
done
sleep 0.1
kill "$s_pid" 2>/dev/null || true; wait "$s_pid" 2>/dev/null || true; s_pid=""
[ -f "$work/peak" ] && [ "$(cat "$work/peak")" -gt "$peak" ] && peak=$(cat "$work/peak")
cmp -s "$work/src0" "$work/mnt/f" || { echo "the file does not read back as the last save" >&2; exit 1; }
echo "journal_rewrite_peak_mb: peak $((peak / 1024)) MiB in journal/ over 150 closes of one 8 MiB file"
echo "journal_rewrite_peak_mb ratio=$(echo "scale=1; $peak / 1024" | bc) target=160"
