#!/usr/bin/env bash
# Start-up to the first answer: the packaged gateway with its shipped configuration (the
# boundary guard on) against nginx with one worker answering /health, each started and asked
# until it answers, timed by hyperfine. nginx keeps its default 1,024 connections, so that its
# start is not slowed by the load runs' larger tables. Loopback only; stops what it starts.
# Usage: [BIN=build/package/tollgard] [RUNS=40] bench/startup/start_to_health.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN=${BIN:-build/package/tollgard}
RUNS=${RUNS:-40}
if [ ! -x "$BIN" ]; then make package >/dev/null; fi
WORK=$(mktemp -d)
source bench/load/common.sh

GATEWAY_PORT=$(free_port)
sed "s|bind: \"127.0.0.1:8080\"|bind: \"127.0.0.1:$GATEWAY_PORT\"|" config/default.yaml >"$WORK/gateway.yaml"
grep -q "127.0.0.1:$GATEWAY_PORT" "$WORK/gateway.yaml"

NGINX_PORT=$(free_port)
mkdir -p "$WORK/temp"
cat >"$WORK/nginx.conf" <<CONF
worker_processes 1;
daemon off;
error_log $WORK/nginx.err warn;
pid $WORK/nginx.pid;
events { worker_connections 1024; }
http {
$(nginx_http_common)
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location = /health { return 200 "OK"; }
  }
}
CONF

hyperfine --warmup 3 --runs "$RUNS" -N --export-markdown "$WORK/table.md" \
  -n tollgard "bench/startup/first_answer.sh $GATEWAY_PORT $BIN --config $WORK/gateway.yaml" \
  -n nginx "bench/startup/first_answer.sh $NGINX_PORT nginx -c $WORK/nginx.conf -e $WORK/nginx.err"
cat "$WORK/table.md"
