#!/usr/bin/python3
"""Checks MQTT messages against docs/asyncapi.yaml (Debian's python3-jsonschema
and python3-yaml).

  check_messages.py DOC examples
      Checks every example of the document against its own message (and the
      decoded "msg" of a command against its body schema); exits 1 on a
      mismatch.
  check_messages.py DOC commands
      Prints each command example as one line: <message name> TAB <JSON text>.
  check_messages.py DOC cases
      Checks a table of commands and replies that look right against what
      the station does with them: each must be accepted or refused by the
      document as the station carries it out or not; and that no schema
      has keys beside a "$ref" (tools drop them). Exits 1 on a mismatch.
  check_messages.py DOC capture FILE [--qos N]
      FILE holds one JSON object a line: {"topic", "qos", "retain", "payload"}
      (payload: the exact text). Each must fall on a channel of the document,
      with its operation's QoS (N for the non-availability channels when
      given) and retained flag, and match exactly one of its messages.
      Prints "match <message> <topic>" per message and "unmatched ..." with
      the reasons; exits 1 when any message is not described.
"""
import json
import re
import sys
import warnings

import jsonschema
import yaml

warnings.simplefilter("ignore", DeprecationWarning)


def load(path):
    with open(path, encoding="utf-8") as f:
        return yaml.safe_load(f)


def deref(doc, node):
    while isinstance(node, dict) and "$ref" in node:
        ref = node["$ref"]
        assert ref.startswith("#/"), ref
        node = doc
        for part in ref[2:].split("/"):
            node = node[part]
    return node


def validator(doc, schema):
    resolver = jsonschema.RefResolver.from_schema(doc)
    return jsonschema.Draft7Validator(schema, resolver=resolver)


def channel_messages(doc, op):
    msg = op["message"]
    items = msg["oneOf"] if "oneOf" in msg else [msg]
    return [(m["$ref"].rsplit("/", 1)[-1] if "$ref" in m else m.get("name"), deref(doc, m))
            for m in items]


def channels(doc):
    """(regex, name, operation kind, operation, [(message name, message)])"""
    out = []
    for name, ch in doc["channels"].items():
        if ch.get("x-not-a-topic"):
            continue  # the decoded command bodies, for code generators
        pattern = "^" + re.sub(r"\\\{[A-Za-z]+\\\}", "[^/]+", re.escape(name)) + "$"
        for kind in ("publish", "subscribe"):
            if kind in ch:
                op = ch[kind]
                out.append((re.compile(pattern), name, kind, op, channel_messages(doc, op)))
    return out


def errors_of(doc, message, payload_text):
    """The reasons payload_text is not this message (empty: it is)."""
    json_type = message.get("contentType", doc.get("defaultContentType")) == "application/json"
    if json_type:
        try:
            payload = json.loads(payload_text)
        except ValueError as e:
            return ["not JSON: %s" % e]
    else:
        payload = payload_text
    errs = [e.message for e in validator(doc, message["payload"]).iter_errors(payload)]
    if errs:
        return errs
    if "x-decoded-msg" in message:
        try:
            inner = json.loads(payload["msg"])
        except ValueError as e:
            return ["msg is not JSON text: %s" % e]
        errs = ["msg: " + e.message
                for e in validator(doc, message["x-decoded-msg"]).iter_errors(inner)]
    return errs


def check_examples(doc):
    bad = 0
    count = 0
    for name, message in doc["components"]["messages"].items():
        examples = message.get("examples", [])
        if not examples:
            print("no example: %s" % name)
            bad += 1
        for ex in examples:
            count += 1
            payload = ex["payload"]
            text = payload if isinstance(payload, str) else json.dumps(payload)
            errs = errors_of(doc, message, text)
            if errs:
                bad += 1
                print("example %s/%s does not match: %s" % (name, ex.get("name"), "; ".join(errs)))
    print("%d examples checked, %d bad" % (count, bad))
    return 1 if bad else 0


# (what, message, body or payload, accepted): a command's body (its
# envelope made here) or a whole payload (when it is a str), and whether the
# document must accept it.
LIGHT = {"color": "1", "sound": "0", "flash": "1", "flashInterval": "500", "lightDuration": "10"}
RULE = dict(LIGHT, flashInterval="1f4")
CASES = [
    ("five tags light", "cmd3015",
     {"msgType": "3015", "data": dict(LIGHT, lights=[{"sn": "00A1B2C%d" % i} for i in range(3, 8)])}, True),
    ("with six tags none lights", "cmd3015",
     {"msgType": "3015", "data": dict(LIGHT, lights=[{"sn": "00A1B2C%d" % i} for i in range(3, 9)])}, False),
    ("a short lower-case serial lights", "cmd3015",
     {"msgType": "3015", "data": dict(LIGHT, lights=[{"sn": "a1b2ce"}])}, True),
    ("a 0x serial is cut to eight characters", "cmd3015",
     {"msgType": "3015", "data": dict(LIGHT, lights=[{"sn": "0x00A1B2CD"}])}, False),
    ("colour 9 is code 0", "cmd3015",
     {"msgType": "3015", "data": dict(LIGHT, color="9", lights=[{"sn": "00A1B2C3"}])}, False),
    ("sound 4 is sound 0", "cmd3015",
     {"msgType": "3015", "data": dict(LIGHT, sound="4", lights=[{"sn": "00A1B2C3"}])}, False),
    ("3015 reads the interval as decimal", "cmd3015",
     {"msgType": "3015", "data": dict(RULE, lights=[{"sn": "00A1B2C3"}])}, False),
    ("3027 reads the interval as hexadecimal", "cmd3027", {"msgType": "3027", "data": RULE}, True),
    ("a timeout that is not a number", "cmd5005",
     {"msgType": "5005", "data": {"scene": "1", "timeout": "soon"}}, False),
    ("a timeout of 30 s", "cmd5005", {"msgType": "5005", "data": {"scene": "1", "timeout": "30"}}, True),
    ("a time stamp in milliseconds", "cmd1002",
     '{"messageId":"t1","timestamp":1700000000123,"msg":"{\\"msgType\\":\\"1002\\",\\"data\\":{}}"}', True),
    ("a time stamp as text", "cmd1002",
     '{"messageId":"t1","timestamp":"1700000000123","msg":"{\\"msgType\\":\\"1002\\",\\"data\\":{}}"}', False),
    ("an ASCII messageId of 127 bytes", "cmd1002",
     '{"messageId":"%s","msg":"{\\"msgType\\":\\"1002\\",\\"data\\":{}}"}' % ("m" * 127), True),
    ("an ASCII messageId of 128 bytes is refused", "cmd1002",
     '{"messageId":"%s","msg":"{\\"msgType\\":\\"1002\\",\\"data\\":{}}"}' % ("m" * 128), False),
    ("a reply's success is a boolean", "replyOk",
     '{"deviceId":"TS0001","messageId":"m1","msg":"ok","success":"true","productId":"10045"}', False),
    ("the refusal of a retained command", "replyRefused",
     '{"deviceId":"TS0001","messageId":"m1","msg":"retained command refused","success":false,'
     '"productId":"10045"}', True),
]


def keys_beside_refs(node, path=""):
    """Paths of the objects with keys beside "$ref": JSON Schema draft 7 and
    every generator ignore them, descriptions included."""
    out = []
    if isinstance(node, dict):
        if "$ref" in node and len(node) > 1:
            out.append("%s (%s)" % (path, ", ".join(k for k in node if k != "$ref")))
        for k, v in node.items():
            out += keys_beside_refs(v, "%s/%s" % (path, k))
    elif isinstance(node, list):
        for i, v in enumerate(node):
            out += keys_beside_refs(v, "%s/%d" % (path, i))
    return out


def check_cases(doc):
    messages = doc["components"]["messages"]
    bad = 0
    for where in keys_beside_refs(doc):
        bad += 1
        print("WRONG keys beside $ref, lost to every tool: %s" % where)
    for what, name, value, accepted in CASES:
        if isinstance(value, str):
            text = value
        else:
            text = json.dumps({"messageId": "case", "deviceId": "TS0001",
                               "timestamp": 1700000000123, "msg": json.dumps(value)})
        errs = errors_of(doc, messages[name], text)
        if (not errs) != accepted:
            bad += 1
            print("WRONG %s (%s): the document %s it%s" %
                  (what, name, "refuses" if errs else "accepts", ": " + "; ".join(errs) if errs else ""))
        else:
            print("right %s (%s): %s" % (what, name, "accepted" if accepted else "refused"))
    print("%d cases, %d wrong (keys beside $ref included)" % (len(CASES), bad))
    return 1 if bad else 0


def print_commands(doc):
    for regex, name, kind, op, messages in channels(doc):
        if kind != "publish":
            continue
        for mname, message in messages:
            for ex in message.get("examples", []):
                print("%s\t%s" % (mname, json.dumps(ex["payload"], separators=(",", ":"))))
    return 0


def check_capture(doc, path, qos_setting):
    chans = channels(doc)
    bad = 0
    seen = 0
    with open(path, encoding="utf-8") as f:
        lines = [l for l in f if l.strip()]
    for line in lines:
        m = json.loads(line)
        seen += 1
        topic, payload = m["topic"], m["payload"]
        hits = [c for c in chans if c[0].match(topic)]
        if not hits:
            bad += 1
            print("unmatched %s: no channel of the document" % topic)
            continue
        reasons = []
        matched = []
        for regex, cname, kind, op, messages in hits:
            binding = op.get("bindings", {}).get("mqtt", {})
            want_qos = binding.get("qos", 0)
            if qos_setting is not None and "availability" not in cname:
                want_qos = qos_setting
            if m["qos"] != want_qos:
                reasons.append("QoS %s, the document says %s" % (m["qos"], want_qos))
                continue
            if bool(m["retain"]) != bool(binding.get("retain", False)):
                reasons.append("retained %s, the document says %s" %
                               (bool(m["retain"]), bool(binding.get("retain", False))))
                continue
            for mname, message in messages:
                errs = errors_of(doc, message, payload)
                if errs:
                    reasons.append("%s: %s" % (mname, "; ".join(errs[:3])))
                else:
                    matched.append(mname)
        if len(matched) == 1:
            print("match %s %s" % (matched[0], topic))
        else:
            bad += 1
            why = "matches %s" % ", ".join(matched) if matched else " | ".join(reasons)
            print("unmatched %s %s: %s" % (topic, payload, why))
    print("%d messages checked, %d not described" % (seen, bad))
    return 1 if bad or seen == 0 else 0


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 2
    doc = load(argv[1])
    if argv[2] == "examples":
        return check_examples(doc)
    if argv[2] == "commands":
        return print_commands(doc)
    if argv[2] == "cases":
        return check_cases(doc)
    if argv[2] == "capture" and len(argv) >= 4:
        qos = None
        if len(argv) == 6 and argv[4] == "--qos":
            qos = int(argv[5])
        return check_capture(doc, argv[3], qos)
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
