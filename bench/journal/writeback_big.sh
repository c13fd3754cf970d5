#!/usr/bin/env bash
# Writing and closing a 1 GiB file on a write-back mount, and `git add` plus `git commit` of
# 1,000 changed files, each against libfuse's passthrough_ll over a local directory in the same
# run. Prints
#   writeback_write_1g ratio=X target=0.5    passthrough's time / ours
#   writeback_git_commit ratio=X target=0.5  passthrough's time / ours
# Needs root and /dev/fuse.
set -euo pipefail
bin=${LV_BINARY_DIR:-build/release}
work=$(mktemp -d /tmp/lv-wb-big.XXXXXX)
ld_pid=""; pt_pid=""; m_pid=""
cleanup() {
  for d in "$work/pt" "$work/mnt"; do fusermount3 -u "$d" 2>/dev/null || true; done
  for p in $m_pid $pt_pid $ld_pid; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
now() { date +%s.%N; }
mkdir -p "$work/src" "$work/pt" "$work/mnt"
head -c $((1 << 30)) /dev/urandom >"$work/big"

# The same work on a mount point: a 1 GiB copy, then a repository with 1,000 files changed.
work_on() {
  local dir=$1 t0 t1 t2
  t0=$(now)
  dd if="$work/big" of="$dir/big" bs=1M status=none
  t1=$(now)
  mkdir "$dir/repo"
  git -C "$dir/repo" init -q .
  for i in $(seq 1000); do echo "one $i" >"$dir/repo/f$i"; done
  git -C "$dir/repo" add . >/dev/null
  git -C "$dir/repo" -c user.email=b@e -c user.name=b commit -qm one
  for i in $(seq 1000); do echo "two $i" >>"$dir/repo/f$i"; done
  t2=$(now)
  git -C "$dir/repo" add .
  git -C "$dir/repo" -c user.email=b@e -c user.name=b commit -qm two
  t3=$(now)
  echo "$(echo "$t1 - $t0" | bc) $(echo "$t3 - $t2" | bc)"
}

"$bin/tools/localdrive/larkvault-localdrive" -listen 127.0.0.1:0 -data "$work/data" -key benchkey \
  2>"$work/ld.log" &
ld_pid=$!
url=""
for _ in $(seq 200); do
  url=$(sed -n 's/.*listening on \(http:[^ ]*\).*/\1/p' "$work/ld.log" | head -n 1)
  [ -n "$url" ] && break
  sleep 0.05
done

"$bin/bench/fuse_ref/passthrough_ll" -f -o source="$work/src" "$work/pt" 2>/dev/null &
pt_pid=$!
for _ in $(seq 200); do mountpoint -q "$work/pt" && break; sleep 0.05; done
read -r refW refG < <(work_on "$work/pt")
fusermount3 -u "$work/pt"; wait "$pt_pid" 2>/dev/null || true; pt_pid=""
rm -rf "$work/src"

DRIVE_URL=$url DRIVE_KEY=benchkey "$bin/app/larkvault-mount" -nfs=false -mount "$work/mnt" \
  -cache "$work/cache" 2>"$work/mount.log" &
m_pid=$!
for _ in $(seq 200); do mountpoint -q "$work/mnt" && break; sleep 0.05; done
read -r oursW oursG < <(work_on "$work/mnt")
echo "writeback_write_1g ratio=$(echo "scale=3; $refW / $oursW" | bc) target=0.5"
echo "writeback_git_commit ratio=$(echo "scale=3; $refG / $oursG" | bc) target=0.5"
