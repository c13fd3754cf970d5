#!/usr/bin/env bash
# Piece GETs through the bulk client (HTTP/1.1 over the nginx TLS front) against curl fetching
# the same pieces with the same parallelism, same run.
source "$(dirname "$0")/common.sh"
count=${CHUNKS:-96} size=${CHUNK_BYTES:-4194304} par=${PARALLEL:-8}
"$CLIENT" put "$FRONT_URL" "$KEY" "$count" "$size" "$work/keys"
cfg=$work/curl.cfg
: >"$cfg"
while read -r k; do
  esc=$(python3 -c 'import sys,urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$k")
  printf 'url = "%s/d/main/chunk?k=%s"\noutput = "/dev/null"\n' "$FRONT_URL" "$esc" >>"$cfg"
done <"$work/keys"
# Warm the service's page cache for both runs.
"$CLIENT" get "$FRONT_URL" "$KEY" "$par" "$work/keys" >/dev/null
t0=$(date +%s.%N)
curl -sS --no-progress-meter --fail --http1.1 --parallel --parallel-max "$par" --cacert "$SSL_CERT_FILE" \
  -H "x-key: $KEY" -K "$cfg"
t1=$(date +%s.%N)
curlmbps=$(python3 -c "print('%.1f' % ($count*$size/($t1-$t0)/1e6))")
ours=$("$CLIENT" get "$FRONT_URL" "$KEY" "$par" "$work/keys")
mbps=$(echo "$ours" | sed -n 's/.*mbps=\([0-9.]*\).*/\1/p')
echo "curl: ${curlmbps} MB/s; bulk client: ${mbps} MB/s (${count} pieces of ${size} bytes, ${par} at a time)"
echo "drive_bulk_chunk ratio=$(ratio "$mbps" "$curlmbps") target=0.9"
