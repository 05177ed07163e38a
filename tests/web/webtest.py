"""What the browser tests of `ternlink web` share: the simulator and the tool started on
free loopback ports and stopped again, Debian's Chromium driven headless, and waits.

TERNLINK_BUILD names the build folder (default build/dev) holding the tool and the
simulator."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("TERNLINK_BUILD", os.path.join(ROOT, "build", "dev"))
TOOL = os.path.join(BUILD, "tools", "cli", "ternlink")
SIM = os.path.join(BUILD, "tools", "ternlink-sim")
MODEL = "48"  # a two-channel TCP model


def wait_until(what, check, timeout=10.0, step=0.05):
    """Polls check() until it returns a true value, which it returns; fails after timeout."""
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(step)


def free_port():
    """A port free on 127.0.0.1 at the time of asking."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Process:
    """A child process with its standard error in a file; stopped by stop()."""

    def __init__(self, args, work, name):
        self.log = os.path.join(work, name + ".log")
        self.out = os.path.join(work, name + ".out")
        with open(self.log, "wb") as err, open(self.out, "wb") as out:
            self.proc = subprocess.Popen(args, stdout=out, stderr=err)

    def text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def output(self):
        with open(self.out, errors="replace") as f:
            return f.read()

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


class Sim(Process):
    """ternlink-sim: listening on a free port (or the given one), or connecting to a port."""

    def __init__(self, work, *args, port=0, connect=None, name="sim"):
        self.port_file = os.path.join(work, name + ".port")
        if os.path.exists(self.port_file):
            os.remove(self.port_file)
        if connect:
            mode = ["--tcp-connect", f"127.0.0.1:{connect}"]
        else:
            mode = ["--tcp-listen", f"127.0.0.1:{port}", "--port-file", self.port_file]
        super().__init__([SIM, *mode, "--duration", "60", "--verbose", *args], work, name)
        if not connect:
            self.port = int(wait_until("the simulator's port", lambda: _read(self.port_file)))


class Web(Process):
    """ternlink web on a free loopback port; url is the address it printed."""

    def __init__(self, work, *args, sim_port=None, name="web"):
        url_file = os.path.join(work, name + ".url")
        if os.path.exists(url_file):
            os.remove(url_file)
        device = ["--model", MODEL]
        if sim_port:
            device += ["--host", "127.0.0.1", "--port", str(sim_port)]
        super().__init__([TOOL, "web", *device, "--listen", "127.0.0.1:0", "--url-file", url_file, *args], work, name)
        self.url = wait_until("the page's address", lambda: _read(url_file) or self._died())
        parts = urllib.parse.urlsplit(self.url)
        self.base = f"{parts.scheme}://{parts.netloc}"
        self.port = parts.port
        self.token = urllib.parse.parse_qs(parts.query)["token"][0]

    def _died(self):
        if self.proc.poll() is not None:
            raise AssertionError("ternlink web ended: " + self.text())
        return None

    def request(self, path, data=None, headers=None, cookie=True):
        """(status, body) of a request made as the page makes it, unless headers say otherwise."""
        h = {"Host": f"127.0.0.1:{self.port}"}
        if cookie:
            h["Cookie"] = f"ternlink_token_{self.port}={self.token}"
        if data is not None:
            h["Origin"] = self.base
        h.update(headers or {})
        h = {k: v for k, v in h.items() if v is not None}  # None: without that header
        body = urllib.parse.urlencode(data).encode() if data is not None else None
        req = urllib.request.Request(self.base + path, data=body, headers=h)
        opener = urllib.request.build_opener(_NoRedirect)
        try:
            with opener.open(req, timeout=10) as res:
                return res.status, res.read().decode(errors="replace")
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode(errors="replace")

    def stream(self, read_buffer=None):
        """A raw connection that asks for the update stream and reads nothing yet."""
        s = socket.socket()
        if read_buffer:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, read_buffer)
        s.connect(("127.0.0.1", self.port))
        s.sendall((f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
                   f"Cookie: ternlink_token_{self.port}={self.token}\r\n\r\n").encode())
        return s

    def stop(self, sig=signal.SIGINT):
        return super().stop(sig)


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def _read(path):
    try:
        with open(path) as f:
            text = f.read().strip()
        return text or None
    except FileNotFoundError:
        return None


def start_browser(profile):
    """Debian's Chromium, headless, on a fresh profile, through Debian's chromedriver."""
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for arg in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                "--window-size=1400,2000", f"--user-data-dir={profile}"):
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    service = Service(executable_path=shutil.which("chromedriver") or "/usr/bin/chromedriver")
    return webdriver.Chrome(service=service, options=options)


def page_state(driver, call):
    """The value of window.ternlink.<call> on the page."""
    return driver.execute_script(f"return window.ternlink && window.ternlink.{call};")


def log_frames(text):
    """The (channel, frame text) pairs of log lines, time stamps set aside."""
    out = []
    for line in text.splitlines():
        m = re.fullmatch(r"\((\d{10}\.\d{6})\) (can\d+) (\S+)", line)
        assert m, f"not a log line: {line!r}"
        out.append((m.group(2), m.group(3)))
    return out


def row_frame_text(row):
    """A trace row of the page (as the tool sends it) in the log's frame text."""
    t, ch, ident, flags, length, data = row[:6]
    if flags & 64:
        return f"can{ch}", f"{0x20000000 | ident:08X}#{data}"
    head = f"{ident:08X}" if flags & 1 else f"{ident:03X}"
    if flags & 16:
        return f"can{ch}", head + "#R" + (str(length) if length else "")
    if flags & 2:
        return f"can{ch}", f"{head}##{(1 if flags & 4 else 0) | (2 if flags & 8 else 0):X}{data}"
    return f"can{ch}", f"{head}#{data}"


def scratch():
    return tempfile.mkdtemp(prefix="ternlink-web-")
