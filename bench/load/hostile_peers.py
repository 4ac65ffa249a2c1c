#!/usr/bin/env python3
"""Measures the gateway binary against hostile clients and lying upstreams, and prints one line
per case with what the gateway did and what it cost.

Usage: hostile_peers.py --binary build/release/tollgard

Everything runs on loopback and is stopped at the end:
- an upstream (Python threads) that serves the local model, the remote provider and the
  Ollama routes from one port, answering by a script chosen per connection from the request's
  text: endless chunked, a 1 TB Content-Length, a close-delimited body that never ends, a bad
  status (101, 102, 099, 999), or silence;
- the gateway with `max_upstream_body_bytes` set (--limit-mib, default 64).

Cases:
- endless bodies on each non-streaming flow (remote, bypass, explicit local, Ollama show):
  the status the client got, the gateway's peak resident memory (VmHWM) after the case, and
  whether the upstream connection was closed;
- bad statuses on each flow (whole, stream, Ollama): the status and how long the client waited;
- request smuggling: a Transfer-Encoding the gateway cannot frame, hiding a second request;
  whether the hidden request reached the upstream;
- HTTP/2 rapid reset: 1,000 streams opened and reset at once on one connection; upstream
  requests started, the gateway's most open descriptors while it ran, and the GOAWAY code.
"""

import argparse
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

LOCAL_MODEL = "hostile-local-model"


def status_of(pid, key):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def open_files(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Upstream:
    """One listener; each connection reads one request and plays the script its body names."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4096)
        self.port = self.listener.getsockname()[1]
        self.requests = 0
        self.closed_by_peer = 0
        self.lock = threading.Lock()
        self.connections = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.connections.append(conn)
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def read_request(self, conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return None
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(body) < length:
            chunk = conn.recv(65536)
            if not chunk:
                return None
            body += chunk
        return head + b"\r\n\r\n" + body

    def serve(self, conn):
        try:
            request = self.read_request(conn)
            if request is None:
                return
            with self.lock:
                self.requests += 1
            script = next((s for s in SCRIPTS if s.encode() in request), "answer")
            self.play(conn, script)
        except OSError:
            with self.lock:
                self.closed_by_peer += 1
        finally:
            conn.close()

    def play(self, conn, script):
        block = b"x" * 65536
        if script == "silence":
            while conn.recv(65536):
                pass
            with self.lock:
                self.closed_by_peer += 1
            return
        if script.startswith("status-"):
            code = script[len("status-"):]
            conn.sendall(f"HTTP/1.1 {code} Odd\r\ncontent-length: 2\r\n\r\n{{}}".encode())
            conn.recv(1)  # the gateway closes; or the client's own limit ends it
            return
        if script == "endless-chunked":
            conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                         b"transfer-encoding: chunked\r\n\r\n")
            while True:
                conn.sendall(b"10000\r\n" + block + b"\r\n")
        if script == "huge-length":
            conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                         b"content-length: 1000000000000\r\n\r\n")
            while True:
                conn.sendall(block)
        if script == "endless-close":
            conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
                         b"connection: close\r\n\r\n")
            while True:
                conn.sendall(block)
        body = json.dumps({"choices": [{"message": {"content": "ok"}}],
                           "usage": {"prompt_tokens": 1, "completion_tokens": 1}}).encode()
        conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: "
                     + str(len(body)).encode() + b"\r\n\r\n" + body)

    def stop(self):
        self.listener.close()
        for conn in self.connections:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


SCRIPTS = ["silence", "endless-chunked", "huge-length", "endless-close", "status-101",
           "status-102", "status-099", "status-999"]


def exchange(port, raw, timeout=30.0):
    """Sends raw bytes, returns (status, seconds waited, whole answer bytes)."""
    start = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(timeout)
    s.sendall(raw)
    got = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
            if b"\r\n\r\n" in got and b"connection: close" not in got.lower():
                head, _, body = got.partition(b"\r\n\r\n")
                length = [l for l in head.lower().split(b"\r\n") if l.startswith(b"content-length:")]
                if length and len(body) >= int(length[0].split(b":")[1]):
                    break
    except socket.timeout:
        pass
    s.close()
    status = int(got.split(b" ")[1]) if got.startswith(b"HTTP/1.1 ") else 0
    return status, time.monotonic() - start, got


def post(path, body, extra=b""):
    return (b"POST " + path + b" HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
            + extra + b"content-length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


def chat(model, text, stream=False):
    return json.dumps({"model": model, "messages": [{"role": "user", "content": text}],
                       "stream": stream}).encode()


def h2_frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) \
        + payload


def rapid_reset(port, pid, upstream, streams=1000):
    body = chat("gpt-4o", "silence")
    block = b"\x83\x86\x04\x14/v1/chat/completions\x41\x01x\x0f\x10\x10application/json"
    before_requests = upstream.requests
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0))
    most_files = open_files(pid)
    sent = 0
    try:
        for i in range(streams):
            sid = 1 + 2 * i
            s.sendall(h2_frame(1, 0x4, sid, block) + h2_frame(0, 0x1, sid, body)
                      + h2_frame(3, 0, sid, struct.pack(">I", 8)))
            sent += 1
            if i % 10 == 0:
                most_files = max(most_files, open_files(pid))
    except OSError:
        pass
    goaway = None
    s.settimeout(5)
    got = b""
    try:
        while goaway is None:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
            while len(got) >= 9 and len(got) >= 9 + int.from_bytes(got[:3], "big"):
                length = int.from_bytes(got[:3], "big")
                if got[3] == 7:
                    goaway = int.from_bytes(got[13:17], "big")
                got = got[9 + length:]
    except (socket.timeout, OSError):
        pass
    most_files = max(most_files, open_files(pid))
    s.close()
    time.sleep(1.0)
    return sent, upstream.requests - before_requests, most_files, goaway


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--limit-mib", type=int, default=64)
    args = parser.parse_args()

    upstream = Upstream()
    with tempfile.TemporaryDirectory() as work:
        gateway_port = socket.socket()
        gateway_port.bind(("127.0.0.1", 0))
        port = gateway_port.getsockname()[1]
        gateway_port.close()
        base = f"http://127.0.0.1:{upstream.port}"
        config = os.path.join(work, "tollgard.yaml")
        with open(config, "w") as f:
            f.write(f"server:\n  bind: \"127.0.0.1:{port}\"\n  upstream_url: \"{base}/v1\"\n"
                    f"  upstream_timeout_secs: 20\n"
                    f"  max_upstream_body_bytes: {args.limit_mib * 1024 * 1024}\n"
                    f"llm:\n  endpoint: \"{base}/v1/chat/completions\"\n"
                    f"  model: \"{LOCAL_MODEL}\"\nlogging:\n  level: \"error\"\n")
        gateway = subprocess.Popen([args.binary, "--config", config, "-l", "error"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(200):
                try:
                    socket.create_connection(("127.0.0.1", port)).close()
                    break
                except OSError:
                    time.sleep(0.05)
            pid = gateway.pid
            print(f"gateway started: VmRSS {status_of(pid, 'VmRSS')} KiB, "
                  f"limit {args.limit_mib} MiB")
            flows = {
                "remote": lambda t: post(b"/v1/chat/completions", chat("gpt-4o", t)),
                "bypass": lambda t: post(b"/v1/chat/completions", chat("gpt-4o", t),
                                         b"x-tollgard-bypass: true\r\n"),
                "explicit-local": lambda t: post(b"/v1/chat/completions", chat(LOCAL_MODEL, t)),
                "ollama-show": lambda t: post(b"/ollama/show", json.dumps({"name": t}).encode()),
            }
            for shape in ["endless-chunked", "huge-length", "endless-close"]:
                for name, make in flows.items():
                    closed_before = upstream.closed_by_peer
                    status, waited, _ = exchange(port, make(shape))
                    time.sleep(0.2)
                    print(f"endless body {shape:16} {name:15} status={status} "
                          f"waited={waited:.2f}s VmHWM={status_of(pid, 'VmHWM')} KiB "
                          f"upstream_closed={upstream.closed_by_peer - closed_before}")
            stream_flows = dict(flows)
            stream_flows["stream"] = lambda t: post(b"/v1/chat/completions",
                                                    chat("gpt-4o", t, True))
            for code in ["101", "102", "099", "999"]:
                for name in ["remote", "stream", "ollama-show"]:
                    status, waited, _ = exchange(port, stream_flows[name]("status-" + code), 25)
                    print(f"bad status {code} {name:15} status={status} waited={waited:.2f}s")
            before = upstream.requests
            hidden = post(b"/v1/chat/completions", chat("gpt-4o", "hidden"))
            for coding in [b"identity", b"gzip", b"chunked, identity", b"gzip, chunked"]:
                raw = (b"POST /v1/chat/completions HTTP/1.1\r\nhost: x\r\n"
                       b"content-type: application/json\r\ntransfer-encoding: " + coding
                       + b"\r\n\r\n" + hidden)
                status, waited, got = exchange(port, raw, 5)
                print(f"smuggling te={coding.decode():18} status={status} "
                      f"answers={got.count(b'HTTP/1.1 ')}")
            time.sleep(0.5)
            print(f"smuggling: requests that reached the upstream: {upstream.requests - before}")
            files_idle = open_files(pid)
            sent, started, most_files, goaway = rapid_reset(port, pid, upstream)
            print(f"rapid reset: streams sent={sent} upstream requests={started} "
                  f"gateway descriptors idle={files_idle} most={most_files} "
                  f"goaway={'none' if goaway is None else hex(goaway)}")
            print(f"end: VmHWM {status_of(pid, 'VmHWM')} KiB, VmRSS {status_of(pid, 'VmRSS')} KiB")
        finally:
            gateway.terminate()
            gateway.wait()
            upstream.stop()


if __name__ == "__main__":
    sys.exit(main())
