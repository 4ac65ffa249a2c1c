#!/usr/bin/env bash
# Two Release gateways sharing one global requests_per_minute budget in Redis, each loaded by
# its own wrk for a few seconds (far more requests than the limit): together they must admit
# exactly the limit, whatever allowances each held, and the window's keys in Redis must add up
# to what was admitted once the gateways have stopped and given back what they held. Prints
# both figures and fails when they differ from the limit. Loopback only; stops what it starts.
# Usage: [NO_BUILD=1] [BUILD=build/load] [LIMIT=20000] [SECONDS_PER_RUN=5] bench/load/shared_budget.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build/load}
SECONDS_PER_RUN=${SECONDS_PER_RUN:-5}
if [ -z "${NO_BUILD:-}" ]; then
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTOLLGARD_TESTS=OFF -DTOLLGARD_BENCH=ON >/dev/null
  cmake --build "$BUILD" -j2 --target tollgard >/dev/null
fi
WORK=$(mktemp -d)
CLIENT_CORE=0
SERVER_CORE=1
FILES=$(ulimit -n)
source bench/load/common.sh
LIMIT=${LIMIT:-20000}
python3 bench/load/chat_bodies.py "$WORK"
mkdir -p "$WORK/temp"
STATIC_PORT=$(free_port)
write_static_conf
start "$CLIENT_CORE" nginx -c "$WORK/static.conf" -e "$WORK/static.err"
wait_until curl -sf -d @"$WORK/small.json" "http://127.0.0.1:$STATIC_PORT/json/v1/chat/completions"
REDIS_PORT=$(free_port)
start "$CLIENT_CORE" redis-server --bind 127.0.0.1 --port "$REDIS_PORT" --save "" --appendonly no --dir "$WORK" --loglevel warning
wait_until redis-cli -p "$REDIS_PORT" ping
write_post_lua
GWS=()
PORTS=()
for g in a b; do
  PORT=$(free_port)
  cat >"$WORK/$g.yaml" <<CONF
server:
  bind: "127.0.0.1:$PORT"
  upstream_url: "http://127.0.0.1:$STATIC_PORT/json/v1"
llm:
  endpoint: "http://127.0.0.1:$STATIC_PORT/json/v1/chat/completions"
logging:
  level: error
upstreams:
  - name: bench-json
    url: "http://127.0.0.1:$STATIC_PORT/json/v1"
    api_key: "bench-key"
    models: ["bench-json"]
limits:
  requests_per_minute: $LIMIT
spend:
  store: "redis://127.0.0.1:$REDIS_PORT"
CONF
  NO_COLOR=1 start "$SERVER_CORE" "$BUILD/tollgard" -c "$WORK/$g.yaml" >"$WORK/$g.log" 2>&1
  GWS+=("$STARTED")
  PORTS+=("$PORT")
  wait_until curl -sf "http://127.0.0.1:$PORT/health"
done
WRK=()
for i in 0 1; do
  CHAT_BODY="$WORK/small.json" taskset -c "$CLIENT_CORE" wrk -t1 -c32 -d"${SECONDS_PER_RUN}s" -s "$WORK/post.lua" \
    "http://127.0.0.1:${PORTS[$i]}/v1/chat/completions" >"$WORK/wrk$i.txt" &
  WRK+=("$!")
done
wait "${WRK[@]}"
admitted=0
for i in 0 1; do
  sent=$(awk '/requests in/ {print $1}' "$WORK/wrk$i.txt")
  refused=$(awk '/Non-2xx/ {print $NF}' "$WORK/wrk$i.txt")
  echo "gateway $i: $sent requests answered, $((sent - ${refused:-0})) admitted"
  admitted=$((admitted + sent - ${refused:-0}))
done
for p in "${GWS[@]}"; do stop "$p"; done
counted=$(redis-cli -p "$REDIS_PORT" --scan --pattern 'tollgard:w:g:req:*' |
  while read -r key; do redis-cli -p "$REDIS_PORT" get "$key"; done | awk '{s += $1} END {print s + 0}')
echo "limit $LIMIT, admitted $admitted, counted in the window $counted"
[ "$admitted" -eq "$LIMIT" ] && [ "$counted" -eq "$LIMIT" ]
