#!/usr/bin/env bash
# Cold random reads on an encrypted drive against a plain one, on the same local drive service:
# a 256 MiB file written through our FUSE mount, then, in a fresh mount with an empty cache, 200
# reads of 4 KiB at random places (the same places on both drives). The ratio is the plain
# drive's best time over the encrypted drive's (1: no cost of encryption):
#   e2ee_random_read  target 0.5
#   RR_MIB=N  size of the file (default 256)
source "$(dirname "$0")/../mount/common.bash"
KEYS_BIN=$bin/tools/e2ee-keys/larkvault-localdrive-keys
need "$MOUNT_BIN" "$SERVICE_BIN" "$KEYS_BIN"
mib=${RR_MIB:-256}

SVC_PORT=$(free_port)
"$SERVICE_BIN" -listen 127.0.0.1:"$SVC_PORT" -data "$work/data" -key "$KEY" -admin 2>"$work/service.log" &
_pids+=($!)
wait_port "$SVC_PORT"
SVC_URL=http://127.0.0.1:$SVC_PORT
"$KEYS_BIN" create -out "$work/device.key" >/dev/null
"$KEYS_BIN" approve -state "$work/keys" -drive sec -device "$work/device.key" -url "$SVC_URL" >/dev/null

# mount_drive DRIVE NAME: a fresh write-through mount with an empty cache at $work/m-NAME.
n=0
mount_drive() {
  local drive=$1 at=$work/m-$2 env=()
  n=$((n + 1))
  mkdir -p "$at"
  [ "$drive" = sec ] && env=(DRIVE_E2EE_KEY_FILE="$work/device.key")
  env DRIVE_URL="$SVC_URL" DRIVE_KEY="$KEY" "${env[@]}" "$MOUNT_BIN" -nfs=false -writeback=false \
    -drive "$drive" -mount "$at" -cache "$work/cache-$n" 2>"$work/mount-$n.log" &
  MOUNT_PID=$!
  _pids+=($MOUNT_PID)
  _mounts+=("$at")
  wait_mounted "$at" "$MOUNT_PID"
  MOUNTED=$at
}

head -c $((mib << 20)) /dev/urandom >"$work/big"
for drive in main sec; do
  mount_drive "$drive" "$drive-w"
  dd if="$work/big" of="$MOUNTED/big" bs=1M status=none
  unmount_ours "$MOUNTED" "$MOUNT_PID"
done

# Seconds for the 200 reads; each read is checked against the local copy.
reads() {
  python3 - "$work/big" "$1" <<'EOF'
import os, random, sys, time
ref, path = sys.argv[1], sys.argv[2]
size = os.path.getsize(ref)
rng = random.Random(26)
offs = [rng.randrange(size // 4096) * 4096 for _ in range(200)]
r, f = os.open(ref, os.O_RDONLY), os.open(path, os.O_RDONLY)
t0 = time.monotonic()
got = [os.pread(f, 4096, o) for o in offs]
t = time.monotonic() - t0
bad = sum(1 for o, g in zip(offs, got) if g != os.pread(r, 4096, o))
if bad:
    print("  %s: %d reads differ" % (path, bad), file=sys.stderr)
print("%.3f" % t)
EOF
}
declare -A T
best() { python3 -c "print(min(float('$1'), float('${2:-1e9}')))"; }
for rep in 1 2; do
  for drive in main sec; do
    mount_drive "$drive" "$drive-r$rep"
    T[$drive]=$(best "$(reads "$MOUNTED/big")" "${T[$drive]:-}")
    unmount_ours "$MOUNTED" "$MOUNT_PID"
  done
done
printf 'plain %s s, encrypted %s s for 200 cold random 4 KiB reads of %d MiB\n' "${T[main]}" "${T[sec]}" "$mib"
ratio() { python3 -c "print('%.2f' % (float('$1') / max(float('$2'), 1e-6)))"; }
echo "e2ee_random_read ratio=$(ratio "${T[main]}" "${T[sec]}") target=0.5"
