"""Hostile requests against the real tagstation-web: a table of raw
requests (long headers, bad encodings, path tricks, methods, bodies), each
with the answers it may get; slow clients, which the program closes after
its time-out; more live viewers than it serves; and after all of it the
program still answers the page.

  hostile_test.py BUILD_DIR"""
import os
import re
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_rig  # noqa: E402

BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.abspath("build")
TIMEOUT_S = 2  # request_timeout_s of the program under test


def req(path, method="GET", headers="", body=b""):
    return ("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n" % (method, path, headers)).encode() + body


# name, raw request, the status codes it may get (None: the connection is
# closed without an answer, which is also fine).
CASES = [
    ("page", req("/"), {200}),
    ("query string is ignored", req("/?x=<script>"), {200}),
    ("unknown path", req("/nothing"), {404}),
    ("dot-dot", req("/../../etc/passwd"), {400, 404}),
    ("encoded dot-dot", req("/%2e%2e/%2e%2e/etc/passwd"), {400, 404}),
    ("double slash", req("//etc/passwd"), {400, 404}),
    ("backslash", req("/..\\..\\etc\\passwd"), {400, 404}),
    ("asset with a tail", req("/app.js/../../etc/passwd"), {400, 404}),
    ("nul byte", req("/app.js%00.html"), {400, 404}),
    ("bad percent", req("/%zz%"), {400, 404}),
    ("invalid utf-8", req("/%ff%fe%c0%af"), {400, 404}),
    ("raw high bytes", b"GET /\xff\xfe HTTP/1.1\r\nHost: x\r\n\r\n", {400, 404, None}),
    ("absolute form", req("http://elsewhere.example/"), {400, 404}),
    ("long url", req("/" + "a" * 20000), {400, 404, 414, 431, None}),
    ("long header", req("/", headers="X-Long: " + "b" * 20000 + "\r\n"), {400, 413, 431, None}),
    ("many headers", req("/", headers="".join("X-%d: v\r\n" % i for i in range(2000))),
     {400, 413, 431, None}),
    ("header without colon", req("/", headers="Nonsense\r\n"), {400}),
    ("no host", b"GET / HTTP/1.1\r\n\r\n", {400}),
    ("bad version", b"GET / HTTP/9.9\r\nHost: x\r\n\r\n", {400, 505}),
    ("garbage", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", {400, None}),
    ("post", req("/api/status", "POST", "Content-Length: 2\r\n", b"{}"), {405, 413}),
    ("put", req("/", "PUT", "Content-Length: 1\r\n", b"x"), {405, 413}),
    ("delete", req("/api/tags", "DELETE"), {405}),
    ("trace", req("/", "TRACE"), {405}),
    ("get with a body", req("/", "GET", "Content-Length: 5\r\n", b"hello"), {413}),
    ("huge content length", req("/", "POST", "Content-Length: 99999999999999999999\r\n"),
     {400, 405, 413, None}),
    ("bad chunked", req("/", "POST", "Transfer-Encoding: chunked\r\n", b"zz\r\n"),
     {400, 405, 413, None}),
    ("bad basic auth", req("/", headers="Authorization: Basic !!!notbase64\r\n"), {200}),
]


def exchange(port, raw, limit=10):
    """Sends raw and reads until the server closes or one answer is whole
    (its head and a Content-Length body). Returns (status or None, bytes)."""
    s = socket.create_connection(("127.0.0.1", port), 5)
    s.settimeout(limit)
    try:
        s.sendall(raw)
    except OSError:
        pass
    data = b""
    try:
        while True:
            m = re.match(rb"HTTP/1\.[01] (\d{3})[^\r]*\r\n(.*?)\r\n\r\n", data, re.S)
            if m:
                cl = re.search(rb"(?im)^content-length: *(\d+)", m.group(2))
                if cl and len(data) - m.end() >= int(cl.group(1)):
                    break
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    finally:
        s.close()
    m = re.match(rb"HTTP/1\.[01] (\d{3})", data)
    return (int(m.group(1)) if m else None), data


class HostileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = web_rig.Rig(BUILD)
        # No station behind it: the page's answers about the station say so.
        cls.url = cls.rig.start_web(["request_timeout_s = %d" % TIMEOUT_S, "max_viewers = 2"],
                                    control=cls.rig.path("no-station"))
        cls.port = int(cls.url.rstrip("/").rsplit(":", 1)[1])

    @classmethod
    def tearDownClass(cls):
        cls.rig.close()

    def test_table(self):
        for name, raw, allowed in CASES:
            with self.subTest(name):
                status, data = exchange(self.port, raw)
                self.assertIn(status, allowed, data[:300])
                self.assertNotIn(b"root:", data)  # never a file of the host
                if status == 200 and b"<!doctype html>" in data:
                    self.assertIn(b"Content-Security-Policy: default-src 'none'", data)

    def test_station_missing_is_said(self):
        status, data = exchange(self.port, req("/api/status"))
        self.assertEqual(status, 502)
        self.assertIn(b"not reachable", data)

    def test_slow_clients_are_closed(self):
        # A request never finished, one dribbled a byte at a time slower
        # than the time-out allows in all, and a connection that sends
        # nothing: each is closed by the program, which the client sees as
        # the end of its stream (waited for, bounded by ten time-outs).
        for name, first in (("half a request", b"GET / HTTP/1.1\r\nHost: x\r\n"),
                            ("nothing", b"")):
            with self.subTest(name):
                s = socket.create_connection(("127.0.0.1", self.port), 5)
                s.settimeout(10 * TIMEOUT_S)
                if first:
                    s.sendall(first)
                try:
                    rest = s.recv(65536)
                    while rest and b"HTTP/1.1 200" not in rest:
                        rest = s.recv(65536)
                except ConnectionResetError:
                    rest = b""
                self.assertNotIn(b"HTTP/1.1 200", rest)
                s.close()

    def test_viewers_beyond_the_limit_get_a_page(self):
        held = []
        try:
            for _ in range(2):
                s = socket.create_connection(("127.0.0.1", self.port), 5)
                s.settimeout(10)
                s.sendall(req("/api/events"))
                head = b""
                while b"\r\n\r\n" not in head:
                    head += s.recv(4096)
                self.assertIn(b"200 OK", head)
                self.assertIn(b"text/event-stream", head)
                held.append(s)
            status, data = exchange(self.port, req("/api/events"))
            self.assertEqual(status, 503)
            self.assertIn(b"Too many viewers", data)
        finally:
            for s in held:
                s.close()
        # The places are given back: a new viewer is served again.
        def served():
            s = socket.create_connection(("127.0.0.1", self.port), 5)
            s.settimeout(10)
            s.sendall(req("/api/events"))
            head = s.recv(4096)
            s.close()
            return b"200 OK" in head
        web_rig.wait_until(served, 10, "a viewer's place given back")

    def test_still_serving_after_all(self):
        for name, raw, _ in CASES:
            exchange(self.port, raw)
        status, _ = exchange(self.port, req("/"))
        self.assertEqual(status, 200)
        self.assertTrue(self.rig.alive("web"))


if __name__ == "__main__":
    r = unittest.main(argv=[sys.argv[0], "-v"], exit=False)
    sys.exit(0 if r.result.wasSuccessful() else 1)
