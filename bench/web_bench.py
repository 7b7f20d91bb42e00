#!/usr/bin/env python3
"""The technician's page at line rate: the real station, the virtual
module sending tag reports on the back line at its line rate (pace on,
360 frames/s), mosquitto, and tagstation-web with a page open in headless
chromium. Measures the page program's processor share and memory (VmRSS,
VmHWM) and the station's processor share, first without the page program
and then with it and the page open, side by side.

  bench/web_bench.py BUILD_DIR [SECONDS]   (default 20 s each)

Prints one row per figure. Run under `taskset -c 0,1` for two cores."""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "web"))
import web_rig  # noqa: E402

BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.abspath("build")
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
TAGS = 36  # periodic 100 ms: 360 reports/s, the line rate
TICK = os.sysconf("SC_CLK_TCK")


def ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def mem_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def share(pid, seconds):
    t0, c0 = time.monotonic(), ticks(pid)
    time.sleep(seconds)  # the measured interval itself
    return 100.0 * (ticks(pid) - c0) / TICK / (time.monotonic() - t0)


def frames(rig):
    out = rig.vradio("status")
    for word in out.split():
        if word.startswith("events_sent="):
            return int(word.split("=")[1])
    return 0


def main():
    rig = web_rig.Rig(BUILD)
    driver = None
    try:
        rig.start_broker()
        rig.start_vradio(TAGS)
        rig.start_station()
        assert "ok" in rig.vradio("pace on")
        assert "ok" in rig.vradio("periodic 100")
        station = rig.procs["station"].pid
        f0, t0 = frames(rig), time.monotonic()
        alone = share(station, SECONDS)
        rate = (frames(rig) - f0) / (time.monotonic() - t0)
        print("events from the module        %.0f /s" % rate)
        print("station CPU, no page program  %.2f %% of a core" % alone)

        url = rig.start_web()
        import browser_test
        driver = browser_test.browser(1280, 900)
        driver.get(url)
        web_rig.wait_until(lambda: driver.find_element("id", "feed").text == "live", 20, "live")
        web = rig.procs["web"].pid
        s0, w0, t1 = ticks(station), ticks(web), time.monotonic()
        time.sleep(SECONDS)  # the measured interval itself
        dt = time.monotonic() - t1
        print("station CPU, page open        %.2f %% of a core" % (100.0 * (ticks(station) - s0) / TICK / dt))
        print("tagstation-web CPU, page open %.2f %% of a core" % (100.0 * (ticks(web) - w0) / TICK / dt))
        print("tagstation-web memory         VmRSS %d KiB, VmHWM %d KiB" % (mem_kb(web, "VmRSS"), mem_kb(web, "VmHWM")))
        shown = driver.execute_script("return document.querySelectorAll('#events li').length")
        print("events listed in the page     %d (the list keeps the last 200)" % shown)
    finally:
        if driver is not None:
            driver.quit()
        rig.close()


if __name__ == "__main__":
    main()
