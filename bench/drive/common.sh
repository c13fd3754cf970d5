# Shared by the drive client benchmark scripts: starts the local drive service and its nginx
# TLS + HTTP/2 front on free ports, and stops both on exit. Sets SVC_URL, FRONT_URL, KEY,
# SSL_CERT_FILE and CLIENT (the load generator).
set -euo pipefail
src=${LV_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
bin=${LV_BINARY_DIR:-$src/build/release}
CLIENT=$bin/bench/drive/drive_bench_client
service=$bin/tools/localdrive/larkvault-localdrive
for f in "$CLIENT" "$service"; do
  [ -x "$f" ] || { echo "missing $f (build first)" >&2; exit 1; }
done
work=$(mktemp -d /tmp/lv-drive-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 200); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "port $1 did not open" >&2; exit 1
}

KEY=bench-key
svc_port=$(free_port)
mkdir -p "$work/data"
"$service" -listen 127.0.0.1:"$svc_port" -data "$work/data" -key "$KEY" ${SVC_ARGS:-} 2>"$work/service.log" &
pids+=($!)
wait_port "$svc_port"
front_port=$(free_port)
bash "$src/tests/testing/tls_front.sh" "$work/front" "$svc_port" "$front_port" &
pids+=($!)
wait_port "$front_port"
SVC_URL=http://127.0.0.1:$svc_port
FRONT_URL=https://127.0.0.1:$front_port
export SSL_CERT_FILE=$work/front/cert.pem

ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print('%.2f' % (a/b if b else 0))" "$1" "$2"; }
