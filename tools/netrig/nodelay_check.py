#!/usr/bin/env python3
"""Prints, for each connected TCP socket of process PID, its peer and whether
TCP_NODELAY is set (copies the descriptor with pidfd_getfd; needs root).
   nodelay_check.py PID"""
import ctypes, os, socket, sys
pid = int(sys.argv[1])
libc = ctypes.CDLL(None, use_errno=True)
pfd = os.pidfd_open(pid)
for name in sorted(os.listdir("/proc/%d/fd" % pid), key=int):
    try:
        if not os.readlink("/proc/%d/fd/%s" % (pid, name)).startswith("socket:"):
            continue
    except OSError:
        continue
    fd = libc.syscall(438, pfd, int(name), 0)  # pidfd_getfd
    if fd < 0:
        continue
    s = socket.socket(fileno=fd)
    try:
        if s.type == socket.SOCK_STREAM and s.family in (socket.AF_INET, socket.AF_INET6):
            try:
                peer = s.getpeername()
            except OSError:
                peer = None
            if peer:
                nd = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY)
                print("fd %s peer %s nodelay %d" % (name, peer, nd))
    finally:
        s.close()
