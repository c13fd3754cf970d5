#!/usr/bin/env bash
# Runs nginx in the foreground as a TLS front of a plain-HTTP service on 127.0.0.1: HTTP/2 for
# clients that offer it, HTTP/1.1 with WebSocket upgrades for the others.
# Usage: tls_front.sh DIR UPSTREAM_PORT LISTEN_PORT
# Writes a self-signed certificate for 127.0.0.1/localhost to DIR/cert.pem (clients trust it
# through SSL_CERT_FILE) and the configuration to DIR/nginx.conf.
# TLS_FRONT_HTTP1=1 leaves HTTP/2 out (ALPN selects http/1.1); TLS_FRONT_MAX_REQUESTS=N ends each
# client connection (GOAWAY on HTTP/2) after N requests; TLS_FRONT_MAX_STREAMS=N allows N
# concurrent HTTP/2 streams per connection.
set -euo pipefail
dir=$1 up=$2 port=$3
h2=" http2"
[ "${TLS_FRONT_HTTP1:-0}" = 1 ] && h2=""
max_requests=${TLS_FRONT_MAX_REQUESTS:-1000000}
max_streams=${TLS_FRONT_MAX_STREAMS:-256}
mkdir -p "$dir/tmp"
if [ ! -s "$dir/cert.pem" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
    -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
fi
cat >"$dir/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  upstream drive { server 127.0.0.1:$up; keepalive 128; }
  # Upgrades pass through; other requests keep the upstream connection alive.
  map \$http_upgrade \$connection_upgrade { default upgrade; '' ''; }
  server {
    listen 127.0.0.1:$port ssl$h2;
    ssl_certificate $dir/cert.pem;
    ssl_certificate_key $dir/key.pem;
    http2_max_concurrent_streams $max_streams;
    keepalive_requests $max_requests;
    client_max_body_size 0;
    location / {
      proxy_pass http://drive;
      proxy_http_version 1.1;
      proxy_set_header Upgrade \$http_upgrade;
      proxy_set_header Connection \$connection_upgrade;
      proxy_set_header Host \$host;
      proxy_buffering off;
      proxy_request_buffering off;
      proxy_read_timeout 300s;
    }
  }
}
CONF
exec nginx -e "$dir/error.log" -p "$dir" -c "$dir/nginx.conf"
