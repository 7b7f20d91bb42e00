#!/usr/bin/python3
"""HTTP authentication backend for RabbitMQ (rabbitmq_auth_backend_http), a test tool.

Checks the station's sign-in at a RabbitMQ broker the way tools/mosq_auth
checks it at mosquitto: the user name is a station serial number listed in
the devices file, the client identifier has the form
"<serial>|signmethod=hmacsha1|timestamp=<digits>", and the password is
Base64(HMAC-SHA1(key = raw password of that serial, message = client id)).
RabbitMQ 3.10's MQTT plugin passes the MQTT client identifier to this backend
as the request parameter "client_id" beside "username" and "password"; a
sign-in without it is refused ("no-client-id"), so a broker that stopped
passing it shows at once.

Besides the stations there is one cloud user, "cloud", whose password is the
first line of --cloud-password-file; it may do everything.

Serves on 127.0.0.1 only, the four paths of the backend (GET or POST, form
parameters):
  /auth/user      username, password, client_id -> "allow" or "deny"
  /auth/vhost     username, vhost               -> "allow" for a known user on
                                                   --vhost (default "/")
  /auth/resource  username, vhost, resource, name, permission
                  stations: exchange amq.topic (read, write) and their own
                  subscription queues ("mqtt-subscription-<client id>qos<n>",
                  any permission); the cloud user: everything
  /auth/topic     username, vhost, resource, name, permission, routing_key
                  stations: write iot.<product>.adviceDevice.reply,
                  iot.<product>.message.report and
                  iot.<product>.<serial>.availability; read
                  iot.<product>.<serial>.message.adviceDevice (the MQTT
                  plugin turns "/" into "."), where <product> is the
                  station's own product (the third word of its line in the
                  devices file, otherwise --product, default 10045); the
                  cloud user: everything

Record (--record, optional, only tests read it), one line per decision that
matters: "accept <serial> <client id>", "accept cloud cloud", "refuse <user>
<reason>" for a sign-in, "refuse-resource <user> <resource> <name>
<permission>" and "refuse-topic <user> <permission> <routing key>". It never
holds a password. Nothing is printed per request.

--ready FILE is made once the server listens (its port is in it), so a
starter waits for the file instead of polling the port.
"""
import argparse
import base64
import hashlib
import hmac
import http.server
import os
import re
import socketserver
import sys
import threading
import urllib.parse

CLIENT_ID_MIDDLE = "|signmethod=hmacsha1|timestamp="
CLOUD_USER = "cloud"


def load_devices(path, product):
    """({serial: raw password}, {serial: product}) from '<serial> <raw password> [<product>]' lines
    (`product` where a line names none); None when unreadable or malformed."""
    devices, products = {}, {}
    try:
        with open(path) as f:
            for line in f:
                if not line.strip() or line.startswith("#"):
                    continue
                parts = line.split()
                if len(parts) not in (2, 3):
                    return None
                devices[parts[0]] = parts[1]
                products[parts[0]] = parts[2] if len(parts) == 3 else product
    except OSError:
        return None
    return devices, products


def expected_password(raw, client_id):
    mac = hmac.new(raw.encode(), client_id.encode(), hashlib.sha1).digest()
    return base64.b64encode(mac).decode()


def client_id_ok(client_id, serial):
    prefix = serial + CLIENT_ID_MIDDLE
    if not client_id.startswith(prefix):
        return False
    digits = client_id[len(prefix):]
    return digits != "" and digits.isascii() and digits.isdigit()


class Backend:
    def __init__(self, devices, products, cloud_password, vhost, record_path):
        self.devices = devices
        self.products = products
        self.cloud_password = cloud_password
        self.vhost = vhost
        self.record_path = record_path
        self.lock = threading.Lock()

    def record(self, line):
        if not self.record_path:
            return
        with self.lock:
            with open(self.record_path, "a") as f:
                f.write(line + "\n")

    def known(self, user):
        return user == CLOUD_USER and self.cloud_password is not None or user in self.devices

    def user(self, p):
        user = p.get("username", "")
        password = p.get("password", "")
        if user == CLOUD_USER and self.cloud_password is not None:
            ok = hmac.compare_digest(password.encode(), self.cloud_password.encode())
            self.record("accept cloud cloud" if ok else "refuse cloud bad-password")
            return ok
        raw = self.devices.get(user)
        if raw is None:
            self.record("refuse %s unknown-user" % (user or "(none)"))
            return False
        client_id = p.get("client_id")
        if client_id is None:
            self.record("refuse %s no-client-id" % user)
            return False
        if not client_id_ok(client_id, user):
            self.record("refuse %s bad-client-id" % user)
            return False
        if not hmac.compare_digest(password.encode(), expected_password(raw, client_id).encode()):
            self.record("refuse %s bad-password" % user)
            return False
        self.record("accept %s %s" % (user, client_id))
        return True

    def vhost_ok(self, p):
        return self.known(p.get("username", "")) and p.get("vhost", "") == self.vhost

    def resource(self, p):
        user = p.get("username", "")
        if not self.known(user) or p.get("vhost", "") != self.vhost:
            return False
        if user == CLOUD_USER:
            return True
        kind, name, perm = p.get("resource", ""), p.get("name", ""), p.get("permission", "")
        ok = False
        if kind == "exchange":
            ok = name == "amq.topic" and perm in ("read", "write")
        elif kind == "queue":
            ok = re.fullmatch(re.escape("mqtt-subscription-" + user + CLIENT_ID_MIDDLE) +
                              r"[0-9]+qos[0-9]", name) is not None
        if not ok:
            self.record("refuse-resource %s %s %s %s" % (user, kind, name, perm))
        return ok

    def topic(self, p):
        user = p.get("username", "")
        if not self.known(user) or p.get("vhost", "") != self.vhost:
            return False
        if user == CLOUD_USER:
            return True
        perm, key = p.get("permission", ""), p.get("routing_key", "")
        parts = key.split(".")
        ok = False
        product = self.products.get(user)
        if p.get("name", "") == "amq.topic" and len(parts) >= 4 and parts[:2] == ["iot", product]:
            rest = parts[2:]
            if perm == "write":
                ok = rest in (["adviceDevice", "reply"], ["message", "report"], [user, "availability"])
            elif perm == "read":
                ok = rest == [user, "message", "adviceDevice"]
        if not ok:
            self.record("refuse-topic %s %s %s" % (user, perm, key))
        return ok


def make_handler(backend):
    routes = {
        "/auth/user": backend.user,
        "/auth/vhost": backend.vhost_ok,
        "/auth/resource": backend.resource,
        "/auth/topic": backend.topic,
    }

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"  # keep-alive: the broker reuses its connections

        def log_message(self, fmt, *args):  # noqa: A003 - no request line ever reaches a log
            pass

        def answer(self, params):
            path = urllib.parse.urlsplit(self.path).path
            check = routes.get(path)
            if check is None:
                self.send_response(404)
                body = b"deny"
            else:
                self.send_response(200)
                body = b"allow" if check(params) else b"deny"
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):  # noqa: N802 - the http.server interface
            query = urllib.parse.urlsplit(self.path).query
            self.answer(dict(urllib.parse.parse_qsl(query, keep_blank_values=True)))

        def do_POST(self):  # noqa: N802
            try:
                n = int(self.headers.get("Content-Length", "0"))
            except ValueError:
                n = 0
            body = self.rfile.read(max(0, min(n, 65536))).decode("utf-8", "replace")
            self.answer(dict(urllib.parse.parse_qsl(body, keep_blank_values=True)))

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--port", type=int, default=0, help="TCP port on 127.0.0.1 (0: a free one)")
    ap.add_argument("--devices", required=True, help="'<serial> <raw password> [<product>]' a line")
    ap.add_argument("--product", default="10045", help="the product of a station whose line names none")
    ap.add_argument("--cloud-password-file", default="", help="the cloud user's password (first line)")
    ap.add_argument("--vhost", default="/")
    ap.add_argument("--record", default="")
    ap.add_argument("--ready", default="")
    a = ap.parse_args()
    loaded = load_devices(a.devices, a.product)
    if loaded is None:
        print("rmq_auth: cannot read the devices file %s" % a.devices, file=sys.stderr)
        return 1
    devices, products = loaded
    cloud = None
    if a.cloud_password_file:
        try:
            with open(a.cloud_password_file) as f:
                cloud = f.readline().strip()
        except OSError:
            print("rmq_auth: cannot read %s" % a.cloud_password_file, file=sys.stderr)
            return 1
    backend = Backend(devices, products, cloud, a.vhost, a.record)
    server = Server(("127.0.0.1", a.port), make_handler(backend))
    if a.ready:
        tmp = a.ready + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % server.server_address[1])
        os.replace(tmp, a.ready)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
