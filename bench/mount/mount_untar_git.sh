#!/usr/bin/env bash
# What users do on a write-through mount, ten times in a row: untar a tree of about 10,000
# entries, then check the drive's copy by checksum through a second mount with an empty cache;
# clone this repository onto the mount, then `git status` (clean) and `git fsck`. The figure is
# the number of entries that differ plus failed git checks over all runs (target 0).
#   UNTAR_RUNS=N (default 10)
source "$(dirname "$0")/common.bash"
need "$MOUNT_BIN" "$SERVICE_BIN"
runs=${UNTAR_RUNS:-10}
repo=$(git -C "$src" rev-parse --show-toplevel)

build_tree "$work/tree.tar" "$work/ref"
manifest "$work/ref" "$work/ref.manifest"
start_service "$work/data" "$work/service.log"
mount_ours "$SVC_URL" "$work/m1" "$work/cache1" "$work/mount1.log"
m1pid=$MOUNT_PID
echo "service at $SVC_URL; write-through mount at $work/m1; repository $repo"

total=0
for r in $(seq "$runs"); do
  bad=0 note=""
  dst=$work/m1/run$r
  t0=$(date +%s.%N)
  if ! { mkdir "$dst" && tar -xf "$work/tree.tar" -C "$dst"; } 2>"$work/tar.err"; then
    note+=" tar failed: $(head -c 300 "$work/tar.err" | tr '\n' ' ')"
  fi
  t1=$(date +%s.%N)

  # The drive's copy, seen by a mount that has nothing cached.
  mount_ours "$SVC_URL" "$work/m2" "$work/cache2" "$work/mount2.log"
  m2pid=$MOUNT_PID
  if [ -d "$work/m2/run$r" ]; then
    manifest "$work/m2/run$r" "$work/run.manifest" 2>"$work/manifest.err" || true
  else
    : >"$work/run.manifest"
  fi
  unmount_ours "$work/m2" "$m2pid"
  rm -rf "$work/cache2"
  compare "$work/ref.manifest" "$work/run.manifest" >"$work/cmp"
  differ=$(tail -n 1 "$work/cmp")
  sed '$d' "$work/cmp"
  bad=$((bad + differ))
  t2=$(date +%s.%N)

  git_fail=0
  if ! git clone -q --no-hardlinks "$repo" "$dst/repo" 2>"$work/git.err"; then
    git_fail=$((git_fail + 1)); note+=" clone: $(head -c 300 "$work/git.err" | tr '\n' ' ')"
  else
    st=$(git -C "$dst/repo" status --porcelain 2>&1) || st="status failed: $st"
    if [ -n "$st" ]; then
      git_fail=$((git_fail + 1)); note+=" status: $(echo "$st" | head -n 5 | tr '\n' ' ')"
    fi
    if ! git -C "$dst/repo" fsck --full --no-progress >"$work/fsck.out" 2>&1; then
      git_fail=$((git_fail + 1)); note+=" fsck: $(head -n 5 "$work/fsck.out" | tr '\n' ' ')"
    fi
  fi
  t3=$(date +%s.%N)
  bad=$((bad + git_fail))
  total=$((total + bad))
  # Each run leaves the drive as it found it, which exercises removal too.
  rm -rf "$dst" 2>"$work/rm.err" || note+=" rm -rf failed: $(head -c 200 "$work/rm.err" | tr '\n' ' ')"
  python3 - "$r" "$t0" "$t1" "$t2" "$t3" "$differ" "$git_fail" "$note" <<'PY'
import sys
r, t0, t1, t2, t3, differ, gf, note = sys.argv[1:]
t0, t1, t2, t3 = map(float, (t0, t1, t2, t3))
print("run %s: untar %.1f s, compare %.1f s, git %.1f s; %s entries differ, %s git checks failed%s"
      % (r, t1 - t0, t2 - t1, t3 - t2, differ, gf, (";" + note) if note else ""))
PY
done
running "$m1pid" || echo "the write-through mount ended during the runs"
echo "untar_mismatches ratio=$total target=0"
