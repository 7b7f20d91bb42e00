"""The rig description (scripts/lib/rig.table) for Python tools (tools/fleet).

The same rows that scripts/lib/rig.sh and the C++ fixture
(tests/system/harness/rig_description.h) read: the station's common
settings, its serial lines and the broker's common mosquitto.conf lines. A
new serial line, or a setting or broker line every rig needs, is a row of the
table, not a line here.

    import rig
    lines = rig.station_settings({"workdir": w, "board_dir": b, "lines": v,
                                  "probe": "127.0.0.1", "mqtt_host": h,
                                  "mqtt_port": str(p)})
"""
import os
import re

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rig.table")
KINDS = ("station", "line", "broker")


class RigError(Exception):
    pass


def rows(path=TABLE):
    """[(kind, key, value)] of the description, values as written."""
    out = []
    with open(path) as f:
        for number, text in enumerate(f, 1):
            text = text.strip()
            if not text or text.startswith("#"):
                continue
            parts = text.split(None, 2)
            if len(parts) != 3 or parts[0] not in KINDS:
                raise RigError("%s:%d: not a row \"KIND KEY VALUE\": %s" % (path, number, text))
            out.append(tuple(parts))
    return out


def fill(text, values):
    """text with every {NAME} replaced by values[NAME] (RigError for a name without a value)."""
    def one(m):
        if m.group(1) not in values:
            raise RigError("the rig gives no value for {%s}" % m.group(1))
        return values[m.group(1)]
    return re.sub(r"\{([^{}]*)\}", one, text)


def station_settings(values, drop=(), path=TABLE):
    """The station's common settings as "key = value" lines, in the description's order;
    keys in drop and rows whose value comes out empty are left out."""
    out = []
    for kind, key, value in rows(path):
        if kind == "broker" or key in drop:
            continue
        value = fill("{lines}/" + value if kind == "line" else value, values)
        if value.strip():
            out.append("%s = %s" % (key, value))
    return out


def broker_lines(values, drop=(), path=TABLE):
    """The broker's common mosquitto.conf lines ("key value"), keys in drop left out."""
    out = []
    for kind, key, value in rows(path):
        if kind != "broker" or key in drop:
            continue
        value = fill(value, values)
        if value.strip():
            out.append("%s %s" % (key, value))
    return out


def line_devices(path=TABLE):
    """The virtual module's device names of the station's serial lines."""
    return [value for kind, _key, value in rows(path) if kind == "line"]
