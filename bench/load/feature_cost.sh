#!/usr/bin/env bash
# The cost of an optional feature on the small-request load: the same Release gateway with
# and without a configuration fragment, pinned alone on the server core in turn, relaying the
# ~1 KB non-streaming request of the chat runs to the static nginx upstream on the client
# core. Rounds alternate the two so that the machine's drift hits both alike; the table gives
# the medians of requests per second and of the gateway's CPU time per request.
# Usage: [NO_BUILD=1] [BUILD=build/load] [ROUNDS=5] bench/load/feature_cost.sh FRAGMENT.yaml [seconds]
# FRAGMENT.yaml is appended to the gateway's configuration for the "with" runs: top-level
# sections only (e.g. a `boundary:` section). In it, @WORK@ stands for the run's temporary
# directory and @REDIS@ for the URL of a redis-server the script then starts on the client
# core (bench/load/fragments/spend_*.yaml). UPSTREAM_KEYS adds keys to the upstream entry in
# the "with" runs only, written as a flow mapping's body, e.g.
# UPSTREAM_KEYS="input_price_per_mtok: 2.5, output_price_per_mtok: 10".
# Talks to loopback only; stops what it starts.
set -euo pipefail
cd "$(dirname "$0")/../.."

FRAGMENT=${1:?usage: feature_cost.sh FRAGMENT.yaml [seconds]}
SECONDS_PER_RUN=${2:-10}
ROUNDS=${ROUNDS:-5}
BODY=${BODY:-small.json}
CONNECTIONS=64
SERVER_CORE=1
CLIENT_CORE=0
BUILD=${BUILD:-build/load}
WORK=$(mktemp -d)
FILES=$(ulimit -n)
source bench/load/common.sh

if [ -z "${NO_BUILD:-}" ]; then
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTOLLGARD_TESTS=OFF -DTOLLGARD_BENCH=ON >/dev/null
  cmake --build "$BUILD" -j2 --target tollgard >/dev/null
fi

python3 bench/load/chat_bodies.py "$WORK"
mkdir -p "$WORK/temp"
STATIC_PORT=$(free_port)
write_static_conf
start "$CLIENT_CORE" nginx -c "$WORK/static.conf" -e "$WORK/static.err"
wait_until curl -sf -d @"$WORK/small.json" "http://127.0.0.1:$STATIC_PORT/json/v1/chat/completions"

GATEWAY_PORT=$(free_port)
cat >"$WORK/without.yaml" <<CONF
server:
  bind: "127.0.0.1:$GATEWAY_PORT"
  upstream_url: "http://127.0.0.1:$STATIC_PORT/json/v1"
llm:
  endpoint: "http://127.0.0.1:$STATIC_PORT/json/v1/chat/completions"
logging:
  level: warn
upstreams:
  - name: bench-json
    url: "http://127.0.0.1:$STATIC_PORT/json/v1"
    api_key: "bench-key"
    models: ["bench-json"]
CONF
REDIS_URL=
if grep -q '@REDIS@' "$FRAGMENT"; then
  REDIS_PORT=$(free_port)
  start "$CLIENT_CORE" redis-server --bind 127.0.0.1 --port "$REDIS_PORT" --save "" \
    --appendonly no --dir "$WORK" --loglevel warning
  wait_until redis-cli -p "$REDIS_PORT" ping
  REDIS_URL="redis://127.0.0.1:$REDIS_PORT"
fi
{
  if [ -n "${UPSTREAM_KEYS:-}" ]; then
    sed "s|models: \[\"bench-json\"\]|models: [\"bench-json\"]\n    ${UPSTREAM_KEYS//, /\\n    }|" "$WORK/without.yaml"
  else
    cat "$WORK/without.yaml"
  fi
  sed "s|@WORK@|$WORK|g; s|@REDIS@|$REDIS_URL|g" "$FRAGMENT"
} >"$WORK/with.yaml"

write_post_lua

run() {  # variant: prints "rps cpu_us_per_request errors"
  local out pid before after requests rps errors
  NO_COLOR=1 start "$SERVER_CORE" "$BUILD/tollgard" -c "$WORK/$1.yaml" >>"$WORK/$1.log" 2>&1
  pid=$STARTED
  wait_until curl -sf "http://127.0.0.1:$GATEWAY_PORT/health"
  CHAT_BODY="$WORK/$BODY" taskset -c "$CLIENT_CORE" wrk -t1 -c"$CONNECTIONS" -d1s \
    -s "$WORK/post.lua" "http://127.0.0.1:$GATEWAY_PORT/v1/chat/completions" >/dev/null
  before=$(cpu_us "$pid")
  out=$(CHAT_BODY="$WORK/$BODY" taskset -c "$CLIENT_CORE" wrk -t1 -c"$CONNECTIONS" \
    -d"${SECONDS_PER_RUN}s" -s "$WORK/post.lua" "http://127.0.0.1:$GATEWAY_PORT/v1/chat/completions")
  after=$(cpu_us "$pid")
  stop "$pid"
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  errors=$(awk '/Non-2xx/ {n += $NF} /Socket errors/ {gsub(",", ""); n += $4 + $6 + $8 + $10} END {print n + 0}' <<<"$out")
  awk -v r="$rps" -v n="$requests" -v c="$((after - before))" -v e="$errors" \
    'BEGIN {printf "%s %.1f %d\n", r, (n > 0) ? c / n : 0, e}'
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
declare -A ROWS
for round in $(seq "$ROUNDS"); do
  for variant in without with; do
    ROWS[$variant]+="$(run "$variant")"$'\n'
    echo "round $round $variant: $(tail -2 <<<"${ROWS[$variant]}" | head -1)" >&2
  done
done

echo
echo "Feature cost: $FRAGMENT, $BODY, ${SECONDS_PER_RUN}s x $ROUNDS rounds, $CONNECTIONS connections, gateway on core $SERVER_CORE"
printf '%-10s %12s %16s %8s\n' variant "req/s" "CPU us/request" errors
for variant in without with; do
  rps=$(awk 'NF {print $1}' <<<"${ROWS[$variant]}" | median)
  cpu=$(awk 'NF {print $2}' <<<"${ROWS[$variant]}" | median)
  errors=$(awk 'NF {n += $3} END {print n + 0}' <<<"${ROWS[$variant]}")
  printf '%-10s %12s %16s %8s\n' "$variant" "$rps" "$cpu" "$errors"
  eval "RPS_$variant=$rps"
done
awk -v a="$RPS_without" -v b="$RPS_with" 'BEGIN {printf "requests/s with the fragment: %.3f of without (%+.1f%%)\n", b / a, (b / a - 1) * 100}'
