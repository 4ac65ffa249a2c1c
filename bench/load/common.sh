# Shared by the load scripts (sourced, not run): the process bookkeeping that stops everything
# a run started, pinning to a core, waiting, CPU accounting, the common nginx settings and the
# wrk script that posts a chat body. The caller sets WORK (a temporary folder, removed at exit)
# and, for nginx_common, FILES (the open-file limit).
PIDS=()

cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
cpu_mask() { awk -v c="$1" 'BEGIN {s="1"; for (i=0; i<c; i++) s=s "0"; print s}'; }

# Starts a command in the background pinned to a core (taskset execs it, so the pid is the
# command's own), remembering the pid in $STARTED.
start() {  # core command...
  local core=$1
  shift
  taskset -c "$core" "$@" &
  STARTED=$!
  PIDS+=("$STARTED")
}
stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
wait_until() {  # command...: retried for up to ten seconds
  for _ in $(seq 200); do "$@" >/dev/null 2>&1 && return 0; sleep 0.05; done
  echo "gave up waiting for: $*" >&2
  return 1
}

# CPU time (user and system) a process has used so far, in microseconds.
cpu_us() {
  awk -v hz="$(getconf CLK_TCK)" '{sub(/^.*\) /, ""); printf "%.0f\n", ($12 + $13) * 1e6 / hz}' "/proc/$1/stat"
}

nginx_common() {
  cat <<CONF
worker_processes 1;
worker_rlimit_nofile $FILES;
daemon off;
error_log $WORK/$1.err warn;
pid $WORK/$1.pid;
events { worker_connections 20000; }
CONF
}
nginx_http_common() {
  cat <<CONF
  access_log off;
  client_body_temp_path $WORK/temp/body;
  proxy_temp_path $WORK/temp/proxy;
  fastcgi_temp_path $WORK/temp/fastcgi;
  uwsgi_temp_path $WORK/temp/uwsgi;
  scgi_temp_path $WORK/temp/scgi;
  keepalive_requests 1000000;
  client_max_body_size 4m;
CONF
}

# The static upstream's TLS identity, made by the run: a throw-away authority
# ($WORK/tls/ca.pem, what its clients trust) and a P-256 server certificate it signs for
# 127.0.0.1 and the name static.bench ($WORK/tls/static.pem and .key). nginx checks only
# host names, curl the IP address; both verify.
make_static_tls() {
  local dir=$WORK/tls
  mkdir -p "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=bench authority" -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -subj /CN=static.bench -keyout "$dir/static.key" -out "$dir/static.csr" 2>/dev/null
  printf 'subjectAltName=DNS:static.bench,IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    >"$dir/static.ext"
  openssl x509 -req -in "$dir/static.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -CAserial "$dir/ca.srl" -days 2 -extfile "$dir/static.ext" \
    -out "$dir/static.pem" 2>/dev/null
}

# The static upstream's nginx configuration, $WORK/static.conf: one worker on the client core
# listening on $STATIC_PORT with the fixed answers of $WORK/static_locations.conf, and when
# $STATIC_TLS_PORT is set with the same answers over TLS 1.3 there (make_static_tls first;
# HTTP/2 offered too when $STATIC_TLS_H2 is set).
write_static_conf() {
  {
    nginx_common static
    echo "worker_cpu_affinity $(cpu_mask "$CLIENT_CORE");"
    echo "http {"
    nginx_http_common
    echo "  server {"
    echo "    listen 127.0.0.1:$STATIC_PORT backlog=8192;"
    if [ -n "${STATIC_TLS_PORT:-}" ]; then
      echo "    listen 127.0.0.1:$STATIC_TLS_PORT ssl${STATIC_TLS_H2:+ http2} backlog=8192;"
      echo "    ssl_certificate $WORK/tls/static.pem;"
      echo "    ssl_certificate_key $WORK/tls/static.key;"
      echo "    ssl_protocols TLSv1.3;"
      echo "    ssl_session_cache shared:static_tls:10m;"
    fi
    sed 's/^/    /' "$WORK/static_locations.conf"
    echo "  }"
    echo "}"
  } >"$WORK/static.conf"
}

# wrk's script for a POST of the file named by $CHAT_BODY, written to $WORK/post.lua.
write_post_lua() {
  cat >"$WORK/post.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["content-type"] = "application/json"
local file = assert(io.open(os.getenv("CHAT_BODY"), "rb"))
wrk.body = file:read("*a")
file:close()
LUA
}
