#!/usr/bin/env python3
"""TCP round trips over a rig: `rtt.py serve ADDR PORT` (answers each byte,
ends after one connection) and `rtt.py ping ADDR PORT N` (prints min/p50/max
in ms of N one-byte round trips, or 'timeout' when a reply takes over 2 s)."""
import socket, sys, time
mode, addr, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
if mode == "serve":
    l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.bind((addr, port)); l.listen(1); print("ready", flush=True)
    c, _ = l.accept(); c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    while (d := c.recv(1)):
        c.sendall(d)
    sys.exit(0)
n = int(sys.argv[4])
s = socket.create_connection((addr, port), timeout=5)
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1); s.settimeout(2)
r = []
for i in range(n):
    t = time.monotonic(); s.sendall(b"x")
    try:
        s.recv(1)
    except socket.timeout:
        print("timeout"); sys.exit(1)
    r.append((time.monotonic() - t) * 1000)
r.sort()
print("min %.3f p50 %.3f max %.3f ms" % (r[0], r[len(r) // 2], r[-1]))
