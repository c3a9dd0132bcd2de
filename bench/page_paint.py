#!/usr/bin/python3
"""The line view's page in headless Chromium over a store: the time from the
start of the navigation to its first paint (first-contentful-paint) and to
the moment its numbers, tables and chart are shown (the page's own mark
qt70-data-shown, after its four API calls), over several loads with a
fresh profile each. With --screenshot it saves the page as a PNG instead.

    bench/page_paint.py BIN_DIR DB [--loads N]
    bench/page_paint.py BIN_DIR DB --screenshot FILE.png [--size 1920x1080]

DB is a SQLite file or a postgresql:// URI (QT70_BENCH_LINE_DB=FILE
build/bin/qt70_bench_lineview keeps the synthetic store of 1,000,000
records there).
"""

import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lineview"))
from browser import Browser, Server  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir")
    parser.add_argument("db")
    parser.add_argument("--loads", type=int, default=5)
    parser.add_argument("--screenshot")
    parser.add_argument("--size", default="1920x1080")
    args = parser.parse_args()
    width, height = (int(x) for x in args.size.split("x"))
    server = Server(os.path.join(args.bin_dir, "qt70otp"), args.db)
    try:
        if args.screenshot:
            browser = Browser(width, height)
            try:
                d = browser.driver
                # The viewport itself, not the window, gets the size asked.
                d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                  {"width": width, "height": height, "deviceScaleFactor": 1,
                                   "mobile": width < 700})
                d.get(server.url)
                browser.wait_for("return document.body.dataset.state == 'ok'", 60)
                time.sleep(1.0)
                if width < 700:
                    # A phone scrolls: the whole page, top to bottom.
                    full = d.execute_script("return document.documentElement.scrollHeight")
                    d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                      {"width": width, "height": full, "deviceScaleFactor": 1,
                                       "mobile": True})
                    time.sleep(0.5)
                d.save_screenshot(args.screenshot)
            finally:
                browser.close()
            return 0
        paint, shown = [], []
        for _ in range(args.loads):
            browser = Browser(width, height)
            try:
                browser.driver.get(server.url)
                browser.wait_for("return document.body.dataset.state != 'loading'", 60)
                state = browser.driver.execute_script("return document.body.dataset.state")
                if state != "ok":
                    raise RuntimeError("the page shows an error: " +
                                       browser.driver.find_element("id", "problem").text)
                p, s = browser.driver.execute_script(
                    "const p = performance.getEntriesByName('first-contentful-paint')[0];"
                    "const s = performance.getEntriesByName('qt70-data-shown')[0];"
                    "return [p ? p.startTime : null, s ? s.startTime : null]")
                paint.append(p)
                shown.append(s)
            finally:
                browser.close()
        for name, values in (("first paint", paint), ("numbers shown", shown)):
            print("%-14s median %6.0f ms   min %6.0f ms   max %6.0f ms   (%d loads)" % (
                name, statistics.median(values), min(values), max(values), len(values)))
        return 0
    finally:
        server.close()


if __name__ == "__main__":
    sys.exit(main())
