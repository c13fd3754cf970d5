#!/usr/bin/env bash
# Runs nginx in the foreground as a TLS front (HTTP/1.1 with WebSocket upgrades) of a plain
# service on 127.0.0.1.  Usage: wss_front.sh DIR UPSTREAM_PORT LISTEN_PORT
# Writes a self-signed certificate for 127.0.0.1/localhost to DIR/cert.pem; clients trust it
# through SSL_CERT_FILE.
set -euo pipefail
dir=$1 up=$2 port=$3
mkdir -p "$dir/tmp"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
cat >"$dir/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $dir/cert.pem;
    ssl_certificate_key $dir/key.pem;
    location / {
      proxy_pass http://127.0.0.1:$up;
      proxy_http_version 1.1;
      proxy_set_header Upgrade \$http_upgrade;
      proxy_set_header Connection "upgrade";
      proxy_set_header Host \$host;
      proxy_buffering off;
      proxy_read_timeout 300s;
    }
  }
}
CONF
exec nginx -e "$dir/error.log" -p "$dir" -c "$dir/nginx.conf"
