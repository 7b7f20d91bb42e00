#!/usr/bin/python3
"""A fleet of virtual stations on this machine, for cloud developers and capacity runs.

Started by scripts/fleet.sh (which builds first and has the options' help):

  fleet.py --build DIR --dir DIR --stations N [workload and broker options]

It starts, on 127.0.0.1 only:
  - unless --broker names another one: Debian's mosquitto with two listeners,
    the stations' one checking every sign-in with tools/mosq_auth (a devices
    file with each station's serial and raw password) and an anonymous one
    for the cloud side (this program),
  - the HTTPS device-service double tools/devservice, which knows every
    station (a test CA made now, given to the stations' curl),
  - per station the virtual radio module tools/vradio and the station binary
    on the simulated board, each with a folder of its own
    (st/NNN/{tagstation.conf,work,board,vradio}) and a distinct serial number
    in work/savedDevSn.

Then it measures two sign-in storms: a first boot (no station has its raw
password yet, each asks the device service) and a nightly restart (every
station ends at once and starts again with its stored password); and plays
the workload: "3015" light-on commands at a rate across the fleet, tag
events (0x83) per station per second, key presses (0x81) across the fleet.
It prints one table: the storms, command -> reply, command -> head frame and
light-off -> report latencies, the broker's and the stations' processor time
and memory.

Against a broker cluster (--brokers, or --cluster: a RabbitMQ cluster of
scripts/cluster.sh) every station gets all nodes as mqtt_hosts, its list
starting at a different node; with --scenario the workload goes on through
a node's loss and a rolling restart of all nodes, and the table shows how
long the stations of each node took to be back on another, the commands
answered (sent again when no reply came), the light-offs reported and the
station reboots.

Every process it starts runs in a process group of its own, listed in
DIR/groups; all of them are stopped when it ends, fails or is interrupted,
and then DIR/groups.stopped is made (scripts/fleet.sh stops whatever is
listed in DIR/groups when that file is missing: this program was killed).
No secret is printed: the credentials made for the run stay in the run's
folder.
"""
import argparse
import json
import os
import pwd
import random
import resource
import secrets
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

# The rig description every rig shares (scripts/lib/rig.table, read by rig.py).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "scripts", "lib"))
import rig  # noqa: E402 - found through the path just set

try:
    import paho.mqtt.client as mqtt
except ImportError:  # reported by main(); scripts/setup.sh installs python3-paho-mqtt
    mqtt = None

PRODUCT = "10045"
TAGS = ["%08X" % (0x00A1B2C3 + i) for i in range(64)]
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
# Threads of one station (its workers, the MQTT library's, curl at first
# boot) and of one virtual module, with some room: for the limit checks.
THREADS_PER_STATION = 24
THREADS_PER_VRADIO = 3
# The cloud side's resends (docs/fleet.md, "Resending a command"): a command
# without a reply is sent again after --retry-after s, then after twice as
# long each time but at most --retry-cap s, and at most --retry-sends times in
# all (the first send counted); then it is given up and counted.
RETRY_SENDS = 5
RETRY_CAP_S = 60.0


def retry_wait(first, cap, sends):
    """How long the cloud side waits for a reply after the sends-th send of a command."""
    return min(first * 2 ** (sends - 1), cap)


def say(text):
    print("fleet: " + text, flush=True)


def fail(text):
    raise FleetError(text)


class FleetError(Exception):
    pass


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.2):
            return True
    except OSError:
        return False


def percentile(values, p):
    if not values:
        return None
    v = sorted(values)
    k = max(0, min(len(v) - 1, int(round(p / 100.0 * len(v) + 0.5)) - 1))
    return v[k]


def proc_cpu_s(pid):
    """utime + stime of a process (all its threads) in seconds, or None."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK
    except (OSError, IndexError, ValueError):
        return None


def kb_field(path, key):
    """The value of a "Key: N kB" line of a /proc file, in bytes, or None."""
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def proc_status(pid, key):
    """A kB value of /proc/PID/status (VmRSS, VmHWM) in bytes, or None."""
    return kb_field("/proc/%d/status" % pid, key)


def proc_pss(pid):
    """Proportional set size in bytes (shared pages counted once across processes), or None."""
    return kb_field("/proc/%d/smaps_rollup" % pid, "Pss")


def proc_threads(pid):
    try:
        return len(os.listdir("/proc/%d/task" % pid))
    except OSError:
        return 0


def mib(n):
    return "%.1f MiB" % (n / 1048576.0) if n is not None else "n/a"


def ms(v):
    return "%.1f" % (v * 1000.0) if v is not None else "-"


# ------------------------------------------------------------------ processes

class Group:
    """A child in a session (and process group) of its own."""

    def __init__(self, name, argv, out, env=None, cwd=None):
        self.name = name
        with open(out, "ab") as o:
            self.p = subprocess.Popen(argv, stdout=o, stderr=subprocess.STDOUT,
                                      stdin=subprocess.DEVNULL, env=env, cwd=cwd,
                                      start_new_session=True, close_fds=True)
        self.pid = self.p.pid

    def alive(self):
        return self.p.poll() is None

    def signal(self, sig):
        try:
            os.killpg(self.pid, sig)
        except ProcessLookupError:
            pass


class Fleet:
    def __init__(self, a):
        self.a = a
        self.dir = a.dir
        self.groups = []       # every Group started, for the clean-up
        self.stations = []     # Group per station index (None while stopped)
        self.vradios = []
        self.broker = None
        self.devservice = None
        self.cloud = None
        self.lock = threading.Lock()
        self.reports9008 = {}  # serial -> [monotonic arrival times]
        self.replies = {}      # messageId -> (arrival, msg, success)
        self.lightoffs = {}    # (serial, sn) -> [arrival times]
        self.other_msgs = 0
        self.serials = ["FL%06d" % (a.first_serial + i) for i in range(a.stations)]
        self.sent = []         # (station index, messageId, monotonic publish time, interval tag, sn)
        self.resend_of = {}    # messageId of a command sent again -> messageId of the first one
        self.given_up = []     # first messageIds of commands given up after every resend
        self.presses = 0
        self.ended = []        # (serial, status) of stations that ended by themselves
        self.steps = []        # the cluster scenario's steps (node_step)
        self.report_ids = set()  # (serial, msgType, messageId) of every report taken
        self.duplicates = {}   # "reply" or msgType -> second copies that arrived
        self.seen_by = {}      # cloud client (userdata) -> keys of the messages it took
        self.off_events = []   # (module time of a light-off event, serial, reported) for the scenario table

    # -------------------------------------------------------------- groups
    def start(self, name, argv, out, env=None, cwd=None):
        g = Group(name, argv, out, env, cwd)
        self.groups.append(g)
        with open(os.path.join(self.dir, "groups"), "a") as f:
            f.write("%d %s\n" % (g.pid, name))
        return g

    def stop_groups(self, groups, grace=3.0):
        groups = [g for g in groups if g is not None]
        for g in groups:
            g.signal(signal.SIGTERM)
        deadline = time.monotonic() + grace
        while time.monotonic() < deadline and any(g.alive() for g in groups):
            time.sleep(0.05)
        for g in groups:
            g.signal(signal.SIGKILL)
        for g in groups:
            try:
                g.p.wait(5)
            except subprocess.TimeoutExpired:
                pass
            # Whatever else is left in the group (curl under a station).
            g.signal(signal.SIGKILL)

    def stop_all(self):
        self.forget_durable_subscriber()
        for c in getattr(self, "cloud_clients", None) or ([self.cloud] if self.cloud else []):
            try:
                c.loop_stop()
                c.disconnect()
            except Exception:  # noqa: BLE001 - the clean-up goes on regardless
                pass
        self.cloud = None
        # Stations first (so they do not see their module or broker vanish).
        st = [g for g in self.groups if g.name.startswith("station")]
        self.stop_groups(st)
        self.stop_groups([g for g in self.groups if not g.name.startswith("station")])
        # Every group listed in DIR/groups is stopped now: scripts/fleet.sh
        # must not kill those ids again (they may belong to other processes).
        try:
            open(os.path.join(self.dir, "groups.stopped"), "w").close()
        except OSError:
            pass

    # -------------------------------------------------------------- limits
    def check_limits(self):
        n = self.a.stations
        own_broker = not self.a.broker
        # Open files: the broker holds two per station (socket, and the
        # cloud side's share), this program one per module socket it uses.
        want_files = 2 * n + 256
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft != resource.RLIM_INFINITY and soft < want_files:
            new = want_files if hard == resource.RLIM_INFINITY else min(hard, want_files)
            try:
                resource.setrlimit(resource.RLIMIT_NOFILE, (new, hard))
                soft = new
            except (ValueError, OSError):
                pass
        if own_broker and soft != resource.RLIM_INFINITY and soft < want_files:
            fail("the open-file limit is %d (hard %s); %d stations need about %d for the broker. "
                 "Raise it first: ulimit -n %d" % (soft, hard, n, want_files, want_files))
        # Processes and threads of this user.
        want_tasks = n * (THREADS_PER_STATION + THREADS_PER_VRADIO) + 64
        nproc, _ = resource.getrlimit(resource.RLIMIT_NPROC)
        used = count_user_tasks()
        if os.getuid() != 0 and nproc != resource.RLIM_INFINITY and used + want_tasks > nproc:
            fail("the process limit (ulimit -u) is %d and %d tasks of this user run already; "
                 "%d stations need about %d more. Raise it first: ulimit -u %d"
                 % (nproc, used, n, want_tasks, used + want_tasks))
        threads_max = read_int("/proc/sys/kernel/threads-max")
        pid_max = read_int("/proc/sys/kernel/pid_max")
        total = count_all_tasks()
        for name, cap in (("kernel.threads-max", threads_max), ("kernel.pid_max", pid_max)):
            if cap is not None and total + want_tasks > cap:
                fail("%s is %d and %d tasks run already; %d stations need about %d more"
                     % (name, cap, total, n, want_tasks))
        pty_max = read_int("/proc/sys/kernel/pty/max")
        pty_nr = read_int("/proc/sys/kernel/pty/nr") or 0
        if pty_max is not None and pty_nr + 3 * n > pty_max:
            fail("kernel.pty.max is %d and %d pseudo-terminals are in use; %d virtual modules "
                 "need %d" % (pty_max, pty_nr, n, 3 * n))
        avail = kb_field("/proc/meminfo", "MemAvailable")
        if avail is not None and avail < n * 4 * 1048576:
            fail("only %s of memory is available; %d stations with their modules need about %s"
                 % (mib(avail), n, mib(n * 4 * 1048576)))

    # -------------------------------------------------------------- set-up
    def make_credentials(self):
        rnd = lambda: secrets.token_hex(12)  # noqa: E731
        self.app_key = "ak-" + rnd()
        self.app_secret = "as-" + rnd()
        self.old_password = "%05d" % secrets.randbelow(100000)
        self.passwords = {}
        if self.a.devices:
            with open(self.a.devices) as f:
                pairs = [l.split() for l in f if l.strip() and not l.startswith("#")]
            pairs = [p for p in pairs if len(p) == 2]
            if len(pairs) < self.a.stations:
                fail("%s names %d stations; --stations %d needs as many lines '<serial> <raw password>'"
                     % (self.a.devices, len(pairs), self.a.stations))
            self.serials = [p[0] for p in pairs[:self.a.stations]]
            if len(set(self.serials)) != len(self.serials):
                fail("%s names a serial number twice" % self.a.devices)
            if any(len(s) > 15 for s in self.serials):
                fail("%s: a station serial number has at most 15 characters" % self.a.devices)
            self.passwords = {p[0]: p[1] for p in pairs[:self.a.stations]}
        else:
            self.passwords = {s: "rp-" + rnd() for s in self.serials}
        path = os.path.join(self.dir, "devices")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            for s in self.serials:
                f.write("%s %s\n" % (s, self.passwords[s]))
        self.devices_file = path

    def start_broker(self):
        bdir = os.path.join(self.dir, "broker")
        os.makedirs(bdir, exist_ok=True)
        for _attempt in range(5):
            self.station_port, self.cloud_port = free_port(), free_port()
            if self.station_port == self.cloud_port:
                continue
            conf = os.path.join(bdir, "mosquitto.conf")
            fd = os.open(conf, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            # The common lines, but a quieter log than a test's: a fleet's
            # connections and messages would fill it.
            common = rig.broker_lines({"user": pwd.getpwuid(os.geteuid()).pw_name,
                                       "broker_log": bdir + "/mosquitto.log"},
                                      drop=("log_type", "connection_messages"))
            with os.fdopen(fd, "w") as f:
                f.write("per_listener_settings true\n%s\nlog_type error\nlog_type warning\n"
                        "log_type notice\nconnection_messages false\n"
                        "max_queued_messages 100000\n%s"
                        "listener %d 127.0.0.1\nallow_anonymous false\nplugin %s\n"
                        "plugin_opt_devices_file %s\nplugin_opt_record %s/auth.record\n"
                        "listener %d 127.0.0.1\nallow_anonymous true\n"
                        % ("\n".join(common), "set_tcp_nodelay true\n" if self.a.nodelay else "",
                           self.station_port, self.a.mosq_auth, self.devices_file, bdir,
                           self.cloud_port))
            self.broker = self.start("broker", [self.a.mosquitto, "-c", conf],
                                     os.path.join(bdir, "mosquitto.out"))
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and self.broker.alive():
                if port_open(self.station_port) and port_open(self.cloud_port):
                    return
                time.sleep(0.05)
            self.stop_groups([self.broker])
            self.groups.remove(self.broker)
        fail("mosquitto did not start on free loopback ports (see %s/mosquitto.out)" % bdir)

    def start_devservice(self):
        ds = os.path.join(self.dir, "devservice")
        os.makedirs(ds, exist_ok=True)
        cmds = [
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", ds + "/ca.key", "-out", ds + "/ca.pem", "-days", "2",
             "-subj", "/CN=tagstation fleet CA"],
            ["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", ds + "/server.key", "-out", ds + "/server.csr", "-subj", "/CN=127.0.0.1"],
            ["openssl", "x509", "-req", "-in", ds + "/server.csr", "-CA", ds + "/ca.pem",
             "-CAkey", ds + "/ca.key", "-CAcreateserial", "-out", ds + "/server.pem", "-days", "2",
             "-extfile", ds + "/server.ext"],
        ]
        with open(ds + "/server.ext", "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                    "extendedKeyUsage=serverAuth\n")
        with open(ds + "/openssl.out", "wb") as out:
            for c in cmds:
                if subprocess.call(c, stdout=out, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL) != 0:
                    fail("openssl could not make the test certificates (see %s/openssl.out)" % ds)
        self.ca_bundle = ds + "/ca.pem"
        for _attempt in range(3):
            self.ds_port = free_port()
            ready = ds + "/ready"
            if os.path.exists(ready):
                os.unlink(ready)
            self.devservice = self.start(
                "devservice",
                [sys.executable, self.a.devservice, "--port", str(self.ds_port), "--cert",
                 ds + "/server.pem", "--key", ds + "/server.key", "--app-key", self.app_key,
                 "--app-secret", self.app_secret, "--old-password", self.old_password,
                 "--devices", self.devices_file, "--record", ds + "/requests", "--ready", ready],
                ds + "/devservice.out")
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self.devservice.alive():
                if os.path.exists(ready):
                    return
                time.sleep(0.05)
            self.stop_groups([self.devservice])
            self.groups.remove(self.devservice)
        fail("the device-service double did not start (see %s/devservice.out)" % ds)

    def sdir(self, i):
        return os.path.join(self.dir, "st", "%03d" % i)

    def start_vradios(self):
        for i in range(self.a.stations):
            d = self.sdir(i)  # its folders: made by write_settings, which runs first
            self.vradios.append(self.start(
                "vradio%03d" % i,
                [self.a.vradio, "--dir", d + "/vradio", "--tags", str(self.a.tags), "--events", "back",
                 "--unit-ms", str(self.a.unit_ms), "--seed", str(i + 1)],
                d + "/vradio.out"))
        deadline = time.monotonic() + 30 + self.a.stations * 0.05
        waiting = set(range(self.a.stations))
        devices = rig.line_devices() + ["vradio.sock"]
        while waiting and time.monotonic() < deadline:
            for i in list(waiting):
                if all(os.path.exists(self.sdir(i) + "/vradio/" + dev)
                       for dev in devices):
                    waiting.discard(i)
                elif not self.vradios[i].alive():
                    fail("virtual module %d ended at start (see %s/vradio.out)" % (i, self.sdir(i)))
            time.sleep(0.05)
        if waiting:
            fail("%d virtual modules did not get ready in time" % len(waiting))

    def write_settings(self):
        a = self.a
        host, port = (a.broker_host, a.broker_port) if a.broker else ("127.0.0.1", self.station_port)
        nodes = a.broker_list
        for i, serial in enumerate(self.serials):
            d = self.sdir(i)
            for sub in ("vradio", "work", "board"):
                os.makedirs(os.path.join(d, sub), exist_ok=True)
            places = {"workdir": d + "/work", "board_dir": d + "/board", "lines": d + "/vradio",
                      "probe": "127.0.0.1", "mqtt_host": host, "mqtt_port": str(port)}
            if len(nodes) > 1 and not a.one_node_each:
                # Spread: station i's list starts at node i mod k and goes on in order.
                k = i % len(nodes)
                lines = rig.station_settings(places, drop=("mqtt_host", "mqtt_port"))
                lines.append("mqtt_hosts = " + " ".join("%s:%d" % hp for hp in nodes[k:] + nodes[:k]))
            else:
                if len(nodes) > 1:
                    places["mqtt_host"], port_i = nodes[i % len(nodes)]
                    places["mqtt_port"] = str(port_i)
                lines = rig.station_settings(places)
            lines += [
                "device_service_url = https://127.0.0.1:%d/device/modifyRegisterInfo" % self.ds_port,
                "app_key = %s" % self.app_key,
                "app_secret = %s" % self.app_secret,
                "old_password = %s" % self.old_password,
                "product_id = %s" % PRODUCT,
                "package_public_key = %s/work/package.pub" % d,
            ]
            if a.tls:
                lines.append("mqtt_tls = on")
                for key, value in (("mqtt_ca_file", a.ca_file), ("mqtt_cert_file", a.cert_file),
                                   ("mqtt_key_file", a.key_file)):
                    if value:
                        lines.append("%s = %s" % (key, value))
            lines.append("control_socket = %s/control" % d)
            lines += a.implied_settings
            lines += a.station_setting or []
            conf = d + "/tagstation.conf"
            fd = os.open(conf, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write("# fleet station %d\n" % i + "\n".join(lines) + "\n")
            with open(d + "/work/savedDevSn", "w") as f:
                f.write(serial)

    def station_env(self, i):
        env = dict(os.environ)
        env["TAGSTATION_CONFIG"] = self.sdir(i) + "/tagstation.conf"
        env["TZ"] = self.tz
        env["CURL_CA_BUNDLE"] = self.ca_bundle
        return env

    # -------------------------------------------------------------- cloud side
    def cloud_client(self, client_id, hosts, topics, first=0, roam=False, login=False,
                     tls=False, clean_session=True, lost=None):
        """One client of the cloud side, the loop every one of them runs: it connects to
        hosts[first], subscribes to topics at every connection (empty: it only publishes),
        records each connection after the first in cloud_moves (time, node index) and, with
        roam, tries the next host of the list after a lost connection or a failed attempt (the
        library reconnects by itself, to its host and port). lost: the name under which its
        lost connections go to cloud_lost (None: not recorded). Returns (client, event set at
        its first subscription, or at its first connection when it subscribes to nothing)."""
        a = self.a
        c = mqtt.Client(client_id=client_id, clean_session=clean_session, userdata=lost)
        if login:
            c.username_pw_set(a.cloud_user, a.cloud_password)
        if tls:
            c.tls_set(ca_certs=a.ca_file or None, certfile=a.cloud_cert_file or None,
                      keyfile=a.cloud_key_file or None, cert_reqs=ssl.CERT_REQUIRED)
        ready = threading.Event()
        node = [first]  # index in hosts of the node it uses (or tries) now

        def on_connect(cl, _u, _f, rc):
            if rc != 0:
                return
            if not topics:
                ready.set()
                return
            if ready.is_set():
                with self.lock:
                    self.cloud_moves.append((time.monotonic(), node[0]))
            cl.subscribe(topics)

        def on_lost(cl, *rest):
            if lost is not None and len(rest) == 2:  # on_disconnect (userdata, rc)
                self.cloud_lost.append((time.monotonic(), lost))
            if roam and len(hosts) > 1:
                node[0] = (node[0] + 1) % len(hosts)
                cl._host, cl._port = hosts[node[0]]  # noqa: SLF001 - paho 1.6 has no host list

        c.on_connect = on_connect
        c.on_disconnect = on_lost
        c.on_connect_fail = on_lost
        c.on_subscribe = lambda cl, u, mid, q: ready.set()
        c.on_message = self.on_message
        c.max_inflight_messages_set(1000)
        if clean_session:
            c.max_queued_messages_set(0)
        c.reconnect_delay_set(0.2, 2)
        c.connect(*hosts[first], keepalive=30)
        c.loop_start()
        return c, ready

    def cloud_topics(self):
        return [("iot/%s/adviceDevice/reply" % PRODUCT, self.a.cloud_qos),
                ("iot/%s/message/report" % PRODUCT, self.a.cloud_qos)]

    def connect_cloud(self):
        if self.a.cluster:
            return self.connect_cloud_everywhere()
        a = self.a
        if a.broker:
            hosts = [(h, a.cloud_port or p) for h, p in (a.broker_list or
                                                       [(a.broker_host, a.broker_port)])]
        else:
            hosts = [("127.0.0.1", self.cloud_port)]
        self.cloud_host, self.cloud_port_used = hosts[0]
        self.cloud_hosts = hosts
        self.cloud_moves = []  # (monotonic time, node index) of every connection after the first
        self.cloud, subscribed = self.cloud_client(
            "fleet-cloud-%d" % os.getpid(), hosts, self.cloud_topics(), roam=True,
            login=bool(a.broker and a.cloud_user), tls=bool(a.broker and a.tls))
        if not subscribed.wait(10):
            fail("the cloud side could not subscribe at %s:%d" % hosts[0])

    def connect_cloud_everywhere(self):
        """Against a cluster: one publisher on every node (clean sessions; commands go out through
        the first one that is connected) and the cloud side's subscriber: one durable session
        (clean session false, its queue a quorum queue on all nodes) that moves to the next node
        when its node goes and finds there what arrived meanwhile. With --cloud-every-node the
        publishers subscribe instead, each with its clean session (a message comes once per node
        and is taken once, by its id), and nothing keeps what comes while all of them are away."""
        a = self.a
        self.cloud_clients = []
        self.cloud_hosts = list(a.broker_list)
        self.cloud_host, self.cloud_port_used = self.cloud_hosts[0]
        self.cloud_moves = []
        self.cloud_lost = []  # (monotonic time, client) of every lost connection of the cloud side
        topics = self.cloud_topics() if a.cloud_every_node else []
        ready = []
        for k in range(len(self.cloud_hosts)):
            c, subscribed = self.cloud_client("fleet-cloud-%d-%d" % (os.getpid(), k),
                                              self.cloud_hosts, topics, first=k, login=True,
                                              lost=k)
            self.cloud_clients.append(c)
            ready.append(subscribed)
        self.cloud = self.cloud_clients[0]
        if not a.cloud_every_node:
            # The one subscriber: its queue holds what the stations send while it moves.
            self.durable_id = "fleet-cloud-sub-%d" % os.getpid()
            self.durable, subscribed = self.cloud_client(
                self.durable_id, self.cloud_hosts, self.cloud_topics(), roam=True, login=True,
                clean_session=False, lost="durable")
            ready.append(subscribed)
        for k, subscribed in enumerate(ready):
            if not subscribed.wait(20):
                if k == len(self.cloud_hosts):
                    fail("the cloud side's durable subscriber could not subscribe at %s:%d"
                         % self.cloud_hosts[0])
                fail("the cloud side could not %s at %s:%d" % (
                    "subscribe" if a.cloud_every_node else "connect", *self.cloud_hosts[k]))

    def forget_durable_subscriber(self):
        """Ends the durable session of the cloud side: a clean session with its id removes its
        queue from the cluster."""
        c = getattr(self, "durable", None)
        if c is None:
            return
        self.durable = None
        try:
            c.on_disconnect = None
            c.on_connect_fail = None
            c.loop_stop()
            c.disconnect()
        except Exception:  # noqa: BLE001 - the clean-up goes on regardless
            pass
        done = threading.Event()
        for host, port in self.cloud_hosts:
            e = mqtt.Client(client_id=self.durable_id, clean_session=True)
            e.username_pw_set(self.a.cloud_user, self.a.cloud_password)
            e.on_connect = lambda cl, _u, _f, rc: done.set() if rc == 0 else None
            try:
                e.connect(host, port, keepalive=10)
                e.loop_start()
                done.wait(10)
                e.loop_stop()
                e.disconnect()
            except (OSError, ValueError):
                pass
            if done.is_set():
                return

    def on_message(self, _c, k, m):
        now = time.monotonic()
        try:
            obj = json.loads(m.payload.decode())
        except (ValueError, UnicodeDecodeError):
            self.other_msgs += 1
            return
        serial = obj.get("deviceId", "")
        if m.topic.endswith("/adviceDevice/reply"):
            with self.lock:
                mid = obj.get("messageId", "")
                if self.seen_again(k, ("reply", mid), "reply"):
                    return
                if mid not in self.replies:  # else a copy through another node's subscriber
                    self.replies[mid] = (now, obj.get("msg"), obj.get("success"))
            return
        msg = obj.get("msg") if isinstance(obj.get("msg"), dict) else {}
        mtype = msg.get("msgType", "")
        data = msg.get("data") if isinstance(msg.get("data"), dict) else {}
        with self.lock:
            # A report carries an id of its own: a second copy is counted, not taken.
            key = (serial, mtype, obj.get("messageId", ""))
            if self.seen_again(k, key, mtype) or key in self.report_ids:
                return
            self.report_ids.add(key)
            if mtype == "9008":
                self.reports9008.setdefault(serial, []).append(now)
            elif mtype == "9007" and data.get("scene") == "2":
                for light in data.get("lights") or []:
                    self.lightoffs.setdefault((serial, light.get("sn", "")), []).append(now)
            else:
                self.other_msgs += 1

    def seen_again(self, k, key, kind):
        """True when the cloud client k took this message before: a second copy from the station
        (sent again after a lost link), counted. Called with the lock held."""
        seen = self.seen_by.setdefault(k, set())
        if key in seen:
            self.duplicates[kind] = self.duplicates.get(kind, 0) + 1
            return True
        seen.add(key)
        return False

    def publish_command(self, i, msg_id, msg_type, data):
        body = json.dumps({"msgType": msg_type, "data": data}, separators=(",", ":"))
        text = json.dumps({"messageId": msg_id, "deviceId": self.serials[i],
                           "timestamp": int(time.time()), "msg": body}, separators=(",", ":"))
        topic = "iot/%s/%s/message/adviceDevice" % (PRODUCT, self.serials[i])
        t = time.monotonic()
        c = self.cloud
        for other in getattr(self, "cloud_clients", []):
            if other.is_connected():
                c = other
                break
        c.publish(topic, text, qos=self.a.cloud_qos)
        return t

    # -------------------------------------------------------------- storms
    def start_stations(self):
        """Starts every station at once; returns the start instant."""
        t0 = time.monotonic()
        self.stations = [
            self.start("station%03d" % i, [self.a.station], self.sdir(i) + "/work/station.out",
                       env=self.station_env(i), cwd=self.sdir(i) + "/work")
            for i in range(self.a.stations)]
        self.spawned = time.monotonic() - t0
        return t0

    def stop_stations(self):
        # As at a power cut: no goodbye to the broker.
        live = [g for g in self.stations if g is not None]
        for g in live:
            g.signal(signal.SIGKILL)
        for g in live:
            g.p.wait()
        self.groups = [g for g in self.groups if not g.name.startswith("station")]
        self.stations = []

    def storm(self, name, first_boot):
        n = self.a.stations
        if first_boot:
            for i in range(n):
                try:
                    os.unlink(self.sdir(i) + "/work/mqttRawPassword")
                except FileNotFoundError:
                    pass
        with self.lock:
            before = {s: len(self.reports9008.get(s, [])) for s in self.serials}
        requests_before = count_lines(self.dir + "/devservice/requests")
        b_cpu0 = proc_cpu_s(self.broker.pid) if self.broker else None
        d_cpu0 = proc_cpu_s(self.devservice.pid)
        t0 = self.start_stations()
        times = {}
        deadline = t0 + self.a.signin_timeout
        while time.monotonic() < deadline and len(times) < n:
            with self.lock:
                for s in self.serials:
                    if s not in times and len(self.reports9008.get(s, [])) > before[s]:
                        times[s] = self.reports9008[s][before[s]] - t0
            self.check_stations()
            if all(g is None for g in self.stations):
                break
            time.sleep(0.02)
        b_cpu1 = proc_cpu_s(self.broker.pid) if self.broker else None
        d_cpu1 = proc_cpu_s(self.devservice.pid)
        requests = read_lines(self.dir + "/devservice/requests")[requests_before:]
        r = {
            "name": name, "signed": len(times), "all": max(times.values()) if len(times) == n else None,
            "p50": percentile(list(times.values()), 50), "p99": percentile(list(times.values()), 99),
            "spawn": self.spawned,
            "ds_ok": sum(1 for l in requests if l.strip() == "request ok"),
            "ds_bad": sum(1 for l in requests if l.strip() != "request ok"),
            "broker_cpu": (b_cpu1 - b_cpu0) if b_cpu0 is not None and b_cpu1 is not None else None,
            "ds_cpu": (d_cpu1 - d_cpu0) if d_cpu0 is not None and d_cpu1 is not None else None,
            "missing": [s for s in self.serials if s not in times],
        }
        return r

    def check_stations(self):
        for i, g in enumerate(self.stations):
            if g is not None and not g.alive():
                self.ended.append((self.serials[i], g.p.returncode))
                self.stations[i] = None

    # -------------------------------------------------------------- workload
    def vradio_command(self, i, line):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(5)
        try:
            s.connect(self.sdir(i) + "/vradio/vradio.sock")
            s.sendall((line + "\n").encode())
            data = b""
            while not (data.endswith(b"ok\n") or b"err" in data):
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            return data.decode(errors="replace")
        finally:
            s.close()

    def workload(self, stop=None):
        """Plays the workload for --duration s, or until the event stop is set."""
        a = self.a
        n = a.stations
        if a.event_rate > 0:
            period = max(1, int(round(a.tags * 1000.0 / a.event_rate)))
            for i in range(n):
                self.vradio_command(i, "periodic %d" % period)
        self.sent = []
        in_flight = {}  # station index -> messageId awaiting its reply
        counters = [0] * n
        busy_picks = 0
        rng = random.Random(7)
        procs = self.resource_pids()
        cpu0 = {k: sum(proc_cpu_s(p) or 0.0 for p in v) for k, v in procs.items()}
        t_start = time.monotonic()
        t_end = t_start + a.duration if stop is None else float("inf")
        self.workload_start = t_start
        waiting = {}  # messageId -> (station index, publish time, sends so far): no reply yet

        def send(j, first=None, sends=1):
            # A light-on for station j; a resend (first: the first send's id)
            # goes under the first id with ".<send>" added, to the same station.
            counters[j] += 1
            tag = 100 + counters[j] % 60000  # marks the payload frame of this command
            msg_id = "fleet-%d-%d" % (j, counters[j]) if first is None else "%s.%d" % (first, sends)
            sn = TAGS[counters[j] % a.tags]
            t = self.publish_command(j, msg_id, "3015", {
                "lights": [{"sn": sn}], "color": "2", "sound": "1", "flash": "0",
                "flashInterval": str(tag), "lightDuration": "1"})
            self.sent.append((j, msg_id, t, tag, sn))
            if first is not None:
                self.resend_of[msg_id] = first
            if a.retry_after > 0:
                waiting[msg_id] = (j, t, sends)
            return t, sn

        def resend_late(now):
            # A command the cloud got no reply to is sent again under a new
            # id, to the same station (a command routed to a station's queue
            # on a node that died, or published while the station was between
            # nodes, is gone: its session is clean), with a growing wait and
            # a limit, so that a stalled station or cluster is not flooded.
            if a.retry_after <= 0:
                return

            def answered(m, k):  # a reply to any send of its command so far
                first = self.resend_of.get(m, m)
                return any(x in self.replies
                           for x in [first] + ["%s.%d" % (first, i) for i in range(2, k + 1)])

            with self.lock:
                due = [m for m, (_j, t, k) in waiting.items()
                       if answered(m, k) or now - t > retry_wait(a.retry_after, a.retry_cap, k)]
                replied = {m for m in due if answered(m, waiting[m][2])}
            for m in due:
                j, _t, k = waiting.pop(m)
                if m in replied or self.stations[j] is None:  # not to a station that ended
                    continue
                first = self.resend_of.get(m, m)
                if k >= a.retry_sends:
                    self.given_up.append(first)
                    continue
                send(j, first, k + 1)

        next_cmd = t_start
        next_press = t_start
        cmd_gap = 1.0 / a.cmd_rate if a.cmd_rate > 0 else None
        press_gap = 1.0 / a.press_rate if a.press_rate > 0 else None
        next_sample = t_start
        while True:
            now = time.monotonic()
            if now >= t_end or (stop is not None and stop.is_set()):
                break
            resend_late(now)
            if cmd_gap is not None and now >= next_cmd:
                # A station is busy until the light-off of its last command
                # is reported (its gate has long reopened then), at most 3 s.
                with self.lock:
                    for j in list(in_flight):
                        key, seen, t_sent = in_flight[j]
                        if len(self.lightoffs.get(key, [])) > seen or now - t_sent > 3.0:
                            del in_flight[j]
                free = [j for j in range(n) if j not in in_flight and self.stations[j] is not None]
                if free:
                    i = rng.choice(free)
                else:
                    i = rng.randrange(n)
                    busy_picks += 1
                t, sn = send(i)
                key = (self.serials[i], sn)
                with self.lock:
                    in_flight[i] = (key, len(self.lightoffs.get(key, [])), t)
                next_cmd += cmd_gap
                if next_cmd < now - 1.0:  # fell behind by a second: do not burst
                    next_cmd = now
            if press_gap is not None and now >= next_press:
                i = rng.randrange(n)
                try:
                    self.vradio_command(i, "press %s" % TAGS[rng.randrange(a.tags)])
                    self.presses += 1
                except OSError:
                    pass
                next_press += press_gap
                if next_press < now - 1.0:
                    next_press = now
            if now >= next_sample:
                next_sample = now + 1.0
                self.check_stations()
            waits = [t_end]
            if cmd_gap is not None:
                waits.append(next_cmd)
            if press_gap is not None:
                waits.append(next_press)
            waits.append(next_sample)
            time.sleep(max(0.0, min(min(waits) - time.monotonic(), 0.05)))
        elapsed = time.monotonic() - t_start
        cpu1 = {k: sum(proc_cpu_s(p) or 0.0 for p in v) for k, v in procs.items()}
        if a.event_rate > 0:
            for i in range(n):
                try:
                    self.vradio_command(i, "periodic off")
                except OSError:
                    pass
        # The last commands' replies, frames and light-off reports.
        # Up to the whole resend schedule of the last command (then it is given up).
        schedule = sum(retry_wait(a.retry_after, a.retry_cap, k) for k in range(1, a.retry_sends + 1))
        settle = time.monotonic() + 5 + a.unit_ms / 1000.0 + (schedule if a.retry_after > 0 else 0)
        while time.monotonic() < settle:
            resend_late(time.monotonic())
            with self.lock:
                done = all(m in self.replies for m in waiting) if a.retry_after > 0 else \
                    all(m in self.replies for _i, m, _t, _g, _s in self.sent)
            if done:
                break
            time.sleep(0.1)
        time.sleep(1.0 + a.unit_ms / 1000.0)
        res = {"elapsed": elapsed, "busy_picks": busy_picks}
        res["cpu"] = {k: cpu1[k] - cpu0[k] for k in cpu0}
        res["stations_rss"] = sum(proc_status(p, "VmRSS") or 0 for p in procs["stations"])
        res["stations_pss"] = sum(proc_pss(p) or 0 for p in procs["stations"])
        res["vradio_rss"] = sum(proc_status(p, "VmRSS") or 0 for p in procs["vradios"])
        res["vradio_pss"] = sum(proc_pss(p) or 0 for p in procs["vradios"])
        res["stations_threads"] = sum(proc_threads(p) for p in procs["stations"])
        if self.broker:
            res["broker_rss"] = proc_status(self.broker.pid, "VmRSS")
            res["broker_hwm"] = proc_status(self.broker.pid, "VmHWM")
        return res

    def resource_pids(self):
        return {
            "stations": [g.pid for g in self.stations if g is not None],
            "vradios": [g.pid for g in self.vradios],
            "broker": [self.broker.pid] if self.broker else [],
            "devservice": [self.devservice.pid],
            "cloud": [os.getpid()],
        }

    def frame_latencies(self):
        """command -> head frame and light-off event -> report, from the modules' frame logs."""
        by_station = {}
        for rec in self.sent:
            by_station.setdefault(rec[0], []).append(rec)
        head_lat, off_lat, missing_heads, missing_offs = [], [], 0, 0
        for i, recs in by_station.items():
            heads = {}     # interval tag -> time of the head frame before its payload
            offs = {}      # sn -> [times of light-off events]
            last_head = None
            try:
                with open(self.sdir(i) + "/vradio/vradio.log") as f:
                    for line in f:
                        p = line.split()
                        if len(p) < 7:
                            continue
                        t = int(p[1]) / 1e6
                        if p[2] == "rx" and p[3] == "send" and p[4] == "head" and p[5] == "ok":
                            last_head = t
                        elif p[2] == "rx" and p[4] == "payload" and p[5] == "ok" and last_head:
                            fields = dict(x.split("=", 1) for x in p[7:] if "=" in x)
                            if fields.get("cmd") == "A":
                                heads.setdefault(int(fields.get("interval", "-1")), last_head)
                            last_head = None
                        elif p[2] == "tx" and p[4] == "event":
                            fields = dict(x.split("=", 1) for x in p[7:] if "=" in x)
                            if fields.get("type") == "82":
                                offs.setdefault(fields.get("sn", "").upper(), []).append(t)
            except OSError:
                pass
            for _i, _m, t_pub, tag, _sn in recs:
                if tag in heads:
                    head_lat.append(heads[tag] - t_pub)
                else:
                    missing_heads += 1
            serial = self.serials[i]
            with self.lock:
                for sn, events in offs.items():
                    arrivals = self.lightoffs.get((serial, sn), [])
                    for k, t_ev in enumerate(events):
                        if k < len(arrivals):
                            off_lat.append(arrivals[k] - t_ev)
                        else:
                            missing_offs += 1
                        self.off_events.append((t_ev, serial, k < len(arrivals)))
        return head_lat, off_lat, missing_heads, missing_offs

    # -------------------------------------------------------------- cluster scenarios
    def cluster_cmd(self, *args):
        """scripts/cluster.sh --dir CLUSTER ARGS...; its output goes to DIR/cluster.log. Returns its status."""
        with open(os.path.join(self.dir, "cluster.log"), "ab") as out:
            return subprocess.call([self.a.cluster_script, "--dir", self.a.cluster] + list(args),
                                   stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def cluster_cmd_async(self, *args, mark=None):
        """Runs scripts/cluster.sh in the background, its output copied to DIR/cluster.log; when
        a line of it starts with mark, the monotonic time of that line is kept in
        self.marked[mark]. Returns the process."""
        p = subprocess.Popen([self.a.cluster_script, "--dir", self.a.cluster] + list(args),
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL)
        self.marked = {}
        seen = threading.Event()

        def copy():
            with open(os.path.join(self.dir, "cluster.log"), "ab") as out:
                for line in p.stdout:
                    if mark and mark not in self.marked and line.decode(errors="replace").startswith(mark):
                        self.marked[mark] = time.monotonic()
                        seen.set()
                    out.write(line)
                    out.flush()
            seen.set()
        threading.Thread(target=copy, daemon=True).start()
        p.mark_seen = seen
        return p

    def connections(self):
        """{station index: node index}: the established TCP connections of the station processes
        to the nodes' MQTT listeners, as the kernel has them now (ss)."""
        port_node = {p: k for k, (_h, p) in enumerate(self.a.broker_list)}
        pid_station = {g.pid: i for i, g in enumerate(self.stations) if g is not None}
        try:
            out = subprocess.run(["ss", "-tnpH", "state", "established"], capture_output=True,
                                 text=True, timeout=10).stdout
        except (OSError, subprocess.TimeoutExpired):
            return {}
        res = {}
        for line in out.splitlines():
            parts = line.split()
            if len(parts) < 5:
                continue
            node = port_node.get(int(parts[3].rsplit(":", 1)[1]) if ":" in parts[3] else -1)
            if node is None:
                continue
            for pid in line.split("pid=")[1:]:
                i = pid_station.get(int(pid.split(",", 1)[0]))
                if i is not None:
                    res[i] = node
        return res

    def watch_move(self, victims, node, t0, until_done=None, limit=120.0, before=None):
        """Waits until every station of victims is connected to a node other than node (TCP) and
        its station report (9008) of that connection came; returns {i: (tcp s, report s)} from t0,
        None where it did not happen within limit s. until_done: a process that must end too.
        before: the stations' report counts to count from (default: now)."""
        if before is None:
            with self.lock:
                before = {i: len(self.reports9008.get(self.serials[i], [])) for i in victims}
        tcp, rep = {}, {}
        deadline = t0 + limit
        self.done_at = None
        while time.monotonic() < deadline:
            snap = self.connections()
            t = time.monotonic()
            if self.done_at is None and until_done is not None and until_done.poll() is not None:
                self.done_at = t
            for i in victims:
                if i not in tcp and snap.get(i, node) != node:
                    tcp[i] = t - t0
            with self.lock:
                for i in victims:
                    arr = self.reports9008.get(self.serials[i], [])
                    if i not in rep and len(arr) > before[i]:
                        rep[i] = arr[before[i]] - t0
            if len(tcp) == len(victims) and len(rep) == len(victims) and \
                    (until_done is None or until_done.poll() is not None):
                break
            time.sleep(0.1)
        return {i: (tcp.get(i), rep.get(i)) for i in victims}

    def node_step(self, name, k, how):
        """One node (index k) lost ("kill") or restarted gracefully ("restart"); measures how its
        stations move, then starts it again (a killed node) so that the cluster has all three."""
        snap = self.connections()
        victims = sorted(i for i, n in snap.items() if n == k)
        per_node = [sum(1 for n in snap.values() if n == j) for j in range(len(self.a.broker_list))]
        say("%s: rabbit%d holds %d stations (per node %s)"
            % (name, k + 1, len(victims), "/".join(map(str, per_node))))
        # The report counts before the node goes: a station may be back
        # elsewhere before the kill command has even returned.
        with self.lock:
            before = {i: len(self.reports9008.get(self.serials[i], [])) for i in victims}
            others = {i: len(self.reports9008.get(self.serials[i], []))
                      for i in range(self.a.stations) if i not in before}
        t0 = time.monotonic()
        if how == "kill":
            if self.cluster_cmd("kill", str(k + 1)) != 0:
                fail("scripts/cluster.sh kill %d failed (see %s/cluster.log)" % (k + 1, self.dir))
            # The node comes back after --after s whatever its stations did;
            # those not yet back elsewhere are watched on after that.
            moved = self.watch_move(victims, k, t0, limit=self.a.after, before=before)
            t_down = 0.0
            time.sleep(max(0.0, t0 + self.a.after - time.monotonic()))
            t_start = time.monotonic()
            say("%s: starting rabbit%d again" % (name, k + 1))
            if self.cluster_cmd("start-node", str(k + 1)) != 0:
                fail("scripts/cluster.sh start-node %d failed (see %s/cluster.log)" % (k + 1, self.dir))
            t_up = time.monotonic() - t_start
            late = [i for i, (a, b) in moved.items() if a is None or b is None]
            if late:
                later = self.watch_move(late, -1, t0, limit=120.0 + self.a.after, before=before)
                for i in late:
                    moved[i] = tuple(x if x is not None else y for x, y in zip(moved[i], later[i]))
        else:
            # From the moment the node begins to drain: the health checks
            # before it take a few seconds in which nothing changes.
            mark = "cluster: draining"
            stopping = self.cluster_cmd_async("stop-node", str(k + 1), mark=mark)
            stopping.mark_seen.wait(self.a.healthy_wait + 60)
            t0 = self.marked.get(mark, t0)
            moved = self.watch_move(victims, k, t0, until_done=stopping, before=before)
            if stopping.wait() != 0:
                fail("scripts/cluster.sh stop-node %d failed (see %s/cluster.log)" % (k + 1, self.dir))
            t_down = (self.done_at or time.monotonic()) - t0
            t_start = time.monotonic()
            if self.cluster_cmd("start-node", str(k + 1)) != 0:
                fail("scripts/cluster.sh start-node %d failed (see %s/cluster.log)" % (k + 1, self.dir))
            t_up = time.monotonic() - t_start
        with self.lock:
            # Stations of the other nodes that had to sign in again meanwhile.
            shaken = sum(1 for i, n in others.items()
                         if len(self.reports9008.get(self.serials[i], [])) > n)
        step = {"name": name, "node": k + 1, "victims": victims, "moved": moved, "t0": t0,
                "back": t_start - t0 if how == "kill" else None,
                "down": t_down, "up": t_up, "end": time.monotonic(), "per_node": per_node,
                "shaken": shaken, "others": len(others)}
        late = [self.serials[i] for i, (a, b) in moved.items() if a is None or b is None]
        say("%s: %d stations moved%s" % (name, len(victims) - len(late),
                                        (", %d did not: %s" % (len(late), " ".join(late[:10])))
                                        if late else ""))
        return step

    def scenario(self, stop):
        """The scenario steps after the warm-up, while the workload runs; sets stop at the end."""
        a = self.a
        steps = []
        try:
            time.sleep(a.duration)
            for name in a.scenario_steps:
                if name == "node-loss":
                    steps.append(self.node_step("node loss", a.kill_node - 1, "kill"))
                    time.sleep(a.after)
                else:
                    for k in range(len(a.broker_list)):
                        steps.append(self.node_step("rolling restart %d/3" % (k + 1), k, "restart"))
                    time.sleep(a.after)
        finally:
            stop.set()
        return steps

    def station_counts(self):
        """{serial: (reboots in board.log, highest failure count logged)}."""
        res = {}
        for i, serial in enumerate(self.serials):
            reboots = sum(1 for l in read_lines(self.sdir(i) + "/board/board.log") if l.strip() == "reboot")
            worst = 0
            for l in read_lines(self.sdir(i) + "/work/station.out"):
                if "mqtt net failure_times = " in l:
                    try:
                        worst = max(worst, int(l.rsplit("=", 1)[1]))
                    except ValueError:
                        pass
            res[serial] = (reboots, worst)
        return res

    # -------------------------------------------------------------- the run
    def run(self):
        a = self.a
        os.makedirs(self.dir, exist_ok=True)
        os.chmod(self.dir, 0o700)
        open(os.path.join(self.dir, "groups"), "w").close()
        try:
            os.unlink(os.path.join(self.dir, "groups.stopped"))
        except FileNotFoundError:
            pass
        utc_hour = time.gmtime().tm_hour
        k = utc_hour - 12  # a zone where it is about noon: the nightly reboot is hours away
        self.tz = "UTC+%d" % k if k >= 0 else "UTC-%d" % -k
        self.load_at_start = os.getloadavg()[0]
        self.check_limits()
        self.make_credentials()
        if a.broker:
            say("broker %s:%d (given; cloud side on port %d)%s"
                % (a.broker_host, a.broker_port, a.cloud_port or a.broker_port,
                   ", TLS" if a.tls else ""))
        else:
            self.start_broker()
            say("mosquitto 127.0.0.1:%d (stations, sign-in checked) and 127.0.0.1:%d (cloud side)"
                % (self.station_port, self.cloud_port))
        self.start_devservice()
        self.write_settings()
        self.start_vradios()
        self.connect_cloud()
        say("%d stations FL... (%s to %s), folder %s"
            % (a.stations, self.serials[0], self.serials[-1], self.dir))

        storms = []
        say("sign-in storm 1: first boot, every station asks the device service for its password")
        storms.append(self.storm("first boot (asks device service)", True))
        if storms[-1]["signed"] == a.stations:
            time.sleep(a.settle)
            say("sign-in storm 2: nightly restart, every station ends and starts again at once")
            self.stop_stations()
            storms.append(self.storm("nightly restart (stored password)", False))
        time.sleep(a.settle)
        work = None
        lat = None
        signed_all = all(s["signed"] == a.stations for s in storms) and len(storms) == 2
        if signed_all and a.duration > 0:
            say("workload %g s: %g commands/s across the fleet, %g tag events/s per station, "
                "%g key presses/s" % (a.duration, a.cmd_rate, a.event_rate, a.press_rate))
            if a.scenario_steps:
                stop = threading.Event()
                box = {}
                runner = threading.Thread(target=lambda: box.setdefault("work", self.workload(stop)))
                runner.start()
                try:
                    self.steps = self.scenario(stop)
                finally:
                    stop.set()
                    runner.join()
                work = box.get("work")
            else:
                work = self.workload()
            lat = self.frame_latencies()
        self.check_stations()
        ok = self.report(storms, work, lat)
        if a.keep and signed_all:
            self.keep()
        return 0 if ok or not a.check else 1

    def report(self, storms, work, lat):
        a = self.a
        n = a.stations
        problems = []
        print()
        print("fleet of %d stations on %d processors, load average %.1f at the start"
              % (n, os.cpu_count(), self.load_at_start))
        print()
        print("%-34s %8s %7s %7s %8s %9s  %s" % ("sign-in storm (all start at once)", "all in",
                                                "p50 s", "p99 s", "starting", "after it",
                                                "device service, broker CPU"))
        for s in storms:
            print("%-34s %8s %7s %7s %8s %9s  %s" % (
                s["name"], ("%.2f s" % s["all"]) if s["all"] is not None else
                "%d/%d" % (s["signed"], n), ("%.2f" % s["p50"]) if s["p50"] is not None else "-",
                ("%.2f" % s["p99"]) if s["p99"] is not None else "-", "%.2f s" % s["spawn"],
                ("%.2f s" % (s["all"] - s["spawn"])) if s["all"] is not None else "-",
                "%d answered%s, %s" % (s["ds_ok"], (", %d refused" % s["ds_bad"]) if s["ds_bad"] else "",
                                      ("%.2f s" % s["broker_cpu"]) if s["broker_cpu"] is not None else "n/a")))
            if s["signed"] != n:
                problems.append("%s: %d of %d stations signed in (missing %s)"
                                % (s["name"], s["signed"], n, " ".join(s["missing"][:10])))
        print("(from the first start: every station's first station report (9008) at the cloud "
              "side; starting: how long starting all took; after it: from the last start to the "
              "last report)")
        if len(storms) < 2:
            problems.append("no nightly-restart storm (the first boot did not complete)")
        if work is not None:
            head_lat, off_lat, missing_heads, missing_offs = lat
            with self.lock:
                rep = [self.replies.get(m) for _i, m, _t, _g, _s in self.sent]
            rep_lat = [r[0] - t for (_i, _m, t, _g, _s), r in zip(self.sent, rep) if r is not None]
            not_ok = sum(1 for r in rep if r is not None and not (r[1] == "ok" and r[2] is True))
            no_reply = sum(1 for r in rep if r is None)
            print()
            print("workload %.0f s: %d commands (%.1f/s; %d found their station still busy), "
                  "%g tag events/s per station, %d key presses"
                  % (work["elapsed"], len(self.sent), len(self.sent) / work["elapsed"],
                     work["busy_picks"], a.event_rate, self.presses))
            print("%-36s %8s %8s %8s %8s" % ("latency", "count", "p50 ms", "p99 ms", "max ms"))
            for name, v in (("command -> reply", rep_lat), ("command -> head frame", head_lat),
                            ("light off -> report", off_lat)):
                print("%-36s %8d %8s %8s %8s" % (name, len(v), ms(percentile(v, 50)),
                                                 ms(percentile(v, 99)), ms(max(v) if v else None)))
            cpu = work["cpu"]
            el = work["elapsed"]
            print("%-36s %22s %s" % ("resources over the workload", "processor", "memory"))
            if self.broker:
                print("%-36s %8.2f s %5.1f %%    RSS %s, peak %s" % (
                    "broker (mosquitto)", cpu["broker"], 100 * cpu["broker"] / el,
                    mib(work["broker_rss"]), mib(work["broker_hwm"])))
            else:
                print("%-36s %22s %s" % ("broker", "n/a", "(given with --broker)"))
            print("%-36s %8.2f s %5.1f %%    RSS %s total (%s each), PSS %s; %d threads" % (
                "stations (%d)" % len([g for g in self.stations if g]), cpu["stations"],
                100 * cpu["stations"] / el, mib(work["stations_rss"]),
                mib(work["stations_rss"] / max(1, n)), mib(work["stations_pss"]),
                work["stations_threads"]))
            print("%-36s %8.2f s %5.1f %%    RSS %s total, PSS %s" % (
                "virtual modules (%d)" % n, cpu["vradios"], 100 * cpu["vradios"] / el,
                mib(work["vradio_rss"]), mib(work["vradio_pss"])))
            print("%-36s %8.2f s %5.1f %%" % ("cloud side (this program)", cpu["cloud"],
                                             100 * cpu["cloud"] / el))
            print("(processor: seconds used over the workload and the share of one core; "
                  "PSS counts shared pages once)")
            if a.retry_after > 0:
                waits = " ".join("%g" % retry_wait(a.retry_after, a.retry_cap, k)
                                 for k in range(1, a.retry_sends + 1))
                print("resends: %d commands sent again, %d resends in all; %d given up after %d "
                      "sends without a reply (waits after each send: %s s)"
                      % (len(set(self.resend_of.values())), len(self.resend_of),
                         len(self.given_up), a.retry_sends, waits))
                if self.given_up:
                    problems.append("%d commands given up after %d sends without a reply"
                                    % (len(self.given_up), a.retry_sends))
            if a.scenario_steps:
                # Commands lost on their way (and sent again) are the scenario's
                # own figures; its table says what must hold.
                problems += self.report_scenario()
            else:
                if no_reply or not_ok:
                    problems.append("%d commands without a reply, %d not answered ok"
                                    % (no_reply, not_ok))
                if missing_heads:
                    problems.append("%d commands without their head and payload frame" % missing_heads)
            if missing_offs:
                problems.append("%d light-off events without a report" % missing_offs)
            if not self.sent:
                problems.append("no command was sent")
        elif a.scenario_steps:
            problems.append("the scenario did not run (no workload)")
        if self.ended:
            problems.append("stations ended by themselves: %s" % ", ".join(
                "%s (status %s)" % e for e in self.ended[:10]))
        rec = read_lines(self.dir + "/broker/auth.record") if self.broker else []
        refused = [l for l in rec if l.startswith("refuse")]
        if refused:
            problems.append("%d sign-ins refused by the broker" % len(refused))
        print()
        if problems:
            for p in problems:
                say("PROBLEM: " + p)
            return False
        say("every station signed in in both storms; every command was answered ok, reached the "
            "module and every light-off was reported" if work is not None else
            "every station signed in in both storms")
        return True

    def report_scenario(self):
        """Prints the cluster scenario's tables; returns the problems found."""
        a = self.a
        problems = []
        print()
        moves = ", ".join("rabbit%d" % (k + 1) for _t, k in self.cloud_moves) or "none"
        if a.cloud_every_node:
            cloud = "a clean-session subscriber on every node, reconnected: %s" % moves
        else:
            # How long the subscriber was away at each move: from its lost
            # connection to its next subscription.
            away = []
            for t_lost, k in self.cloud_lost:
                if k == "durable":
                    back = [t for t, _n in self.cloud_moves if t >= t_lost]
                    if back:
                        away.append(back[0] - t_lost)
            cloud = ("one durable subscriber (clean session false, a quorum queue), moved to: %s "
                     "(away %s); connections of its publishers lost: %d"
                     % (moves, ", ".join("%.1f s" % x for x in away) or "-",
                        sum(1 for _t, k in self.cloud_lost if k != "durable")))
        print("cluster of %d nodes; the stations' settings: %s; the cloud side: %s"
              % (len(a.broker_list), ", ".join(a.implied_settings + (a.station_setting or [])) or "-",
                 cloud))
        print("%-22s %5s %9s %24s %24s %8s %8s %14s" % (
            "step", "node", "stations", "on another node p50/max", "its 9008 there p50/max", "down",
            "up again", "others moved"))
        # down: the graceful stop's length; for a killed node, how long it stayed dead
        for st in self.steps:
            tcp = [v[0] for v in st["moved"].values() if v[0] is not None]
            rep_ = [v[1] for v in st["moved"].values() if v[1] is not None]
            n = len(st["victims"])
            def span(v):
                if not n:
                    return "-"
                text = "%.2f / %.2f s" % (percentile(v, 50), max(v)) if v else "none"
                return text if len(v) == n else "%s (%d of %d)" % (text, len(v), n)
            print("%-22s %5s %9d %24s %24s %8s %8s %14s" % (
                st["name"], "rabbit%d" % st["node"], n, span(tcp), span(rep_),
                ("%.1f s" % st["down"]) if st["down"] else "%.0f s" % st["back"], "%.1f s" % st["up"],
                "%d of %d" % (st["shaken"], st["others"])))
            if any(v[0] is None or v[1] is None for v in st["moved"].values()):
                problems.append("%s: %d of %d stations of rabbit%d were not back on another node"
                                % (st["name"], sum(1 for v in st["moved"].values()
                                                   if v[0] is None or v[1] is None), n, st["node"]))
        print("(from the kill, or from the start of the drain: the station's TCP connection "
              "to another node (ss, every 0.1 s) and its station report (9008) of that connection at "
              "the cloud side; down: drain and stop, or how long a killed node stayed dead; "
              "up again: start to running in the cluster; others moved: stations of the other "
              "nodes that signed in again during the step)")
        killed = [l for l in read_lines(os.path.join(self.dir, "cluster.log")) if "KILLED" in l]
        if killed:
            problems.append("%d graceful stops had to be killed: %s" % (len(killed), killed[0]))
        # Phases: the warm-up, then from each kind of step's first one on.
        bounds = [("warm-up", self.workload_start)]
        for st in self.steps:
            kind = "rolling restart" if st["name"].startswith("rolling restart") else st["name"]
            if bounds[-1][0] != kind:
                bounds.append((kind, st["t0"]))
        windows = [(name, t, bounds[k + 1][1] if k + 1 < len(bounds) else float("inf"))
                   for k, (name, t) in enumerate(bounds)]
        with self.lock:
            replies = dict(self.replies)
            taken = {s: len(v) for s, v in self.reports9008.items()}
        chains = {}
        for _i, m, t, _g, _s in self.sent:
            chains.setdefault(self.resend_of.get(m, m), []).append((t, m))

        def ok(m):
            r = replies.get(m)
            return r is not None and r[1] == "ok" and r[2] is True

        print("%-18s %9s %12s %12s %12s %22s" % ("phase", "commands", "answered ok", "after resend",
                                                 "unanswered", "light-offs reported"))
        total_unanswered = 0
        for name, t_a, t_b in windows:
            firsts = [(orig, sends) for orig, sends in chains.items() if t_a <= sends[0][0] < t_b]
            first_try = sum(1 for orig, _s in firsts if ok(orig))
            later = sum(1 for orig, sends in firsts if not ok(orig) and any(ok(m) for _t, m in sends))
            unanswered = len(firsts) - first_try - later
            total_unanswered += unanswered
            offs = [e for e in self.off_events if t_a <= e[0] < t_b]
            reported = sum(1 for e in offs if e[2])
            print("%-18s %9d %12d %12d %12d %22s" % (name, len(firsts), first_try, later, unanswered,
                                                     "%d of %d" % (reported, len(offs))))
        resends = len(self.resend_of)
        print("(commands by the time they were first sent; a command without a reply within %g s is "
              "sent again under a new id, the wait doubling up to %g s, at most %d sends: %d resends "
              "in all, %d commands given up; light-offs by the time the module reported them)"
              % (a.retry_after, a.retry_cap, a.retry_sends, resends, len(self.given_up)))
        counts = self.station_counts()
        reboots = sum(r for r, _w in counts.values())
        worst = max((w for _r, w in counts.values()), default=0)
        dup = ", ".join("%s %d" % (k, v) for k, v in sorted(self.duplicates.items())) or "none"
        print("station reboots: %d; most connection failures in a row at one station: %d; second "
              "copies at the cloud side: %s; station reports (9008) taken: %d"
              % (reboots, worst, dup, sum(taken.values())))
        if total_unanswered:
            problems.append("%d commands never answered, even sent again" % total_unanswered)
        if reboots:
            problems.append("%d station reboots" % reboots)
        return problems

    def keep(self):
        a = self.a
        i = 0
        serial = self.serials[i]
        cmd = json.dumps({"messageId": "m-hand-1", "deviceId": serial, "timestamp": int(time.time()),
                          "msg": json.dumps({"msgType": "3015", "data": {
                              "lights": [{"sn": TAGS[0]}], "color": "2", "sound": "1",
                              "flash": "0", "flashInterval": "500", "lightDuration": "4"}},
                              separators=(",", ":"))}, separators=(",", ":"))
        host, port = self.cloud_host, self.cloud_port_used
        print("""
fleet: everything keeps running; Ctrl-C (or kill %d) stops it all. In another terminal:

  watch what the stations send to the cloud:
    mosquitto_sub -h %s -p %d -v -t 'iot/%s/#'

  light tag %s of station %s for 4 s:
    mosquitto_pub -h %s -p %d -q 2 -t iot/%s/%s/message/adviceDevice -m '%s'

  stations: serials %s ... %s, folders %s/st/000 ... %s/st/%03d
    (each: tagstation.conf, work/ with station.out and the daily log, board/,
     vradio/ with the module's frame log vradio.log and control socket vradio.sock)
  press a tag's key on station 0:
    python3 -c 'import socket;s=socket.socket(socket.AF_UNIX);s.connect("%s/vradio/vradio.sock");s.sendall(b"press %s\\n");print(s.recv(999).decode())'
""" % (os.getpid(), host, port, PRODUCT, TAGS[0], serial, host, port, PRODUCT, serial, cmd,
            self.serials[0], self.serials[-1], self.dir, self.dir, a.stations - 1, self.sdir(0), TAGS[1]))
        print("  look inside station 0 (any station: st/NNN/control):\n"
              "    %s/tagstationctl -s %s/control status\n"
              "    %s/tagstationctl -s %s/control tags\n"
              % (os.path.dirname(a.station), self.sdir(0), os.path.dirname(a.station),
                 self.sdir(0)))
        sys.stdout.flush()
        while True:
            time.sleep(1)
            self.check_stations()


# ------------------------------------------------------------------ helpers

def read_int(path):
    try:
        with open(path) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def count_user_tasks():
    uid = os.getuid()
    n = 0
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                if os.stat("/proc/" + pid).st_uid == uid:
                    n += proc_threads(int(pid))
            except OSError:
                pass
    return n


def count_all_tasks():
    n = 0
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            n += proc_threads(int(pid))
    return n


def read_env_file(path):
    """KEY=VALUE lines of a file that scripts/cluster.sh wrote, or None."""
    env = {}
    try:
        with open(path) as f:
            for line in f:
                key, eq, value = line.strip().partition("=")
                if eq:
                    env[key] = value
    except OSError:
        return None
    return env


def count_lines(path):
    return len(read_lines(path))


def read_lines(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except OSError:
        return []


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", required=True, help="the build folder (station, vradio, mosq_auth)")
    ap.add_argument("--source", required=True, help="the source tree (tools/devservice)")
    ap.add_argument("--dir", required=True, help="the fleet's folder (new or empty)")
    ap.add_argument("--stations", type=int, default=10)
    ap.add_argument("--duration", type=float, default=20.0, help="workload seconds (0: none)")
    ap.add_argument("--cmd-rate", type=float, default=10.0, help="3015 commands/s across the fleet")
    ap.add_argument("--event-rate", type=float, default=1.0, help="tag events/s per station")
    ap.add_argument("--press-rate", type=float, default=2.0, help="key presses/s across the fleet")
    ap.add_argument("--tags", type=int, default=12, help="virtual tags per module (1-64)")
    ap.add_argument("--unit-ms", type=int, default=300, help="a light's duration unit at the modules")
    ap.add_argument("--signin-timeout", type=float, default=120.0)
    ap.add_argument("--settle", type=float, default=2.0, help="pause between the phases (s)")
    ap.add_argument("--first-serial", type=int, default=1)
    ap.add_argument("--devices", default="", help="file of '<serial> <raw password>' lines")
    ap.add_argument("--broker", default="", help="HOST:PORT of a broker to use instead of our own")
    ap.add_argument("--cloud-port", type=int, default=0, help="with --broker: the cloud side's port")
    ap.add_argument("--cloud-user", default="", help="with --broker: the cloud side's user name "
                    "(password from $FLEET_CLOUD_PASSWORD)")
    ap.add_argument("--tls", action="store_true", help="with --broker: TLS (stations: mqtt_tls = on)")
    ap.add_argument("--ca-file", default="")
    ap.add_argument("--cert-file", default="")
    ap.add_argument("--key-file", default="")
    ap.add_argument("--cloud-cert-file", default="")
    ap.add_argument("--cloud-key-file", default="")
    ap.add_argument("--station-setting", action="append", help="KEY = VALUE for every station")
    ap.add_argument("--cloud-qos", type=int, choices=(0, 1, 2), default=1,
                    help="QoS of the cloud side's commands and subscriptions")
    ap.add_argument("--nodelay", action="store_true",
                    help="our broker sends without delay (mosquitto's set_tcp_nodelay)")
    ap.add_argument("--brokers", default="",
                    help="HOST:PORT,HOST:PORT,...: the nodes of a broker cluster; every station gets "
                    "them all as mqtt_hosts, station i's list starting at node i mod k")
    ap.add_argument("--one-node-each", action="store_true",
                    help="with --brokers: each station gets one node (i mod k) as mqtt_host, no list")
    ap.add_argument("--cluster", default="", help="the folder of a cluster started by scripts/cluster.sh "
                    "(its brokers, devices and cloud user)")
    ap.add_argument("--scenario", default="", help="with --cluster: node-loss, rolling or both "
                    "(node-loss,rolling), played after --duration s of workload")
    ap.add_argument("--kill-node", type=int, default=2, help="the node the node-loss kills (1-3)")
    ap.add_argument("--after", type=float, default=20.0,
                    help="workload seconds after each scenario step")
    ap.add_argument("--retry-after", type=float, default=-1.0,
                    help="the cloud side sends a command again (new id) when no reply came within "
                    "this many seconds; 0: never (default: 5 with --scenario, otherwise 0)")
    ap.add_argument("--retry-cap", type=float, default=RETRY_CAP_S,
                    help="the longest wait between two sends of a command (each wait doubles "
                    "the one before, from --retry-after)")
    ap.add_argument("--retry-sends", type=int, default=RETRY_SENDS,
                    help="sends of a command in all (the first counted) before it is given up")
    ap.add_argument("--cloud-every-node", action="store_true",
                    help="with --cluster: a clean-session subscriber on every node instead of the "
                    "one durable subscriber")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--check", action="store_true")
    a = ap.parse_args()
    a.cloud_password = os.environ.get("FLEET_CLOUD_PASSWORD", "")
    a.healthy_wait = float(os.environ.get("CLUSTER_HEALTHY_WAIT", "180"))
    a.implied_settings = []
    a.cluster_script = os.path.join(a.source, "scripts/cluster.sh")
    if a.cluster:
        a.cluster = os.path.abspath(a.cluster)
        env = read_env_file(os.path.join(a.cluster, "cluster.env"))
        if env is None or not env.get("BROKERS"):
            ap.error("--cluster: no cluster in %s (scripts/cluster.sh --dir %s start)"
                     % (a.cluster, a.cluster))
        if a.broker or a.brokers or a.tls:
            ap.error("--cluster names the brokers itself: leave out --broker, --brokers and --tls")
        a.brokers = env["BROKERS"]
        a.devices = a.devices or env.get("DEVICES", "")
        a.cloud_user = a.cloud_user or env.get("CLOUD_USER", "")
        try:
            with open(env.get("CLOUD_PASSWORD_FILE", "")) as f:
                a.cloud_password = f.readline().strip()
        except OSError:
            ap.error("--cluster: cannot read the cloud user's password file of %s" % a.cluster)
        # RabbitMQ's MQTT plugin grants QoS 1 only; replies and reports are
        # kept through a node's loss.
        given = {l.split("=", 1)[0].strip() for l in (a.station_setting or [])}
        for key, value in (("mqtt_qos", "1"), ("uplink_buffer", "100000")):
            if key not in given:
                a.implied_settings.append("%s = %s" % (key, value))
    a.scenario_steps = [x for x in a.scenario.replace("both", "node-loss,rolling").split(",") if x]
    for step in a.scenario_steps:
        if step not in ("node-loss", "rolling"):
            ap.error("--scenario wants node-loss, rolling or both")
    if a.scenario_steps and not a.cluster:
        ap.error("--scenario needs --cluster (it stops and starts the cluster's nodes)")
    if a.scenario_steps and a.keep:
        ap.error("--scenario and --keep do not go together")
    if not 1 <= a.kill_node <= 3:
        ap.error("--kill-node wants 1, 2 or 3")
    if a.retry_after < 0:
        a.retry_after = 5.0 if a.scenario_steps else 0.0
    if a.retry_sends < 1 or a.retry_cap <= 0:
        ap.error("--retry-sends wants 1 or more, --retry-cap more than 0")
    a.broker_list = []
    if a.brokers:
        if a.broker:
            ap.error("--broker and --brokers do not go together")
        for item in a.brokers.split(","):
            host, _, port = item.strip().rpartition(":")
            if not host or not port.isdigit() or not 1 <= int(port) <= 65535:
                ap.error("--brokers wants HOST:PORT,HOST:PORT,...")
            a.broker_list.append((host, int(port)))
        a.broker = a.brokers
        a.broker_host, a.broker_port = a.broker_list[0]
        if not a.devices:
            ap.error("--brokers needs --devices: the serials and raw passwords those brokers admit")
    elif a.one_node_each:
        ap.error("--one-node-each goes with --brokers or --cluster")

    if mqtt is None:
        print("fleet: Debian's python3-paho-mqtt is missing (scripts/setup.sh installs it); "
              "run this with /usr/bin/python3", file=sys.stderr)
        return 1
    if a.stations < 1 or a.stations > 9999:
        ap.error("--stations wants 1 to 9999")
    if not 1 <= a.tags <= len(TAGS):
        ap.error("--tags wants 1 to %d" % len(TAGS))
    if a.broker and not a.broker_list:
        host, _, port = a.broker.rpartition(":")
        if not host or not port.isdigit() or not 1 <= int(port) <= 65535:
            ap.error("--broker wants HOST:PORT")
        a.broker_host, a.broker_port = host, int(port)
        if not a.devices:
            ap.error("--broker needs --devices: the serials and raw passwords that broker admits")
    elif not a.broker and (a.tls or a.cloud_port or a.cloud_user):
        ap.error("--tls, --cloud-port and --cloud-user go with --broker")
    for key in ("ca_file", "cert_file", "key_file", "cloud_cert_file", "cloud_key_file", "devices"):
        v = getattr(a, key)
        if v:
            if not os.path.isfile(v):
                ap.error("--%s: no file %s" % (key.replace("_", "-"), v))
            setattr(a, key, os.path.abspath(v))
    a.dir = os.path.abspath(a.dir)
    a.station = os.path.join(a.build, "tagstation")
    a.vradio = os.path.join(a.build, "tools/vradio/vradio")
    a.mosq_auth = os.path.join(a.build, "tools/mosq_auth/libmosq_auth.so")
    a.devservice = os.path.join(a.source, "tools/devservice/devservice.py")
    a.mosquitto = "/usr/sbin/mosquitto"
    for f in (a.station, a.vradio, a.mosq_auth, a.devservice) + (() if a.broker else (a.mosquitto,)):
        if not os.path.exists(f):
            print("fleet: %s is missing; build first (scripts/build.sh) or run scripts/setup.sh" % f,
                  file=sys.stderr)
            return 1

    fleet = Fleet(a)

    def on_signal(signum, _frame):
        # The first signal starts the clean-up; later ones (a terminal's
        # Ctrl-C reaches scripts/fleet.sh too, which passes on SIGTERM) must
        # not interrupt it.
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)
        raise KeyboardInterrupt if signum == signal.SIGINT else SystemExit(128 + signum)

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)
    status = 1
    try:
        status = fleet.run()
    except FleetError as e:
        print("fleet: " + str(e), file=sys.stderr)
        status = 1
    except KeyboardInterrupt:
        print("\nfleet: interrupted", flush=True)
        status = 130
    except SystemExit as e:
        status = e.code if isinstance(e.code, int) else 1
    finally:
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, signal.SIG_IGN)
        started = len(fleet.groups)
        kinds = []
        for prefix, word in (("broker", "broker"), ("devservice", "device service"),
                             ("vradio", "modules"), ("station", "stations")):
            if any(g.name.startswith(prefix) for g in fleet.groups):
                kinds.append(word)
        fleet.stop_all()
        if started:
            say("stopped %d processes (%s)" % (started, ", ".join(kinds)))
    return status


if __name__ == "__main__":
    sys.exit(main())
