#!/usr/bin/env bash
# libnfs's command-line tools (nfs-ls, nfs-cp, nfs-cat) against nfs-serve-dir.
# Usage: tools_test.sh PATH/TO/nfs-serve-dir
set -euo pipefail

server=$1
work=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/export/sub" "$work/local"
printf 'first file\n' > "$work/export/a.txt"
printf 'nested\n' > "$work/export/sub/n.txt"
head -c 2500000 /dev/urandom > "$work/local/big.bin"

LOG_LEVEL=warn "$server" "$work/export" -listen 127.0.0.1:0 > "$work/out" 2> "$work/err" &
pid=$!
for _ in $(seq 100); do
  grep -q '^listening on 127.0.0.1:' "$work/out" && break
  sleep 0.05
done
port=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$work/out")
[ -n "$port" ] || fail "server did not start: $(cat "$work/err")"
q="?nfsport=$port&mountport=$port&version=3&auto-traverse-mounts=0"
url() { echo "nfs://127.0.0.1/$1$q"; }

listing=$(timeout 20 nfs-ls "$(url '')")
grep -q ' a.txt$' <<<"$listing" || fail "nfs-ls misses a.txt: $listing"
grep -q '^d.* sub$' <<<"$listing" || fail "nfs-ls misses directory sub: $listing"

recursive=$(timeout 20 nfs-ls -R "$(url '')")
grep -q 'n.txt' <<<"$recursive" || fail "nfs-ls -R misses sub/n.txt: $recursive"

[ "$(timeout 20 nfs-cat "$(url a.txt)")" = "first file" ] || fail "nfs-cat a.txt"

timeout 20 nfs-cp "$work/local/big.bin" "$(url big.bin)" || fail "nfs-cp upload"
cmp "$work/local/big.bin" "$work/export/big.bin" || fail "uploaded bytes differ"
timeout 20 nfs-cp "$(url big.bin)" "$work/local/back.bin" || fail "nfs-cp download"
cmp "$work/local/big.bin" "$work/local/back.bin" || fail "downloaded bytes differ"

if timeout 20 nfs-cat "$(url missing.txt)" > /dev/null 2>&1; then fail "nfs-cat of a missing file succeeded"; fi
echo "ok"
