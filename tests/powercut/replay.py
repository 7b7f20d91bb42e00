#!/usr/bin/env python3
"""Power cuts replayed from a record of the file system calls.

A writer runs once on a real folder with the recorder (fsrec.so, LD_PRELOAD)
logging its calls. Then, for every point where a power cut could change what
is on the disk (just before each flush takes effect, and after the last
call), the folder is built as the disk would hold it after a cut there:

  - a file's content is what was written before the last fsync/fdatasync of
    that file that had returned (the calls before it was entered); every
    write after it is dropped;
  - a name made, renamed or removed in a folder (open O_CREAT, mkdir,
    rename, unlink) holds only once that folder was flushed (fsync of the
    folder); until then the folder holds its names as at its last flush;
  - what the writer told the world (its report) is everything it wrote
    there before the cut.

On each such folder the writer's own check runs: it starts from the folder
and reads what it should. A cut state whose check fails fails the run.

  replay.py journal <fsrec.so> <uplink_journal_driver> <count> <block>
  replay.py replace <fsrec.so> <replace_driver> <rounds>

Prints one line of figures; exit status 0 when every cut held.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile


def parse(log_path):
    ops = []
    with open(log_path, "rb") as f:
        for raw in f:
            p = raw.decode("ascii").split()
            if not p:
                continue
            kind, idx = p[0], int(p[1])
            if kind == "W":
                data = b"" if p[4] == "-" else bytes.fromhex(p[4])
                ops.append((idx, "W", p[2], int(p[3]), data))
            elif kind == "O":
                ops.append((idx, "O", b"" if p[2] == "-" else bytes.fromhex(p[2])))
            elif kind == "T":
                ops.append((idx, "T", p[2], int(p[3])))
            elif kind == "S":
                ops.append((idx, "S", p[2], int(p[3])))
            elif kind in ("C", "M"):
                ops.append((idx, kind, p[2], p[3], p[4]))
            elif kind == "R":
                ops.append((idx, "R", p[2], p[3], p[4], p[5]))
            elif kind == "U":
                ops.append((idx, "U", p[2], p[3]))
    ops.sort(key=lambda o: o[0])
    return ops


def file_id(st):
    return "%d:%d" % (st.st_dev, st.st_ino)


class Model:
    """The disk's history: initial state plus the recorded calls."""

    def __init__(self, root):
        self.root_id = file_id(os.stat(root))
        # Objects are "<dev:ino>#<generation>": a number used again after an
        # unlink is another file.
        self.gen = {}
        self.init_names = {}  # dir object -> {name: object}
        self.init_content = {}  # file object -> bytes
        self.is_dir = {}
        root_obj = self.obj(self.root_id, new=True)
        self.is_dir[root_obj] = True
        self.root_obj = root_obj
        self._snapshot(root, root_obj)

    def load(self, ops):
        """The recorded calls, after the writer ran on the snapshot."""
        self.ops = ops
        # Per object: its content calls and namespace calls, and its flushes.
        self.content_ops = {}
        self.ns_ops = {}
        self.syncs = {}
        for op in ops:
            self._resolve(op)
        return self

    def obj(self, fid, new=False):
        if new or fid not in self.gen:
            self.gen[fid] = self.gen.get(fid, -1) + 1
        return "%s#%d" % (fid, self.gen[fid])

    def _snapshot(self, path, dobj):
        names = {}
        for e in os.scandir(path):
            st = e.stat(follow_symlinks=False)
            o = self.obj(file_id(st), new=True)
            names[e.name] = o
            if e.is_dir(follow_symlinks=False):
                self.is_dir[o] = True
                self._snapshot(e.path, o)
            else:
                with open(e.path, "rb") as f:
                    self.init_content[o] = f.read()
        self.init_names[dobj] = names

    def _resolve(self, op):
        idx, kind = op[0], op[1]
        if kind in ("W", "T"):
            o = self.obj(op[2])
            self.content_ops.setdefault(o, []).append(op[:2] + (o,) + op[3:])
        elif kind == "S":
            o = self.obj(op[2])
            self.syncs.setdefault(o, []).append((idx, op[3]))
        elif kind in ("C", "M"):
            d = self.obj(op[2])
            o = self.obj(op[4], new=True)
            if kind == "M":
                self.is_dir[o] = True
                self.init_names.setdefault(o, {})
            self.ns_ops.setdefault(d, []).append((idx, "add", op[3], o))
        elif kind == "R":
            d1, d2 = self.obj(op[2]), self.obj(op[4])
            self.ns_ops.setdefault(d1, []).append((idx, "ren", op[3], op[5], d2))
        elif kind == "U":
            d = self.obj(op[2])
            self.ns_ops.setdefault(d, []).append((idx, "del", op[3]))
        return op

    def watermark(self, o, cut):
        w = -1
        for idx, covers in self.syncs.get(o, []):
            if idx < cut:
                w = max(w, covers)
        return w

    def names_at(self, d, cut):
        names = dict(self.init_names.get(d, {}))
        w = self.watermark(d, cut)
        # A rename's source side is in d's history; a move between two
        # folders is taken whole when the source folder was flushed.
        for op in self.ns_ops.get(d, []):
            if op[0] >= w:
                break
            if op[1] == "add":
                names[op[2]] = op[3]
            elif op[1] == "del":
                names.pop(op[2], None)
            elif op[1] == "ren":
                o = names.pop(op[2], None)
                if o is not None and op[4] == d:
                    names[op[3]] = o
        return names

    def content_at(self, o, cut):
        data = bytearray(self.init_content.get(o, b""))
        w = self.watermark(o, cut)
        for op in self.content_ops.get(o, []):
            if op[0] >= w:
                break
            if op[1] == "W":
                off, chunk = op[3], op[4]
                if len(data) < off:
                    data.extend(b"\0" * (off - len(data)))
                data[off : off + len(chunk)] = chunk
            else:
                del data[op[3] :]
                if len(data) < op[3]:
                    data.extend(b"\0" * (op[3] - len(data)))
        return bytes(data)

    def report_at(self, cut):
        return b"".join(op[2] for op in self.ops if op[1] == "O" and op[0] < cut)

    def build(self, cut, dest, d=None, depth=0):
        d = d or self.root_obj
        for name, o in self.names_at(d, cut).items():
            path = os.path.join(dest, name)
            if self.is_dir.get(o):
                os.mkdir(path, 0o700)
                self.build(cut, path, o, depth + 1)
            else:
                with open(path, "wb") as f:
                    f.write(self.content_at(o, cut))

    def cut_points(self):
        # The durable state changes only when a flush returns: the worst cut
        # for each state is just before the next flush (the report longest).
        points = sorted({op[0] for op in self.ops if op[1] == "S"})
        end = self.ops[-1][0] + 1 if self.ops else 0
        return points + [end]


def record(fsrec, argv, cwd, report, log):
    env = dict(os.environ)
    env["LD_PRELOAD"] = fsrec
    env["FSREC_LOG"] = log
    env["FSREC_REPORT"] = report
    # A sanitizer's run time wants to come first; the recorder only wraps.
    # Its log_path makes it open its report file through the recorder's
    # wrapped calls before the recorder can run, which ends the writer with
    # SIGSEGV: findings of the recorded run go to its output instead
    # (writer.out), and still end it with the sanitizer's exit status.
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        kept = [o for o in env.get(name, "").split(":") if o and not o.startswith("log_path=")]
        if name == "ASAN_OPTIONS":
            kept.append("verify_asan_link_order=0")
        if kept:
            env[name] = ":".join(kept)
        else:
            env.pop(name, None)
    with open(os.path.join(os.path.dirname(log), "writer.out"), "wb") as out:
        rc = subprocess.run(argv, cwd=cwd, env=env, stdout=out, stderr=subprocess.STDOUT,
                            timeout=600).returncode
    if rc != 0:
        print("replay: the writer failed (status %d)" % rc)
        sys.exit(1)


def run_check(argv, cwd):
    r = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=120)
    return r.returncode, r.stdout.decode(errors="replace")


def build_cut(model, cut, work):
    """The disk a power cut at `cut` leaves, made afresh in work/cut, and the
    writer's report as far as it had got then, in work/cut-report."""
    state = os.path.join(work, "cut")
    shutil.rmtree(state, ignore_errors=True)
    os.mkdir(state)
    model.build(cut, state)
    cut_report = os.path.join(work, "cut-report")
    with open(cut_report, "wb") as f:
        f.write(model.report_at(cut))
    return state, cut_report


def journal(fsrec, driver, count, block):
    work = tempfile.mkdtemp(prefix="powercut-")
    try:
        disk = os.path.join(work, "disk")
        os.mkdir(disk)
        report = os.path.join(work, "report")
        open(report, "wb").close()
        log = os.path.join(work, "fsrec.log")
        model = Model(disk)
        record(fsrec, [driver, "write", "up", str(count), str(block), report], disk, report, log)
        model.load(parse(log))
        # The folder each segment was made in, in order: the newest at a
        # moment is the one a done record written then went to.
        made = [(op[0], op[4], op[2]) for op in model.ops
                if op[1] == "C" and op[3].endswith(".jnl")]
        confirmed_at = {}
        for op in model.ops:
            if op[1] == "O":
                for m in re.finditer(rb"confirmed (\d+)", op[2]):
                    confirmed_at[int(m.group(1))] = op[0]
        cuts = model.cut_points()
        failures, resent_total, resent_max = 0, 0, 0
        for cut in cuts:
            state, cut_report = build_cut(model, cut, work)
            rc, out = run_check([driver, "check", "up", cut_report, "power"], state)
            resent = []
            m = re.search(r"resent-confirmed:([ \d]*)", out)
            if m:
                resent = [int(x) for x in m.group(1).split()]
            # A confirmed message may come again only when its done record
            # had not reached storage: no flush of the segment it went to
            # (the newest when it was confirmed) covered it before the cut,
            # or that segment's name was not yet flushed in its folder.
            unbounded = []
            for i in resent:
                at = confirmed_at[i]
                seg = None
                for idx, fid, dir_id in made:
                    if idx < at:
                        seg, seg_made, seg_dir = fid, idx, dir_id

                def flushed(fid, after):
                    return any(op[1] == "S" and op[2] == fid and op[0] < cut and op[3] > after
                               for op in model.ops)

                covered = seg is not None and flushed(seg, at) and flushed(seg_dir, seg_made)
                if covered:
                    unbounded.append(i)
            resent_total += len(resent)
            resent_max = max(resent_max, len(resent))
            if rc != 0 or unbounded:
                failures += 1
                if failures <= 3:
                    line = out.strip().splitlines()
                    print("replay: cut at call %d of %d: %s%s" %
                          (cut, cuts[-1], line[-1] if line else "(no output)",
                           "; sent again though confirmed on storage: %s" % unbounded
                           if unbounded else ""))
        print("replay journal: %d messages, %d calls recorded, %d cut states checked, "
              "%d failed; confirmed messages sent again: %d in all, at most %d after one cut" %
              (count, len(model.ops), len(cuts), failures, resent_total, resent_max))
        return 0 if failures == 0 else 1
    finally:
        if os.environ.get("POWERCUT_KEEP"):
            print("replay: kept %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)


def replace(fsrec, driver, rounds):
    work = tempfile.mkdtemp(prefix="powercut-")
    try:
        disk = os.path.join(work, "disk")
        os.mkdir(disk)
        for name, text in (("LightEnable", "0"), ("logTime", "0"), ("startUpTime", "100"),
                           ("mqttRawPassword", "pw-0")):
            with open(os.path.join(disk, name), "w") as f:
                f.write(text)
        report = os.path.join(work, "report")
        open(report, "wb").close()
        log = os.path.join(work, "fsrec.log")
        model = Model(disk)
        record(fsrec, [driver, "write", str(rounds), report], disk, report, log)
        model.load(parse(log))
        cuts = model.cut_points()
        failures = 0
        for cut in cuts:
            state, cut_report = build_cut(model, cut, work)
            rc, out = run_check([driver, "check", cut_report], state)
            if rc != 0:
                failures += 1
                if failures <= 3:
                    bad = [l for l in out.splitlines() if l.endswith("FAILED")]
                    print("replay: cut at call %d of %d: %s" % (cut, cuts[-1], "; ".join(bad)))
        print("replay replace: %d rounds of 5 files, %d calls recorded, %d cut states checked, "
              "%d failed" % (rounds, len(model.ops), len(cuts), failures))
        return 0 if failures == 0 else 1
    finally:
        if os.environ.get("POWERCUT_KEEP"):
            print("replay: kept %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "journal":
        return journal(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    if len(sys.argv) == 5 and sys.argv[1] == "replace":
        return replace(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
