#!/usr/bin/env bash
# One start, timed by hyperfine: runs the command given after the port in the background, asks
# GET /health on 127.0.0.1:PORT until a 200 status line comes back, then kills the process and
# waits for it. The polling uses bash's own /dev/tcp, so that no process start is counted.
# Usage: first_answer.sh PORT command...
port=$1
shift
"$@" >/dev/null 2>&1 &
pid=$!
exec 2>/dev/null
until exec 3<>"/dev/tcp/127.0.0.1/$port" &&
  printf 'GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n' >&3 &&
  read -r -t 2 status <&3 && [[ $status == *" 200 "* ]]; do
  exec 3>&-
  kill -0 "$pid" || exit 1
done
kill -KILL "$pid"
wait "$pid"
exit 0
