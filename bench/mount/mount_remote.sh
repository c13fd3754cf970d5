#!/usr/bin/env bash
# The mount as users meet it across a network: our FUSE mount of the local drive service, in
# write-through and in write-back mode, next to passthrough_ll over ext4 and `rclone mount
# --vfs-cache-mode full` over `rclone serve webdav`, at 0 ms and at 20 ms round trip over a
# 1 Gbit/s link (lv-delay-relay in front of the service and of rclone's server, the cap shared by
# all connections; passthrough_ll is local and measured once). The write-back mount does the
# untar and the 1 GiB write (a write counts until the program's last call returns; the uploads
# go on behind); the write-through mount does those and everything else. Workloads: untar of a ~10,000-entry tree, `find -ls` cold and warm, reading
# every file cold and warm, writing a 1 GiB file, reading it cold and cached. Every copy is
# checked by checksum.
#
# One line per workload, round trip and peer: "remote_<workload>_<rtt>_<peer> ratio=X" with
# X = the peer's time / ours (above 1: ours is faster). target=0 marks figures without a
# target. Three more lines hold absolute targets: a cold find under 2 s and a cold read of
# every file under 10 s at 20 ms (ratio = limit / ours), and the cold 1 GiB read at 20 ms
# against the relay's cap (ratio = our rate / cap).
#
# Cold: a fresh mount with an empty cache (passthrough_ll: the source files' pages dropped);
# the servers keep their page cache, as a real server would. A write through rclone counts
# until rclone has uploaded it (its remote control says so), since rclone uploads after close.
#   BENCH_FULL=1      also rclone's untars (five minutes at 0 ms, far more at 20 ms); without
#                     it the tree is put on rclone's server directly
#   LIMIT=S           longest any one workload may take (default 900 s; a workload cut short
#                     counts with the time it had, so its ratio is a bound)
#   BENCH_RTTS="0 20" BENCH_PEERS="passthrough rclone"   subsets, for trying
#   BENCH_SHORT=1     the short form (a few minutes): a tree of about 2,000 entries, a 64 MiB
#                     file, passthrough_ll as the only peer, at most 120 s a workload
# "remote_untar_20ms_writeback_vs_0ms" is our write-back untar at 0 ms over the same at 20 ms.
if [ -n "${BENCH_SHORT:-}" ]; then
  export TREE_SMALL=1
  BIG_MIB=${BIG_MIB:-64} BENCH_PEERS=${BENCH_PEERS:-passthrough} LIMIT=${LIMIT:-120}
fi
source "$(dirname "$0")/common.bash"
PLL_BIN=$bin/bench/fuse_ref/passthrough_ll
need "$MOUNT_BIN" "$SERVICE_BIN" "$RELAY_BIN" "$PLL_BIN"
command -v rclone >/dev/null || { echo "rclone is not installed (scripts/install-deps)" >&2; exit 1; }
rtts=${BENCH_RTTS:-0 20}
peers=${BENCH_PEERS:-passthrough rclone}
cap=1000000000  # bits per second, at every round trip above 0
big_mib=${BIG_MIB:-1024}

declare -A T      # seconds, by "<system> <workload> <rtt>"
declare -A NOTE   # failures and copy checks
declare -A CHECKS # differing entries, by system

# timed KEY CMD...: runs CMD (a command or one of the exported functions below) for at most
# $limit seconds, records its seconds under KEY; a failure is noted, not fatal.
limit=${LIMIT:-900}
timed() {
  local key=$1 t0 t1 rc=0
  shift
  t0=$(date +%s.%N)
  timeout "$limit" bash -c '"$@"' _ "$@" </dev/null || rc=$?
  t1=$(date +%s.%N)
  T[$key]=$(python3 -c "print('%.3f' % ($t1 - $t0))")
  if [ $rc -ne 0 ]; then NOTE[$key]="exit status $rc"; fi
  printf '  %-28s %8s s%s\n' "$key" "${T[$key]}" "${NOTE[$key]:+ (${NOTE[$key]})}"
}

# check SYSTEM LABEL MANIFEST: compares a copy's manifest with the reference.
check() {
  compare "$work/ref.manifest" "$3" >"$work/cmp" || true
  local n
  n=$(tail -n 1 "$work/cmp")
  sed '$d' "$work/cmp"
  echo "  copy check $2: $n entries differ"
  CHECKS[$1]=$((${CHECKS[$1]:-0} + n))
}
check_big() {
  local sum
  sum=$(sha256sum "$3" 2>/dev/null | cut -d' ' -f1) || true
  if [ "$sum" != "$big_sum" ]; then
    echo "  copy check $2: the ${big_mib} MiB file differs"
    CHECKS[$1]=$((${CHECKS[$1]:-0} + 1))
  else
    echo "  copy check $2: the ${big_mib} MiB file is intact"
  fi
}
find_ls() { find "$1" -ls >/dev/null; }
read_all() { python3 "$here/manifest.py" list "$1" >"$2"; }
read_big() { dd if="$1" of=/dev/null bs=1M status=none; }
write_big() { dd if="$work/big" of="$1" bs=1M status=none; }
# tar's complaints go to a log; their number is shown.
untar() {
  local rc=0
  tar -xf "$work/tree.tar" -C "$1" 2>"$work/tar.err" || rc=$?
  [ -s "$work/tar.err" ] && echo "  tar: $(grep -c . "$work/tar.err") complaints, first: $(head -n 1 "$work/tar.err")" >&2
  return $rc
}
export work here big_mib
export -f find_ls read_all read_big write_big untar

echo "building the tree and the ${big_mib} MiB file"
build_tree "$work/tree.tar" "$work/ref"
manifest "$work/ref" "$work/ref.manifest"
head -c $((big_mib << 20)) /dev/urandom >"$work/big"
big_sum=$(sha256sum "$work/big" | cut -d' ' -f1)

# --- ours ---
start_service "$work/data" "$work/service.log"
for rtt in $rtts; do
  echo "ours at ${rtt} ms"
  url=$SVC_URL
  if [ "$rtt" != 0 ]; then
    start_relay "$SVC_PORT" "$rtt" "$cap" "$work/relay-ours-$rtt.log"
    url=http://127.0.0.1:$RELAY_PORT
  fi
  m=$work/m-ours
  mount_ours "$url" "$m" "$work/cache-b$rtt" "$work/mount-ours-b$rtt.log" true
  pid=$MOUNT_PID
  mkdir -p "$m/b$rtt"
  timed "ours-wb untar $rtt" untar "$m/b$rtt"
  timed "ours-wb big_write $rtt" write_big "$m/bigb$rtt"
  unmount_ours "$m" "$pid"

  mount_ours "$url" "$m" "$work/cache-w$rtt" "$work/mount-ours-w$rtt.log"
  pid=$MOUNT_PID
  mkdir -p "$m/t$rtt"
  timed "ours untar $rtt" untar "$m/t$rtt"
  timed "ours big_write $rtt" write_big "$m/big$rtt"
  unmount_ours "$m" "$pid"

  mount_ours "$url" "$m" "$work/cache-f$rtt" "$work/mount-ours-f$rtt.log"
  pid=$MOUNT_PID
  timed "ours find_cold $rtt" find_ls "$m/t$rtt"
  timed "ours find_warm $rtt" find_ls "$m/t$rtt"
  unmount_ours "$m" "$pid"

  mount_ours "$url" "$m" "$work/cache-r$rtt" "$work/mount-ours-r$rtt.log"
  pid=$MOUNT_PID
  timed "ours readall_cold $rtt" read_all "$m/t$rtt" "$work/ours-$rtt.manifest"
  check ours "ours $rtt ms" "$work/ours-$rtt.manifest"
  timed "ours readall_warm $rtt" read_all "$m/t$rtt" "$work/ours-$rtt-warm.manifest"
  timed "ours big_read_cold $rtt" read_big "$m/big$rtt"
  timed "ours big_read_cached $rtt" read_big "$m/big$rtt"
  check_big ours "ours $rtt ms" "$m/big$rtt"
  unmount_ours "$m" "$pid"
  rm -rf "$work"/cache-*
done

# --- passthrough_ll over ext4: local, the same at every round trip ---
# pll_mount DIR: passthrough_ll of $work/pll-src at DIR; sets MOUNT_PID.
pll_mount() {
  mkdir -p "$1"
  "$PLL_BIN" -f -o source="$work/pll-src" "$1" 2>"$work/pll.log" &
  MOUNT_PID=$!
  _pids+=($MOUNT_PID)
  _mounts+=("$1")
  wait_mounted "$1" "$MOUNT_PID"
}
if [[ " $peers " == *" passthrough "* ]]; then
  echo "passthrough_ll"
  mkdir -p "$work/pll-src"
  m=$work/m-pll
  pll_mount "$m"; pid=$MOUNT_PID
  mkdir -p "$m/t"
  timed "passthrough untar" untar "$m/t"
  timed "passthrough big_write" write_big "$m/big"
  unmount_ours "$m" "$pid"
  evict "$work/pll-src"
  pll_mount "$m"; pid=$MOUNT_PID
  timed "passthrough find_cold" find_ls "$m/t"
  timed "passthrough find_warm" find_ls "$m/t"
  unmount_ours "$m" "$pid"
  evict "$work/pll-src"
  pll_mount "$m"; pid=$MOUNT_PID
  timed "passthrough readall_cold" read_all "$m/t" "$work/pll.manifest"
  check passthrough "passthrough_ll" "$work/pll.manifest"
  timed "passthrough readall_warm" read_all "$m/t" "$work/pll-warm.manifest"
  timed "passthrough big_read_cold" read_big "$m/big"
  timed "passthrough big_read_cached" read_big "$m/big"
  check_big passthrough "passthrough_ll" "$m/big"
  unmount_ours "$m" "$pid"
  rm -rf "$work/pll-src"
fi

# --- rclone mount over rclone serve webdav ---
# rc_mount URL DIR CACHE LOG: sets MOUNT_PID and RC_URL (rclone's remote control, which tells
# when its uploads are done).
rc_mount() {
  mkdir -p "$2"
  local port
  port=$(free_port)
  export RC_URL=http://127.0.0.1:$port/
  rclone mount ":webdav:" "$2" --config /dev/null --webdav-url "$1" --vfs-cache-mode full \
    --cache-dir "$3" --rc --rc-addr 127.0.0.1:"$port" --rc-no-auth 2>"$4" &
  MOUNT_PID=$!
  _pids+=($MOUNT_PID)
  _mounts+=("$2")
  wait_mounted "$2" "$MOUNT_PID"
}
# rc_wait_uploads: until rclone has no upload in progress or queued.
rc_wait_uploads() {
  local left
  for _ in $(seq 100000); do
    left=$(rclone rc --url "$RC_URL" vfs/stats 2>/dev/null | python3 -c \
      'import json,sys; c=json.load(sys.stdin)["diskCache"]; print(c["uploadsInProgress"]+c["uploadsQueued"])' \
      2>/dev/null) || left=unknown
    [ "$left" = 0 ] && return 0
    sleep 0.2
  done
  return 1
}
# Each counts until rclone's server holds the result; tar's own failures (rclone's WebDAV has
# no symbolic links) are noted and still waited for.
rc_untar() {
  local rc=0
  untar "$1" || rc=$?
  rc_wait_uploads
  return $rc
}
rc_write_big() { write_big "$1" && rc_wait_uploads; }
export -f rc_wait_uploads rc_untar rc_write_big
if [[ " $peers " == *" rclone "* ]]; then
  mkdir -p "$work/rc-src"
  rc_port=$(free_port)
  rclone serve webdav "$work/rc-src" --config /dev/null --addr 127.0.0.1:"$rc_port" \
    2>"$work/rclone-serve.log" &
  _pids+=($!)
  wait_port "$rc_port"
  for rtt in $rtts; do
    echo "rclone at ${rtt} ms"
    url=http://127.0.0.1:$rc_port
    if [ "$rtt" != 0 ]; then
      start_relay "$rc_port" "$rtt" "$cap" "$work/relay-rc-$rtt.log"
      url=http://127.0.0.1:$RELAY_PORT
    fi
    m=$work/m-rc
    tree=t$rtt
    rc_mount "$url" "$m" "$work/rc-cache-w$rtt" "$work/rclone-w$rtt.log"
    pid=$MOUNT_PID
    if [ -n "${BENCH_FULL:-}" ]; then
      mkdir -p "$m/$tree"
      timed "rclone untar $rtt" rc_untar "$m/$tree"
      manifest "$work/rc-src/$tree" "$work/rc-server-$rtt.manifest"
      check rclone "rclone's server after untar at $rtt ms" "$work/rc-server-$rtt.manifest"
    else
      # The tree goes to rclone's server directly; its untar takes long.
      tree=t0
      if [ ! -d "$work/rc-src/$tree" ]; then
        mkdir -p "$work/rc-src/$tree" && tar -xf "$work/tree.tar" -C "$work/rc-src/$tree"
      fi
    fi
    timed "rclone big_write $rtt" rc_write_big "$m/big$rtt"
    check_big rclone "rclone's server at $rtt ms" "$work/rc-src/big$rtt"
    unmount_ours "$m" "$pid"

    rc_mount "$url" "$m" "$work/rc-cache-f$rtt" "$work/rclone-f$rtt.log"
    pid=$MOUNT_PID
    timed "rclone find_cold $rtt" find_ls "$m/$tree"
    timed "rclone find_warm $rtt" find_ls "$m/$tree"
    unmount_ours "$m" "$pid"

    rc_mount "$url" "$m" "$work/rc-cache-r$rtt" "$work/rclone-r$rtt.log"
    pid=$MOUNT_PID
    timed "rclone readall_cold $rtt" read_all "$m/$tree" "$work/rc-$rtt.manifest"
    check rclone "rclone $rtt ms" "$work/rc-$rtt.manifest"
    timed "rclone readall_warm $rtt" read_all "$m/$tree" "$work/rc-$rtt-warm.manifest"
    timed "rclone big_read_cold $rtt" read_big "$m/big$rtt"
    timed "rclone big_read_cached $rtt" read_big "$m/big$rtt"
    check_big rclone "rclone $rtt ms" "$m/big$rtt"
    unmount_ours "$m" "$pid"
    rm -rf "$work"/rc-cache-*
  done
fi

# --- figures ---
for sys in ours passthrough rclone; do
  [ -n "${CHECKS[$sys]:-}" ] && echo "copy checks of $sys: ${CHECKS[$sys]} differences in all"
done
echo "(rclone's WebDAV keeps no symbolic links: the tree's links are missing from its copies)"
# Targets by "<workload> <rtt> <peer>"; the others are for the record.
declare -A TARGET=(
  ["find_cold 20 rclone"]=3 ["find_warm 20 passthrough"]=1 ["readall_cold 20 rclone"]=5
  ["big_read_cached 20 passthrough"]=1 ["big_read_cold 0 passthrough"]=0.5
)
for rtt in $rtts; do
  for w in untar find_cold find_warm readall_cold readall_warm big_write big_read_cold big_read_cached; do
    ours=${T[ours $w $rtt]:-}
    [ -n "$ours" ] || continue
    for p in $peers; do
      key="$p $w $rtt"
      [ "$p" = passthrough ] && key="$p $w"
      theirs=${T[$key]:-}
      [ -n "$theirs" ] || continue
      python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print('remote_%s_%sms_%s ratio=%.2f target=%s' % (sys.argv[3], sys.argv[4], sys.argv[5], a/b if b else 0, sys.argv[6]))" \
        "$theirs" "$ours" "$w" "$rtt" "$p" "${TARGET[$w $rtt $p]:-0}"
    done
  done
done
for w in untar big_write; do
  for rtt in $rtts; do
    ours=${T[ours $w $rtt]:-} wb=${T[ours-wb $w $rtt]:-}
    [ -n "$ours" ] && [ -n "$wb" ] || continue
    python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print('remote_%s_%sms_writeback_vs_writethrough ratio=%.2f target=0' % (sys.argv[3], sys.argv[4], a/b if b else 0))" \
      "$ours" "$wb" "$w" "$rtt"
  done
done
if [ -n "${T[ours-wb untar 0]:-}" ] && [ -n "${T[ours-wb untar 20]:-}" ]; then
  python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print('remote_untar_20ms_writeback_vs_0ms ratio=%.2f target=0.67' % (a/b if b else 0))" \
    "${T[ours-wb untar 0]}" "${T[ours-wb untar 20]}"
fi
for rtt in $rtts; do
  [ "$rtt" = 20 ] || continue
  python3 - "${T[ours find_cold 20]}" "${T[ours readall_cold 20]}" "${T[ours big_read_cold 20]}" "$big_mib" "$cap" <<'PY'
import sys
find, readall, big, mib, cap = map(float, sys.argv[1:])
print("remote_find_cold_20ms_under_2s ratio=%.2f target=1" % (2 / find))
print("remote_readall_cold_20ms_under_10s ratio=%.2f target=1" % (10 / readall))
print("remote_big_read_cold_20ms_of_cap ratio=%.2f target=0.8" % (mib * 1048576 * 8 / big / cap))
PY
done
