#!/usr/bin/python3
"""Runs the AsyncAPI CLI's model generator on the contract and checks that it
emits a type for every command body and every reply and report.

  check_models.py DOC CLI LANGUAGE
      CLI is tools/asyncapi/asyncapi.sh; LANGUAGE typescript or python.
Exits 1 when the generator fails or a type is missing.
"""
import os
import re
import subprocess
import sys
import tempfile

import yaml


def expected_types(doc):
    """The schema names a generator must emit: each command's decoded body
    and the payload of every message the station publishes."""
    names = []
    channels = doc["channels"]
    for name, ch in channels.items():
        if ch.get("x-not-a-topic"):
            continue
        for kind in ("publish", "subscribe"):
            if kind not in ch:
                continue
            for ref in ch[kind]["message"].get("oneOf", [ch[kind]["message"]]):
                msg = doc["components"]["messages"][ref["$ref"].rsplit("/", 1)[-1]]
                if kind == "publish":
                    names.append(msg["x-decoded-msg"]["$ref"].rsplit("/", 1)[-1])
                elif "$ref" in msg["payload"]:
                    names.append(msg["payload"]["$ref"].rsplit("/", 1)[-1])
    return names


def main(argv):
    if len(argv) != 4:
        print(__doc__)
        return 2
    doc_path, cli, language = argv[1:]
    with open(doc_path, encoding="utf-8") as f:
        doc = yaml.safe_load(f)
    want = expected_types(doc)
    with tempfile.TemporaryDirectory() as out:
        r = subprocess.run([cli, "generate", "models", language, doc_path, "-o", out],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           timeout=600)
        if r.returncode != 0:
            print(r.stdout)
            print("the model generator failed (status %d)" % r.returncode)
            return 1
        emitted = ""
        for root, _, files in os.walk(out):
            for fn in files:
                with open(os.path.join(root, fn), encoding="utf-8", errors="replace") as f:
                    emitted += f.read()
    missing = [n for n in want if not re.search(r"\bclass %s\b" % re.escape(n), emitted)]
    for n in want:
        print("%s %s" % ("MISSING" if n in missing else "emitted", n))
    print("%d types wanted, %d missing (%s)" % (len(want), len(missing), language))
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
