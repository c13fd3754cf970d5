#!/usr/bin/env bash
# A cold sequential read of a 1 GiB chunked file through readContent (one piece in the
# foreground, up to 16 ahead: 17 fetches at a time) against curl fetching the same pieces, 17 at
# a time, from the same local drive service in the same run; the median of COLD_REPS (3) turns each.
set -euo pipefail
src=${LV_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
bin=${LV_BINARY_DIR:-$src/build/release}
client=$bin/bench/content/content_cold_client
service=$bin/tools/localdrive/larkvault-localdrive
for f in "$client" "$service"; do
  [ -x "$f" ] || { echo "missing $f (build first)" >&2; exit 1; }
done
mib=${COLD_MIB:-1024} par=17
work=$(mktemp -d /tmp/lv-cold-read-XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
KEY=bench-key
"$service" -listen 127.0.0.1:"$port" -data "$work/data" -key "$KEY" 2>"$work/service.log" &
pid=$!
for _ in $(seq 200); do
  (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break
  sleep 0.05
done
url=http://127.0.0.1:$port
"$client" seed "$url" "$KEY" "$mib" "$work/keys"

cfg=$work/curl.cfg
: >"$cfg"
while read -r k; do
  esc=$(python3 -c 'import sys,urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$k")
  printf 'url = "%s/d/main/chunk?gz=1&k=%s"\noutput = "/dev/null"\n' "$url" "$esc" >>"$cfg"
done <"$work/keys"
fetch() {
  curl -sS --no-progress-meter --fail --compressed --http1.1 --parallel --parallel-max "$par" \
    -H "x-key: $KEY" -K "$cfg"
}
fetch  # warms the service's page cache for both sides
# The two sides take turns, each with a fresh cache, and the medians are compared: one run of
# each, seconds apart, swings by a factor of 2 when the machine's load changes between them.
reps=${COLD_REPS:-3}
curls=() ourss=()
for i in $(seq "$reps"); do
  t0=$(date +%s.%N)
  fetch
  t1=$(date +%s.%N)
  curls+=("$(python3 -c "print('%.1f' % ($mib*1048576/($t1-$t0)/1e6))")")
  ours=$("$client" read "$url" "$KEY" "$work/cache")
  rm -rf "$work/cache"
  ourss+=("$(echo "$ours" | sed -n 's/.*mbps=\([0-9.]*\).*/\1/p')")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
curlmbps=$(median "${curls[@]}")
mbps=$(median "${ourss[@]}")
echo "curl: ${curls[*]} MB/s; readContent: ${ourss[*]} MB/s (${mib} MiB in 4 MiB pieces, ${par} at a time; medians compared)"
echo "content_cold_read ratio=$(python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print('%.2f' % (a/b if b else 0))" "$mbps" "$curlmbps") target=0.7"
