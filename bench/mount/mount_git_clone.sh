#!/usr/bin/env bash
# `git clone` of this repository onto a write-back mount, against libfuse's passthrough_ll over a
# local directory in the same run; medians of GIT_CLONE_RUNS (default 3) clones each. Prints
#   mount_git_clone ratio=X target=0.5   passthrough's time / ours until git returns
# Needs root and /dev/fuse.
source "$(dirname "$0")/common.bash"
need "$MOUNT_BIN" "$SERVICE_BIN" "$PASSTHROUGH_BIN"
runs=${GIT_CLONE_RUNS:-3}
repo=$(git -C "$src" rev-parse --show-toplevel)
# A bare copy, so that the source side costs the same for both mounts.
git clone -q --bare "$repo" "$work/repo.git"

clone_times() { # DIR: prints the seconds of each clone into DIR
  local r t0 t1
  for r in $(seq "$runs"); do
    t0=$(date +%s.%N)
    git clone -q --no-hardlinks "$work/repo.git" "$1/clone$r"
    t1=$(date +%s.%N)
    echo "$t1 - $t0" | bc
  done
}

mount_passthrough "$work/src" "$work/pt"
pt=$(median $(clone_times "$work/pt"))
unmount "$work/pt"

start_service "$work/data" "$work/service.log"
mount_ours "$SVC_URL" "$work/m" "$work/cache" "$work/mount.log" true
ours=$(median $(clone_times "$work/m"))
for r in $(seq "$runs"); do git -C "$work/m/clone$r" fsck --no-progress >/dev/null || echo "clone $r fails fsck"; done

echo "git clone (median of $runs): passthrough_ll ${pt}s, write-back mount ${ours}s"
echo "mount_git_clone ratio=$(echo "scale=3; $pt / $ours" | bc) target=0.5"
