#!/usr/bin/env bash
# Chat-flow load runs: the gateway and nginx (proxy_pass, upstream keep-alive, proxy_buffering
# off) each pinned alone to the server core in turn, relaying chat completions to the same
# static upstream, with the load generators and the upstreams on the client core. Prints one
# table of the gateway's figure beside nginx's for every case, with its target.
# Every run is bounded in time and count, talks to loopback only, and every process it starts
# is stopped when it ends, fails or is interrupted.
# Usage: [NO_BUILD=1] [BUILD=build/load] bench/load/chat_run.sh [seconds per run]
# NO_BUILD=1 measures the binaries already in BUILD.
# Environment: CASES (all) names the cases to run, of: small_h1 small_h2 large_h1 static_stream
# paced_500 streams_5k small_tls stream_tls (the last two: small and streamed requests to the
# static upstream over HTTPS, TLS 1.3 with the run's own authority; the gateway trusts it through
# ca_file, nginx through proxy_ssl_trusted_certificate with upstream keep-alive and session
# reuse; STATIC_TLS_H2=1 lets the upstream offer HTTP/2, which only the gateway can speak to it); STREAMS_5K (5000) and EVENTS_5K (50) size the many-streams case, whose
# streams are opened evenly over RAMP_5K (5) seconds; H2_STREAMS (1) is the number of concurrent
# streams per h2c connection; LOG_LEVEL (warn) is the gateway's log level; ROUNDS (1) is how
# many times each case runs, the gateway and nginx back to back, the table giving medians.
# UPSTREAM_KEYS adds keys to every upstreams entry of the gateway, written as a flow mapping's
# body (UPSTREAM_KEYS="input_price_per_mtok: 2.5, output_price_per_mtok: 10"); CONFIG_FRAGMENT
# names a file of top-level sections appended to its configuration, in which @WORK@ stands for
# the run's temporary directory and @REDIS@ for the URL of a redis-server the script then starts
# on the client core (bench/load/fragments/spend_*.yaml). SYSCALLS=1 also counts the server's
# system calls over each measured run of the request cases (perf stat, raw_syscalls:sys_enter)
# and prints them per request to standard error; SYSCALL_EVENTS names other perf events to
# count instead, comma-separated (e.g. syscalls:sys_enter_recvfrom,syscalls:sys_enter_sendmsg).
# PROFILE=1 samples the server over each measured run of the request cases (perf record) and
# prints to standard error its time by library and its PROFILE_TOP (20) functions by self time.
set -euo pipefail
cd "$(dirname "$0")/../.."

SECONDS_PER_RUN=${1:-10}
STREAMS_5K=${STREAMS_5K:-5000}
EVENTS_5K=${EVENTS_5K:-50}
RAMP_5K=${RAMP_5K:-5}
H2_STREAMS=${H2_STREAMS:-1}
ROUNDS=${ROUNDS:-1}
LOG_LEVEL=${LOG_LEVEL:-warn}
CASES=${CASES:-small_h1 small_h2 large_h1 static_stream paced_500 streams_5k small_tls stream_tls}
CONNECTIONS=64
SERVER_CORE=1
CLIENT_CORE=0
BUILD=${BUILD:-build/load}
WORK=$(mktemp -d)
source bench/load/common.sh

# Each stream holds a file on both sides of two hops; raise the soft limit as far as allowed.
ulimit -n "$(ulimit -Hn)"
FILES=$(ulimit -n)
if [ "$FILES" != unlimited ] && [ "$FILES" -le "$((2 * STREAMS_5K + 200))" ]; then
  echo "open-file limit $FILES is too low for $STREAMS_5K streams" >&2
  exit 1
fi

if [ -z "${NO_BUILD:-}" ]; then
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTOLLGARD_TESTS=OFF -DTOLLGARD_BENCH=ON >/dev/null
  cmake --build "$BUILD" -j2 --target tollgard tollgard_paced_sse_server tollgard_stream_client >/dev/null
fi

on_client() { taskset -c "$CLIENT_CORE" "$@"; }

# The first line of a file that a started program writes its port to.
read_port() {
  wait_until test -s "$1"
  head -1 "$1"
}

python3 bench/load/chat_bodies.py "$WORK"
mkdir -p "$WORK/temp"
# The static upstream: one nginx worker on the client core with fixed answers, in plain HTTP and
# over TLS.
STATIC_PORT=$(free_port)
STATIC_TLS_PORT=$(free_port)
make_static_tls
write_static_conf
start "$CLIENT_CORE" nginx -c "$WORK/static.conf" -e "$WORK/static.err"
wait_until curl -sf -d @"$WORK/small.json" "http://127.0.0.1:$STATIC_PORT/json/v1/chat/completions"
wait_until curl -sf --cacert "$WORK/tls/ca.pem" -d @"$WORK/small.json" \
  "https://127.0.0.1:$STATIC_TLS_PORT/json/v1/chat/completions"

# The paced upstreams: 50 events 20 ms apart, and EVENTS_5K events 200 ms apart.
start "$CLIENT_CORE" "$BUILD/tollgard_paced_sse_server" 50 20 >"$WORK/paced.port"
PACED_PORT=$(read_port "$WORK/paced.port")
start "$CLIENT_CORE" "$BUILD/tollgard_paced_sse_server" "$EVENTS_5K" 200 >"$WORK/slow.port"
SLOW_PORT=$(read_port "$WORK/slow.port")

# The gateway: each model names a remote upstream, so every request takes the remote route of a
# real client (decode, classify, resolve the upstream, re-encode, relay with the provider's key).
GATEWAY_PORT=$(free_port)
REDIS_URL=
if [ -n "${CONFIG_FRAGMENT:-}" ] && grep -q '@REDIS@' "$CONFIG_FRAGMENT"; then
  REDIS_PORT=$(free_port)
  start "$CLIENT_CORE" redis-server --bind 127.0.0.1 --port "$REDIS_PORT" --save "" \
    --appendonly no --dir "$WORK" --loglevel warning
  wait_until redis-cli -p "$REDIS_PORT" ping
  REDIS_URL="redis://127.0.0.1:$REDIS_PORT"
fi
UPSTREAM_LINES=
if [ -n "${UPSTREAM_KEYS:-}" ]; then UPSTREAM_LINES="    ${UPSTREAM_KEYS//, /$'\n'    }"; fi
cat >"$WORK/tollgard.yaml" <<CONF
server:
  bind: "127.0.0.1:$GATEWAY_PORT"
  upstream_url: "http://127.0.0.1:$STATIC_PORT/json/v1"
llm:
  endpoint: "http://127.0.0.1:$STATIC_PORT/json/v1/chat/completions"
logging:
  level: $LOG_LEVEL
upstreams:
  - name: bench-json
    url: "http://127.0.0.1:$STATIC_PORT/json/v1"
    api_key: "bench-key"
    models: ["bench-json"]
$UPSTREAM_LINES
  - name: bench-sse
    url: "http://127.0.0.1:$STATIC_PORT/sse/v1"
    api_key: "bench-key"
    models: ["bench-sse"]
$UPSTREAM_LINES
  - name: bench-paced
    url: "http://127.0.0.1:$PACED_PORT/paced/v1"
    api_key: "bench-key"
    models: ["bench-paced"]
$UPSTREAM_LINES
  - name: bench-slow
    url: "http://127.0.0.1:$SLOW_PORT/slow/v1"
    api_key: "bench-key"
    models: ["bench-slow"]
$UPSTREAM_LINES
  - name: bench-json-tls
    url: "https://127.0.0.1:$STATIC_TLS_PORT/json/v1"
    api_key: "bench-key"
    models: ["bench-json-tls"]
    ca_file: "$WORK/tls/ca.pem"
$UPSTREAM_LINES
  - name: bench-sse-tls
    url: "https://127.0.0.1:$STATIC_TLS_PORT/sse/v1"
    api_key: "bench-key"
    models: ["bench-sse-tls"]
    ca_file: "$WORK/tls/ca.pem"
$UPSTREAM_LINES
CONF
if [ -n "${CONFIG_FRAGMENT:-}" ]; then
  sed "s|@WORK@|$WORK|g; s|@REDIS@|$REDIS_URL|g" "$CONFIG_FRAGMENT" >>"$WORK/tollgard.yaml"
fi

# nginx as the reverse proxy: the client names the upstream path itself.
PROXY_H1=$(free_port)
PROXY_H2=$(free_port)
{
  nginx_common proxy
  echo "worker_cpu_affinity $(cpu_mask $SERVER_CORE);"
  echo "http {"
  nginx_http_common
  cat <<CONF
  client_body_buffer_size 1m;
  upstream static_upstream { server 127.0.0.1:$STATIC_PORT; keepalive 1024; keepalive_requests 1000000; }
  upstream paced_upstream { server 127.0.0.1:$PACED_PORT; keepalive 1024; keepalive_requests 1000000; }
  upstream slow_upstream { server 127.0.0.1:$SLOW_PORT; keepalive 1024; keepalive_requests 1000000; }
  upstream static_tls_upstream { server 127.0.0.1:$STATIC_TLS_PORT; keepalive 1024; keepalive_requests 1000000; }
  server {
    listen 127.0.0.1:$PROXY_H1 backlog=8192;
    listen 127.0.0.1:$PROXY_H2 http2 backlog=8192;
    proxy_http_version 1.1;
    proxy_set_header Connection "";
    proxy_buffering off;
    location /paced/ { proxy_pass http://paced_upstream; }
    location /slow/ { proxy_pass http://slow_upstream; }
    location /tls/ {
      proxy_pass https://static_tls_upstream/;
      proxy_ssl_session_reuse on;
      proxy_ssl_protocols TLSv1.3;
      proxy_ssl_verify on;
      proxy_ssl_trusted_certificate $WORK/tls/ca.pem;
      proxy_ssl_name static.bench;
      proxy_ssl_server_name on;
    }
    location / { proxy_pass http://static_upstream; }
  }
CONF
  echo "}"
} >"$WORK/proxy.conf"

GATEWAY_PID=
start_gateway() {
  NO_COLOR=1 start "$SERVER_CORE" "$BUILD/tollgard" -c "$WORK/tollgard.yaml" \
    >>"$WORK/tollgard.log" 2>&1
  GATEWAY_PID=$STARTED
  wait_until curl -sf "http://127.0.0.1:$GATEWAY_PORT/health"
}
PROXY_PID=
start_proxy() {
  start "$SERVER_CORE" nginx -c "$WORK/proxy.conf" -e "$WORK/proxy.err"
  PROXY_PID=$STARTED
  wait_until curl -sf -d @"$WORK/small.json" "http://127.0.0.1:$PROXY_H1/json/v1/chat/completions"
}
# The process whose CPU time and memory are measured: the gateway itself, or nginx's one worker.
proxy_worker() { pgrep -P "$PROXY_PID" | head -1; }

# The URL of a case on a server: the gateway takes every request on its chat route, nginx on
# the upstream path it relays (and h2c on its own listener).
url_of() {  # server path-for-nginx [h2]
  if [ "$1" = gateway ]; then
    echo "http://127.0.0.1:$GATEWAY_PORT/v1/chat/completions"
  elif [ "${3:-}" = h2 ]; then
    echo "http://127.0.0.1:$PROXY_H2$2"
  else
    echo "http://127.0.0.1:$PROXY_H1$2"
  fi
}

write_post_lua

to_ms() {  # a wrk latency such as 812.00us, 1.20ms or 1.01s
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /m$/) n *= 60000;
    else if (v ~ /s$/) n *= 1000
    printf "%.2f", n }'
}

# Each load measurement prints "rps p99_ms errors requests".
wrk_case() {  # body url seconds
  local out rps p99 errors requests
  out=$(CHAT_BODY="$WORK/$1" on_client wrk -t1 -c"$CONNECTIONS" -d"${3}s" --latency \
    -s "$WORK/post.lua" "$2")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(to_ms "$(awk '$1=="99%" {print $2}' <<<"$out")")
  errors=$(awk '/Non-2xx/ {n += $NF} /Socket errors/ {gsub(",", ""); n += $4 + $6 + $8 + $10} END {print n + 0}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  echo "$rps $p99 $errors $requests"
}
h2load_case() {  # body url seconds
  local log="$WORK/h2load.log" out rps p99 errors requests
  rm -f "$log"
  out=$(on_client h2load -c"$CONNECTIONS" -m"$H2_STREAMS" -t1 -D"$3" --log-file="$log" \
    -d "$WORK/$1" -H 'content-type: application/json' "$2")
  rps=$(awk '/^finished in/ {print $4}' <<<"$out")
  p99=$(awk '{print $3}' "$log" | sort -n |
    awk '{a[NR]=$1} END {i=int(NR*0.99); if (i<1) i=1; printf "%.2f", a[i]/1000}')
  errors=$(awk '/^requests:/ {print $10 + $12 + $14} /^status codes:/ {print $5 + $7 + $9}' <<<"$out" |
    awk '{n += $1} END {print n + 0}')
  requests=$(awk '/^requests:/ {print $8}' <<<"$out")
  echo "$rps $p99 $errors $requests"
}

# With SYSCALLS=1: counts the system calls of a server process (all its threads) while a
# measured run lasts, then prints them per request of that run.
SYSCALL_COUNTER=
count_syscalls() {  # pid seconds
  [ -n "${SYSCALLS:-}" ] || return 0
  command -v perf >/dev/null || { echo "SYSCALLS=1 needs perf (Debian package linux-perf)" >&2; exit 1; }
  rm -f "$WORK/syscalls.csv"
  perf stat -e "${SYSCALL_EVENTS:-raw_syscalls:sys_enter}" -x, -p "$1" -o "$WORK/syscalls.csv" \
    -- sleep "$2" &
  SYSCALL_COUNTER=$!
}
report_syscalls() {  # case server run-output
  [ -n "${SYSCALLS:-}" ] || return 0
  wait "$SYSCALL_COUNTER" 2>/dev/null || true
  awk -F, -v requests="$(awk '{print $4}' <<<"$3")" -v label="$1 $2" \
    'NF > 3 && $1 ~ /^[0-9]+$/ {printf "per request: %s %s %.2f\n", label, $3, (requests > 0) ? $1 / requests : 0}' \
    "$WORK/syscalls.csv" >&2
}

# With PROFILE=1: samples a server process (all its threads) while a measured run lasts, then
# prints its user/kernel split and the functions with the most samples of their own.
PROFILER=
profile() {  # pid seconds
  [ -n "${PROFILE:-}" ] || return 0
  command -v perf >/dev/null || { echo "PROFILE=1 needs perf (Debian package linux-perf)" >&2; exit 1; }
  perf record -q -F 999 -p "$1" -o "$WORK/perf.data" -- sleep "$2" 2>/dev/null &
  PROFILER=$!
}
report_profile() {  # case server
  [ -n "${PROFILE:-}" ] || return 0
  wait "$PROFILER" 2>/dev/null || true
  {
    echo "profile: $1 $2"
    # awk, not head, ends the lists: a pipe closed early would end the script (pipefail).
    perf report -i "$WORK/perf.data" --no-children --sort dso 2>/dev/null |
      awk '/^ +[0-9.]+%/ && shown++ < 8 {printf "  dso %s %s\n", $1, $2}'
    perf report -i "$WORK/perf.data" --no-children --sort sym 2>/dev/null |
      awk -v top="${PROFILE_TOP:-20}" '/^ +[0-9.]+%/ && shown++ < top {$2=""; printf "  %s\n", $0}'
  } >&2
}

# What a measured run of a request case is watched with, if anything (SYSCALLS, PROFILE).
watch_run() {  # pid seconds
  count_syscalls "$@"
  profile "$@"
}
report_watched_run() {  # case server run-output
  report_syscalls "$@"
  report_profile "$1" "$2"
}

# Fills RESULT[case,server] with "figure p99_ms errors count cpu_us_per_count [extra]": for the
# request cases requests/s, p99 latency, failed requests, requests and the server's CPU time per
# request; for the stream cases streams, first-byte p99, failed streams, streams, CPU per stream
# and the first-byte p50 (500 paced) or the peak of open streams (many streams, whose first
# field is the peak resident memory in MiB instead).
declare -A RESULT
measure() {  # case server
  local name=$1 server=$2 seconds=$SECONDS_PER_RUN pid url port out before after sampler
  pid=$([ "$server" = gateway ] && echo "$GATEWAY_PID" || proxy_worker)
  port=$([ "$server" = gateway ] && echo "$GATEWAY_PORT" || echo "$PROXY_H1")
  case "$name" in
    small_h1 | large_h1 | static_stream | small_tls | stream_tls)
      local body=small.json path=/json/v1/chat/completions
      [ "$name" = large_h1 ] && body=large.json
      [ "$name" = static_stream ] && body=stream.json path=/sse/v1/chat/completions
      [ "$name" = small_tls ] && body=small_tls.json path=/tls/json/v1/chat/completions
      [ "$name" = stream_tls ] && body=stream_tls.json path=/tls/sse/v1/chat/completions
      url=$(url_of "$server" "$path")
      wrk_case "$body" "$url" 1 >/dev/null  # warm-up: upstream connections, allocator
      watch_run "$pid" "$seconds"
      before=$(cpu_us "$pid")
      out=$(wrk_case "$body" "$url" "$seconds")
      report_watched_run "$name" "$server" "$out" ;;
    small_h2)
      url=$(url_of "$server" /json/v1/chat/completions h2)
      h2load_case small.json "$url" 1 >/dev/null
      watch_run "$pid" "$seconds"
      before=$(cpu_us "$pid")
      out=$(h2load_case small.json "$url" "$seconds")
      report_watched_run "$name" "$server" "$out" ;;
    paced_500)
      before=$(cpu_us "$pid")
      out=$(on_client "$BUILD/tollgard_stream_client" --port "$port" \
        --path "$([ "$server" = gateway ] && echo /v1/chat/completions || echo /paced/v1/chat/completions)" \
        --body "$WORK/paced.json" --connections 500 --events 50 --duration "$seconds" --ramp 1 \
        2>>"$WORK/$server.stream_errors" || true)
      out=$(awk '{for (i=1;i<=NF;i++) {split($i,kv,"="); v[kv[1]]=kv[2]}}
        END {print v["streams"], v["ttfb_p99_ms"], v["errors"], v["streams"], v["ttfb_p50_ms"]}' <<<"$out") ;;
    streams_5k)
      echo 0 >"$WORK/peak_rss"
      # The peak of the server's resident memory, sampled five times a second.
      start "$CLIENT_CORE" bash -c 'peak=0; while v=$(awk "/^VmRSS/ {print \$2}" /proc/'"$pid"'/status 2>/dev/null) && [ -n "$v" ]; do
        [ "$v" -gt "$peak" ] && peak=$v && echo "$peak" >'"$WORK/peak_rss"'; sleep 0.2; done'
      sampler=$STARTED
      before=$(cpu_us "$pid")
      out=$(on_client "$BUILD/tollgard_stream_client" --port "$port" \
        --path "$([ "$server" = gateway ] && echo /v1/chat/completions || echo /slow/v1/chat/completions)" \
        --body "$WORK/slow.json" --connections "$STREAMS_5K" --events "$EVENTS_5K" --ramp "$RAMP_5K" \
        2>>"$WORK/$server.stream_errors" || true)
      stop "$sampler"
      out=$(awk -v rss="$(cat "$WORK/peak_rss")" '{for (i=1;i<=NF;i++) {split($i,kv,"="); v[kv[1]]=kv[2]}}
        END {printf "%.1f %s %s %s %s\n", rss / 1024, v["ttfb_p99_ms"], v["errors"], v["streams"], v["peak_open"]}' <<<"$out") ;;
  esac
  after=$(cpu_us "$pid")
  RESULT[$name,$server]=$(awk -v cpu="$((after - before))" '{
    $4 = $4 + 0; per = ($4 > 0) ? cpu / $4 : 0
    extra = (NF >= 5) ? " " $5 : ""
    printf "%s %s %s %s %.0f%s\n", $1, $2, $3, $4, per, extra }' <<<"$out")
}

# The median of each field over the rows given (one row per round).
median_rows() {  # rows
  local columns i medians=()
  columns=$(awk 'NF {print NF; exit}' <<<"$1")
  for i in $(seq "$columns"); do
    medians+=("$(awk -v i="$i" 'NF {print $i}' <<<"$1" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')")
  done
  echo "${medians[*]}"
}

# The machine's speed drifts by tens of percent over minutes, so each round measures the
# gateway and nginx back to back, and with ROUNDS > 1 the table gives each figure's median.
declare -A ROUND_ROWS
for name in $CASES; do
  for round in $(seq "$ROUNDS"); do
    echo "== $name (round $round of $ROUNDS)" >&2
    start_gateway
    measure "$name" gateway
    stop "$GATEWAY_PID"
    start_proxy
    measure "$name" nginx
    stop "$PROXY_PID"
    for server in gateway nginx; do
      echo "   $server: ${RESULT[$name,$server]}" >&2
      ROUND_ROWS[$name,$server]+="${RESULT[$name,$server]}"$'\n'
    done
  done
  for server in gateway nginx; do
    RESULT[$name,$server]=$(median_rows "${ROUND_ROWS[$name,$server]}")
  done
done

field() { awk -v i="$2" '{print $i}' <<<"${RESULT[$1]:-}"; }
FAILED=0
row() {  # label gateway nginx kind target: kind is ratio (>=), latency (<= x), diff (<= +ms), max, zero
  local label=$1 g=$2 n=$3 kind=$4 target=$5 ratio verdict
  [ -n "$g" ] || return 0  # a case not run
  case "$kind" in
    ratio)
      ratio=$(awk -v g="$g" -v n="$n" 'BEGIN {printf "%.2f", (n > 0) ? g / n : 0}')
      verdict=$(awk -v r="$ratio" -v t="$target" 'BEGIN {print (r >= t) ? "pass" : "FAIL"}')
      target=">= ${target}x" ;;
    latency)
      ratio=$(awk -v g="$g" -v n="$n" 'BEGIN {printf "%.2f", (n > 0) ? g / n : 0}')
      verdict=$(awk -v r="$ratio" -v t="$target" 'BEGIN {print (r <= t) ? "pass" : "FAIL"}')
      target="<= ${target}x" ;;
    diff)
      ratio=$(awk -v g="$g" -v n="$n" 'BEGIN {printf "%+.2f ms", g - n}')
      verdict=$(awk -v g="$g" -v n="$n" -v t="$target" 'BEGIN {print (g - n <= t) ? "pass" : "FAIL"}')
      target="<= +${target} ms" ;;
    max)
      ratio=$(awk -v g="$g" -v n="$n" 'BEGIN {printf "%.2f", (n > 0) ? g / n : 0}')
      verdict=$(awk -v g="$g" -v t="$target" 'BEGIN {print (g < t) ? "pass" : "FAIL"}')
      target="< $target" ;;
    info)
      ratio=-
      verdict=-
      target=- ;;
    zero)
      ratio=-
      verdict=$([ "$g" = 0 ] && echo pass || echo FAIL)
      target="0" ;;
  esac
  [ "$verdict" = FAIL ] && FAILED=1
  printf '%-32s %12s %12s %10s %12s   %s\n' "$label" "$g" "$n" "$ratio" "$target" "$verdict"
}

echo
echo "Chat flows: gateway and nginx each alone on core $SERVER_CORE, load and upstreams on core $CLIENT_CORE"
echo "(${SECONDS_PER_RUN}s per run, median of $ROUNDS round(s), $CONNECTIONS connections, h2c with $H2_STREAMS stream(s) per connection, gateway log level $LOG_LEVEL)"
printf '%-32s %12s %12s %10s %12s   %s\n' case tollgard nginx ratio target result
row "small h1 req/s" "$(field small_h1,gateway 1)" "$(field small_h1,nginx 1)" ratio 0.7
row "small h1 p99 ms" "$(field small_h1,gateway 2)" "$(field small_h1,nginx 2)" latency 1.5
row "small h1 CPU us/request" "$(field small_h1,gateway 5)" "$(field small_h1,nginx 5)" info -
row "small h1 errors" "$(field small_h1,gateway 3)" "$(field small_h1,nginx 3)" zero 0
row "small h2c req/s" "$(field small_h2,gateway 1)" "$(field small_h2,nginx 1)" ratio 0.7
row "small h2c p99 ms" "$(field small_h2,gateway 2)" "$(field small_h2,nginx 2)" latency 1.5
row "small h2c CPU us/request" "$(field small_h2,gateway 5)" "$(field small_h2,nginx 5)" info -
row "small h2c errors" "$(field small_h2,gateway 3)" "$(field small_h2,nginx 3)" zero 0
row "500KB h1 req/s" "$(field large_h1,gateway 1)" "$(field large_h1,nginx 1)" ratio 0.5
row "500KB h1 CPU us/request" "$(field large_h1,gateway 5)" "$(field large_h1,nginx 5)" info -
row "500KB h1 errors" "$(field large_h1,gateway 3)" "$(field large_h1,nginx 3)" zero 0
row "static 20-event streams/s" "$(field static_stream,gateway 1)" "$(field static_stream,nginx 1)" ratio 0.7
row "static stream CPU us/stream" "$(field static_stream,gateway 5)" "$(field static_stream,nginx 5)" info -
row "static stream errors" "$(field static_stream,gateway 3)" "$(field static_stream,nginx 3)" zero 0
row "500 paced: streams" "$(field paced_500,gateway 4)" "$(field paced_500,nginx 4)" info -
row "500 paced: ttfb p50 ms" "$(field paced_500,gateway 6)" "$(field paced_500,nginx 6)" info -
row "500 paced: ttfb p99 ms" "$(field paced_500,gateway 2)" "$(field paced_500,nginx 2)" diff 5
row "500 paced: CPU us/stream" "$(field paced_500,gateway 5)" "$(field paced_500,nginx 5)" info -
row "500 paced: errors" "$(field paced_500,gateway 3)" "$(field paced_500,nginx 3)" zero 0
row "$STREAMS_5K streams: peak open" "$(field streams_5k,gateway 6)" "$(field streams_5k,nginx 6)" info -
row "$STREAMS_5K streams: peak RSS MiB" "$(field streams_5k,gateway 1)" "$(field streams_5k,nginx 1)" max 150
row "$STREAMS_5K streams: ttfb p99 ms" "$(field streams_5k,gateway 2)" "$(field streams_5k,nginx 2)" info -
row "$STREAMS_5K streams: CPU us/stream" "$(field streams_5k,gateway 5)" "$(field streams_5k,nginx 5)" info -
row "$STREAMS_5K streams: errors" "$(field streams_5k,gateway 3)" "$(field streams_5k,nginx 3)" zero 0
row "small HTTPS req/s" "$(field small_tls,gateway 1)" "$(field small_tls,nginx 1)" ratio 1.0
row "small HTTPS p99 ms" "$(field small_tls,gateway 2)" "$(field small_tls,nginx 2)" info -
row "small HTTPS CPU us/request" "$(field small_tls,gateway 5)" "$(field small_tls,nginx 5)" info -
row "small HTTPS errors" "$(field small_tls,gateway 3)" "$(field small_tls,nginx 3)" zero 0
row "streamed HTTPS streams/s" "$(field stream_tls,gateway 1)" "$(field stream_tls,nginx 1)" ratio 1.0
row "streamed HTTPS CPU us/stream" "$(field stream_tls,gateway 5)" "$(field stream_tls,nginx 5)" info -
row "streamed HTTPS errors" "$(field stream_tls,gateway 3)" "$(field stream_tls,nginx 3)" zero 0
for server in gateway nginx; do
  if [ -s "$WORK/$server.stream_errors" ]; then
    echo "stream errors of $server:"
    sed 's/^/  /' "$WORK/$server.stream_errors" | head -10
  fi
done
exit "$FAILED"
