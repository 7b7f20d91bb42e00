#!/usr/bin/python3
"""A graceful restart of one node of the RabbitMQ cluster of scripts/cluster.sh, with MQTT clients
on every node, as the rolling restart does it node by node.

  rolling_restart_test.py SOURCE_DIR

It starts a new cluster in a temporary folder (everything on 127.0.0.1), and connects, as the
cloud user:
  - a bystander on rabbit2: a clean session with a QoS 1 subscription, as a station has;
  - the cloud side's durable subscriber (clean session false: a quorum queue) on rabbit1, the
    node that is restarted, moving to the next node when its connection ends;
  - a publisher on rabbit3 that sends numbered QoS 1 reports every 10 ms throughout;
  - and new clean sessions, one after the other, that each subscribe at QoS 1 on rabbit2 and
    leave, as stations do that move to another node: every such queue is mirrored, and a mirror
    that starts on a node whose shutdown has begun deadlocked that shutdown.
Then `scripts/cluster.sh restart 1` and checks:
  - the restart finished without killing the node, and rabbit1 takes MQTT connections again;
  - the bystander's connection on rabbit2 lived through it (RabbitMQ 3.10's maintenance mode
    closes the MQTT connections of the whole cluster, not only of the drained node);
  - every report the broker acknowledged reached the subscriber, which had to move.
Skipped (status 77) without Debian's rabbitmq-server 3.10.8 or python3-paho-mqtt.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

SBIN = "/usr/lib/rabbitmq/lib/rabbitmq_server-3.10.8/sbin/rabbitmq-server"
TOPIC = "iot/10045/message/report"

try:
    import paho.mqtt.client as mqtt
except ImportError:
    mqtt = None


def read_env(path):
    env = {}
    with open(path) as f:
        for line in f:
            key, eq, value = line.strip().partition("=")
            if eq:
                env[key] = value
    return env


def wait_for(what, cond, limit):
    """Waits until cond() holds (checked every 50 ms), at most limit s; True when it did."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.05)
    print("rolling_restart: gave up waiting for %s after %d s" % (what, limit))
    return cond()


class Client:
    """A paho client that counts its lost connections; with several nodes it moves to the next
    one when its connection ends."""

    def __init__(self, name, nodes, password, clean=True, topics=()):
        self.name, self.nodes, self.node = name, nodes, 0
        self.lost = 0
        self.connected = threading.Event()
        self.subscribed = threading.Event()
        self.got = set()
        self.acked = set()
        self.mids = {}
        self.lock = threading.Lock()
        c = mqtt.Client(client_id="%s-%d" % (name, os.getpid()), clean_session=clean)
        c.username_pw_set("cloud", password)
        c.reconnect_delay_set(0.1, 1)
        c.max_inflight_messages_set(100)

        def on_connect(cl, _u, _f, rc):
            if rc == 0:
                self.connected.set()
                if topics:
                    cl.subscribe([(t, 1) for t in topics])

        def on_disconnect(cl, _u, _rc):
            self.lost += 1
            self.connected.clear()
            if len(self.nodes) > 1:
                self.node = (self.node + 1) % len(self.nodes)
                cl._host, cl._port = self.nodes[self.node]  # noqa: SLF001 - paho 1.6 has no host list

        def on_message(_cl, _u, m):
            with self.lock:
                self.got.add(int(m.payload))

        def on_publish(_cl, _u, mid):
            with self.lock:
                if mid in self.mids:
                    self.acked.add(self.mids.pop(mid))

        c.on_connect = on_connect
        c.on_disconnect = on_disconnect
        c.on_connect_fail = on_disconnect
        c.on_subscribe = lambda *_a: self.subscribed.set()
        c.on_message = on_message
        c.on_publish = on_publish
        self.c = c
        c.connect(*nodes[0], keepalive=10)
        c.loop_start()

    def publish(self, n):
        with self.lock:
            info = self.c.publish(TOPIC, str(n), qos=1)
            self.mids[info.mid] = n

    def close(self):
        self.c.on_disconnect = None
        self.c.on_connect_fail = None
        self.c.loop_stop()
        self.c.disconnect()


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    if not os.path.exists(SBIN) or mqtt is None:
        print("rolling_restart: skipped (needs Debian's rabbitmq-server 3.10.8 and python3-paho-mqtt)")
        return 77
    script = os.path.join(sys.argv[1], "scripts/cluster.sh")
    work = tempfile.mkdtemp(prefix="tagstation-rolling-")
    cdir = os.path.join(work, "cluster")
    clients = []
    failures = []
    try:
        start = subprocess.run([script, "--dir", cdir, "start", "--stations", "1"],
                               capture_output=True, text=True, stdin=subprocess.DEVNULL)
        if start.returncode != 0:
            print(start.stdout + start.stderr)
            print("rolling_restart: FAIL: the cluster did not start")
            return 1
        env = read_env(os.path.join(cdir, "cluster.env"))
        nodes = [(h, int(p)) for h, p in (x.rsplit(":", 1) for x in env["BROKERS"].split(","))]
        with open(env["CLOUD_PASSWORD_FILE"]) as f:
            password = f.readline().strip()
        bystander = Client("bystander", [nodes[1]], password, topics=["t/bystander"])
        sub = Client("cloud-sub", nodes, password, clean=False, topics=[TOPIC])
        pub = Client("publisher", [nodes[2]], password)
        clients += [bystander, sub, pub]
        if not (wait_for("the subscriptions", lambda: bystander.subscribed.is_set() and
                         sub.subscribed.is_set() and pub.connected.is_set(), 30)):
            print("rolling_restart: FAIL: the clients did not connect")
            return 1

        stop = threading.Event()
        sent = [0]

        def publish_on():
            while not stop.is_set():
                sent[0] += 1
                pub.publish(sent[0])
                time.sleep(0.01)
        publisher = threading.Thread(target=publish_on)
        publisher.start()

        churned = [0]
        ids = iter(range(10 ** 9))

        def churn():
            while not stop.is_set():
                c = mqtt.Client(client_id="mover-%d-%d" % (os.getpid(), next(ids)), clean_session=True)
                c.username_pw_set("cloud", password)
                done = threading.Event()
                c.on_connect = lambda cl, _u, _f, rc: cl.subscribe("t/mover", 1) if rc == 0 else done.set()
                c.on_subscribe = lambda *_a: done.set()
                try:
                    c.connect(*nodes[1], keepalive=10)
                    c.loop_start()
                    done.wait(10)
                    c.disconnect()
                    c.loop_stop()
                    churned[0] += 1
                except OSError:
                    time.sleep(0.1)
        movers = [threading.Thread(target=churn) for _ in range(4)]
        for m in movers:
            m.start()
        # Reports flow before the restart begins.
        wait_for("the first reports", lambda: len(sub.got) >= 20, 30)
        restart = subprocess.run([script, "--dir", cdir, "restart", "1"], capture_output=True,
                                 text=True, stdin=subprocess.DEVNULL)
        # A few more after it, then the last acknowledgements.
        n_after = sent[0] + 20
        wait_for("reports after the restart", lambda: sent[0] >= n_after, 30)
        stop.set()
        publisher.join()
        for m in movers:
            m.join()
        wait_for("the last acknowledgements", lambda: not pub.mids, 60)
        wait_for("every acknowledged report at the subscriber", lambda: pub.acked <= sub.got, 60)
        after = Client("after", [nodes[0]], password)
        clients.append(after)
        wait_for("a connection to the restarted node", after.connected.is_set, 30)

        out = restart.stdout + restart.stderr
        checks = [
            ("the restart of rabbit1 succeeded", restart.returncode == 0),
            ("its graceful stop was not killed (%d subscriptions came and went meanwhile)"
             % churned[0], "killed" not in out.lower()),
            ("rabbit1 takes MQTT connections again", after.connected.is_set()),
            ("the bystander on rabbit2 kept its connection (lost %d)" % bystander.lost,
             bystander.lost == 0),
            ("the subscriber moved off rabbit1 (lost %d)" % sub.lost, sub.lost >= 1),
            ("every acknowledged report reached the subscriber (%d acknowledged, %d missing)"
             % (len(pub.acked), len(pub.acked - sub.got)), pub.acked and pub.acked <= sub.got),
        ]
        for what, ok in checks:
            print("rolling_restart: %s: %s" % ("ok" if ok else "FAIL", what))
            if not ok:
                failures.append(what)
        if failures:
            print(out)
    finally:
        for c in clients:
            try:
                c.close()
            except Exception:  # noqa: BLE001 - the clean-up goes on regardless
                pass
        if os.path.exists(os.path.join(cdir, "cluster.env")):
            subprocess.run([script, "--dir", cdir, "stop"], capture_output=True,
                           stdin=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
