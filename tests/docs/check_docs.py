#!/usr/bin/env python3
"""Holds the docs to the code.

  check_docs.py <source tree> operators   every settings key, metric family and
                                          status fact is named in docs/operators.md
  check_docs.py <source tree> design      every file and code name docs/design.md
                                          names exists in the tree
  check_docs.py <source tree> links       every link to a heading of the docs
                                          (`[...](file.md#heading)`) finds it

The names come from the tables themselves: the settings table of
base/settings.cpp, the kFacts table of app/status_view.cpp (status page, JSON
and metrics) and the metric families written outside it. Prints one line per
name that is missing and exits 1; exits 0 when everything is there.
"""
import os
import re
import sys

# Source folders a code name of design.md may live in.
CODE_DIRS = ("app", "base", "link", "cloud", "tools", "tests", "fuzz", "bench", "scripts",
             "packaging", "cmake", ".ci")
CODE_EXT = (".cpp", ".h", ".c", ".py", ".sh", ".mjs", ".js", ".cmake", ".txt", ".in",
            ".service", ".yaml", ".yml", ".conf")
FILE_EXT = CODE_EXT + (".md", ".json", ".dict", ".pub", ".prom", ".rules")

# Names in backticks that are not code: thread names, board files, settings
# values, words of the module. Keep it short.
NOT_CODE = {
    "mqtt_recv", "mqtt_send", "read_back", "read_data", "read_send", "tag_ack",
    "heartbeat", "station_report", "metrics", "control", "watchdog", "log_rotate",
}


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def table_body(text, start):
    i = text.index(start)
    return text[i:text.index("\n};", i)]


def settings_keys(top):
    body = table_body(read(os.path.join(top, "base/settings.cpp")), "constexpr setting_key kKeys[]")
    return re.findall(r'\{"([a-z0-9_]+)",\s*[A-Z0-9_]+,\s*offsetof', body)


def facts(top):
    """(json key, metric or None) of every kFacts row."""
    body = table_body(read(os.path.join(top, "app/status_view.cpp")), "constexpr fact kFacts[]")
    out = []
    for row in re.split(r"\n    \{\.json", body)[1:]:
        key = re.match(r'\s*=\s*"([^"]*)"', row).group(1)
        metric = re.search(r'\.metric\s*=\s*"([^"]*)"', row)
        out.append((key, metric.group(1) if metric else None))
    return out


def metric_families(top):
    names = {m for _, m in facts(top) if m}
    for f in ("app/status_view.cpp", "app/metrics_view.cpp", "app/metrics.cpp"):
        names.update(re.findall(r"# TYPE (tagstation_[a-z_]+)", read(os.path.join(top, f))))
    return sorted(names)


def backticked(doc):
    return set(re.findall(r"`([^`\n]+)`", doc))


def check_operators(top):
    doc = read(os.path.join(top, "docs/operators.md"))
    ticks = backticked(doc)
    # A cell may hold several names: `a`, `b` or `a`/`b`.
    words = set()
    for t in ticks:
        words.update(re.split(r"[\s,/]+", t))
        words.add(t)
    missing = []
    for key in settings_keys(top):
        if key not in words:
            missing.append(f"settings key {key}: not in docs/operators.md")
    for name in metric_families(top):
        if name not in words:
            missing.append(f"metric {name}: not in docs/operators.md")
    for key, _ in facts(top):
        # A row over an enum ("link.lines.%.frames_read") is documented with
        # a placeholder in its place: `link.lines.<line>.frames_read`.
        pattern = re.compile("^" + re.escape(key).replace("%", "<[a-z_]+>") + "$")
        if not any(pattern.match(w) for w in words):
            shown = key.replace("%", "<...>")
            missing.append(f"status fact {shown}: not in docs/operators.md")
    return missing


def source_files(top):
    for d in CODE_DIRS:
        for root, dirs, files in os.walk(os.path.join(top, d)):
            dirs[:] = [x for x in dirs if x not in ("corpus", "node_modules", "__pycache__")]
            for f in files:
                if f.endswith(CODE_EXT) or "." not in f:
                    yield os.path.join(root, f)
    yield os.path.join(top, "CMakeLists.txt")


def looks_like_code(name):
    if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_][A-Za-z0-9_]*)*(\(\))?", name):
        return False
    bare = name.removesuffix("()")
    return ("_" in bare or "::" in bare or name.endswith("()") or
            re.search(r"[a-z][A-Z]", bare) is not None or re.fullmatch(r"k[A-Z]\w+", bare))


def check_design(top):
    doc = read(os.path.join(top, "docs/design.md"))
    missing = []
    names = set()
    for t in backticked(doc):
        for w in re.split(r"[\s,]+", t):
            w = w.strip("()[]{};:.'\"*")
            if not w:
                continue
            if "/" in w and re.fullmatch(r"[\w./-]+", w) and not w.startswith("/"):
                path = w.rstrip("/")
                if path.endswith(FILE_EXT) or w.endswith("/") or os.path.isdir(
                        os.path.join(top, path)):
                    if not os.path.exists(os.path.join(top, path)):
                        missing.append(f"file {path}: named in docs/design.md, not in the tree")
                continue
            if "." in w and w.endswith(FILE_EXT) and "/" not in w:
                found = any(w == os.path.basename(p) for p in source_files(top))
                if not found and not os.path.exists(os.path.join(top, w)):
                    missing.append(f"file {w}: named in docs/design.md, not in the tree")
                continue
            if looks_like_code(w) and w.removesuffix("()") not in NOT_CODE:
                names.add(w.removesuffix("()").split("::")[-1])
    # Paths outside backticks too: "(cloud/dispatcher.cpp)", "link/serial_frames"
    # (a module: its .cpp or .h), "tests/system/harness/".
    tops = "|".join(re.escape(d) for d in CODE_DIRS + ("docs",))
    for m in re.finditer(r"(?<![\w./-])((?:%s)/[\w./-]*)" % tops, doc):
        path = m.group(1).rstrip(".-")
        full = os.path.join(top, path.rstrip("/"))
        if not any(os.path.exists(full + ext) for ext in ("", ".cpp", ".h", ".sh", ".py")):
            missing.append(f"file {path}: named in docs/design.md, not in the tree")
    texts = [read(p) for p in source_files(top) if os.path.isfile(p)]
    for n in sorted(names):
        # "`uplink_buffer_buffered`, `_held`": a suffix stands for the
        # name before it with that ending.
        start = r"\w" if n.startswith("_") else r"\b"
        word = re.compile(start + re.escape(n) + r"\b")
        if not any(word.search(t) for t in texts):
            missing.append(f"name {n}: in docs/design.md, found nowhere in the sources")
    return missing


def heading_slugs(text):
    text = re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)
    slugs = set()
    for h in re.findall(r"^#+ (.*)$", text, flags=re.M):
        slugs.add(re.sub(r"[^\w\- ]", "", h.strip().lower()).replace(" ", "-"))
    return slugs


def check_links(top):
    pages = [os.path.join("docs", f) for f in sorted(os.listdir(os.path.join(top, "docs")))
             if f.endswith(".md")] + ["README.md", "CONTRIBUTING.md"]
    missing = []
    for page in pages:
        text = read(os.path.join(top, page))
        for m in re.finditer(r"\]\(([\w./-]*\.md)?#([\w-]+)\)", text):
            target = os.path.normpath(os.path.join(os.path.dirname(page), m.group(1) or
                                                   os.path.basename(page)))
            full = os.path.join(top, target)
            if not os.path.isfile(full):
                missing.append(f"link {m.group(0)[1:]} in {page}: no file {target}")
            elif m.group(2) not in heading_slugs(read(full)):
                missing.append(f"link {m.group(0)[1:]} in {page}: no heading #{m.group(2)}")
    return missing


def main():
    checks = {"operators": check_operators, "design": check_design, "links": check_links}
    if len(sys.argv) != 3 or sys.argv[2] not in checks:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    top = sys.argv[1]
    missing = checks[sys.argv[2]](top)
    missing = list(dict.fromkeys(missing))
    for m in missing:
        print(m)
    if missing:
        print(f"{len(missing)} names missing")
        return 1
    print("docs: every name found")
    return 0


if __name__ == "__main__":
    sys.exit(main())
