#!/usr/bin/env bash
# Untar of a tree of 10,000 small files onto a write-back mount, against libfuse's passthrough_ll
# over a local directory in the same run (medians of UNTAR_REPS turns). Prints
#   writeback_untar ratio=X target=1.0           passthrough's time / ours until tar returns
#   writeback_untar_settle ratio=S target=10     seconds from tar's return until nothing is pending
#   writeback_untar_peak_mb ratio=M target=256   the mount's peak resident memory, MiB
# Needs root and /dev/fuse.
set -euo pipefail
bin=${LV_BINARY_DIR:-build/release}
work=$(mktemp -d /tmp/lv-wb-untar.XXXXXX)
ld_pid=""; pt_pid=""; m_pid=""
cleanup() {
  for d in "$work/pt" "$work/mnt"; do fusermount3 -u "$d" 2>/dev/null || true; done
  for p in $m_pid $pt_pid $ld_pid; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
now() { date +%s.%N; }
mkdir -p "$work/tree" "$work/src" "$work/pt" "$work/mnt"
for i in $(seq 0 9999); do
  d="$work/tree/d$((i % 40))/e$(((i / 40) % 10))"
  [ -d "$d" ] || mkdir -p "$d"
  head -c $((10 + (i * 7919) % 3000)) /dev/urandom >"$d/f$i.txt"
done
tar cf "$work/tree.tar" -C "$work/tree" .

"$bin/tools/localdrive/larkvault-localdrive" -listen 127.0.0.1:0 -data "$work/data" -key benchkey \
  2>"$work/ld.log" &
ld_pid=$!
url=""
for _ in $(seq 200); do
  url=$(sed -n 's/.*listening on \(http:[^ ]*\).*/\1/p' "$work/ld.log" | head -n 1)
  [ -n "$url" ] && break
  sleep 0.05
done

# The two sides take turns UNTAR_REPS (3) times, each of ours on a fresh mount with an empty cache,
# and the medians are compared: single runs seconds apart swing with the machine's load.
reps=${UNTAR_REPS:-3}
refs=() ourss=() settles=() peak=0
for r in $(seq "$reps"); do
  # A fresh passthrough_ll each turn too: it keeps a descriptor open for every name it was shown.
  "$bin/bench/fuse_ref/passthrough_ll" -f -o source="$work/src" "$work/pt" 2>/dev/null &
  pt_pid=$!
  for _ in $(seq 200); do mountpoint -q "$work/pt" && break; sleep 0.05; done
  mkdir "$work/pt/r$r"
  t0=$(now); tar xf "$work/tree.tar" -C "$work/pt/r$r"; t1=$(now)
  refs+=("$(echo "$t1 - $t0" | bc)")
  fusermount3 -u "$work/pt"; wait "$pt_pid" 2>/dev/null || true; pt_pid=""
  DRIVE_URL=$url DRIVE_KEY=benchkey "$bin/app/larkvault-mount" -nfs=false -mount "$work/mnt" \
    -cache "$work/cache$r" 2>"$work/mount$r.log" &
  m_pid=$!
  for _ in $(seq 200); do mountpoint -q "$work/mnt" && break; sleep 0.05; done
  mkdir "$work/mnt/r$r"
  t0=$(now); tar xf "$work/tree.tar" -C "$work/mnt/r$r"; t1=$(now)
  ourss+=("$(echo "$t1 - $t0" | bc)")
  # status.json is rewritten about once a second: only a copy written after tar returned counts.
  for _ in $(seq 12000); do
    if [ "$(stat -c %.9Y "$work/cache$r/status.json" 2>/dev/null || echo 0)" \> "$t1" ] &&
      grep -q '"pending": 0' "$work/cache$r/status.json" 2>/dev/null; then
      break
    fi
    sleep 0.05
  done
  t2=$(now)
  settles+=("$(echo "$t2 - $t1" | bc)")
  p=$(awk '/VmHWM/ {print int($2 / 1024)}' "/proc/$m_pid/status")
  [ "$p" -gt "$peak" ] && peak=$p
  fusermount3 -u "$work/mnt"; wait "$m_pid" 2>/dev/null || true; m_pid=""
  rm -rf "$work/cache$r"
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ref=$(median "${refs[@]}") ours=$(median "${ourss[@]}") settle=$(median "${settles[@]}")
echo "passthrough_ll: ${refs[*]} s; ours: ${ourss[*]} s; settled after ${settles[*]} s"
echo "writeback_untar ratio=$(echo "scale=3; $ref / $ours" | bc) target=1.0"
echo "writeback_untar_settle ratio=$(printf '%.3f' "$settle") target=10"
echo "writeback_untar_peak_mb ratio=$peak target=256"
