#!/usr/bin/env bash
# scripts/try as a new user meets it: it tells where the cache is and the -status and -sync
# commands for it, and those commands, copied from its output, work while it runs.
# Usage: try_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
[ -w /dev/fuse ] || { echo "no usable /dev/fuse; skipped"; exit 0; }
work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  grep -q " $work/m " /proc/self/mountinfo && fusermount3 -uz "$work/m" || true
  state=$(sed -n 's/^cache directory: \(.*\)\/cache$/\1/p' "$work/err" 2>/dev/null || true)
  [ -n "$state" ] && rm -rf "$state"
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; cat "$work/err" >&2; exit 1; }

LV_TRY_BUILD=$build setsid bash "$src/scripts/try" "$work/m" > "$work/out" 2> "$work/err" &
pid=$!
for _ in $(seq 200); do
  grep -q "^.* mounted " "$work/err" && break
  sleep 0.1
done
grep -q " mounted " "$work/err" || fail "no mount"
cache=$(sed -n 's/^cache directory: \(.*\)$/\1/p' "$work/err")
[ -n "$cache" ] || fail "no cache directory printed"
for _ in $(seq 100); do [ -f "$cache/status.json" ] && break; sleep 0.1; done
status=$(sed -n 's/^  status:  \(.*\)$/\1/p' "$work/err")
sync=$(sed -n 's/^  sync:    \(.*\)$/\1/p' "$work/err")
[ -n "$status" ] && [ -n "$sync" ] || fail "no -status/-sync commands printed"
echo hello > "$work/m/hello.txt"
$sync > "$work/sync.out" || fail "sync: $(cat "$work/sync.out")"
$status | grep -q '^pending        0$' || fail "status: $($status)"
# A background script ignores SIGINT; its TERM trap hands the stop to the mount as Ctrl-C would.
# A background script ignores SIGINT; its TERM trap hands the stop on to the mount.
kill -TERM "$pid"
wait "$pid" || true
pid=""
echo ok
