"""Benchmark (not a test): the CPU time `ternlink web` takes per 100,000 frames/s with one
page open in headless Chromium, against the simulator on loopback.

    /usr/bin/python3 tests/web/bench_cpu.py [--rate FRAMES_PER_S] [--seconds N]

It streams classic frames in packets of 50 at the given rate, opens the page, and reads
the tool's user and system time from /proc over the middle of the run (the first and
last second left out), then times a click on the page and a command it sends.
TERNLINK_BUILD names the build folder (default build/dev)."""

import argparse
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from selenium.webdriver.common.by import By  # noqa: E402
from webtest import Sim, Web, page_state, scratch, start_browser, wait_until  # noqa: E402

ITEMS = 50


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks  # utime, stime


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rate", type=int, default=100000, help="frames per second (default 100000)")
    parser.add_argument("--seconds", type=float, default=10, help="length of the traffic (default 10)")
    args = parser.parse_args()
    packets = args.rate // ITEMS
    work = scratch()
    profile = scratch()
    procs = []
    browser = None
    try:
        sim = Sim(work, "--traffic", "can", "--items", str(ITEMS), "--rate", str(packets), "--count",
                  str(int(packets * args.seconds)))
        procs.append(sim)
        web = Web(work, sim_port=sim.port)
        procs.append(web)
        browser = start_browser(profile)
        browser.get(web.url)
        wait_until("the traffic", lambda: (page_state(browser, "total()") or 0) > 0, timeout=15)
        time.sleep(1)
        frames0, cpu0, t0 = page_state(browser, "total()"), cpu_seconds(web.proc.pid), time.monotonic()
        time.sleep(max(1.0, args.seconds - 3))
        frames1, cpu1, t1 = page_state(browser, "total()"), cpu_seconds(web.proc.pid), time.monotonic()
        # How long the page takes to answer a click and a command under the load.
        start = time.monotonic()
        browser.find_element(By.ID, "pause").click()
        wait_until("the pause", lambda: browser.find_element(By.ID, "pause").text == "Resume")
        click_ms = 1000 * (time.monotonic() - start)
        start = time.monotonic()
        browser.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "fetch('/api/filter', {method: 'POST', body: new URLSearchParams({client: arguments[0], filter: ''})})"
            ".then(done);", page_state(browser, "hello().client"))
        command_ms = 1000 * (time.monotonic() - start)
        wall = t1 - t0
        rate = (frames1 - frames0) / wall
        cpu = (cpu1 - cpu0) / wall
        print(f"frames/s received: {rate:,.0f}")
        print(f"tool CPU: {100 * cpu:.1f} % of one core")
        print(f"tool CPU per 100,000 frames/s: {100 * cpu * 100000 / rate:.1f} % of one core")
        print(f"page: a click answered in {click_ms:.0f} ms, a command in {command_ms:.0f} ms")
    finally:
        if browser:
            browser.quit()
        for p in reversed(procs):
            p.stop()
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
