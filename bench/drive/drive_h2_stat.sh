#!/usr/bin/env bash
# 64 threads calling "stat" through the request frame over HTTP/2 (nginx TLS front), against
# h2load with the same 64 concurrent streams on one connection, same endpoint, same run.
source "$(dirname "$0")/common.sh"
secs=${SECONDS_PER_RUN:-5}
url="$FRONT_URL/d/main/stat?path=%2F"
# Warm both paths once.
"$CLIENT" stat "$FRONT_URL" "$KEY" 64 1 >/dev/null
# Alternate the two, twice each, and keep each one's best run: the machine may be busy.
best_h2=0 best_ours=0 conns=0
for _ in 1 2; do
  h2=$(h2load -D "$secs" -c 1 -m 64 -t 1 -H "x-key: $KEY" -H "x-client: 0011223344556677" "$url" 2>&1)
  r=$(echo "$h2" | awk '/^finished in/ {for (i=1;i<=NF;i++) if ($i ~ /req\/s/) {v=$(i-1); gsub(",","",v); print v}}')
  best_h2=$(python3 -c "print(max($best_h2, ${r:-0}))")
  ours=$("$CLIENT" stat "$FRONT_URL" "$KEY" 64 "$secs")
  r=$(echo "$ours" | sed -n 's/.*rps=\([0-9.]*\).*/\1/p')
  best_ours=$(python3 -c "print(max($best_ours, ${r:-0}))")
  conns=$(echo "$ours" | sed -n 's/.*connections=\([0-9]*\).*/\1/p')
done
echo "h2load: ${best_h2} req/s on 1 connection; callOn: ${best_ours} req/s over ${conns} connection(s)"
echo "drive_h2_stat ratio=$(ratio "$best_ours" "$best_h2") target=0.8"
