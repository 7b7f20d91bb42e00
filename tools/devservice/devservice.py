#!/usr/bin/env python3
"""HTTPS double of the cloud device service, for tests only.

Serves POST /device/modifyRegisterInfo on 127.0.0.1 over TLS and checks the
raw-password request the way the cloud does:
  - header x-appKey equals --app-key,
  - header x-datadigest equals Base64(MD5(spaced JSON of the request object
    followed by --app-secret)), the spaced form being json-c's
    '{ "deviceId": "SN", "oldPassword": "OLD" }',
  - the body is the compact form '{"deviceId":"SN","oldPassword":"OLD"}'
    and holds no blank at all,
  - Content-Type is application/json.
A good request is answered (mode "ok") with one line
'{"code":200,"result":{"password":"<--password>"}}' and a line end. A request
that fails a check gets status 401 and '{"code":401,"message":"<reason>"}'.

--mode chooses what a good request gets instead, for failure tests:
  ok             the answer above
  slow           the answer above after --delay seconds
  hang           nothing, the connection stays open
  close          the connection is closed without an answer
  garbage        a line that is not JSON
  huge           one line of --huge-bytes characters (no JSON)
  multiline      the answer object spread over several lines
  result_string  "result" is a plain string, not an object
  long_password  a password of 64 characters
  number_password   "password" is the number 12345678
  error_password    status 500, the answer carrying the password all the same
  null_password     "password" is null
  null_text         "password" is the text "null"
  object_password   "password" is an object holding the password
  escaped_newline   the password with an escaped line break in the middle
  raw_newline       the password with a raw CR LF in the middle (the JSON text
                    spans two lines)

--devices FILE serves many stations (a fleet): one station a line,
"<serial> <password>"; the request's deviceId picks the line (an unknown one
gets the verdict unknown-device), --old-password is shared by all, and
--serial and --password are then not needed.

Every request appends one line to --record: "request <verdict>" where verdict
is ok, bad-path, bad-key, bad-digest, bad-body, bad-type or unknown-device. No secret is ever
written there or to standard output.
"""
import argparse
import base64
import hashlib
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time


def json_c_string(text):
    # json-c escapes the slash as \/ ; otherwise standard JSON escaping.
    return json.dumps(text, ensure_ascii=False).replace("/", "\\/")


def spaced_request(serial, old):
    return '{ "deviceId": %s, "oldPassword": %s }' % (json_c_string(serial), json_c_string(old))


def compact_request(serial, old):
    return '{"deviceId":%s,"oldPassword":%s}' % (json_c_string(serial), json_c_string(old))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "devservice-double"

    def log_message(self, fmt, *args):  # silence the default access log
        pass

    def record(self, verdict):
        opts = self.server.opts
        if opts.record:
            with self.server.lock:
                with open(opts.record, "a") as f:
                    f.write("request %s\n" % verdict)

    def answer(self, status, text):
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    def device(self, body):
        """The serial and password the request is checked against."""
        opts = self.server.opts
        if self.server.devices is None:
            return opts.serial, opts.password
        try:
            serial = json.loads(body.decode()).get("deviceId")
        except (ValueError, UnicodeDecodeError, AttributeError):
            serial = None
        if serial not in self.server.devices:
            return None, None
        return serial, self.server.devices[serial]

    def check(self, body, serial):
        opts = self.server.opts
        if self.path != "/device/modifyRegisterInfo":
            return "bad-path"
        if self.headers.get("x-appKey") != opts.app_key:
            return "bad-key"
        if serial is None:
            return "unknown-device"
        signing = spaced_request(serial, opts.old_password) + opts.app_secret
        digest = base64.b64encode(hashlib.md5(signing.encode()).digest()).decode()
        if self.headers.get("x-datadigest") != digest:
            return "bad-digest"
        if body != compact_request(serial, opts.old_password).encode() or b" " in body:
            return "bad-body"
        if self.headers.get("Content-Type") != "application/json":
            return "bad-type"
        return "ok"

    def do_POST(self):
        opts = self.server.opts
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(min(length, 65536))
        serial, password = self.device(body)
        verdict = self.check(body, serial)
        self.record(verdict)
        if verdict != "ok":
            self.answer(401, '{"code":401,"message":"%s"}\n' % verdict)
            return
        mode = opts.mode
        if mode == "slow":
            time.sleep(opts.delay)
            mode = "ok"
        if mode == "ok":
            self.answer(200, '{"code":200,"result":{"password":%s}}\n' % json.dumps(password))
        elif mode == "hang":
            while True:
                time.sleep(3600)
        elif mode == "close":
            self.close_connection = True
            self.connection.close()
        elif mode == "garbage":
            self.answer(200, "<html>this is not json</html>\n")
        elif mode == "huge":
            self.answer(200, "x" * opts.huge_bytes + "\n")
        elif mode == "multiline":
            self.answer(200, '{\n  "code": 200,\n  "result": {\n    "password": %s\n  }\n}\n'
                        % json.dumps(password))
        elif mode == "result_string":
            self.answer(200, '{"code":200,"result":"issued"}\n')
        elif mode == "long_password":
            self.answer(200, '{"code":200,"result":{"password":"%s"}}\n' % ("p" * 64))
        elif mode == "number_password":
            self.answer(200, '{"code":200,"result":{"password":12345678}}\n')
        elif mode == "error_password":
            self.answer(500, '{"code":500,"result":{"password":%s}}\n' % json.dumps(password))
        elif mode == "null_password":
            self.answer(200, '{"code":200,"result":{"password":null}}\n')
        elif mode == "null_text":
            self.answer(200, '{"code":200,"result":{"password":"null"}}\n')
        elif mode == "object_password":
            self.answer(200, '{"code":200,"result":{"password":{"value":%s}}}\n'
                        % json.dumps(password))
        elif mode == "escaped_newline":
            half = len(password) // 2
            self.answer(200, '{"code":200,"result":{"password":%s}}\n'
                        % json.dumps(password[:half] + "\n" + password[half:]))
        elif mode == "raw_newline":
            half = len(password) // 2
            self.answer(200, '{"code":200,"result":{"password":"%s\r\n%s"}}\n'
                        % (password[:half], password[half:]))
        else:
            self.answer(500, '{"code":500}\n')


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 1024  # a fleet's first boot: every station asks at once


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--app-key", required=True)
    ap.add_argument("--app-secret", required=True)
    ap.add_argument("--serial", default="")
    ap.add_argument("--old-password", required=True)
    ap.add_argument("--password", default="")
    ap.add_argument("--devices", default="", help="file: one '<serial> <password>' a line")
    ap.add_argument("--mode", default="ok")
    ap.add_argument("--delay", type=float, default=5.0)
    ap.add_argument("--huge-bytes", type=int, default=1 << 20)
    ap.add_argument("--record", default="")
    ap.add_argument("--ready", default="")
    opts = ap.parse_args()
    devices = None
    if opts.devices:
        devices = {}
        with open(opts.devices) as f:
            for line in f:
                words = line.split()
                if len(words) == 2 and not words[0].startswith("#"):
                    devices[words[0]] = words[1]
    elif not opts.serial or not opts.password:
        ap.error("--serial and --password are needed without --devices")

    httpd = Server(("127.0.0.1", opts.port), Handler)
    httpd.opts = opts
    httpd.devices = devices
    httpd.lock = threading.Lock()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(opts.cert, opts.key)
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True, do_handshake_on_connect=False)
    if opts.ready:
        tmp = opts.ready + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % os.getpid())
        os.rename(tmp, opts.ready)
    httpd.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
