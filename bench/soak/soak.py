#!/usr/bin/env python3
"""Soak run of the gateway binary: steady mixed traffic for a set time, with resource samples.

The script starts everything it needs on loopback and stops all of it at the end, also on
failure or Ctrl-C:

- a local model server and a remote provider (Python threads, HTTP/1.1 keep-alive) that
  answer whole JSON completions and event streams, and on cue hang up (the local server, for
  the fallbacks), refuse a conversation as too long (the local server, stream fallback) or
  answer 429 with rate-limit headers (the remote provider);
- a loopback port with nothing listening, configured as an upstream, for 502 answers;
- the gateway binary with a generated configuration (one client key profile, upstream keys).

It then sends requests at a steady rate (HTTP/1.1 from a pool of keep-alive connections,
HTTP/2 with prior knowledge through curl) in a fixed rotation of kinds: remote and local
completions whole and streamed, both fallbacks, upstream error statuses, client errors
(400, 401, 404, 405, 413) and the open routes. Every answer is checked against what its kind
expects. Every --sample-seconds the traffic pauses until nothing is in flight and the
gateway's resident memory, open descriptors and /stats are sampled.

At the end it prints a summary and exits non-zero when any request got an unexpected result,
when resident memory or descriptors grew after warm-up beyond the allowances, when the
gateway's request counter disagrees with the requests it accepted, or when a configured key
appears in the gateway's output or /stats.
"""

import argparse
import collections
import http.client
import http.server
import json
import os
import queue
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

# Allowances for growth between the first sample after warm-up and the last one, both taken
# with nothing in flight. After warm-up the gateway's worker threads, allocator arenas and
# outbound connection pools exist; what may still change is allocator fragmentation (freed
# memory that glibc keeps) and the number of idle pooled upstream connections, which follows
# the peak concurrency since the previous sample: at most one per driver connection for each
# of the two upstream servers. A leaked descriptor per request exceeds that allowance within a
# second at the default rate; a leak of 100 bytes per request exceeds the memory allowance
# within the 30-minute run (45,000 requests), of 1 KiB per request within two minutes.
RSS_ALLOWANCE_KIB = 2048
UPSTREAM_SERVERS = 2  # FD allowance: this many times the driver connections (--connections)

UPSTREAM_KEY = "soak-upstream-key-4c1d9a"
CLIENT_KEY = "soak-client-key-b73e05"
LOCAL_MODEL = "soak-local-model"
SHELL_TEXT = "list the files in this directory"  # classified SHELL: goes to the local server
REMOTE_TEXT = "explain the design of this module"  # classified otherwise: goes remote
MAX_BODY = 2 * 1024 * 1024  # the chat route's body limit


# ---- upstream servers ---------------------------------------------------------------------

def completion_body(content, model):
    return json.dumps({
        "id": "chatcmpl-soak", "object": "chat.completion", "created": 1, "model": model,
        "choices": [{"index": 0, "message": {"role": "assistant", "content": content},
                     "finish_reason": "stop"}],
        "usage": {"prompt_tokens": 11, "completion_tokens": 7, "total_tokens": 18},
    }).encode()


def stream_events(content, model):
    events = []
    for i, word in enumerate(content.split()):
        delta = {"content": word + " "}
        if i == 0:
            delta["role"] = "assistant"
        events.append({"id": "c", "object": "chat.completion.chunk", "created": 1, "model": model,
                       "choices": [{"index": 0, "delta": delta, "finish_reason": None}]})
    events.append({"id": "c", "object": "chat.completion.chunk", "created": 1, "model": model,
                   "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]})
    events.append({"id": "c", "object": "chat.completion.chunk", "created": 1, "model": model,
                   "choices": [], "usage": {"prompt_tokens": 11, "completion_tokens": 5,
                                            "total_tokens": 16}})
    return [("data: " + json.dumps(e) + "\n\n").encode() for e in events] + [b"data: [DONE]\n\n"]


class ModelHandler(http.server.BaseHTTPRequestHandler):
    """The chat-completions route of one upstream; `server.role` is "local" or "remote"."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_whole(self, status, body, headers=()):
        self.send_response(status)
        self.send_header("content-type", "application/json")
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("content-length", "0")))
        role = self.server.role
        if self.path != "/v1/chat/completions":
            return self.send_whole(404, b'{"error":"no such route"}')
        auth = self.headers.get("authorization")
        # The local server never sees credentials; the remote one gets the upstream key only.
        if (role == "local" and auth is not None) or (
                role == "remote" and auth != "Bearer " + UPSTREAM_KEY):
            return self.send_whole(401, b'{"error":{"message":"wrong credentials"}}')
        request = json.loads(body)
        text = request["messages"][-1]["content"]
        model = request["model"]
        if role == "local" and "soak-hangup" in text:
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if role == "local" and "soak-overflow" in text and request.get("stream"):
            return self.send_whole(400, json.dumps({"error": {
                "message": "the request exceeds the available context size",
                "type": "invalid_request_error", "code": 400}}).encode())
        if role == "remote" and model == "rate-limited":
            return self.send_whole(429, b'{"error":{"message":"slow down","type":"rate_limit"}}',
                                   [("x-ratelimit-remaining-requests", "0"),
                                    ("x-ratelimit-reset-requests", "1s")])
        content = "answer from the %s server" % role
        if not request.get("stream"):
            return self.send_whole(200, completion_body(content, model))
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("transfer-encoding", "chunked")
        self.end_headers()
        for event in stream_events(content, model):
            self.wfile.write(b"%x\r\n%s\r\n" % (len(event), event))
            self.wfile.flush()
        self.wfile.write(b"0\r\n\r\n")


class ModelServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, role):
        super().__init__(("127.0.0.1", 0), ModelHandler)
        self.role = role
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    @property
    def base_url(self):
        return "http://127.0.0.1:%d" % self.server_address[1]

    def stop(self):
        self.shutdown()
        self.server_close()


def unused_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- traffic ------------------------------------------------------------------------------

def chat(model, text, stream=False):
    request = {"model": model, "messages": [{"role": "user", "content": text}]}
    if stream:
        request["stream"] = True
    return json.dumps(request).encode()


BEARER = "Bearer " + CLIENT_KEY
JSON = "application/json"


class Kind:
    """One kind of request and what its answer must be."""

    def __init__(self, name, method, path, body=None, stream=False, status=200, contains=None,
                 auth=True, counted=False):
        self.name, self.method, self.path, self.body = name, method, path, body
        self.stream, self.status, self.contains, self.auth = stream, status, contains, auth
        self.counted = counted  # passes authentication: the gateway's request counter adds 1

    def check(self, status, body):
        if status != self.status:
            return "status %d, expected %d: %r" % (status, self.status, body[:200])
        if self.stream and not body.endswith(b"data: [DONE]\n\n"):
            return "event stream without its [DONE] end: %r" % body[-200:]
        if self.contains is not None and self.contains.encode() not in body:
            return "answer lacks %r: %r" % (self.contains, body[:200])
        return None


LOCAL = "answer from the local server"
REMOTE = "answer from the remote server"
STREAM_LOCAL = '"content": "local "'
STREAM_REMOTE = '"content": "remote "'

# The rotation; a kind listed twice is sent twice as often. Sizes are kept small so that a
# steady rate costs the driver little; the 413 body is the one large request.
KINDS = [
    Kind("remote", "POST", "/v1/chat/completions", chat("gpt-4o", REMOTE_TEXT), contains=REMOTE, counted=True),
    Kind("remote-stream", "POST", "/v1/chat/completions", chat("gpt-4o", REMOTE_TEXT, True), stream=True, contains=STREAM_REMOTE, counted=True),
    Kind("local", "POST", "/v1/chat/completions", chat("gpt-4o", SHELL_TEXT), contains=LOCAL, counted=True),
    Kind("local-stream", "POST", "/v1/chat/completions", chat("gpt-4o", SHELL_TEXT, True), stream=True, contains=STREAM_LOCAL, counted=True),
    Kind("remote", "POST", "/v1/chat/completions", chat("gpt-4o", REMOTE_TEXT), contains=REMOTE, counted=True),
    Kind("local-fallback", "POST", "/v1/chat/completions", chat("gpt-4o", SHELL_TEXT + " soak-hangup"), contains=REMOTE, counted=True),
    Kind("local-fallback-stream", "POST", "/v1/chat/completions", chat("gpt-4o", SHELL_TEXT + " soak-hangup", True), stream=True, contains=STREAM_REMOTE, counted=True),
    Kind("overflow-fallback-stream", "POST", "/v1/chat/completions", chat("gpt-4o", SHELL_TEXT + " soak-overflow", True), stream=True, contains=STREAM_REMOTE, counted=True),
    Kind("explicit-local", "POST", "/v1/chat/completions", chat(LOCAL_MODEL, REMOTE_TEXT), contains=LOCAL, counted=True),
    Kind("remote-stream", "POST", "/v1/chat/completions", chat("gpt-4o", REMOTE_TEXT, True), stream=True, contains=STREAM_REMOTE, counted=True),
    Kind("upstream-429", "POST", "/v1/chat/completions", chat("rate-limited", REMOTE_TEXT), status=429, contains="slow down", counted=True),
    Kind("upstream-refused", "POST", "/v1/chat/completions", chat("gone-model", REMOTE_TEXT), status=502, contains="UPSTREAM_ERROR", counted=True),
    Kind("bad-json", "POST", "/v1/chat/completions", b"{not json", status=400),
    Kind("no-key", "POST", "/v1/chat/completions", chat("gpt-4o", REMOTE_TEXT), status=401, auth=False),
    Kind("not-found", "GET", "/v1/nothing-here", status=404),
    Kind("wrong-method", "POST", "/ollama/ps", b"{}", status=405),
    Kind("stats", "GET", "/stats", contains='"requests_processed"'),
    Kind("models", "GET", "/v1/models", contains='"object":"list"'),
    Kind("health", "GET", "/health", contains='"healthy"'),
]
TOO_LARGE = Kind("too-large", "POST", "/v1/chat/completions",
                 b'{"model":"gpt-4o","messages":[{"role":"user","content":"' + b"x" * MAX_BODY + b'"}]}',
                 status=413)
TOO_LARGE_EVERY = 200  # one body over the limit per this many requests
PRIME_WORKERS = max(4, os.cpu_count() or 1)  # at least the gateway's worker threads


def send_http1(connections, port, kind, timeout):
    """One exchange on a pooled keep-alive connection; a fresh one after any failure."""
    try:
        connection = connections.get_nowait()
    except queue.Empty:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    headers = {"content-type": JSON}
    if kind.auth:
        headers["authorization"] = BEARER
    try:
        connection.request(kind.method, kind.path, body=kind.body, headers=headers)
        response = connection.getresponse()
        body = response.read()
        if response.will_close:
            connection.close()
        connections.put(connection)
        return response.status, body
    except Exception:
        connection.close()
        connections.put(connection)
        raise


def send_http2(port, kind, timeout, work):
    """One exchange over HTTP/2 with prior knowledge, through curl."""
    args = ["curl", "-sS", "--http2-prior-knowledge", "-X", kind.method, "-o", "-",
            "-w", "\n%{http_code} %{http_version}", "--max-time", str(timeout),
            "-H", "content-type: " + JSON]
    if kind.auth:
        args += ["-H", "authorization: " + BEARER]
    if kind.body is not None:
        args += ["--data-binary", "@-"]
    args.append("http://127.0.0.1:%d%s" % (port, kind.path))
    done = subprocess.run(args, input=kind.body, capture_output=True, timeout=timeout + 5, cwd=work)
    if done.returncode != 0:
        raise ConnectionError("curl exit %d: %s" % (done.returncode, done.stderr.decode().strip()))
    body, _, trailer = done.stdout.rpartition(b"\n")
    code, version = trailer.decode().split()
    if version != "2":
        raise ConnectionError("curl spoke HTTP/%s" % version)
    return int(code), body


# ---- gateway process and samples --------------------------------------------------------

def write_config(path, port, local, remote, refused_port):
    with open(path, "w") as f:
        f.write(f"""server:
  bind: "127.0.0.1:{port}"
  upstream_url: "{remote.base_url}/v1"
  upstream_timeout_secs: 30
llm:
  endpoint: "{local.base_url}/v1/chat/completions"
  model: "{LOCAL_MODEL}"
logging:
  level: info
upstreams:
  - name: main
    url: "{remote.base_url}/v1"
    api_key: "{UPSTREAM_KEY}"
    models: [gpt-4o, rate-limited]
  - name: gone
    url: "http://127.0.0.1:{refused_port}/v1"
    api_key: "{UPSTREAM_KEY}"
    models: [gone-model]
api_key_profiles:
  - name: soak
    key: "{CLIENT_KEY}"
    chain: [main, gone]
""")


def gateway_environment():
    """The environment of the gateway: glibc's allocator with a fixed mmap threshold.

    By default glibc raises its mmap threshold after the first large block is freed, and from
    then on serves blocks up to 32 MiB from the thread's arena and keeps them when freed. The
    over-limit request buffers up to 2 MiB, so each such request may add a few MiB to the
    resident memory of whichever arena served it, a step that stays for reuse but is no leak,
    and a new step can come whenever a thread moves to another arena. A fixed threshold keeps
    every block of 128 KiB and more in its own mapping, returned when freed, so that resident
    memory follows what the gateway really holds.
    """
    return dict(os.environ, NO_COLOR="1", MALLOC_MMAP_THRESHOLD_="131072")


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for %d" % pid)


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def get_stats(port):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        connection.request("GET", "/stats")
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


class Soak:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.lock = threading.Lock()
        self.in_flight = 0
        self.idle = threading.Condition(self.lock)
        self.results = collections.Counter()  # (kind, protocol, outcome) -> count
        self.failures = []  # first unexpected results, for the report
        self.unexpected = 0
        self.transport = collections.Counter()  # exception text kind -> count
        self.counted = 0  # requests the gateway must have counted
        self.sent = 0
        self.late = 0  # requests that started more than a second behind their schedule

    def record(self, kind, protocol, status, problem):
        with self.lock:
            self.results[(kind.name, protocol, status)] += 1
            if kind.counted and status == kind.status:
                self.counted += 1
            if problem is not None:
                self.unexpected += 1
                if len(self.failures) < 20:
                    self.failures.append("%s over %s: %s" % (kind.name, protocol, problem))

    def one(self, kind, protocol, connections):
        try:
            if protocol == "h2":
                status, body = send_http2(self.args.port, kind, self.args.timeout, self.work)
            else:
                status, body = send_http1(connections, self.args.port, kind, self.args.timeout)
            self.record(kind, protocol, status, kind.check(status, body))
        except Exception as e:  # a transport failure: no answer at all
            with self.lock:
                self.transport["%s: %s" % (type(e).__name__, str(e)[:80])] += 1
            self.record(kind, protocol, "transport", "transport failure: %r" % e)
        finally:
            with self.lock:
                self.in_flight -= 1
                self.idle.notify_all()

    def quiesce(self):
        with self.lock:
            self.idle.wait_for(lambda: self.in_flight == 0, timeout=self.args.timeout + 10)
        time.sleep(0.3)  # lets the gateway close what the last answers left behind

    def prime(self, connections):
        """Every kind once per protocol, and the largest body several times per protocol.

        The largest request buffers up to 2 MiB in the worker that serves it; once glibc has
        served such a block from a worker's arena it keeps the memory for reuse, a one-time
        step of a few MiB per worker thread. Priming makes each worker take that step before
        the warm-up ends, so that the baseline is the plateau.
        """
        plan = [(kind, protocol) for kind in KINDS for protocol in ("h1", "h2")]
        plan += [(TOO_LARGE, protocol) for protocol in ("h1", "h2") for _ in range(2 * PRIME_WORKERS)]
        for kind, protocol in plan:
            with self.lock:
                self.in_flight += 1
                self.sent += 1
            self.one(kind, protocol, connections)

    def run(self, gateway_pid, stop_event):
        args = self.args
        connections = queue.Queue()
        for _ in range(args.connections):
            connections.put(http.client.HTTPConnection("127.0.0.1", args.port, timeout=args.timeout))
        self.prime(connections)
        work = queue.Queue()
        workers = [threading.Thread(target=self.worker, args=(work, connections), daemon=True)
                   for _ in range(args.connections)]
        for w in workers:
            w.start()

        samples = []
        start = time.monotonic()
        end = start + args.seconds
        next_sample = start + args.warm_up
        interval = 1.0 / args.rate
        scheduled = time.monotonic()
        index = 0
        while not stop_event.is_set():
            now = time.monotonic()
            if now >= next_sample or now >= end:
                self.quiesce()
                samples.append(self.sample(gateway_pid, time.monotonic() - start))
                if now >= end:
                    break
                next_sample += args.sample_seconds
                scheduled = time.monotonic()  # the pause is not made up afterwards
                continue
            if scheduled > now:
                time.sleep(min(scheduled - now, next_sample - now, end - now))
                continue
            if now - scheduled > 1.0:
                self.late += 1
            index += 1
            kind = TOO_LARGE if index % TOO_LARGE_EVERY == 0 else KINDS[index % len(KINDS)]
            protocol = "h2" if index % args.h2_every == 0 else "h1"
            with self.lock:
                self.in_flight += 1
                self.sent += 1
            work.put((kind, protocol))
            scheduled += interval
        for _ in workers:
            work.put(None)
        self.quiesce()
        return samples

    def worker(self, work, connections):
        while True:
            item = work.get()
            if item is None:
                return
            self.one(item[0], item[1], connections)

    def sample(self, pid, elapsed):
        status, body = get_stats(self.args.port)
        stats = json.loads(body) if status == 200 else {}
        s = {"t": elapsed, "rss_kib": rss_kib(pid), "fds": open_fds(pid),
             "requests_processed": stats.get("requests_processed"), "stats": body}
        print("[%6.0fs] rss %6d KiB  fds %4d  requests_processed %s  sent %d  unexpected %d"
              % (elapsed, s["rss_kib"], s["fds"], s["requests_processed"], self.sent,
                 self.unexpected), flush=True)
        return s


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", required=True, help="the tollgard executable (Release build)")
    parser.add_argument("--seconds", type=float, default=1800, help="length of the run")
    parser.add_argument("--warm-up", type=float, default=30, help="seconds before the first sample")
    parser.add_argument("--sample-seconds", type=float, default=60, help="seconds between samples")
    parser.add_argument("--rate", type=float, default=25, help="requests per second")
    parser.add_argument("--connections", type=int, default=8,
                        help="driver threads and HTTP/1.1 keep-alive connections")
    parser.add_argument("--h2-every", type=int, default=3, help="every Nth request uses HTTP/2")
    parser.add_argument("--timeout", type=float, default=30, help="seconds per request")
    parser.add_argument("--work-dir", help="where the configuration and the gateway's log go")
    args = parser.parse_args()
    if args.warm_up >= args.seconds:
        parser.error("--warm-up must be shorter than --seconds")

    work = args.work_dir or tempfile.mkdtemp(prefix="tollgard-soak-")
    os.makedirs(work, exist_ok=True)
    stop_event = threading.Event()
    # Ctrl-C and SIGTERM end the traffic; the finally blocks below stop what was started.
    signal.signal(signal.SIGINT, lambda *_: stop_event.set())
    signal.signal(signal.SIGTERM, lambda *_: stop_event.set())

    local = ModelServer("local")
    remote = ModelServer("remote")
    gateway = None
    log_path = os.path.join(work, "tollgard.log")
    try:
        args.port = unused_port()
        config_path = os.path.join(work, "soak.yaml")
        write_config(config_path, args.port, local, remote, unused_port())
        with open(log_path, "wb") as log:
            gateway = subprocess.Popen([args.binary, "--config", config_path], stdout=log,
                                       stderr=subprocess.STDOUT, env=gateway_environment())
        deadline = time.monotonic() + 30
        while True:
            if gateway.poll() is not None:
                raise RuntimeError("the gateway ended at start-up; see " + log_path)
            try:
                if get_stats(args.port)[0] == 200:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise RuntimeError("the gateway did not answer within 30 s")
            time.sleep(0.05)

        print("soak: %.0f s at %.0f requests/s (every %dth over HTTP/2), samples every %.0f s "
              "after %.0f s of warm-up; gateway pid %d, log %s"
              % (args.seconds, args.rate, args.h2_every, args.sample_seconds, args.warm_up,
                 gateway.pid, log_path), flush=True)
        soak = Soak(args, work)
        samples = soak.run(gateway.pid, stop_event)
        if gateway.poll() is not None:
            raise RuntimeError("the gateway ended during the run (status %s)" % gateway.returncode)
        return report(soak, samples, log_path, interrupted=stop_event.is_set())
    finally:
        if gateway is not None and gateway.poll() is None:
            gateway.terminate()
            try:
                gateway.wait(10)
            except subprocess.TimeoutExpired:
                gateway.kill()
                gateway.wait()
        local.stop()
        remote.stop()


def report(soak, samples, log_path, interrupted):
    failed = []
    print("\n== requests by kind, protocol and status")
    for (name, protocol, status), n in sorted(soak.results.items(), key=lambda i: str(i[0])):
        print("  %-26s %-3s %-10s %7d" % (name, protocol, status, n))
    statuses = collections.Counter()
    for (_, _, status), n in soak.results.items():
        statuses[status] += n
    print("== answers by status: " + ", ".join("%s: %d" % (k, v) for k, v in sorted(statuses.items(), key=str)))
    print("== transport failures: " + (", ".join("%s (%d)" % kv for kv in soak.transport.items()) or "none"))
    print("== requests sent %d, started late %d" % (soak.sent, soak.late))
    if soak.unexpected:
        failed.append("%d unexpected results" % soak.unexpected)
        for line in soak.failures:
            print("  unexpected: " + line)

    if len(samples) < 2:
        failed.append("fewer than two samples: the run was too short for its warm-up")
    else:
        first, last = samples[0], samples[-1]
        rss_limit = first["rss_kib"] + RSS_ALLOWANCE_KIB
        fd_limit = first["fds"] + UPSTREAM_SERVERS * soak.args.connections
        print("== resident memory: %d KiB after warm-up (%.0f s), %d KiB at the end (%.0f s); "
              "allowed up to %d KiB" % (first["rss_kib"], first["t"], last["rss_kib"], last["t"], rss_limit))
        print("== open descriptors: %d after warm-up, %d at the end; allowed up to %d"
              % (first["fds"], last["fds"], fd_limit))
        print("== peak during the run: %d KiB, %d descriptors"
              % (max(s["rss_kib"] for s in samples), max(s["fds"] for s in samples)))
        if last["rss_kib"] > rss_limit:
            failed.append("resident memory grew from %d to %d KiB" % (first["rss_kib"], last["rss_kib"]))
        if last["fds"] > fd_limit:
            failed.append("open descriptors grew from %d to %d" % (first["fds"], last["fds"]))
        if last["requests_processed"] != soak.counted:
            failed.append("the gateway counted %s requests, the driver had %d accepted"
                          % (last["requests_processed"], soak.counted))
        else:
            print("== requests_processed %d matches the accepted chat requests" % soak.counted)
        print("== /stats at the end: " + last["stats"].decode())

    # Keys the gateway holds must never reach its output or its /stats document.
    with open(log_path, "rb") as f:
        log = f.read()
    documents = b"".join(s["stats"] for s in samples)
    for key in (UPSTREAM_KEY, CLIENT_KEY):
        if key.encode() in log or key.encode() in documents:
            failed.append("the key %s appears in the gateway's log or /stats" % key)
    levels = collections.Counter()
    for line in log.splitlines():
        for level in (b" WARN ", b" ERROR "):
            if level in line:
                levels[level.strip().decode()] += 1
    print("== gateway log: %d lines (%s), %s"
          % (len(log.splitlines()), ", ".join("%s %d" % kv for kv in sorted(levels.items())) or "no WARN/ERROR",
             log_path))

    if interrupted:
        failed.append("interrupted")
    if failed:
        print("SOAK FAILED: " + "; ".join(failed))
        return 1
    print("SOAK PASSED")
    return 0


if __name__ == "__main__":
    sys.exit(main())
