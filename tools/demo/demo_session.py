#!/usr/bin/env python3
"""The cloud side and the commentator of scripts/demo.sh.

  demo_session.py play  --dir DIR [--short] [--check]   the demo's cloud session
  demo_session.py watch --dir DIR                        show what happens, until stopped
  demo_session.py vradio --dir DIR COMMAND...            one command to the virtual module
  demo_session.py command ID TYPE DATA                   print a cloud command's JSON text
  demo_session.py freeport                               print a free port on 127.0.0.1
  demo_session.py probe                                  exit 0 when ICMP echo to 127.0.0.1 works

DIR is the demo's folder made by scripts/demo.sh; its file "demo.env" names
the ports, the station serial number and the product id (no secret is in
it). The cloud side publishes with Debian's mosquitto_pub and listens with
mosquitto_sub on the broker's anonymous cloud listener; frames come from the
virtual radio module's frame log, a few station lines from its output.
Everything is shown as it arrives, one readable line per message or frame.
Nothing here ever reads the settings file or a password file.
"""
import argparse
import json
import os
import queue
import re
import select
import signal
import socket
import subprocess
import sys
import threading
import time

PRODUCT = "10045"


def load_env(folder):
    env = {}
    with open(os.path.join(folder, "demo.env")) as f:
        for line in f:
            line = line.strip()
            if "=" in line and not line.startswith("#"):
                k, v = line.split("=", 1)
                env[k] = v
    return env


def spaced(hex_text, limit=0):
    if hex_text in ("", "-"):
        return "-"
    pairs = [hex_text[i:i + 2] for i in range(0, len(hex_text), 2)]
    if limit and len(pairs) > limit:
        return " ".join(pairs[:limit]) + " … (%d bytes)" % len(pairs)
    return " ".join(pairs)


def command_text(msg_id, msg_type, data, serial):
    body = json.dumps({"msgType": msg_type, "data": data}, separators=(",", ":"))
    return json.dumps({"messageId": msg_id, "deviceId": serial,
                       "timestamp": int(time.time() * 1000), "msg": body}, separators=(",", ":"))


CMD_NAMES = {"A": "light-on", "B": "label update", "C": "light-on by rule"}
EVENT_NAMES = {"81": "key pressed", "82": "light off", "83": "report"}
# Station output lines worth showing (the dispatcher's command lines and a few
# others); everything else the station prints stays in its log.
STATION_LINES = re.compile(
    r"^(3015 light on|3022 updata lable|3023 light on by rule|1001 dev disable|1002 dev enable|"
    r"5003 need report station info|5005 cloud search light|searchTimeOut:|key down tag:|"
    r"tagCountNew:|report_num:|mqtt_utils_connected|local_ip:|Time:)")


class Event:
    def __init__(self, src, **kw):
        self.src = src
        self.__dict__.update(kw)

    def get(self, key, default=""):
        return self.__dict__.get(key, default)


class Watcher:
    """Collects and prints what the cloud, the module and the station say."""

    def __init__(self, folder, env, out=sys.stdout, from_end=False):
        self.from_end = from_end  # files: show only what is written from now on
        self.folder = folder
        self.env = env
        self.out = out
        self.events = []
        self.t0 = time.monotonic()
        self.q = queue.Queue()
        self.sub = None
        self.files = {}
        self.lock = threading.Lock()

    # ---------------------------------------------------------------- inputs
    def start(self):
        argv = ["stdbuf", "-oL", "mosquitto_sub"] + cloud_args(self.env) + ["-q", "2",
                "-t", "iot/%s/adviceDevice/reply" % self.env["PRODUCT"],
                "-t", "iot/%s/message/report" % self.env["PRODUCT"],
                "-d", "-F", "MSG\t%t\t%p", "-i", "demo-cloud-sub-%d" % os.getpid()]
        self.sub = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    stdin=subprocess.DEVNULL, text=True, errors="replace")
        threading.Thread(target=self._read_sub, daemon=True).start()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            self.pump(0.1)
            if any(e.src == "suback" for e in self.events):
                return True
            if self.sub.poll() is not None:
                break
        return False

    def stop(self):
        if self.sub is not None and self.sub.poll() is None:
            self.sub.terminate()
            try:
                self.sub.wait(3)
            except subprocess.TimeoutExpired:
                self.sub.kill()
                self.sub.wait()

    def _read_sub(self):
        for line in self.sub.stdout:
            self.q.put(line.rstrip("\n"))

    def _tail(self, name):
        path = os.path.join(self.folder, name)
        f = self.files.get(name)
        if f is None:
            try:
                f = open(path, "r", errors="replace")
            except OSError:
                return []
            if self.from_end:
                f.seek(0, os.SEEK_END)
            self.files[name] = [f, ""]
            f = self.files[name]
        data = f[0].read()
        if not data:
            return []
        f[1] += data
        lines = f[1].split("\n")
        f[1] = lines.pop()
        return lines

    def pump(self, wait):
        """Takes in and prints everything new; waits up to `wait` seconds for the cloud side."""
        try:
            first = self.q.get(timeout=wait) if wait > 0 else self.q.get_nowait()
            self._cloud_line(first)
            while True:
                self._cloud_line(self.q.get_nowait())
        except queue.Empty:
            pass
        for line in self._tail("vradio/vradio.log"):
            self._frame_line(line)
        for line in self._tail("work/station.out"):
            self._station_line(line)
        for line in self._tail("broker/auth.record"):
            self._auth_line(line)

    # ---------------------------------------------------------------- output
    def say(self, who, text):
        stamp = time.monotonic() - self.t0
        with self.lock:
            print("  %6.2fs  %-17s %s" % (stamp, who, text), file=self.out, flush=True)

    def heading(self, text):
        with self.lock:
            print("\n── %s %s" % (text, "─" * max(3, 72 - len(text))), file=self.out, flush=True)

    def note(self, text):
        with self.lock:
            print("  " + text, file=self.out, flush=True)

    def add(self, ev):
        self.events.append(ev)

    # ---------------------------------------------------------------- decoders
    def _cloud_line(self, line):
        if "received SUBACK" in line:
            self.add(Event("suback"))
            return
        if not line.startswith("MSG\t"):
            return
        parts = line.split("\t", 2)
        if len(parts) < 3:
            return
        topic, payload = parts[1], parts[2]
        try:
            obj = json.loads(payload)
        except ValueError:
            self.say("station → cloud", "(not JSON on %s) %s" % (topic, payload[:80]))
            return
        if topic.endswith("/adviceDevice/reply"):
            ok = obj.get("success") is True
            ev = Event("reply", id=obj.get("messageId", ""), msg=obj.get("msg", ""), success=ok)
            self.add(ev)
            if ok and ev.msg == "ok":
                self.say("station → cloud", "reply ok  id %s" % ev.id)
            else:
                self.say("station → cloud", "reply \"%s\"  success %s  id %s"
                         % (ev.msg, "true" if ok else "false", ev.id))
            return
        msg = obj.get("msg", {}) if isinstance(obj.get("msg"), dict) else {}
        mtype = msg.get("msgType", "")
        data = msg.get("data", {}) if isinstance(msg.get("data"), dict) else {}
        if mtype == "9007":
            lights = data.get("lights", []) or []
            tags = ["%s (battery %s)" % (l.get("sn", "?"), l.get("battery", "?")) for l in lights]
            scene = data.get("scene", "")
            ev = Event("tagreport", id=obj.get("messageId", ""), scene=scene,
                       sns=[l.get("sn", "") for l in lights])
            self.add(ev)
            what = "light off" if scene == "2" else "search result" if scene == "1" else "scene " + scene
            self.say("station → cloud", "tag report 9007 (%s): %s  id %s"
                     % (what, ", ".join(tags) if tags else "no tags", ev.id))
        elif mtype == "9008":
            ev = Event("stationreport", id=obj.get("messageId", ""),
                       version=data.get("baseVersion", ""), uptime=data.get("duration", ""))
            self.add(ev)
            self.say("station → cloud", "station report 9008: version %s, up %s s, ip \"%s\"  id %s"
                     % (ev.version, ev.uptime or "?", data.get("ip", ""), ev.id))
        else:
            self.say("station → cloud", "%s on %s" % (mtype or "message", topic))

    def _frame_line(self, line):
        parts = line.split()
        if len(parts) < 7:
            return
        _seq, _t, d, ln, kind, status, hx = parts[:7]
        fields = dict(p.split("=", 1) for p in parts[7:] if "=" in p)
        ev = Event("frame", dir=d, line=ln, kind=kind, status=status, hex=hx, fields=fields)
        self.add(ev)
        tty = {"send": "ttyS0", "data": "ttyS4", "back": "ttysWK0"}.get(ln, ln)
        if d == "rx" and kind == "head":
            cmd = fields.get("cmd", "?")
            extra = CMD_NAMES.get(cmd, "command " + cmd)
            if cmd == "A":
                n = int(fields.get("count", "0") or 0)
                extra += ", %d tag%s" % (n, "" if n == 1 else "s")
            self.say("station → module", "head %s  (%s)" % (spaced(hx), extra))
        elif d == "rx" and kind == "payload":
            cmd = fields.get("cmd", "")
            if status != "ok":
                self.say("station → module", "payload %s  REFUSED: %s" % (spaced(hx), status))
            elif cmd == "A":
                self.say("station → module", "payload %s  (light-on: colour %s sound %s flash %s, "
                         "interval %s, duration %s, tags %s; CRC ok)"
                         % (spaced(hx), fields.get("colour"), fields.get("sound"),
                            fields.get("flash"), fields.get("interval"), fields.get("duration"),
                            fields.get("sns", "").replace(",", " ")))
            elif cmd == "B":
                tags = []
                for t in fields.get("tags", "").split(","):
                    p = t.split(":")
                    if len(p) == 4:
                        tags.append("tag %s labels %s %s %s" % tuple(p))
                self.say("station → module", "payload %s  (label update: %s; CRC ok)"
                         % (spaced(hx), ", ".join(tags)))
            elif cmd == "C":
                f = fields
                self.say("station → module",
                         "payload %s  (rule frame: label1 %s rule %s, label2 %s rule %s, "
                         "label3 %s rule %s; colour %s sound %s flash %s, interval %s, "
                         "duration %s; CRC ok)"
                         % (spaced(hx), f.get("label1"), f.get("rule1"), f.get("label2"),
                            f.get("rule2"), f.get("label3"), f.get("rule3"), f.get("colour"),
                            f.get("sound"), f.get("flash"), f.get("interval"), f.get("duration")))
            else:
                self.say("station → module", "payload %s" % spaced(hx))
        elif d == "tx" and kind == "ack":
            word, why = fields.get("word", "?"), fields.get("why", "")
            if word == "##":
                self.say("module → station", "ready ##  (send the payload)")
            elif why == "payload":
                self.say("module → station", "closing word %s  (sequence done, gate opens)" % word)
            else:
                self.say("module → station", "word %s  (%s)" % (word, why))
        elif d == "tx" and kind == "event":
            t = fields.get("type", "")
            self.say("module → station", "event on %s  %s  tag %s %s, battery %s"
                     % (tty, spaced(hx, 8), fields.get("sn"), EVENT_NAMES.get(t, "type " + t),
                        fields.get("battery")))
        elif d == "note" and kind == "light":
            if status == "on":
                self.say("module", "tag %s lit: colour %s sound %s flash %s (for %s units)"
                         % (fields.get("sn"), fields.get("colour"), fields.get("sound"),
                            fields.get("flash"), fields.get("duration")))
            elif status == "off":
                self.say("module", "tag %s went dark" % fields.get("sn"))
            else:
                self.say("module", "light-on for unknown tag %s" % fields.get("sn"))
        elif d == "note" and kind == "label":
            if status == "set":
                self.say("module", "tag %s labels now %s %s %s"
                         % (fields.get("sn"), fields.get("label1"), fields.get("label2"),
                            fields.get("label3")))
            else:
                self.say("module", "label update for unknown tag %s" % fields.get("sn"))
        elif d == "note" and kind == "line":
            pass
        elif d == "rx":
            self.say("station → module", "%s %s %s" % (kind, status, spaced(hx, 12)))

    def _station_line(self, line):
        text = re.sub(r"^\[[^\]]*\] ", "", line).rstrip("\r")
        if STATION_LINES.match(text):
            self.add(Event("station", text=text))
            self.say("station", text)

    def _auth_line(self, line):
        p = line.split(" ", 2)
        if len(p) >= 2 and p[0] in ("accept", "refuse"):
            self.add(Event("auth", verdict=p[0], who=p[1]))
            self.say("broker", "sign-in %s for %s" % ("accepted" if p[0] == "accept" else
                                                     "REFUSED (%s)" % (p[2] if len(p) > 2 else "?"),
                                                     p[1]))


# -------------------------------------------------------------------- helpers

def vradio_command(folder, line):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    s.connect(os.path.join(folder, "vradio", "vradio.sock"))
    s.sendall((line + "\n").encode())
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
        lines = data.decode(errors="replace").split("\n")
        if any(l == "ok" or l.startswith("err") for l in lines):
            break
    s.close()
    return [l for l in data.decode(errors="replace").split("\n") if l]


def start_station(folder, binary, env_pairs):
    """Starts the station binary in work/ in a session of its own (so its
    process group id is its pid, written to station.pid for the demo's
    cleanup), output to work/station.out. Returns True when it was started."""
    env = dict(os.environ)
    for pair in env_pairs:
        k, _, v = pair.partition("=")
        env[k] = v
    work = os.path.join(folder, "work")
    with open(os.path.join(work, "station.out"), "ab") as out:
        try:
            p = subprocess.Popen([binary], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                 stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        except OSError:
            return False
    tmp = os.path.join(folder, "station.pid.tmp")
    with open(tmp, "w") as f:
        f.write("%d\n" % p.pid)
    os.rename(tmp, os.path.join(folder, "station.pid"))
    return True


def publish(env, payload):
    topic = "iot/%s/%s/message/adviceDevice" % (env["PRODUCT"], env["SERIAL"])
    return subprocess.run(["mosquitto_pub"] + cloud_args(env) + ["-q", "2", "-t", topic,
                                                                 "-m", payload],
                          stdin=subprocess.DEVNULL, timeout=15).returncode == 0


def cloud_args(env):
    """Where the cloud side's mosquitto clients connect; over TLS (verifying
    the broker against the demo's CA) when the demo runs with --tls."""
    args = ["-h", env.get("CLOUD_HOST") or "127.0.0.1", "-p", env["CLOUD_PORT"]]
    if env.get("CLOUD_CA"):
        args += ["--cafile", env["CLOUD_CA"]]
    return args


class Expect:
    def __init__(self, what, pred, count=1):
        self.what, self.pred, self.count = what, pred, count


def reply(mid, msg="ok", success=True):
    return Expect('reply "%s" to %s' % (msg, mid),
                  lambda e: e.src == "reply" and e.id == mid and e.msg == msg
                  and e.success == success)


def frame(what, d, kind, count=1, **want):
    def pred(e):
        if e.src != "frame" or e.dir != d or e.kind != kind:
            return False
        if "status" in want and e.status != want["status"]:
            return False
        return all(e.fields.get(k) == v for k, v in want.items() if k != "status")
    return Expect(what, pred, count)


def head(cmd):
    return frame("head frame %s" % cmd, "rx", "head", cmd=cmd, status="ok")


def payload(cmd):
    return frame("payload frame %s" % cmd, "rx", "payload", cmd=cmd, status="ok")


READY = frame("ready word ##", "tx", "ack", word="##")
CLOSE = frame("closing word", "tx", "ack", why="payload")


class Session:
    def __init__(self, folder, env, short, check, station=None, station_env=()):
        self.folder, self.env, self.short, self.check = folder, env, short, check
        self.station, self.station_env = station, list(station_env)
        self.w = Watcher(folder, env)
        self.missing = []
        self.seen = 0
        self.n = 0

    def wait(self, expects, limit, mark):
        deadline = time.monotonic() + limit
        left = list(expects)
        while True:
            evs = self.w.events[mark:]
            left = [x for x in left if sum(1 for e in evs if x.pred(e)) < x.count]
            if not left or time.monotonic() >= deadline:
                break
            self.w.pump(0.05)
        self.seen += len(expects) - len(left)
        for x in left:
            self.missing.append(x.what)
            self.w.note("!! not seen within %.0f s: %s" % (limit, x.what))
        return not left

    def step(self, title, msg_type=None, data=None, shown="", expects=(), limit=8, vradio=None):
        self.n += 1
        self.w.pump(0)
        self.w.heading("%d. %s" % (self.n, title))
        mark = len(self.w.events)
        mid = None
        if msg_type is not None:
            mid = "demo-%s-%d" % (msg_type, self.n)
            self.w.say("cloud → station", "%s %s  id %s" % (msg_type, shown, mid))
            if not publish(self.env, command_text(mid, msg_type, data, self.env["SERIAL"])):
                self.w.note("!! mosquitto_pub failed")
                self.missing.append("publish of " + mid)
        if vradio is not None:
            self.w.say("demo → module", vradio + "  (scripted on the module's control channel)")
            vradio_command(self.folder, vradio)
        expects = [x(mid) if callable(x) and not isinstance(x, Expect) else x for x in expects]
        self.wait(expects, limit, mark)
        if not self.short:
            end = time.monotonic() + 1.0
            while time.monotonic() < end:
                self.w.pump(0.05)
        return mid

    def show_tags(self, sns):
        for line in vradio_command(self.folder, "tags"):
            if not line.startswith("tag "):
                continue
            f = dict(p.split("=", 1) for p in line.split()[1:] if "=" in p)
            if f.get("sn") in sns:
                self.w.note("            module's tag %s: lit %s, labels %s %s %s, lit %s time(s)"
                            % (f.get("sn"), f.get("lit"), f.get("label1"), f.get("label2"),
                               f.get("label3"), f.get("lit_count")))

    def run(self):
        env = self.env
        if not self.w.start():
            print("demo: the cloud side could not subscribe on 127.0.0.1:%s" % env["CLOUD_PORT"])
            return 1
        self.w.heading("0. the station starts and signs in")
        self.w.note("station %s, product %s; cloud side on %s:%s (anonymous listener%s)"
                    % (env["SERIAL"], env["PRODUCT"], env.get("CLOUD_HOST") or "127.0.0.1",
                       env["CLOUD_PORT"], ", over TLS" if env.get("CLOUD_CA") else ""))
        mark = len(self.w.events)
        if self.station:
            if not start_station(self.folder, self.station, self.station_env):
                print("demo: the station could not be started")
                return 1
        ok = self.wait([Expect("station sign-in accepted by the broker",
                               lambda e: e.src == "auth" and e.verdict == "accept"),
                        Expect("station report 9008 after connecting",
                               lambda e: e.src == "stationreport")], 60, mark)
        if not ok:
            print("demo: the station did not come up; see %s/work/station.out" % self.folder)
            return 1
        # The station subscribes right after connecting; give it a moment.
        end = time.monotonic() + 1.0
        while time.monotonic() < end:
            self.w.pump(0.05)

        lit = ["00A1B2C3", "00A1B2C4", "00A1B2C5"]
        dur = "2" if self.short else "3"
        self.step('"3015" light three tags', "3015",
                  {"scene": "1", "lights": [{"sn": s} for s in lit], "color": "1", "sound": "2",
                   "flash": "1", "flashInterval": "500", "lightDuration": dur},
                  "light on  tags %s  color 1 sound 2 flash 1, %s s" % (" ".join(lit), dur),
                  [reply, head("A"), READY, payload("A"), CLOSE,
                   frame("3 tags lit", "note", "light", 3, status="on")])
        self.step("the tags go dark and report it", expects=[
            frame("3 light-off events", "tx", "event", 3, type="82"),
            Expect("3 light-off reports (9007 scene 2)",
                   lambda e: e.src == "tagreport" and e.scene == "2", 3)], limit=int(dur) + 8)
        self.step("a key press on tag 00A1B2C6", vradio="press 00A1B2C6", expects=[
            frame("key-press event", "tx", "event", type="81", sn="00A1B2C6"),
            Expect("station logs the key press",
                   lambda e: e.src == "station" and e.text.startswith("key down tag:00a1b2c6"))])
        self.step('"3022" write the labels of tag 00A1B2C7', "3022",
                  {"sn": "00A1B2C7", "label1": "12", "label2": "0034", "label3": "00005678"},
                  "label write  tag 00A1B2C7  labels 12 0034 00005678",
                  [reply, head("B"), READY, payload("B"), CLOSE,
                   frame("labels stored", "note", "label", status="set", sn="00A1B2C7")])
        self.show_tags(["00A1B2C7"])
        self.step('"3023" light the tags whose labels match a rule', "3023",
                  {"labelConfig": {"label1": "12", "label2": "0034", "label3": "00005678",
                                   "label1Rule": "1", "label2Rule": "1", "label3Rule": "1"},
                   "color": "3", "sound": "0", "flash": "2", "flashInterval": "0100",
                   "lightDuration": "0005"},
                  "light on by rule  labels 12 0034 00005678, rules 1 1 1, color 3",
                  [reply, head("C"), READY, payload("C"), CLOSE])
        busy = []
        sid = self.step('"5005" search for the tags around the station (timeout 30)', "5005",
                        {"scene": "1", "timeout": "30"}, "cloud search  timeout 30 s",
                        [Expect("search window opened",
                                lambda e: e.src == "station" and e.text.startswith("searchTimeOut:"))],
                        limit=5)
        # While the window is open, every command is answered "search busy".
        bid = "demo-3015-busy"
        self.w.say("cloud → station", "3015 light on  tag 00A1B2C3  id %s  (during the search)" % bid)
        publish(self.env, command_text(bid, "3015", {"lights": [{"sn": "00A1B2C3"}], "color": "1"},
                                       self.env["SERIAL"]))
        busy.append(reply(bid, "search busy", False))
        self.w.note("(the station closes the window at its first 10-second check after "
                    "timeout − 20 s; here about 10 s)")
        self.wait(busy + [
            Expect("search result report (9007 scene 1) with the tags heard",
                   lambda e: e.src == "tagreport" and e.scene == "1" and e.id == sid
                   and all(s in e.sns for s in lit + ["00A1B2C6"])),
            reply(sid)], 25, self.mark_before())
        self.step('"1001" disable tag light commands', "1001", {}, "disable lights", [reply])
        self.step('"3015" while disabled: refused', "3015",
                  {"lights": [{"sn": "00A1B2C3"}], "color": "2", "sound": "0", "flash": "0",
                   "flashInterval": "500", "lightDuration": "2"},
                  "light on  tag 00A1B2C3 (lights are disabled)",
                  [lambda m: reply(m, "light disabled or sn is null", False)])
        self.step('"1002" enable tag light commands', "1002", {}, "enable lights", [reply])
        self.step('"5003" station report', "5003", {}, "report station info",
                  [lambda m: Expect("station report 9008 answering " + m,
                                    lambda e: e.src == "stationreport" and e.id == m)])
        # No head frame may have been sent for the refused commands.
        heads = [e for e in self.w.events if e.src == "frame" and e.dir == "rx" and e.kind == "head"]
        if len(heads) != 3:
            self.missing.append("exactly 3 head frames (saw %d)" % len(heads))
        self.w.heading("done")
        total = self.seen + len(self.missing)
        if self.missing:
            print("demo: %d of %d expected replies, reports and frames NOT seen: %s"
                  % (len(self.missing), total, "; ".join(self.missing)))
            return 1
        print("demo: all %d expected replies, reports and frames seen" % self.seen)
        return 0

    def mark_before(self):
        """Index of the station's "5005" line (the search window's start)."""
        for i, e in enumerate(self.w.events):
            if e.src == "station" and e.text.startswith("5005 cloud search light"):
                return i
        return 0


def cmd_play(a):
    env = load_env(a.dir)
    s = Session(a.dir, env, a.short, a.check, a.station, a.station_env or [])
    try:
        return s.run()
    finally:
        s.w.stop()


def cmd_watch(a):
    env = load_env(a.dir)
    w = Watcher(a.dir, env, from_end=True)
    try:
        if not w.start():
            print("demo: the cloud side could not subscribe")
            return 1
        while True:
            w.pump(0.1)
    except KeyboardInterrupt:
        pass
    finally:
        w.stop()
    return 0


def cmd_vradio(a):
    for line in vradio_command(a.dir, " ".join(a.words)):
        print(line)
    return 0


def cmd_command(a):
    print(command_text(a.id, a.type, json.loads(a.data), a.serial))
    return 0


def cmd_freeport(_a):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    print(s.getsockname()[1])
    s.close()
    return 0


def cmd_probe(_a):
    for kind in (socket.SOCK_DGRAM, socket.SOCK_RAW):
        try:
            s = socket.socket(socket.AF_INET, kind, socket.IPPROTO_ICMP)
            s.close()
            return 0
        except OSError:
            continue
    return 1


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sp = ap.add_subparsers(dest="cmd", required=True)
    p = sp.add_parser("play")
    p.add_argument("--dir", required=True)
    p.add_argument("--short", action="store_true")
    p.add_argument("--check", action="store_true")
    p.add_argument("--station", help="start this station binary once the cloud side listens")
    p.add_argument("--station-env", action="append", help="KEY=VALUE for the station")
    p.set_defaults(fn=cmd_play)
    p = sp.add_parser("watch")
    p.add_argument("--dir", required=True)
    p.set_defaults(fn=cmd_watch)
    p = sp.add_parser("vradio")
    p.add_argument("--dir", required=True)
    p.add_argument("words", nargs="+")
    p.set_defaults(fn=cmd_vradio)
    p = sp.add_parser("command")
    p.add_argument("id")
    p.add_argument("type")
    p.add_argument("data")
    p.add_argument("--serial", default="DEMO0001")
    p.set_defaults(fn=cmd_command)
    sp.add_parser("freeport").set_defaults(fn=cmd_freeport)
    sp.add_parser("probe").set_defaults(fn=cmd_probe)
    a = ap.parse_args()
    # The demo script stops this program with SIGTERM (it runs in the
    # background there, so SIGINT is ignored); end through the cleanups.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        return a.fn(a)
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
