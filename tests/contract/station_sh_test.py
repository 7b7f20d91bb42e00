#!/usr/bin/python3
"""scripts/station.sh as a cloud developer uses it, with the real station,
broker, device-service double and virtual radio module on loopback.

  station_sh_test.py SOURCE_DIR BUILD_DIR restart
      survives a "1005": the simulated reboot ends the station, station.sh
      starts it again (printing the restart) and the next command is
      answered; on SIGINT (Ctrl-C) everything it started is gone.
  station_sh_test.py SOURCE_DIR BUILD_DIR client
      tools/cloud_client sends every command example of the contract to it
      and checks every message it receives against the contract; on SIGTERM
      everything it started is gone.
Exit status 0 passed, 1 failed, 77 skipped (this user may not send ICMP
echo, which the station's network check needs).
"""
import glob
import os
import re
import signal
import subprocess
import sys
import tempfile
import time


def wait_for(path, pattern, seconds, proc):
    """The first line of path matching pattern, once it is there (None when
    the time is up or the process ended without it)."""
    deadline = time.monotonic() + seconds
    rx = re.compile(pattern)
    while time.monotonic() < deadline:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                if rx.search(line):
                    return line
        if proc.poll() is not None:
            return None
        time.sleep(0.05)
    return None


def alive_groups(folder):
    out = []
    for f in glob.glob(os.path.join(folder, "*.pid")):
        with open(f) as fh:
            text = fh.read().strip()
        if text.isdigit():
            try:
                os.killpg(int(text), 0)
                out.append(os.path.basename(f))
            except ProcessLookupError:
                pass
    return out


def main(argv):
    if len(argv) != 4 or argv[3] not in ("restart", "client"):
        print(__doc__)
        return 2
    src, build, mode = argv[1:]
    probe = subprocess.run(["python3", os.path.join(src, "tools/demo/demo_session.py"), "probe"])
    if probe.returncode != 0:
        print("skipped: no ICMP echo for this user")
        return 77
    client = [os.path.join(src, "tools/cloud_client/cloud_client.py")]
    with tempfile.TemporaryDirectory() as tmp:
        folder = os.path.join(tmp, "station")
        out_path = os.path.join(tmp, "station.sh.out")
        env = dict(os.environ, BUILD_DIR=build)
        with open(out_path, "w") as out:
            proc = subprocess.Popen([os.path.join(src, "scripts/station.sh"), "--dir", folder,
                                     "--restart-sec", "1", "--set", "mqtt_availability=on"],
                                    stdout=out, stderr=subprocess.STDOUT, env=env,
                                    start_new_session=True)
        failed = []
        try:
            line = wait_for(out_path, r"^station: started \(pid", 60, proc)
            broker = wait_for(out_path, r"^station: broker 127\.0\.0\.1:[0-9]+ ", 1, proc)
            if line is None or broker is None:
                failed.append("station.sh did not start the station")
                return 1
            port = re.search(r":([0-9]+) ", broker).group(1)
            base = client + ["--port", port]
            if mode == "restart":
                r = subprocess.run(base + ["send", "1005", "{}"], timeout=120)
                if r.returncode != 0:
                    failed.append("no reply to 1005")
                if wait_for(out_path, r"^station: simulated reboot \(exit status 42\), restart 1 ",
                            60, proc) is None:
                    failed.append("no simulated reboot printed")
                if wait_for(out_path, r"^station: started again, restart 1 ", 60, proc) is None:
                    failed.append("the station was not started again")
                r = subprocess.run(base + ["send", "5003", "{}"], timeout=120)
                if r.returncode != 0:
                    failed.append("no answer to 5003 after the restart")
            else:
                r = subprocess.run(base + ["examples"], timeout=600)
                if r.returncode != 0:
                    failed.append("the client's run of every command example failed")
        finally:
            if proc.poll() is None:
                # Ctrl-C in restart mode, a service manager's SIGTERM in client mode.
                os.kill(proc.pid, signal.SIGINT if mode == "restart" else signal.SIGTERM)
            try:
                status = proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                status = proc.wait()
                failed.append("station.sh did not end on the signal")
            left = alive_groups(folder)
            if left:
                failed.append("still running after the signal: %s" % ", ".join(left))
                for name in left:
                    with open(os.path.join(folder, name)) as fh:
                        try:
                            os.killpg(int(fh.read().strip()), signal.SIGKILL)
                        except ProcessLookupError:
                            pass
            with open(out_path, encoding="utf-8", errors="replace") as f:
                print(f.read())
            print("station.sh ended with status %s" % status)
        for f in failed:
            print("FAILED: %s" % f)
        return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
