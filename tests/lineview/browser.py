"""What the page tests and the page benchmark share: a `qt70otp serve`
process and a headless Chromium driven by chromedriver (Debian's chromium,
chromium-driver and python3-selenium), both ended on the way out."""

import json
import os
import shutil
import subprocess
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"


class Server:
    """qt70otp serve on a free loopback port, until close()."""

    def __init__(self, qt70otp, db, token=None, listen="127.0.0.1:0"):
        args = [qt70otp, "serve", "--db", db, "--listen", listen]
        if token:
            args += ["--token", token]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("serving "):
            self.proc.kill()
            raise RuntimeError("qt70otp serve did not start: " + line + self.proc.stderr.read())
        self.url = line.split()[1]

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode


class Browser:
    """A headless Chromium with a fresh profile that never reaches the network
    by itself; its network requests and console messages are logged."""

    def __init__(self, width=1920, height=1080):
        self.profile = tempfile.mkdtemp(prefix="qt70-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync",
                     "--disable-dev-shm-usage", "--hide-scrollbars",
                     "--user-data-dir=" + self.profile,
                     "--window-size=%d,%d" % (width, height)):
            options.add_argument(flag)
        options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
        try:
            self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        except Exception:
            shutil.rmtree(self.profile, ignore_errors=True)
            raise

    def requested_urls(self):
        """The URLs the page asked for since the last call."""
        urls = []
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message.get("method") == "Network.requestWillBeSent":
                urls.append(message["params"]["request"]["url"])
        return urls

    def console(self):
        """The console messages since the last call: (level, text)."""
        return [(e["level"], e["message"]) for e in self.driver.get_log("browser")]

    def wait_for(self, script, timeout=15.0):
        """Runs `script` until it returns something true; returns that."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.driver.execute_script(script)
            if value:
                return value
            if time.monotonic() > deadline:
                raise TimeoutError("waited %.0f s for: %s" % (timeout, script))
            time.sleep(0.05)

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)
