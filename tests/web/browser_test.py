"""The technician's page in a real browser (Debian's chromium, headless,
driven by selenium through chromedriver) against the real station, the
virtual radio module, mosquitto and tagstation-web on loopback.

  browser_test.py BUILD_DIR

A key press on a virtual tag shows in the live list within a second of the
press; a new tag shows in the table with its battery, marked low; a viewer
that never reads holds up neither the station nor another viewer; the
cloud link going down shows; the page at phone width (390 px) fits without
sideways scrolling. Screenshots at both widths are kept in
BUILD_DIR/web-artefacts/."""
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_rig  # noqa: E402

BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.abspath("build")
ARTEFACTS = os.path.join(BUILD, "web-artefacts")
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None


def browser(width, height):
    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--no-first-run", "--disable-extensions", "--disable-background-networking",
              "--window-size=%d,%d" % (width, height)):
        opts.add_argument(a)
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=opts)


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = web_rig.Rig(BUILD)
        cls.rig.start_broker()
        cls.rig.start_vradio(5)
        cls.rig.start_station()
        cls.url = cls.rig.start_web(["request_timeout_s = 30", "low_battery = 2600"])
        cls.driver = browser(1280, 900)
        cls.driver.get(cls.url)
        cls.wait(cls, 20).until(lambda d: d.find_element(By.ID, "feed").text == "live")

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.rig.close()

    def wait(self, limit):
        return WebDriverWait(self.driver, limit, poll_frequency=0.02)

    def events_of(self, kind, sn=None):
        sel = 'li[data-kind="%s"]' % kind + ('[data-sn="%s"]' % sn if sn else "")
        return len(self.driver.find_elements(By.CSS_SELECTOR, "#events " + sel))

    def test_1_station_facts(self):
        self.wait(10).until(lambda d: d.find_element(By.ID, "serial").text == "TS0001")
        facts = self.driver.find_element(By.ID, "station").text
        for want in ("version", "uptime", "cloud link", "broker", "module gate", "line back"):
            self.assertIn(want, facts)
        self.wait(20).until(
            lambda d: d.find_element(By.CSS_SELECTOR, "#station dd.up").text == "up")

    def test_2_key_press_within_a_second(self):
        before = self.events_of("key", "00A1B2C4")
        pressed = time.monotonic()
        self.assertIn("ok", self.rig.vradio("press 00A1B2C4"))
        # The second is the bound of the wait, from the press on.
        self.wait(1.0).until(lambda d: self.events_of("key", "00A1B2C4") > before)
        print("key press shown after %.0f ms" % ((time.monotonic() - pressed) * 1000))

    def test_3_new_tag_with_battery(self):
        self.assertIn("ok", self.rig.vradio("addtag 00C0FFEE 2400"))
        self.assertIn("ok", self.rig.vradio("press 00C0FFEE"))
        # Read in one go in the page (the table is redrawn as events come).
        row = lambda d: d.execute_script(
            "const r = document.querySelector('#tags tr[data-sn=\"00C0FFEE\"]');"
            "return r && [r.className, r.querySelector('td.battery').textContent,"
            " r.querySelector('td.line').textContent, r.querySelector('td.version').textContent];")
        got = self.wait(10).until(row)
        self.assertEqual(got, ["low", "2400", "back", "0102"])
        # The filter narrows the table to that tag.
        box = self.driver.find_element(By.ID, "filter")
        box.send_keys("c0ffee")
        self.wait(5).until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#tags tbody tr")) == 1)
        box.clear()
        box.send_keys(" ")
        box.clear()

    def test_4_viewer_that_never_reads(self):
        # A viewer that asks for the stream and never reads it, with a small
        # receive buffer, while the module floods the station with events.
        host, port = self.url.split("//")[1].rstrip("/").rsplit(":", 1)
        stalled = socket.socket()
        stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        stalled.connect((host, int(port)))
        stalled.sendall(b"GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n")
        try:
            ctl = os.path.join(BUILD, "tagstationctl")

            def other_events():
                out = subprocess.run([ctl, "-s", self.rig.control, "status", "--json"],
                                     capture_output=True, text=True, timeout=10).stdout
                import json
                return json.loads(out)["link"]["tag_events"]["other"]
            start = other_events()
            self.assertIn("ok", self.rig.vradio("periodic 10"))
            # More events than the page keeps for a viewer, so the stalled
            # one falls out of its ring.
            web_rig.wait_until(lambda: other_events() - start > 1500, 60, "1500 tag events")
            self.assertIn("ok", self.rig.vradio("periodic off"))
            before = self.events_of("key", "00A1B2C5")
            self.assertIn("ok", self.rig.vradio("press 00A1B2C5"))
            self.wait(1.0).until(lambda d: self.events_of("key", "00A1B2C5") > before)
            # The station still answers at once, and lost nothing for us.
            self.assertEqual(self.events_of("lost"), 0)
            # Once the stalled viewer reads, it is told how many it lost.
            stalled.settimeout(20)
            got = b""
            end = time.monotonic() + 30
            while b'"by":"page"' not in got:
                self.assertLess(time.monotonic(), end, "no loss notice for the stalled viewer")
                chunk = stalled.recv(65536)
                self.assertTrue(chunk, "the stalled viewer's stream ended before the loss notice")
                got += chunk
        finally:
            stalled.close()

    def test_5_screenshots_and_phone_width(self):
        os.makedirs(ARTEFACTS, exist_ok=True)
        self.driver.set_window_size(1280, 900)
        self.driver.save_screenshot(os.path.join(ARTEFACTS, "page-desktop.png"))
        phone = browser(390, 844)
        try:
            phone.get(self.url)
            WebDriverWait(phone, 20, poll_frequency=0.02).until(
                lambda d: d.find_elements(By.CSS_SELECTOR, '#tags tr[data-sn="00C0FFEE"]'))
            width = phone.execute_script("return document.documentElement.scrollWidth")
            inner = phone.execute_script("return window.innerWidth")
            self.assertLessEqual(width, inner, "the page scrolls sideways at 390 px")
            phone.save_screenshot(os.path.join(ARTEFACTS, "page-phone.png"))
        finally:
            phone.quit()

    def test_6_viewer_beyond_the_limit_is_told(self):
        # This page holds one of the two places; a raw stream takes the
        # other; a second page is told, and the first one stays live.
        host, port = self.url.split("//")[1].rstrip("/").rsplit(":", 1)
        # The earlier tests' viewers (closed) give their places back as the
        # program sees them go: waited for.
        def take_place():
            s = socket.create_connection((host, int(port)), 5)
            s.settimeout(10)
            s.sendall(b"GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n")
            if b"200 OK" in s.recv(4096):
                return s
            s.close()
            return None
        held = web_rig.wait_until(take_place, 10, "a free place for a viewer")
        other = browser(390, 844)
        try:
            other.get(self.url)
            told = lambda d: d.execute_script(
                "return document.getElementById('live-problem').textContent")
            try:
                WebDriverWait(other, 20, poll_frequency=0.02).until(
                    lambda d: "too many viewers" in told(d))
            except Exception:
                self.fail("the second page: %r %r" % (told(other), other.find_element(By.ID, "feed").text))
            self.assertEqual(other.find_element(By.ID, "feed").text, "not live")
        finally:
            other.quit()
            held.close()
        self.assertEqual(self.driver.find_element(By.ID, "feed").text, "live")

    def test_7_link_down_shows(self):
        before = self.events_of("cloud_down")
        self.rig.stop("broker")
        self.wait(30).until(lambda d: self.events_of("cloud_down") > before)
        self.wait(10).until(
            lambda d: d.find_elements(By.CSS_SELECTOR, "#station dd.down")
            and d.find_element(By.CSS_SELECTOR, "#station dd.down").text == "down")
        self.driver.save_screenshot(os.path.join(ARTEFACTS, "page-link-down.png"))


if __name__ == "__main__":
    if webdriver is None or not os.path.exists(CHROMIUM) or not os.path.exists(CHROMEDRIVER):
        print("skipped: chromium, chromium-driver or python3-selenium missing (scripts/setup.sh)")
        sys.exit(77)
    r = unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[2:], exit=False)
    sys.exit(0 if r.result.wasSuccessful() else 1)
