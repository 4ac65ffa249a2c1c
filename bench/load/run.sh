#!/usr/bin/env bash
# Load check of the inbound HTTP server beside nginx, each pinned to the same core:
# requests/s and p99 latency for HTTP/1.1 (wrk) and HTTP/2 with prior knowledge (h2load),
# then resident memory of the server holding idle keep-alive connections.
# Every run is bounded in time and count and talks to loopback only.
# Usage: [NO_BUILD=1] [ROUNDS=3] bench/load/run.sh [seconds per run] [idle connections]
set -euo pipefail
cd "$(dirname "$0")/../.."

SECONDS_PER_RUN=${1:-10}
IDLE=${2:-10000}
ROUNDS=${ROUNDS:-3}
SERVER_CORE=1
CLIENT_CORE=0
BUILD=build/load
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# Each idle connection is a file on both sides; raise the soft limit as far as allowed.
ulimit -n "$(ulimit -Hn)"
FILES=$(ulimit -n)
if [ "$FILES" != unlimited ] && [ "$FILES" -le "$((IDLE + 100))" ]; then
  echo "open-file limit $FILES is too low for $IDLE idle connections" >&2
  exit 1
fi

# NO_BUILD=1 measures the binary already in build/load.
if [ -z "${NO_BUILD:-}" ]; then
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTOLLGARD_TESTS=OFF -DTOLLGARD_BENCH=ON >/dev/null
  cmake --build "$BUILD" -j2 --target tollgard_health_server tollgard >/dev/null
fi

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The gateway's server, one worker on the server core.
taskset -c "$SERVER_CORE" "$BUILD/tollgard_health_server" 1 0 >"$WORK/port" &
GATEWAY_PID=$!
PIDS+=("$GATEWAY_PID")
for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.05; done
GATEWAY_PORT=$(head -1 "$WORK/port")

# nginx with one worker on the same core, a static answer of the same size; HTTP/2 with
# prior knowledge needs its own listener in nginx.
NGINX_H1=$(free_port)
NGINX_H2=$(free_port)
cat >"$WORK/nginx.conf" <<CONF
worker_processes 1;
worker_cpu_affinity $(awk -v c=$SERVER_CORE 'BEGIN {s="1"; for (i=0; i<c; i++) s=s "0"; print s}');
worker_rlimit_nofile $FILES;
daemon off;
pid $WORK/nginx.pid;
error_log $WORK/nginx.err warn;
events { worker_connections 20000; }
http {
  access_log off;
  client_body_temp_path $WORK/body;
  proxy_temp_path $WORK/proxy;
  fastcgi_temp_path $WORK/fastcgi;
  uwsgi_temp_path $WORK/uwsgi;
  scgi_temp_path $WORK/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX_H1;
    listen 127.0.0.1:$NGINX_H2 http2;
    location = /health {
      default_type application/json;
      return 200 '{"status":"ok","version":"0.1.0"}';
    }
  }
}
CONF
taskset -c "$SERVER_CORE" nginx -c "$WORK/nginx.conf" -e "$WORK/nginx.err" &
PIDS+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$NGINX_H1/health" >/dev/null && break; sleep 0.05; done

# One measurement: "req/s p99_ms" (h2load's p99 from its per-request log).
wrk_once() {  # url
  local out
  out=$(taskset -c "$CLIENT_CORE" wrk -t1 -c64 -d"${SECONDS_PER_RUN}s" --latency "$1")
  awk '/Requests\/sec/ {rps=$2}
       $1=="99%" {v=$2; n=v+0; if (v ~ /us$/) n/=1000; else if (v ~ /ms$/) n+=0; else if (v ~ /s$/) n*=1000; p=n}
       END {printf "%s %.2f\n", rps, p}' <<<"$out"
}
h2load_once() {  # url
  local log="$WORK/h2load.log" out
  rm -f "$log"
  out=$(taskset -c "$CLIENT_CORE" h2load -c64 -m10 -t1 -D"$SECONDS_PER_RUN" --log-file="$log" "$1")
  local failed
  failed=$(awk '/^requests:/ {print $10 + $12}' <<<"$out")
  if [ "$failed" != 0 ]; then echo "h2load: $failed failed requests on $1" >&2; fi
  local rps p99
  rps=$(awk '/^finished in/ {print $4}' <<<"$out")
  p99=$(awk '{print $3}' "$log" | sort -n | awk '{a[NR]=$1} END {i=int(NR*0.99); if (i<1) i=1; printf "%.2f", a[i]/1000}')
  echo "$rps $p99"
}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# The machine's speed drifts by tens of percent over a minute, so a figure measured at one time
# says little against one measured at another. Each case therefore runs ROUNDS times, nginx and
# the server alternating back to back, and the table gives the medians.
compare() {  # tool name server_url nginx_url
  local tool=$1 name=$2 rounds=() i n s
  for i in $(seq "$ROUNDS"); do
    n=$("${tool}_once" "$4")
    s=$("${tool}_once" "$3")
    rounds+=("$s $n")
    printf '  round %d  %-22s %10s req/s p99 %6s ms   nginx %10s req/s p99 %6s ms\n' \
      "$i" "$name" ${s% *} ${s#* } ${n% *} ${n#* }
  done
  local srps sp99 nrps np99
  srps=$(printf '%s\n' "${rounds[@]}" | awk '{print $1}' | median)
  sp99=$(printf '%s\n' "${rounds[@]}" | awk '{print $2}' | median)
  nrps=$(printf '%s\n' "${rounds[@]}" | awk '{print $3}' | median)
  np99=$(printf '%s\n' "${rounds[@]}" | awk '{print $4}' | median)
  printf '%-24s median %10s req/s (nginx %s, %.2fx)   p99 %s ms (nginx %s, %.2fx)\n' \
    "$name" "$srps" "$nrps" "$(awk -v a="$srps" -v b="$nrps" 'BEGIN {print a/b}')" \
    "$sp99" "$np99" "$(awk -v a="$sp99" -v b="$np99" 'BEGIN {print a/b}')"
}

echo "== HTTP/1.1, wrk -c64, ${SECONDS_PER_RUN}s x $ROUNDS rounds, server and nginx on core $SERVER_CORE"
compare wrk "server /health" "http://127.0.0.1:$GATEWAY_PORT/health" "http://127.0.0.1:$NGINX_H1/health"
echo "== HTTP/2 prior knowledge, h2load -c64 -m10"
compare h2load "server /health" "http://127.0.0.1:$GATEWAY_PORT/health" "http://127.0.0.1:$NGINX_H2/health"
# The gateway itself with its full route table and state, on the same core.
TOLLGARD_PORT=$(free_port)
printf 'server:\n  bind: "127.0.0.1:%s"\nlogging:\n  level: warn\n' "$TOLLGARD_PORT" >"$WORK/tollgard.yaml"
NO_COLOR=1 taskset -c "$SERVER_CORE" "$BUILD/tollgard" -c "$WORK/tollgard.yaml" >"$WORK/tollgard.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$TOLLGARD_PORT/health" >/dev/null && break; sleep 0.05; done
echo "== the gateway binary: HTTP/1.1, wrk -c64"
compare wrk "tollgard /health" "http://127.0.0.1:$TOLLGARD_PORT/health" "http://127.0.0.1:$NGINX_H1/health"
compare wrk "tollgard /v1/models" "http://127.0.0.1:$TOLLGARD_PORT/v1/models" "http://127.0.0.1:$NGINX_H1/health"
echo "== the gateway binary: HTTP/2 prior knowledge, h2load -c64 -m10"
compare h2load "tollgard /health" "http://127.0.0.1:$TOLLGARD_PORT/health" "http://127.0.0.1:$NGINX_H2/health"
compare h2load "tollgard /v1/models" "http://127.0.0.1:$TOLLGARD_PORT/v1/models" "http://127.0.0.1:$NGINX_H2/health"

echo "== $IDLE idle keep-alive connections"
echo -n "tollgard: "
python3 bench/load/idle_connections.py "$GATEWAY_PID" "$GATEWAY_PORT" "$IDLE"
NGINX_WORKER=$(pgrep -P "$(cat "$WORK/nginx.pid")" | head -1)
echo -n "nginx worker: "
python3 bench/load/idle_connections.py "$NGINX_WORKER" "$NGINX_H1" "$IDLE"
