#!/usr/bin/env python3
"""Opens N keep-alive connections to a server, sends one request on each, reads the answer,
then holds them all idle and prints the server's resident memory (VmRSS, KiB) before and
after. Usage: idle_connections.py PID PORT COUNT"""
import socket
import sys
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def main():
    pid, port, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    before = rss_kib(pid)
    request = b"GET /health HTTP/1.1\r\nhost: bench\r\n\r\n"
    sockets = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(request)
        sockets.append(s)
    for s in sockets:
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = s.recv(4096)
            if not chunk:
                raise SystemExit("server closed a connection")
            got += chunk
    time.sleep(1.0)  # let the server settle before reading its memory
    after = rss_kib(pid)
    print(f"idle_connections={count} rss_before_kib={before} rss_after_kib={after} "
          f"per_connection_bytes={(after - before) * 1024 // count}")
    for s in sockets:
        s.close()


if __name__ == "__main__":
    main()
