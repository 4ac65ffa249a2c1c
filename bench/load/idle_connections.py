#!/usr/bin/env python3
"""Opens N keep-alive connections to a server, sends one request on each, reads the answer,
then holds them all idle and prints the server's resident memory (VmRSS, KiB) before and
after. Usage: idle_connections.py PID PORT COUNT [--h2c]

With --h2c each connection speaks HTTP/2 with prior knowledge: the preface, an empty
SETTINGS frame and GET /health on stream 1, answered before the connection goes idle."""
import socket
import struct
import sys
import time

H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def h2_frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) \
        + payload


# GET /health, http, authority "bench", from HPACK's static table and plain literals.
H2_REQUEST = H2_PREFACE + h2_frame(4, 0, 0) + h2_frame(
    1, 0x5, 1, b"\x82\x86\x44\x07/health\x41\x05bench")


def read_h2_answer(s):
    """Reads frames until stream 1 ends; acknowledges the server's SETTINGS."""
    got = b""
    while True:
        while len(got) < 9 or len(got) < 9 + int.from_bytes(got[:3], "big"):
            chunk = s.recv(65536)
            if not chunk:
                raise SystemExit("server closed a connection")
            got += chunk
        length = int.from_bytes(got[:3], "big")
        kind, flags = got[3], got[4]
        stream = int.from_bytes(got[5:9], "big") & 0x7FFFFFFF
        got = got[9 + length:]
        if kind == 4 and not flags & 1:
            s.sendall(h2_frame(4, 1, 0))
        if stream == 1 and kind in (0, 1) and flags & 1:
            return


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def main():
    pid, port, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    h2c = "--h2c" in sys.argv[4:]
    before = rss_kib(pid)
    request = H2_REQUEST if h2c else b"GET /health HTTP/1.1\r\nhost: bench\r\n\r\n"
    sockets = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(request)
        sockets.append(s)
    for s in sockets:
        if h2c:
            read_h2_answer(s)
            continue
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = s.recv(4096)
            if not chunk:
                raise SystemExit("server closed a connection")
            got += chunk
    time.sleep(1.0)  # let the server settle before reading its memory
    after = rss_kib(pid)
    print(f"{'h2c' if h2c else 'http1'} idle_connections={count} rss_before_kib={before} rss_after_kib={after} "
          f"per_connection_bytes={(after - before) * 1024 // count}")
    for s in sockets:
        s.close()


if __name__ == "__main__":
    main()
