"""tagstation-web's safety settings against the real program: the strict
settings parser (a table of bad files, each refused with its line and
reason), the rule that another address than loopback needs TLS and a
password, --hash-password, and the page over TLS with a password: refused
without it or with a wrong one, served with it, and neither the password
nor its hash ever in the program's output.

  auth_test.py BUILD_DIR"""
import base64
import os
import re
import socket
import ssl
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_rig  # noqa: E402

BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.abspath("build")
WEB = os.path.join(BUILD, "tagstation-web")
PASSWORD = "rig-" + os.urandom(9).hex()


def run(args, stdin=""):
    return subprocess.run([WEB] + args, input=stdin, capture_output=True, text=True, timeout=60)


class SettingsTest(unittest.TestCase):
    def setUp(self):
        self.rig = web_rig.Rig(BUILD)

    def tearDown(self):
        self.rig.close()

    def check(self, text):
        path = self.rig.path("web.conf")
        with open(path, "w") as f:
            f.write(text)
        return run(["--check", "-c", path])

    def test_bad_files_are_refused(self):
        cases = [
            ("unknown key", "listen_adress = 127.0.0.1\n", r":1: unknown key \"listen_adress\""),
            ("twice", "listen_port = 1\nlisten_port = 2\n", r":2: listen_port given twice"),
            ("not key = value", "listen_port 8080\n", r":1: not \"key = value\""),
            ("port out of range", "listen_port = 65536\n", r":1: listen_port out of range"),
            ("not a number", "max_viewers = two\n", r":1: max_viewers wants a number"),
            ("too many viewers", "max_viewers = 4\n", r":1: max_viewers out of range"),
            ("relative path", "control_socket = run/control\n", r"wants an absolute path"),
            ("not an address", "listen_address = localhost\n", r"wants an IPv4 or IPv6 address"),
            ("not a hash", "password_hash = secret\n", r"wants a line made by tagstation-web"),
            ("other address without tls", "listen_address = 0.0.0.0\n", r"needs tls_cert and tls_key"),
            ("certificate without key", "tls_cert = /etc/hostname\n", r"tls_cert and tls_key go together"),
        ]
        for name, text, want in cases:
            with self.subTest(name):
                r = self.check(text)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertRegex(r.stderr, want)
        self.assertEqual(self.check("# defaults\n\nlisten_port = 9000\n").returncode, 0)

    def test_hash_password(self):
        r = run(["--hash-password"], PASSWORD + "\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"^password_hash = pbkdf2-sha256\$200000\$[0-9a-f]{32}\$[0-9a-f]{64}\n$")
        self.assertNotIn(PASSWORD, r.stdout + r.stderr)
        # A fresh salt each time.
        self.assertNotEqual(r.stdout, run(["--hash-password"], PASSWORD + "\n").stdout)
        self.assertEqual(run(["--hash-password"], "\n").returncode, 2)


class TlsPasswordTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = web_rig.Rig(BUILD)
        key, cert = cls.rig.path("key.pem"), cls.rig.path("cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                        "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
        cls.hash_line = run(["--hash-password"], PASSWORD + "\n").stdout.strip()
        cls.hash = cls.hash_line.split(" = ", 1)[1]
        cls.url = cls.rig.start_web([cls.hash_line, "tls_cert = " + cert, "tls_key = " + key],
                                    control=cls.rig.path("no-station"))
        cls.port = int(cls.url.rstrip("/").rsplit(":", 1)[1])
        cls.ctx = ssl.create_default_context(cafile=cert)

    @classmethod
    def tearDownClass(cls):
        cls.rig.close()

    def get(self, auth=None):
        s = self.ctx.wrap_socket(socket.create_connection(("127.0.0.1", self.port), 10),
                                 server_hostname="127.0.0.1")
        head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        if auth is not None:
            head += "Authorization: Basic %s\r\n" % base64.b64encode(auth.encode()).decode()
        s.sendall((head + "\r\n").encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        return int(re.match(rb"HTTP/1\.1 (\d+)", data).group(1)), data

    def test_password_needed(self):
        self.assertTrue(self.url.startswith("https://"), self.url)
        for name, auth, want in (("none", None, 401), ("wrong", "tech:wrong-" + PASSWORD, 401),
                                 ("empty", "tech:", 401), ("right", "tech:" + PASSWORD, 200),
                                 ("right again (remembered)", "any:" + PASSWORD, 200),
                                 ("wrong after right", "tech:" + PASSWORD + "x", 401)):
            with self.subTest(name):
                status, data = self.get(auth)
                self.assertEqual(status, want, data[:200])
                if want == 401:
                    self.assertIn(b'WWW-Authenticate: Basic realm="tagstation"', data)

    def test_plain_http_is_not_served(self):
        status, _ = __import__("hostile_test").exchange(self.port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertNotEqual(status, 200)

    def test_no_secret_in_the_output(self):
        self.get("tech:" + PASSWORD)
        self.get("tech:nope")
        out = self.rig.read("web.out")
        self.assertNotIn(PASSWORD, out)
        self.assertNotIn(self.hash.split("$")[-1], out)
        self.assertIn("password set", out)


if __name__ == "__main__":
    r = unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[2:], exit=False)
    sys.exit(0 if r.result.wasSuccessful() else 1)
