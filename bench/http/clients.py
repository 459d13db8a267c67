#!/usr/bin/env python3
"""Clients for the slow-reader and reset benchmarks (bench/http/slow-readers, bench/http/resets).

  clients.py slow PORT PATH N RATE SECONDS PIDS  N clients read PATH at RATE bytes/s each;
      prints the processes' resident set (KiB, PIDS comma-separated) once a second as
      "t rss_kib".
  clients.py rss PIDS                            prints their resident set (KiB) now.
  clients.py reset PORT PATH PER_SECOND SECONDS  sends PATH and resets the connection at once,
      PER_SECOND times a second; prints the count sent.
  clients.py fetch PORT PATH COUNT               COUNT complete fetches, one after another;
      prints the bytes of the last.
"""
import socket
import struct
import sys
import time


def request(path):
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode()


def rss_kib(pids):
    """The resident sets of the comma-separated processes together."""
    total = 0
    for pid in pids.split(","):
        with open("/proc/%s/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


def connect(port, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        # A small window: what the reader has not taken stays in the server, not in the
        # kernel's buffers on the reader's side.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", port))
    return s


def slow(port, path, n, rate, seconds, pid):
    socks = []
    for _ in range(n):
        s = connect(port, rcvbuf=4096)
        s.sendall(request(path))
        s.setblocking(False)
        socks.append(s)
    start = time.monotonic()
    got = [0] * n
    tick = 0
    while time.monotonic() - start < seconds:
        for i, s in enumerate(socks):
            try:
                got[i] += len(s.recv(rate))
            except BlockingIOError:
                pass
            except OSError:
                pass
        tick += 1
        print("%d %d" % (tick, rss_kib(pid)), flush=True)
        time.sleep(max(0.0, start + tick - time.monotonic()))
    for s in socks:
        s.close()
    print("read %d bytes in all" % sum(got), file=sys.stderr)


def reset(port, path, per_second, seconds):
    sent = 0
    start = time.monotonic()
    linger = struct.pack("ii", 1, 0)
    while time.monotonic() - start < seconds:
        s = connect(port)
        s.sendall(request(path))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, linger)
        s.close()
        sent += 1
        time.sleep(max(0.0, start + sent / per_second - time.monotonic()))
    print(sent)


def fetch(port, path, count):
    size = 0
    for _ in range(count):
        s = connect(port)
        s.sendall(request(path)[:-2] + b"Connection: close\r\n\r\n")
        size = 0
        while True:
            b = s.recv(1 << 20)
            if not b:
                break
            size += len(b)
        s.close()
    print(size)


def main():
    if sys.argv[1] == "rss":
        print(rss_kib(sys.argv[2]))
        return
    mode, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    args = sys.argv[4:]
    if mode == "slow":
        slow(port, path, int(args[0]), int(args[1]), float(args[2]), args[3])
    elif mode == "reset":
        reset(port, path, float(args[0]), float(args[1]))
    elif mode == "fetch":
        fetch(port, path, int(args[0]))
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
