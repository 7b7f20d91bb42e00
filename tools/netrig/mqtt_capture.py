#!/usr/bin/env python3
"""Reads a capture taken on the broker's side of the rig (wan_bench.sh with
WAN_CAPTURE=FILE) and tells where the round trips of a drain go: for every
PUBLISH of the station, when the broker's answer (PUBACK at QoS 1, PUBREC at
QoS 2, and PUBCOMP after the PUBREL) left; an answer that left more than
5 ms after its packet arrived was held by the broker. For each held one it
looks at what came from the station just before it left: the station's TCP
acknowledgement of the broker's previous segment (Nagle's algorithm on the
broker: it sends a small segment only when all it sent before is
acknowledged) or something else. Then the PUBLISHes that arrived per round
trip.
   mqtt_capture.py FILE [RTT_MS]   (RTT_MS: the link's round trip, 300)"""
import bisect
import struct
import sys


def read_segments(path):
    """(time, from_station, seq, ack, payload) of every TCP segment of the
    first connection in the capture (the first SYN's); wan_bench.sh makes
    one per burst, so the first burst is the one read."""
    out = []
    broker_port = station_port = None
    with open(path, 'rb') as f:
        if len(f.read(24)) < 24:
            return out
        while True:
            h = f.read(16)
            if len(h) < 16:
                break
            ts, tu, incl, _ = struct.unpack('<IIII', h)
            d = f.read(incl)
            if len(d) < 34 or d[12:14] != b'\x08\x00':
                continue
            ip = d[14:]
            ihl = (ip[0] & 15) * 4
            if ip[9] != 6:
                continue
            tot = struct.unpack('>H', ip[2:4])[0]
            tcp = ip[ihl:]
            sp, dp, seq, ack = struct.unpack('>HHII', tcp[:12])
            flags = tcp[13]
            if broker_port is None and flags & 0x02 and not flags & 0x10:
                broker_port, station_port = dp, sp
            if broker_port is None or {sp, dp} != {broker_port, station_port}:
                continue
            off = (tcp[12] >> 4) * 4
            out.append((ts + tu / 1e6, dp == broker_port, seq, ack, bytes(ip[ihl + off:tot])))
    return out


def packets(segs, from_station):
    """The MQTT packets of one direction: (time of the segment that completed
    it, type, packet id). Each byte is taken from its first copy."""
    buf = b''
    starts = []  # (offset in buf, time)
    nxt = None
    for t, fs, seq, _, pl in segs:
        if fs != from_station or not pl:
            continue
        if nxt is None:
            nxt = seq
        rel = (seq - nxt) & 0xffffffff
        if rel > 1 << 31:
            cut = (nxt - seq) & 0xffffffff
            if cut >= len(pl):
                continue
            pl = pl[cut:]
        elif rel > 0:
            continue
        starts.append((len(buf), t))
        buf += pl
        nxt = (nxt + len(pl)) & 0xffffffff
    out = []
    i = 0
    offsets = [o for o, _ in starts]
    while i + 2 <= len(buf):
        typ, q = buf[i] >> 4, (buf[i] >> 1) & 3
        n, mul, j = 0, 1, i + 1
        while j < len(buf):
            n += (buf[j] & 127) * mul
            mul *= 128
            if not buf[j] & 128:
                break
            j += 1
        start, end = j + 1, j + 1 + n
        if end > len(buf):
            break
        t = starts[bisect.bisect_right(offsets, end - 1) - 1][1]
        mid = None
        if typ == 3 and q:
            tl = struct.unpack('>H', buf[start:start + 2])[0]
            mid = struct.unpack('>H', buf[start + 2 + tl:start + 4 + tl])[0]
        elif typ in (4, 5, 6, 7):
            mid = struct.unpack('>H', buf[start:start + 2])[0]
        out.append((t, typ, mid))
        i = end
    return out


def main():
    segs = read_segments(sys.argv[1])
    rtt = (float(sys.argv[2]) if len(sys.argv) > 2 else 300.0) / 1000
    up, down = packets(segs, True), packets(segs, False)
    pub = {m: t for t, ty, m in up if ty == 3 and m is not None}
    rel = {m: t for t, ty, m in up if ty == 6}
    if not pub:
        print('no PUBLISH of the station in the capture')
        return
    answers = {}
    for t, ty, m in down:
        if ty in (4, 5, 7):
            answers.setdefault((ty, m), t)
    station = [(t, ack, len(pl)) for t, fs, _, ack, pl in segs if fs]
    station_t = [s[0] for s in station]
    broker_data = [(t, seq, len(pl)) for t, fs, seq, _, pl in segs if not fs and pl]
    at_once, held, waits, by_ack = 0, 0, [], 0
    for (ty, m), t in answers.items():
        src = pub.get(m) if ty in (4, 5) else rel.get(m)
        if src is None:
            continue
        if t - src <= 0.005:
            at_once += 1
            continue
        held += 1
        waits.append((t - src) * 1000)
        # what the station sent just before the answer left
        k = bisect.bisect_right(station_t, t + 0.0005) - 1
        before = [b for b in broker_data if b[0] < t - 0.0005]
        if k >= 0 and before:
            prev_end = (before[-1][1] + before[-1][2]) & 0xffffffff
            if ((station[k][1] - prev_end) & 0xffffffff) < 1 << 31:
                by_ack += 1
    waits.sort()
    print('broker answers: %d left at once, %d held (median %.0f ms, longest %.0f ms); '
          '%d of the held ones left right after the station acknowledged the broker\'s '
          'previous segment' % (at_once, held, waits[len(waits) // 2] if waits else 0,
                                waits[-1] if waits else 0, by_ack))
    sizes = sorted(n for _, _, n in broker_data)
    print('broker segments with data: %d, median %d bytes' % (len(sizes), sizes[len(sizes) // 2]))
    t0 = min(pub.values())
    per = {}
    for t in pub.values():
        per[int((t - t0) / rtt)] = per.get(int((t - t0) / rtt), 0) + 1
    print('PUBLISHes arriving per round trip of %.0f ms (%d in all, %.2f s):' %
          (rtt * 1000, len(pub), max(pub.values()) - t0))
    print(' '.join(str(per.get(i, 0)) for i in range(max(per) + 1)))


if __name__ == '__main__':
    main()
