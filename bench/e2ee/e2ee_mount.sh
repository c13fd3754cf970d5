#!/usr/bin/env bash
# An encrypted drive against a plain one, in the same run and on the same local drive service:
# our write-through FUSE mount writes a 1 GiB file (write and close), reads it back cold (fresh
# mount, empty cache) and lists a directory of 10,000 entries cold. Ratios are the plain drive's
# best time over the encrypted drive's (1: no cost of encryption):
#   e2ee_write_1g  target 0.8     e2ee_read_1g  target 0.8     e2ee_list_10k  target 0.5
#   BIG_MIB=N  size of the large file (default 1024)
source "$(dirname "$0")/../mount/common.bash"
KEYS_BIN=$bin/tools/e2ee-keys/larkvault-localdrive-keys
need "$MOUNT_BIN" "$SERVICE_BIN" "$KEYS_BIN"
big_mib=${BIG_MIB:-1024}
entries=10000

SVC_PORT=$(free_port)
# The key of the encrypted drive has it as its own drive, the one the key request answers for.
SEC_KEY=${KEY}s
"$SERVICE_BIN" -listen 127.0.0.1:"$SVC_PORT" -data "$work/data" -key "$KEY" -key "$SEC_KEY=sec" -admin 2>"$work/service.log" &
_pids+=($!)
wait_port "$SVC_PORT"
SVC_URL=http://127.0.0.1:$SVC_PORT

"$KEYS_BIN" create -out "$work/device.key" >/dev/null
"$KEYS_BIN" approve -state "$work/keys" -drive sec -device "$work/device.key" -url "$SVC_URL" >/dev/null

# mount_drive DRIVE NAME: a fresh write-through mount with an empty cache at $work/m-NAME.
n=0
mount_drive() {
  local drive=$1 at=$work/m-$2 env=(DRIVE_KEY="$KEY")
  n=$((n + 1))
  mkdir -p "$at"
  [ "$drive" = sec ] && env=(DRIVE_KEY="$SEC_KEY" DRIVE_E2EE_KEY_FILE="$work/device.key")
  env DRIVE_URL="$SVC_URL" "${env[@]}" "$MOUNT_BIN" -nfs=false -writeback=false \
    -drive "$drive" -mount "$at" -cache "$work/cache-$n" 2>"$work/mount-$n.log" &
  MOUNT_PID=$!
  _pids+=($MOUNT_PID)
  _mounts+=("$at")
  wait_mounted "$at" "$MOUNT_PID"
  MOUNTED=$at
}
secs() { python3 -c "print('%.3f' % ($2 - $1))"; }
now() { date +%s.%N; }

head -c $((big_mib << 20)) /dev/urandom >"$work/big"
big_sum=$(sha256sum "$work/big" | cut -d' ' -f1)
mkdir -p "$work/many"
(cd "$work/many" && seq -f "entry-%05g" 1 $entries | xargs touch)
tar -cf "$work/many.tar" -C "$work" many

# Each figure is the best of a few runs that alternate between the drives, so that load from
# elsewhere on the machine and the service's growing data weigh on both alike.
declare -A T
best() { python3 -c "print(min(float('$1'), float('${2:-1e9}')))"; }
for rep in 1 2; do
  for drive in main sec; do
    mount_drive "$drive" "$drive-w$rep"
    t0=$(now)
    dd if="$work/big" of="$MOUNTED/big$rep" bs=1M status=none
    T[$drive write]=$(best "$(secs "$t0" "$(now)")" "${T[$drive write]:-}")
    [ $rep = 1 ] && tar -xf "$work/many.tar" -C "$MOUNTED"
    unmount_ours "$MOUNTED" "$MOUNT_PID"
  done
done
for rep in 1 2; do
  for drive in main sec; do
    mount_drive "$drive" "$drive-r$rep"
    t0=$(now)
    sum=$(sha256sum "$MOUNTED/big$rep" | cut -d' ' -f1)
    T[$drive read]=$(best "$(secs "$t0" "$(now)")" "${T[$drive read]:-}")
    [ "$sum" = "$big_sum" ] || echo "  $drive: the ${big_mib} MiB file read back differs"
    unmount_ours "$MOUNTED" "$MOUNT_PID"
  done
done
for rep in 1 2 3; do
  for drive in main sec; do
    mount_drive "$drive" "$drive-l$rep"
    t0=$(now)
    got=$(ls -f "$MOUNTED/many" | wc -l)
    T[$drive list]=$(best "$(secs "$t0" "$(now)")" "${T[$drive list]:-}")
    [ "$got" -eq $((entries + 2)) ] || echo "  $drive: listed $got entries"
    unmount_ours "$MOUNTED" "$MOUNT_PID"
  done
done
for drive in main sec; do
  printf '%s: write %s s, cold read %s s, cold listing %s s\n' "$drive" "${T[$drive write]}" \
    "${T[$drive read]}" "${T[$drive list]}"
done

ratio() { python3 -c "print('%.2f' % (float('$1') / max(float('$2'), 1e-6)))"; }
echo "e2ee_write_1g ratio=$(ratio "${T[main write]}" "${T[sec write]}") target=0.8"
echo "e2ee_read_1g ratio=$(ratio "${T[main read]}" "${T[sec read]}") target=0.8"
echo "e2ee_list_10k ratio=$(ratio "${T[main list]}" "${T[sec list]}") target=0.5"
