#!/usr/bin/python3
"""A cloud client for tagstation stations, written from docs/cloud.md and
docs/asyncapi.yaml as the example a cloud team copies (Debian's
python3-paho-mqtt, python3-jsonschema and python3-yaml).

What it shows:
  - one MQTT 3.1.1 session that subscribes to the replies, reports and
    availability of a product before it sends anything;
  - a command is an envelope whose "msg" is the JSON text of the body; it is
    published at QoS 2 and NEVER retained (a retained command is not run);
  - the answer is matched by "messageId": a reply on .../adviceDevice/reply,
    for "5003" the station report (9008) and for "5005" the search reports
    (9007 scene 1) followed by the "ok" reply;
  - "ok" means accepted, not carried out;
  - no answer within the wait: the same command (same messageId) is sent
    again after a wait that doubles each time, up to a limit of tries; the
    station may have been away (a reboot, a reconnection: with a clean
    session a command sent then is dropped by the broker);
  - every message sent and received is checked against the contract's JSON
    Schemas; a message that matches none is reported.

  cloud_client.py [options] send TYPE DATA-JSON   one command, its answer
  cloud_client.py [options] examples              every command example of
                                                  the contract, in its order
  cloud_client.py [options] watch [SECONDS]       print (and check) what comes

Exit status: 0 when every command was answered and every message matched
the contract, 1 otherwise, 2 on a usage error.
"""
import argparse
import json
import os
import queue
import re
import sys
import threading
import time
import uuid
import warnings

import jsonschema
import paho.mqtt.client as mqtt
import yaml

warnings.simplefilter("ignore", DeprecationWarning)

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_DOC = os.path.join(HERE, "..", "..", "docs", "asyncapi.yaml")


# ------------------------------------------------------------------ contract
class Contract:
    """The channels and messages of docs/asyncapi.yaml with their schemas."""

    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            self.doc = yaml.safe_load(f)
        self.resolver = jsonschema.RefResolver.from_schema(self.doc)
        self.channels = []  # (regex, name, kind, binding, [(name, message)])
        for name, ch in self.doc["channels"].items():
            if ch.get("x-not-a-topic"):
                continue  # documentation only: the decoded command bodies
            pattern = "^" + re.sub(r"\\\{[A-Za-z]+\\\}", "[^/]+", re.escape(name)) + "$"
            for kind in ("publish", "subscribe"):
                if kind in ch:
                    op = ch[kind]
                    refs = op["message"].get("oneOf", [op["message"]])
                    msgs = [(r["$ref"].rsplit("/", 1)[-1], self.deref(r)) for r in refs]
                    binding = op.get("bindings", {}).get("mqtt", {})
                    self.channels.append((re.compile(pattern), name, kind, binding, msgs))

    def deref(self, node):
        while isinstance(node, dict) and "$ref" in node:
            target = self.doc
            for part in node["$ref"][2:].split("/"):
                target = target[part]
            node = target
        return node

    def _errors(self, schema, value):
        v = jsonschema.Draft7Validator(schema, resolver=self.resolver)
        return [e.message for e in v.iter_errors(value)]

    def message_errors(self, message, text):
        """Why text is not this message (empty list: it is)."""
        if message.get("contentType", self.doc.get("defaultContentType")) == "application/json":
            try:
                value = json.loads(text)
            except ValueError as e:
                return ["not JSON: %s" % e]
        else:
            value = text
        errs = self._errors(message["payload"], value)
        if not errs and "x-decoded-msg" in message:
            try:
                body = json.loads(value["msg"])
            except ValueError as e:
                return ["msg is not JSON text: %s" % e]
            errs = ["msg: " + e for e in self._errors(message["x-decoded-msg"], body)]
        return errs

    def classify(self, topic, text, retained):
        """(message name, []) when text on topic matches exactly one message
        of its channel, else (None, reasons). An MQTT 3.1.1 subscriber sees
        the retain flag only on what the broker held for it when it
        subscribed, so a message without the flag is fine on a retained
        channel; a retained message on a channel that is never retained
        (a retained command above all) is not."""
        reasons, hits = [], []
        for regex, cname, kind, binding, msgs in self.channels:
            if not regex.match(topic):
                continue
            if retained and not binding.get("retain", False):
                reasons.append("retained, but %s is never retained" % cname)
                continue
            for mname, message in msgs:
                errs = self.message_errors(message, text)
                if errs:
                    reasons.append("%s: %s" % (mname, "; ".join(errs[:2])))
                else:
                    hits.append(mname)
        if len(hits) == 1:
            return hits[0], []
        if hits:
            return None, ["matches %s" % ", ".join(hits)]
        return None, reasons or ["no channel for %s" % topic]

    def command_examples(self):
        """(msgType, data) of every command example, in document order."""
        out = []
        for regex, cname, kind, binding, msgs in self.channels:
            if kind != "publish":
                continue
            for mname, message in msgs:
                for ex in message.get("examples", []):
                    body = json.loads(ex["payload"]["msg"])
                    out.append((body["msgType"], body.get("data", {})))
        return out


# ------------------------------------------------------------------ client
class CloudClient:
    def __init__(self, args, contract):
        self.args = args
        self.contract = contract
        self.product, self.serial = args.product, args.serial
        self.command_topic = "iot/%s/%s/message/adviceDevice" % (self.product, self.serial)
        self.incoming = queue.Queue()
        self.subscribed = threading.Event()
        self.bad = 0
        self.received = 0
        if hasattr(mqtt, "CallbackAPIVersion"):  # paho-mqtt 2
            self.mqtt = mqtt.Client(mqtt.CallbackAPIVersion.VERSION1, client_id="",
                                    clean_session=True, protocol=mqtt.MQTTv311)
        else:
            self.mqtt = mqtt.Client(client_id="", clean_session=True, protocol=mqtt.MQTTv311)
        self.mqtt.on_connect = self._on_connect
        self.mqtt.on_subscribe = lambda c, u, mid, granted: self.subscribed.set()
        self.mqtt.on_message = self._on_message

    def _on_connect(self, client, userdata, flags, rc):
        if rc == 0:
            client.subscribe("iot/%s/#" % self.product, qos=self.args.qos)

    def _on_message(self, client, userdata, m):
        self.incoming.put((m.topic, m.payload.decode("utf-8", "replace"), m.retain))

    def start(self):
        self.mqtt.connect(self.args.host, self.args.port, keepalive=30)
        self.mqtt.loop_start()
        if not self.subscribed.wait(15):
            print("client: no subscription to iot/%s/# within 15 s" % self.product)
            return False
        return True

    def stop(self):
        self.mqtt.disconnect()
        self.mqtt.loop_stop()

    def check(self, topic, text, retained):
        """Checks a received message; returns (name, parsed JSON or text)."""
        self.received += 1
        name, reasons = self.contract.classify(topic, text, retained)
        if name is None:
            self.bad += 1
            print("client: NOT IN THE CONTRACT %s %s: %s" % (topic, text, " | ".join(reasons)))
            return None, None
        try:
            return name, json.loads(text)
        except ValueError:
            return name, text

    def envelope(self, message_id, msg_type, data):
        body = json.dumps({"msgType": msg_type, "data": data}, separators=(",", ":"))
        return json.dumps({"messageId": message_id, "deviceId": self.serial,
                           "timestamp": int(time.time() * 1000), "msg": body},
                          separators=(",", ":"))

    def first_wait(self, msg_type, data):
        """How long an answer may take before the command is sent again."""
        if msg_type == "5005":  # the window (about 10 s for up to 30) and the batches
            try:
                timeout = int(str(data.get("timeout", "0")).strip() or 0)
            except ValueError:
                timeout = 0
            return max(timeout, 10) + 10
        if msg_type == "1014":  # the reply comes before the download
            return 10
        return self.args.wait

    def send(self, msg_type, data):
        """Sends one command until it is answered or the tries are spent.
        Returns the answer (the reply, or for "5003" the station report)."""
        message_id = "cc-%s-%s" % (msg_type, uuid.uuid4().hex[:12])
        text = self.envelope(message_id, msg_type, data)
        name, reasons = self.contract.classify(self.command_topic, text, False)
        if name is None:
            self.bad += 1
            print("client: the command does not match the contract: %s" % " | ".join(reasons))
        wait = self.first_wait(msg_type, data)
        for attempt in range(1, self.args.tries + 1):
            print("client: -> %s %s (try %d)" % (msg_type, message_id, attempt))
            # QoS 2, never retained.
            self.mqtt.publish(self.command_topic, text, qos=self.args.qos, retain=False)
            answer = self.await_answer(message_id, msg_type, wait)
            if answer is not None:
                return answer
            wait *= 2
        print("client: no answer to %s %s after %d tries" % (msg_type, message_id, self.args.tries))
        self.bad += 1
        return None

    def await_answer(self, message_id, msg_type, wait):
        deadline = time.monotonic() + wait
        batches = 0
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                topic, text, retained = self.incoming.get(timeout=left)
            except queue.Empty:
                return None
            name, value = self.check(topic, text, retained)
            print("client: <- %s %s %s" % (name or "?", topic, text))
            if not isinstance(value, dict) or value.get("messageId") != message_id:
                continue
            if name == "report9008" and msg_type == "5003":
                return value
            if name == "report9007Search":
                batches += 1  # fewer than 200 tags: the last; the reply follows
                continue
            if name in ("replyOk", "replyRefused"):
                if msg_type == "5005" and value["msg"] == "ok":
                    print("client: search done, %d batch report(s)" % batches)
                return value

    def watch(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                topic, text, retained = self.incoming.get(timeout=deadline - time.monotonic())
            except queue.Empty:
                break
            name, _ = self.check(topic, text, retained)
            print("client: <- %s %s %s" % (name or "?", topic, text))


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=1883)
    p.add_argument("--product", default="10045")
    p.add_argument("--serial", default="DEMO0001")
    p.add_argument("--doc", default=DEFAULT_DOC, help="the contract (docs/asyncapi.yaml)")
    p.add_argument("--qos", type=int, choices=(1, 2), default=2)
    p.add_argument("--wait", type=float, default=3.0, help="first wait for an answer, s")
    p.add_argument("--tries", type=int, default=5, help="sends of one command at most")
    p.add_argument("--skip", action="append", default=[], help="examples: a msgType not to send")
    sub = p.add_subparsers(dest="what", required=True)
    s = sub.add_parser("send")
    s.add_argument("type")
    s.add_argument("data")
    sub.add_parser("examples")
    w = sub.add_parser("watch")
    w.add_argument("seconds", type=float, nargs="?", default=3600.0)
    args = p.parse_args(argv)

    client = CloudClient(args, Contract(args.doc))
    if not client.start():
        return 1
    try:
        if args.what == "send":
            try:
                data = json.loads(args.data)
            except ValueError as e:
                print("client: DATA-JSON: %s" % e)
                return 2
            client.send(args.type, data)
        elif args.what == "examples":
            sent = 0
            for msg_type, data in client.contract.command_examples():
                if msg_type in args.skip:
                    continue
                sent += 1
                answer = client.send(msg_type, data)
                if answer is not None:
                    print("client: answered %s: %s" % (msg_type, json.dumps(answer)))
            print("client: %d commands sent" % sent)
        else:
            client.watch(args.seconds)
    except KeyboardInterrupt:
        pass
    finally:
        client.stop()
    print("client: %d messages received, %d not as the contract says" % (client.received, client.bad))
    return 1 if client.bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
