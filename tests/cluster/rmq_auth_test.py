#!/usr/bin/python3
"""The HTTP sign-in backend of the RabbitMQ cluster (tools/rmq_auth) as RabbitMQ asks it.

The backend runs as its own process on a free loopback port, and every case
is one form-encoded request on one of its four paths, as RabbitMQ's
rabbitmq_auth_backend_http makes them (POST, and GET once): the station's
sign-in rule (user = serial, client id "<serial>|signmethod=hmacsha1|
timestamp=<digits>", password = Base64(HMAC-SHA1(raw password, client id))),
the cloud user, and what a station may read and write. The record and the
backend's own output must hold no password of any kind.

  rmq_auth_test.py SOURCE_DIR
"""
import base64
import hashlib
import hmac
import os
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../..")
BACKEND = os.path.join(SOURCE, "tools/rmq_auth/rmq_auth.py")

RAW = {"FL000001": "rp-one-0123456789", "FL000002": "rp-two-9876543210"}
CLOUD_PASSWORD = "cl-secret-55aa"


def cid(serial, stamp="1798217511235"):
    return "%s|signmethod=hmacsha1|timestamp=%s" % (serial, stamp)


def derived(raw, client_id):
    return base64.b64encode(hmac.new(raw.encode(), client_id.encode(), hashlib.sha1).digest()).decode()


GOOD = derived(RAW["FL000001"], cid("FL000001"))


class Backend(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.tmp.name
        with open(d + "/devices", "w") as f:
            f.write("# stations\n\n" + "".join("%s %s\n" % kv for kv in RAW.items()) +
                    "FL000003 rp-three-5555 20000\n")
        with open(d + "/cloud.password", "w") as f:
            f.write(CLOUD_PASSWORD + "\n")
        cls.record = d + "/record"
        cls.out = open(d + "/out", "w+")
        cls.proc = subprocess.Popen(
            ["/usr/bin/python3", BACKEND, "--port", "0", "--devices", d + "/devices",
             "--cloud-password-file", d + "/cloud.password", "--record", cls.record,
             "--ready", d + "/ready"], stdout=cls.out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while not os.path.exists(d + "/ready"):
            if cls.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the backend did not start: " + open(d + "/out").read())
            time.sleep(0.02)
        with open(d + "/ready") as f:
            cls.base = "http://127.0.0.1:%d" % int(f.read())

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(10)
        cls.out.close()
        cls.tmp.cleanup()

    def ask(self, path, method="POST", **params):
        body = urllib.parse.urlencode(params)
        if method == "GET":
            req = urllib.request.Request(self.base + path + "?" + body)
        else:
            req = urllib.request.Request(self.base + path, data=body.encode(), method="POST")
            req.add_header("Content-Type", "application/x-www-form-urlencoded")
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def record_lines(self):
        with open(self.record) as f:
            return f.read().splitlines()

    def test_sign_in(self):
        # (what, parameters, answer, record line)
        cases = [
            ("the station's own sign-in",
             dict(username="FL000001", password=GOOD, client_id=cid("FL000001")),
             "allow", "accept FL000001 " + cid("FL000001")),
            ("a new timestamp, its own password",
             dict(username="FL000002", password=derived(RAW["FL000002"], cid("FL000002", "1")),
                  client_id=cid("FL000002", "1")), "allow", "accept FL000002 " + cid("FL000002", "1")),
            ("another station's raw password",
             dict(username="FL000001", password=derived(RAW["FL000002"], cid("FL000001")),
                  client_id=cid("FL000001")), "deny", "refuse FL000001 bad-password"),
            ("the password of another client id",
             dict(username="FL000001", password=derived(RAW["FL000001"], cid("FL000001", "2")),
                  client_id=cid("FL000001")), "deny", "refuse FL000001 bad-password"),
            ("the raw password itself",
             dict(username="FL000001", password=RAW["FL000001"], client_id=cid("FL000001")),
             "deny", "refuse FL000001 bad-password"),
            ("an empty password", dict(username="FL000001", password="", client_id=cid("FL000001")),
             "deny", "refuse FL000001 bad-password"),
            ("another station's client id",
             dict(username="FL000001", password=derived(RAW["FL000001"], cid("FL000002")),
                  client_id=cid("FL000002")), "deny", "refuse FL000001 bad-client-id"),
            ("letters in the timestamp",
             dict(username="FL000001", password=derived(RAW["FL000001"], cid("FL000001", "12a")),
                  client_id=cid("FL000001", "12a")), "deny", "refuse FL000001 bad-client-id"),
            ("no timestamp digits",
             dict(username="FL000001", password=derived(RAW["FL000001"], cid("FL000001", "")),
                  client_id=cid("FL000001", "")), "deny", "refuse FL000001 bad-client-id"),
            ("another sign method",
             dict(username="FL000001", client_id="FL000001|signmethod=hmacmd5|timestamp=1",
                  password=derived(RAW["FL000001"], "FL000001|signmethod=hmacmd5|timestamp=1")),
             "deny", "refuse FL000001 bad-client-id"),
            ("no client id passed", dict(username="FL000001", password=GOOD), "deny",
             "refuse FL000001 no-client-id"),
            ("an unknown serial",
             dict(username="FL000009", password=derived("x", cid("FL000009")), client_id=cid("FL000009")),
             "deny", "refuse FL000009 unknown-user"),
            ("the cloud user", dict(username="cloud", password=CLOUD_PASSWORD, client_id="any"),
             "allow", "accept cloud cloud"),
            ("the cloud user, wrong password", dict(username="cloud", password=CLOUD_PASSWORD + "x"),
             "deny", "refuse cloud bad-password"),
        ]
        for what, params, answer, line in cases:
            with self.subTest(what):
                status, body = self.ask("/auth/user", **params)
                self.assertEqual((status, body), (200, answer))
                self.assertEqual(self.record_lines()[-1], line)
        with self.subTest("asked by GET, as RabbitMQ does by default"):
            self.assertEqual(self.ask("/auth/user", "GET", username="FL000001", password=GOOD,
                                      client_id=cid("FL000001")), (200, "allow"))

    def test_access(self):
        own_queue = "mqtt-subscription-%sqos1" % cid("FL000001")
        cmd_key = "iot.10045.FL000001.message.adviceDevice"
        # (what, path, parameters, answer); every request names the vhost "/" unless it says otherwise
        cases = [
            ("a station on the vhost", "/auth/vhost", dict(username="FL000001"), "allow"),
            ("a station on another vhost", "/auth/vhost", dict(username="FL000001", vhost="other"), "deny"),
            ("an unknown user on the vhost", "/auth/vhost", dict(username="nobody"), "deny"),
            ("the cloud on the vhost", "/auth/vhost", dict(username="cloud"), "allow"),
            ("a station publishes to amq.topic", "/auth/resource",
             dict(username="FL000001", resource="exchange", name="amq.topic", permission="write"), "allow"),
            ("a station configures an exchange", "/auth/resource",
             dict(username="FL000001", resource="exchange", name="amq.topic", permission="configure"),
             "deny"),
            ("a station writes to another exchange", "/auth/resource",
             dict(username="FL000001", resource="exchange", name="amq.direct", permission="write"), "deny"),
            ("a station makes its own subscription queue", "/auth/resource",
             dict(username="FL000001", resource="queue", name=own_queue, permission="configure"), "allow"),
            ("a station reads another station's queue", "/auth/resource",
             dict(username="FL000001", resource="queue", permission="read",
                  name="mqtt-subscription-%sqos1" % cid("FL000002")), "deny"),
            ("the cloud makes any queue", "/auth/resource",
             dict(username="cloud", resource="queue", name="mqtt-subscription-cloudqos1",
                  permission="configure"), "allow"),
            ("a station reads its command topic", "/auth/topic",
             dict(username="FL000001", resource="topic", name="amq.topic", permission="read",
                  routing_key=cmd_key), "allow"),
            ("a station reads another station's command topic", "/auth/topic",
             dict(username="FL000001", resource="topic", name="amq.topic", permission="read",
                  routing_key="iot.10045.FL000002.message.adviceDevice"), "deny"),
            ("a station reads every command topic", "/auth/topic",
             dict(username="FL000001", resource="topic", name="amq.topic", permission="read",
                  routing_key="iot.10045.*.message.adviceDevice"), "deny"),
            ("a station publishes a command", "/auth/topic",
             dict(username="FL000001", resource="topic", name="amq.topic", permission="write",
                  routing_key=cmd_key), "deny"),
            ("a station publishes a reply", "/auth/topic",
             dict(username="FL000001", resource="topic", name="amq.topic", permission="write",
                  routing_key="iot.10045.adviceDevice.reply"), "allow"),
            ("a station publishes a report", "/auth/topic",
             dict(username="FL000001", resource="topic", name="amq.topic", permission="write",
                  routing_key="iot.10045.message.report"), "allow"),
            ("a station publishes its availability", "/auth/topic",
             dict(username="FL000001", resource="topic", name="amq.topic", permission="write",
                  routing_key="iot.10045.FL000001.availability"), "allow"),
            ("a station publishes another's availability", "/auth/topic",
             dict(username="FL000001", resource="topic", name="amq.topic", permission="write",
                  routing_key="iot.10045.FL000002.availability"), "deny"),
            # The shared topics and the station's own ones, of its own product only.
            ("a station publishes another product's reply", "/auth/topic",
             dict(username="FL000001", resource="topic", name="amq.topic", permission="write",
                  routing_key="iot.20000.adviceDevice.reply"), "deny"),
            ("a station publishes another product's report", "/auth/topic",
             dict(username="FL000001", resource="topic", name="amq.topic", permission="write",
                  routing_key="iot.20000.message.report"), "deny"),
            ("a station publishes its availability under another product", "/auth/topic",
             dict(username="FL000001", resource="topic", name="amq.topic", permission="write",
                  routing_key="iot.20000.FL000001.availability"), "deny"),
            ("a station reads its command topic under another product", "/auth/topic",
             dict(username="FL000001", resource="topic", name="amq.topic", permission="read",
                  routing_key="iot.20000.FL000001.message.adviceDevice"), "deny"),
            ("a station reads a command topic of any product", "/auth/topic",
             dict(username="FL000001", resource="topic", name="amq.topic", permission="read",
                  routing_key="iot.*.FL000001.message.adviceDevice"), "deny"),
            ("a station of the product its line names publishes a report", "/auth/topic",
             dict(username="FL000003", resource="topic", name="amq.topic", permission="write",
                  routing_key="iot.20000.message.report"), "allow"),
            ("a station of the product its line names reads its commands", "/auth/topic",
             dict(username="FL000003", resource="topic", name="amq.topic", permission="read",
                  routing_key="iot.20000.FL000003.message.adviceDevice"), "allow"),
            ("a station of the product its line names publishes to the default product", "/auth/topic",
             dict(username="FL000003", resource="topic", name="amq.topic", permission="write",
                  routing_key="iot.10045.message.report"), "deny"),
            ("the cloud publishes a command", "/auth/topic",
             dict(username="cloud", resource="topic", name="amq.topic", permission="write",
                  routing_key=cmd_key), "allow"),
            ("an unknown path", "/auth/other", dict(username="cloud"), "deny"),
        ]
        for what, path, params, answer in cases:
            with self.subTest(what):
                params.setdefault("vhost", "/")
                status, body = self.ask(path, **params)
                self.assertEqual(body, answer)
                self.assertEqual(status, 404 if path == "/auth/other" else 200)
        refused = [l for l in self.record_lines() if l.startswith("refuse-")]
        self.assertIn("refuse-topic FL000001 write " + cmd_key, refused)
        self.assertIn("refuse-resource FL000001 exchange amq.direct write", refused)

    def test_zz_no_secret_written(self):
        # Runs last (unittest sorts by name): by then every case above has been asked.
        self.out.flush()
        with open(self.out.name) as f:
            written = f.read()
        written += "\n".join(self.record_lines())
        secrets = list(RAW.values()) + [CLOUD_PASSWORD, GOOD,
                                        derived(RAW["FL000002"], cid("FL000002", "1"))]
        for s in secrets:
            self.assertNotIn(s, written)
        self.assertGreater(len(self.record_lines()), 10)


if __name__ == "__main__":
    unittest.main(verbosity=1)
