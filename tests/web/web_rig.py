"""A rig for the page's tests: mosquitto on a free loopback port, the
virtual radio module, the real station on the simulated board (its control
socket in the rig's folder) and the real tagstation-web, each in a process
group of its own, all stopped by close(). Every wait is for an event (a
line in a log, a socket that answers) with a bound, never a fixed pause."""
import atexit
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_until(pred, limit, what):
    end = time.monotonic() + limit
    while True:
        got = pred()
        if got:
            return got
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


def far_from_midnight_tz():
    n = time.gmtime().tm_hour - 12
    return "UTC+%d" % n if n >= 0 else "UTC-%d" % -n


_rigs = []


def _stop_all(signum, _frame):
    # ctest's time-out or an interrupt: every rig's processes go with us.
    for rig in list(_rigs):
        rig.close()
    os._exit(128 + signum)


signal.signal(signal.SIGTERM, _stop_all)
signal.signal(signal.SIGINT, _stop_all)


class Rig:
    def __init__(self, build, keep_dir=None):
        _rigs.append(self)
        atexit.register(self.close)
        self.build = build
        self.dir = keep_dir or tempfile.mkdtemp(prefix="tagstation-web-")
        os.makedirs(self.dir, exist_ok=True)
        os.chmod(self.dir, 0o700)
        self.procs = {}
        self.web_url = None

    def path(self, name):
        return os.path.join(self.dir, name)

    def read(self, name):
        try:
            with open(self.path(name), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def start(self, name, argv, env=None):
        out = open(self.path(name + ".out"), "w")
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.procs[name] = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT,
                                            stdin=subprocess.DEVNULL, env=full_env,
                                            cwd=self.dir, start_new_session=True)
        out.close()
        return self.procs[name]

    def alive(self, name):
        p = self.procs.get(name)
        return p is not None and p.poll() is None

    def stop(self, name):
        p = self.procs.pop(name, None)
        if p is None or p.poll() is not None:
            return
        try:
            os.killpg(p.pid, signal.SIGTERM)
            p.wait(timeout=5)
        except (subprocess.TimeoutExpired, ProcessLookupError):
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait()

    def close(self, keep=False):
        for name in list(self.procs):
            self.stop(name)
        if not keep:
            shutil.rmtree(self.dir, ignore_errors=True)
        if self in _rigs:
            _rigs.remove(self)

    # ------------------------------------------------------------ peers
    def start_broker(self):
        self.broker_port = free_port()
        conf = self.path("mosquitto.conf")
        with open(conf, "w") as f:
            f.write("per_listener_settings true\npersistence false\n"
                    "log_dest file %s\nlog_type all\nlistener %d 127.0.0.1\n"
                    "allow_anonymous true\n" % (self.path("mosquitto.log"), self.broker_port))
        self.start("broker", ["/usr/sbin/mosquitto", "-c", conf])

        def listening():
            try:
                socket.create_connection(("127.0.0.1", self.broker_port), 0.2).close()
                return True
            except OSError:
                return False
        wait_until(lambda: listening() or not self.alive("broker"), 10, "mosquitto")
        assert self.alive("broker"), self.read("broker.out")

    def start_vradio(self, tags=5):
        os.makedirs(self.path("vradio"), exist_ok=True)
        self.start("vradio", [os.path.join(self.build, "tools/vradio/vradio"), "--dir",
                              self.path("vradio"), "--tags", str(tags), "--events", "back",
                              "--unit-ms", "1000"])
        wait_until(lambda: "vradio ready" in self.read("vradio.out") or not self.alive("vradio"),
                   10, "vradio ready")
        assert self.alive("vradio"), self.read("vradio.out")

    def vradio(self, line):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(5)
        s.connect(self.path("vradio/vradio.sock"))
        s.sendall((line + "\n").encode())
        data = b""
        while not re.search(rb"(^|\n)(ok|err[^\n]*)\n", data):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        return data.decode(errors="replace")

    def start_station(self):
        os.makedirs(self.path("work"), exist_ok=True)
        os.makedirs(self.path("board"), exist_ok=True)
        with open(self.path("work/savedDevSn"), "w") as f:
            f.write("TS0001")
        with open(self.path("work/mqttRawPassword"), "w") as f:
            f.write("rig-only-password")
        self.control = self.path("control")
        lines = {"uart_send": "ttyS0", "uart_recv_data": "ttyS4", "uart_recv_back": "ttysWK0"}
        conf = ["workdir = " + self.path("work"), "board = sim",
                "board_sim_dir = " + self.path("board"), "probe_hosts = 127.0.0.1 127.0.0.1",
                "mqtt_host = 127.0.0.1", "mqtt_port = %d" % self.broker_port,
                "product_id = 10045", "control_socket = " + self.control]
        conf += ["%s = %s" % (k, self.path("vradio/" + v)) for k, v in lines.items()]
        with open(self.path("station.conf"), "w") as f:
            f.write("\n".join(conf) + "\n")
        os.chmod(self.path("station.conf"), 0o600)
        self.start("station", [os.path.join(self.build, "tagstation")],
                   env={"TAGSTATION_CONFIG": self.path("station.conf"),
                        "TZ": far_from_midnight_tz()})
        wait_until(lambda: os.path.exists(self.control) or not self.alive("station"), 20,
                   "the control socket")
        assert self.alive("station"), self.read("station.out")[-2000:]

    def start_web(self, extra=(), control=None, name="web"):
        conf = self.path(name + ".conf")
        with open(conf, "w") as f:
            f.write("control_socket = %s\nlisten_port = 0\n" % (control or self.path("control")))
            for line in extra:
                f.write(line + "\n")
        self.start(name, [os.path.join(self.build, "tagstation-web"), "-c", conf])
        m = wait_until(lambda: re.search(r"listening on (https?://[^ ]+/)", self.read(name + ".out"))
                       or (not self.alive(name) and "ended"), 10, "tagstation-web listening")
        assert m != "ended", self.read(name + ".out")
        self.web_url = m.group(1)
        return self.web_url

    def start_all(self, tags=5):
        self.start_broker()
        self.start_vradio(tags)
        self.start_station()
        return self.start_web()
