#!/usr/bin/env bash
# The mount at scale: 1,000 directories of 100 small files (101,000 entries) on the local drive
# service, put there as another client would. On a fresh mount with an empty cache: a cold
# `find -ls`, then a cold read of every file; the mount's peak resident memory after both.
# The same find over a copy of the tree on the local disk, with its cached names and inodes
# dropped (as root), is the reference.
#
#   mount_scale_rss_mb ratio=<peak resident MB of the mount> target=250   (at most)
#   mount_scale_find_cold ratio=<our cold find / the local disk's> target=2   (at most)
#   mount_scale_read_cold ratio=<our cold read of every file / the local disk's> target=0
#
#   SCALE_DIRS=N SCALE_FILES=N   a smaller tree, for trying
source "$(dirname "$0")/common.bash"
need "$MOUNT_BIN" "$SERVICE_BIN"
dirs=${SCALE_DIRS:-1000} files=${SCALE_FILES:-100}

start_service "$work/data" "$work/service.log"
echo "putting $dirs directories of $files files on the drive and on the local disk"
python3 - "$SVC_URL" "$KEY" "$dirs" "$files" "$work/ref" <<'PY'
import json, os, struct, sys, urllib.request
url, key, dirs, files, ref = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
def batch(items, data=b""):
    head = json.dumps({"items": items}).encode()
    req = urllib.request.Request(url + "/d/main/batch", data=struct.pack(">I", len(head)) + head + data,
                                 headers={"Authorization": "Bearer " + key}, method="POST")
    with urllib.request.urlopen(req) as r:
        for res in json.load(r)["results"]:
            if res.get("status") != 200:
                sys.exit("batch refused: %s" % res)
names = ["/s/d%04d" % d for d in range(dirs)]
batch([{"op": "mkdir", "path": "/s", "mode": 0o755}])
for i in range(0, dirs, 500):
    batch([{"op": "mkdir", "path": p, "mode": 0o755} for p in names[i:i + 500]])
items, data = [], b""
for d in names:
    os.makedirs(ref + d, exist_ok=True)
    for f in range(files):
        p = "%s/f%03d" % (d, f)
        c = ("content of %s\n" % p).encode() * 8
        with open(ref + p, "wb") as out:
            out.write(c)
        items.append({"op": "commit", "path": p, "mtime": 1700000000000, "mode": 0o644,
                      "f": {"len": len(c)}})
        data += c
        if len(items) == 1000:
            batch(items, data)
            items, data = [], b""
if items:
    batch(items, data)
PY

find_ls() { find "$1" -ls >/dev/null; }
read_every() { find "$1" -type f -print0 | xargs -0 -n 500 -P 4 cat >/dev/null; }
export -f find_ls read_every
seconds() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@"
  t1=$(date +%s.%N)
  python3 -c "print('%.3f' % ($t1 - $t0))"
}

m=$work/m
mount_ours "$SVC_URL" "$m" "$work/cache" "$work/mount.log"
pid=$MOUNT_PID
ours_find=$(seconds find_ls "$m/s")
ours_read=$(seconds read_every "$m/s")
rss_kb=$(awk '/^VmHWM:/ { print $2 }' /proc/"$pid"/status)
unmount_ours "$m" "$pid"

evict "$work/ref"
# Cold on both sides: our fresh mount knows no name, so the local disk's find starts without its
# cached names and inodes too (its directory blocks stay in memory, as the service's do).
ref_cold="names and inodes cached"
if sync && echo 2 2>/dev/null >/proc/sys/vm/drop_caches; then ref_cold="cold"; fi
ref_find=$(seconds find_ls "$work/ref/s")
ref_read=$(seconds read_every "$work/ref/s")

echo "ours: cold find ${ours_find} s, cold read ${ours_read} s, peak resident $((rss_kb / 1024)) MB"
echo "local disk (${ref_cold}): find ${ref_find} s, read ${ref_read} s"
python3 - "$rss_kb" "$ours_find" "$ref_find" "$ours_read" "$ref_read" <<'PY'
import sys
rss, of, rf, orr, rr = map(float, sys.argv[1:])
print("mount_scale_rss_mb ratio=%.0f target=250" % (rss / 1024))
print("mount_scale_find_cold ratio=%.2f target=2" % (of / rf if rf else 0))
print("mount_scale_read_cold ratio=%.2f target=0" % (orr / rr if rr else 0))
PY
