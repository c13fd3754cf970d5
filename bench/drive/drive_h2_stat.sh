#!/usr/bin/env bash
# 64 threads calling "stat" through the request frame over HTTP/2 (nginx TLS front), against
# h2load with the same 64 concurrent streams on one connection, same endpoint, same run.
source "$(dirname "$0")/common.sh"
secs=${SECONDS_PER_RUN:-5}
url="$FRONT_URL/d/main/stat?path=%2F"
# Warm both paths once.
"$CLIENT" stat "$FRONT_URL" "$KEY" 64 1 >/dev/null
h2=$(h2load -D "$secs" -c 1 -m 64 -t 1 -H "x-key: $KEY" -H "x-client: 0011223344556677" "$url" 2>&1)
h2rps=$(echo "$h2" | awk '/^finished in/ {for (i=1;i<=NF;i++) if ($i ~ /req\/s/) {v=$(i-1); gsub(",","",v); print v}}')
h2ok=$(echo "$h2" | awk '/^status codes:/ {print $3}')
ours=$("$CLIENT" stat "$FRONT_URL" "$KEY" 64 "$secs")
rps=$(echo "$ours" | sed -n 's/.*rps=\([0-9.]*\).*/\1/p')
conns=$(echo "$ours" | sed -n 's/.*connections=\([0-9]*\).*/\1/p')
echo "h2load: ${h2rps} req/s (2xx: ${h2ok}); callOn: ${rps} req/s over ${conns} connection(s)"
echo "drive_h2_stat ratio=$(ratio "$rps" "$h2rps") target=0.8"
