# Shared by the mount benchmarks (sourced, not run): the local drive service, our FUSE mount of
# it, a tree built from files on this machine, and manifests to compare copies by. Everything
# they start is registered here and stopped, unmounted and removed on exit (BENCH_KEEP=1 keeps
# the logs).
set -euo pipefail
src=${LV_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
bin=${LV_BINARY_DIR:-$src/build/release}
MOUNT_BIN=$bin/app/larkvault-mount
SERVICE_BIN=${LOCALDRIVE_BIN:-$bin/tools/localdrive/larkvault-localdrive}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d "${BENCH_TMP:-/tmp}/lv-mount-bench-XXXXXX")
KEY=lvpt_bench$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')

_pids=()     # processes to end, newest last
_mounts=()   # mount points to unmount
# running PID: a process this script started is still running. Asked of bash's own table of its
# jobs, never of the kernel by number: the number of a process that ended is given to some other
# process once the counter comes round (within a minute on a busy machine), and a signal sent by
# that number ends a stranger, such as a test's drive service.
running() {
  local j
  for j in $(jobs -rp); do [ "$j" = "$1" ] && return 0; done
  return 1
}
cleanup() {
  local i p
  for ((i = ${#_mounts[@]} - 1; i >= 0; i--)); do unmount "${_mounts[i]}"; done
  for ((i = ${#_pids[@]} - 1; i >= 0; i--)); do
    if running "${_pids[i]}"; then kill "${_pids[i]}" 2>/dev/null || true; fi
  done
  for p in "${_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "${BENCH_KEEP:-}" ]; then
    rm -rf "$work"/data* "$work"/cache* "$work"/*.tar "$work"/ref "$work"/m[0-9]* 2>/dev/null || true
    echo "logs kept in $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

need() {
  for f in "$@"; do [ -x "$f" ] || { echo "missing $f (build first)" >&2; exit 1; }; done
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 400); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "port $1 did not open" >&2
  return 1
}
is_mounted() { awk -v d="$1" '$5 == d { f = 1 } END { exit !f }' /proc/self/mountinfo; }
wait_mounted() {
  for _ in $(seq 400); do
    is_mounted "$1" && return 0
    running "$2" || { echo "the mount at $1 ended" >&2; return 1; }
    sleep 0.05
  done
  echo "$1 was not mounted" >&2
  return 1
}

RELAY_BIN=$bin/tests/testing/lv-delay-relay
# start_relay TARGET_PORT RTT_MS RATE_BITS LOG: the delaying relay in front of a local port;
# sets RELAY_PORT.
start_relay() {
  "$RELAY_BIN" -listen 127.0.0.1:0 -to 127.0.0.1:"$1" -rtt "$2" -rate "$3" 2>"$4" &
  _pids+=($!)
  for _ in $(seq 200); do
    RELAY_PORT=$(sed -n 's/^relay listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$4")
    [ -n "$RELAY_PORT" ] && return 0
    sleep 0.05
  done
  echo "the relay did not start" >&2
  return 1
}

# start_service DATA_DIR LOG: the local drive service on a free port; sets SVC_PORT, SVC_URL.
start_service() {
  SVC_PORT=$(free_port)
  "$SERVICE_BIN" -listen 127.0.0.1:"$SVC_PORT" -data "$1" -key "$KEY" 2>"$2" &
  _pids+=($!)
  SVC_PID=$!
  wait_port "$SVC_PORT"
  SVC_URL=http://127.0.0.1:$SVC_PORT
}

# mount_ours URL MOUNT_POINT CACHE_DIR LOG [WRITEBACK]: our FUSE mount, write-through unless
# WRITEBACK is true; sets MOUNT_PID.
mount_ours() {
  mkdir -p "$2"
  DRIVE_URL=$1 DRIVE_KEY=$KEY "$MOUNT_BIN" -nfs=false -writeback="${5:-false}" -mount "$2" \
    -cache "$3" 2>"$4" &
  MOUNT_PID=$!
  _pids+=($MOUNT_PID)
  _mounts+=("$2")
  wait_mounted "$2" "$MOUNT_PID"
}

# unmount MOUNT_POINT: lazily when busy; waits for the mount's process to end.
unmount() {
  is_mounted "$1" || return 0
  fusermount3 -u "$1" 2>/dev/null || umount -l "$1" 2>/dev/null || true
  for _ in $(seq 200); do is_mounted "$1" || break; sleep 0.05; done
}

# unmount_ours MOUNT_POINT PID: unmounts and waits for that mount process.
unmount_ours() {
  unmount "$1"
  for _ in $(seq 200); do running "$2" || break; sleep 0.05; done
  if running "$2"; then kill "$2" 2>/dev/null || true; fi
  wait "$2" 2>/dev/null || true
}

# build_tree TAR REF_DIR: a tree of about 10,000 entries and 130 MB from this machine's
# documentation and headers, as a tar file and extracted at REF_DIR (the reference copy).
TREE_PARTS=(usr/share/doc usr/include/linux usr/include/c++ usr/include/x86_64-linux-gnu
  usr/include/openssl usr/include/X11 usr/include/python3.11 usr/include/unicode
  usr/include/valgrind usr/include/boost/asio)
build_tree() {
  local parts=() p
  for p in "${TREE_PARTS[@]}"; do [ -e "/$p" ] && parts+=("$p"); done
  if [ -n "${TREE_SMALL:-}" ]; then
    # About 2,000 entries: the headers of Linux and OpenSSL.
    parts=()
    for p in usr/include/linux usr/include/openssl; do [ -e "/$p" ] && parts+=("$p"); done
  fi
  # The headers at the top of /usr/include, and no web documentation of nodejs (35 MB).
  if [ -n "${TREE_SMALL:-}" ]; then
    : >"$work/tree-files"
  else
    (cd / && find usr/include -maxdepth 1 -type f) >"$work/tree-files"
  fi
  tar -cf "$1" -C / --exclude=usr/share/doc/nodejs "${parts[@]}" -T "$work/tree-files"
  mkdir -p "$2"
  tar -xf "$1" -C "$2"
  python3 "$here/manifest.py" summary "$2"
}

# evict PATH...: the next reads of these local files come from the disk.
evict() { python3 "$here/manifest.py" evict "$@"; }

# manifest DIR OUT: one line per entry (kind, path, content hash or link target, mode).
manifest() { python3 "$here/manifest.py" list "$1" >"$2"; }
# compare REF OUT: prints the differing entries and, last, their number.
compare() { python3 "$here/manifest.py" compare "$1" "$2"; }

# mount_passthrough SOURCE MOUNT_POINT: libfuse's passthrough_ll over a local directory, the
# reference mount; sets PT_PID.
PASSTHROUGH_BIN=$bin/bench/fuse_ref/passthrough_ll
mount_passthrough() {
  mkdir -p "$1" "$2"
  "$PASSTHROUGH_BIN" -f -o source="$1" "$2" 2>/dev/null &
  PT_PID=$!
  _pids+=($PT_PID)
  _mounts+=("$2")
  wait_mounted "$2" "$PT_PID"
}

# median A B C...: the middle value of the numbers given.
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
