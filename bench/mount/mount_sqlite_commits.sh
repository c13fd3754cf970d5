#!/usr/bin/env bash
# A database on the mount: SQLITE_COMMITS (default 1,000) inserts, each its own transaction,
# into a 64 MiB SQLite database on a write-back mount, against libfuse's passthrough_ll over a
# local directory in the same run (medians of SQLITE_TURNS turns). Prints
#   mount_sqlite_commits ratio=X target=0.3   passthrough's time / ours for the inserts
# Needs root and /dev/fuse.
source "$(dirname "$0")/common.bash"
need "$MOUNT_BIN" "$SERVICE_BIN" "$PASSTHROUGH_BIN"
commits=${SQLITE_COMMITS:-1000}

# DB: builds a 64 MiB database, closes it, then prints the seconds of the single-row commits.
commit_time() {
  python3 - "$1" "$commits" <<'PY'
import os, sqlite3, sys, time
path, n = sys.argv[1], int(sys.argv[2])
db = sqlite3.connect(path)
db.execute("create table fill (b blob)")
db.execute("create table t (i integer primary key, v text)")
with db:
    for _ in range(64):
        db.execute("insert into fill values (randomblob(1048576))")
db.close()
db = sqlite3.connect(path, isolation_level=None)
t0 = time.monotonic()
for i in range(n):
    db.execute("begin")
    db.execute("insert into t (v) values (?)", ("row %d" % i,))
    db.execute("commit")
t1 = time.monotonic()
assert db.execute("select count(*) from t").fetchone()[0] == n
db.close()
print("%.3f" % (t1 - t0))
PY
}

# The two sides take turns SQLITE_TURNS (3) times, each of ours on a fresh mount with an empty
# cache, and the medians are compared: single runs seconds apart swing with the machine's load.
turns=${SQLITE_TURNS:-3}
start_service "$work/data" "$work/service.log"
pts=() ourss=()
for t in $(seq "$turns"); do
  mount_passthrough "$work/src$t" "$work/pt"
  pts+=("$(commit_time "$work/pt/db.sqlite")")
  unmount "$work/pt"
  rm -rf "$work/src$t"
  mount_ours "$SVC_URL" "$work/m" "$work/cache$t" "$work/mount$t.log" true
  ourss+=("$(commit_time "$work/m/db$t.sqlite")")
  unmount_ours "$work/m" "$MOUNT_PID"
  rm -rf "$work/cache$t"
done
pt=$(median "${pts[@]}") ours=$(median "${ourss[@]}")
echo "$commits single-row commits into 64 MiB: passthrough_ll ${pts[*]} s, write-back mount ${ourss[*]} s"
echo "mount_sqlite_commits ratio=$(echo "scale=4; $pt / $ours" | bc) target=0.3"
