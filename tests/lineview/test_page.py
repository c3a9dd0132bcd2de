#!/usr/bin/python3
"""The line view's page in a real headless Chromium, over a store that real
`qt70otp program` runs filled: it shows the yield, counts and stations that
`qt70otp records` gives, asks for nothing outside the tool, reads on a
phone's width, and keeps the API behind its token.

    test_page.py BIN_DIR SOURCE_DIR
"""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest
from datetime import datetime, timedelta, timezone
from urllib.parse import urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser import Browser, Server  # noqa: E402

BIN_DIR, SOURCE_DIR = sys.argv[1], sys.argv[2]
QT70OTP = os.path.join(BIN_DIR, "qt70otp")
EXAMPLE = os.path.join(SOURCE_DIR, "examples", "QT70L5530_OTP.xml")
BLANK = bytes(256) + b"\xff" * 256
STUCK_BOTH = ["--fault", "stuck=0x010.5", "--fault", "stuck2=0x010.5"]


def program(folder, db, station, chip, faults=()):
    """One real programming run of an emulated chip, recorded in `db`."""
    image = os.path.join(folder, chip + ".bin")
    if not os.path.exists(image):
        with open(image, "wb") as f:
            f.write(BLANK)
    subprocess.run([QT70OTP, "program", EXAMPLE, "--image", image, "--yes", "--db", db,
                    "--serial-pool", "LINE", "--station", station, *faults],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)


def fill_store(folder, db):
    subprocess.run([QT70OTP, "pool", "create", "LINE", "--format", "QT{n:06}", "--first", "1",
                    "--last", "500", "--db", db], stdout=subprocess.DEVNULL, check=True)
    runs = [
        ("line-a", "a1", ()), ("line-a", "a2", ()), ("line-a", "a3", ()),
        ("line-a", "a1", ()),                      # already programmed: skipped
        ("line-b", "b1", ()), ("line-b", "b2", STUCK_BOTH),
        ("line-b", "b3", ("--fault", "unplug-after=40")),
        ("line-c \u00e9tage <2>", "c1", ()), ("line-c \u00e9tage <2>", "c2", STUCK_BOTH),
    ]
    for station, chip, faults in runs:
        program(folder, db, station, chip, faults)


def records_since(db, since):
    out = subprocess.run([QT70OTP, "records", "--db", db, "--format", "json", "--since", since],
                         stdout=subprocess.PIPE, check=True, text=True).stdout
    return json.loads(out)


def counts(records):
    c = {"passed": 0, "failed": 0, "skipped": 0}
    for r in records:
        c["passed" if r["result"] == "success" else "skipped" if r["result"] == "locked" else "failed"] += 1
    return c


def yield_text(c):
    total = c["passed"] + c["failed"]
    return "–" if total == 0 else "%.1f %%" % (100.0 * c["passed"] / total)


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="qt70-page-")
        cls.db = os.path.join(cls.folder, "line.sqlite3")
        fill_store(cls.folder, cls.db)
        cls.browser = Browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        subprocess.run(["rm", "-rf", cls.folder], check=False)

    def open(self, url):
        d = self.browser.driver
        self.browser.requested_urls()
        self.browser.console()
        d.get(url)
        return self.browser.wait_for(
            "return document.body.dataset.state != 'loading' && document.body.dataset.state")

    def test_shows_what_records_gives_and_loads_nothing_from_outside(self):
        server = Server(QT70OTP, self.db)
        try:
            since = (datetime.now(timezone.utc) - timedelta(hours=24)).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
            self.assertEqual(self.open(server.url), "ok")
            d = self.browser.driver
            records = records_since(self.db, since)
            line = counts(records)
            self.assertGreater(line["passed"], 0)
            self.assertGreater(line["failed"], 0)
            self.assertGreater(line["skipped"], 0)
            text = lambda id: d.find_element("id", id).text
            self.assertEqual(text("yield"), yield_text(line))
            self.assertEqual(text("passed"), str(line["passed"]))
            self.assertEqual(text("failed"), str(line["failed"]))
            self.assertEqual(text("skipped"), str(line["skipped"]))

            shown = d.execute_script(
                "return [...document.querySelectorAll('#stations tbody tr')].map(r => "
                "[r.dataset.station, ...[...r.cells].slice(1, 5).map(c => c.textContent)])")
            expected = []
            for station in sorted({r["station"] for r in records}):
                c = counts([r for r in records if r["station"] == station])
                expected.append([station, yield_text(c), str(c["passed"]), str(c["failed"]),
                                 str(c["skipped"])])
            self.assertEqual(shown, expected)

            # The last units, the Pareto and the pool are there, and the chart drew.
            self.assertEqual(d.execute_script("return document.querySelectorAll('#units tbody tr').length"),
                             min(20, len(records)))
            self.assertGreater(d.execute_script("return document.querySelectorAll('#failures tbody tr').length"), 0)
            self.assertIn("LINE", d.find_element("id", "pools").text)
            self.assertTrue(d.execute_script(
                "return typeof Chart !== 'undefined' && !!Chart.getChart(document.getElementById('hourly-chart'))"))

            # Every request went to the tool itself; the console saw no error
            # (a blocked load or a script fault would be one).
            origin = urlsplit(server.url)
            asked = self.browser.requested_urls()
            self.assertIn(server.url + "chart.js", asked)
            for url in asked:
                parts = urlsplit(url)
                # data:, chrome: and the like are the browser's own.
                if parts.scheme in ("http", "https", "ws", "wss", "ftp"):
                    self.assertEqual((parts.scheme, parts.netloc), (origin.scheme, origin.netloc), url)
            errors = [m for level, m in self.browser.console() if level == "SEVERE"]
            self.assertEqual(errors, [])

            # A phone's width: one column, nothing wider than the screen.
            d.set_window_size(390, 844)
            try:
                self.browser.wait_for("return window.innerWidth <= 400 && "
                                      "document.documentElement.scrollWidth <= window.innerWidth", 5)
            except TimeoutError:
                self.fail("the page is %d pixels wide on a phone %d pixels wide" % (
                    d.execute_script("return document.documentElement.scrollWidth"),
                    d.execute_script("return window.innerWidth")))
            finally:
                d.set_window_size(1920, 1080)
        finally:
            self.assertEqual(server.close(), 0)

    def test_the_api_wants_the_token_that_the_page_was_opened_with(self):
        server = Server(QT70OTP, self.db, token="s3cret-token")
        try:
            self.assertEqual(self.open(server.url), "error")
            self.assertIn("token", self.browser.driver.find_element("id", "problem").text)
            self.assertEqual(self.open(server.url + "?token=s3cret-token"), "ok")
            # The token left the address bar, and the API was asked with it.
            self.assertNotIn("token", self.browser.driver.current_url)
            self.assertEqual(self.browser.driver.find_element("id", "passed").text,
                             str(counts(records_since(self.db, "2000-01-01"))["passed"]))
        finally:
            self.assertEqual(server.close(), 0)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
