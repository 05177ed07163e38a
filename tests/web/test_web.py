"""`ternlink web` in a real browser (Debian's Chromium, headless) against ternlink-sim."""

import json
import os
import re
import shutil
import time

import pytest
from selenium.webdriver.common.by import By

from webtest import (Process, Sim, TOOL, Web, free_port, log_frames, page_state, row_frame_text, scratch,
                     start_browser, wait_until)


@pytest.fixture(scope="module")
def browser():
    profile = scratch()
    driver = start_browser(profile)
    try:
        yield driver
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


@pytest.fixture
def work():
    path = scratch()
    procs = []
    yield path, procs
    for p in reversed(procs):
        p.stop()
    shutil.rmtree(path, ignore_errors=True)


def started(procs, proc):
    procs.append(proc)
    return proc


def open_page(browser, web):
    browser.get(web.url)
    wait_until("the page's first update", lambda: (page_state(browser, "updates()") or 0) > 0)
    return browser


def open_stream_status(web):
    st = web.stream()
    try:
        st.settimeout(10)
        return int(st.recv(64).split()[1])
    finally:
        st.close()


def screen_rows(browser, kind=""):
    """The cells' texts of the trace rows on screen (read at once: every update redraws them)."""
    return browser.execute_script(
        "return Array.from(document.querySelectorAll('#trace-rows .row' + arguments[0]))"
        ".map(r => Array.from(r.children).map(c => c.textContent));", kind)


def post_from_page(browser, path, fields):
    """(status, body) of a POST the page's own script makes."""
    return browser.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "fetch(arguments[0], {method: 'POST', body: new URLSearchParams(arguments[1])})"
        ".then(async r => done([r.status, await r.text()])).catch(e => done([0, String(e)]));", path, fields)


def test_requests_need_the_token_the_own_host_and_the_own_origin(browser, work):
    path, procs = work
    sim = started(procs, Sim(path))
    web = started(procs, Web(path, sim_port=sim.port))
    other = f"http://127.0.0.2:{web.port}"
    cases = [
        # what, path, form, headers, with cookie, status
        ("no token", "/", None, {}, False, 403),
        ("wrong token", "/?token=" + "0" * 32, None, {}, False, 403),
        ("token once, then a cookie", "/?token=" + web.token, None, {}, False, 303),
        ("cookie", "/", None, {}, True, 200),
        ("a name for this address", "/", None, {"Host": f"rebound.example:{web.port}"}, True, 421),
        ("another origin sends", "/api/send", {"channel": "can0", "frame": "123#11"}, {"Origin": other}, True, 403),
        ("another site reads", "/api/record", None, {"Origin": "http://example.com"}, True, 403),
        ("no origin on a change", "/api/record/start", {}, {"Origin": None}, True, 403),
        ("the page's own origin", "/api/record/start", {}, {}, True, 200),
        ("a body beyond the bound", "/api/send", {"channel": "can0", "frame": "1" * 8000}, {}, True, 413),
    ]
    for what, url, form, headers, cookie, status in cases:
        got, body = web.request(url, form, headers, cookie)
        assert got == status, f"{what}: {got} {body}"
    # Four pages at once, not five; a page that goes makes room.
    streams = [web.stream() for _ in range(4)]
    try:
        for st in streams:
            st.settimeout(10)
            assert st.recv(64).startswith(b"HTTP/1.1 200")
        assert web.request("/api/events")[0] == 503
    finally:
        for st in streams:
            st.close()
    wait_until("room for a page", lambda: open_stream_status(web) == 200)
    # In the browser: the address without the token shows the refusal, the printed one the page.
    browser.get(web.base + "/")
    browser.delete_all_cookies()
    browser.get(web.base + "/")
    assert "needs the token" in browser.find_element(By.TAG_NAME, "body").text
    open_page(browser, web)
    assert "token" not in browser.current_url
    assert "123#11" not in sim.text()


def test_trace_and_recording_equal_dump(browser, work):
    path, procs = work
    traffic = ["--traffic", "can,canfd,error", "--channels", "0,1", "--count", "60", "--rate", "400"]
    port = free_port()
    web = started(procs, Web(path, "--mode", "server", "--local-port", str(port)))
    open_page(browser, web)
    browser.find_element(By.ID, "record-start").click()
    wait_until("the recording", lambda: browser.find_element(By.ID, "record-state").text.startswith("recording"))
    started(procs, Sim(path, *traffic, connect=port))
    wait_until("60 frames", lambda: page_state(browser, "total()") == 60)
    wait_until("60 rows", lambda: len(page_state(browser, "rows()")) == 60)
    browser.find_element(By.ID, "record-stop").click()
    wait_until("the recording to stop", lambda: browser.find_element(By.ID, "record-state").text.startswith("recorded"))
    recording = browser.execute_async_script(
        "const done = arguments[0]; const a = document.getElementById('record-download');"
        "fetch(a.href).then(r => r.text()).then(done);")

    # The same traffic through `ternlink dump -L`.
    dump_port = free_port()
    dump = started(procs, Process([TOOL, "dump", "--model", "48", "--mode", "server", "--local-port", str(dump_port),
                                   "-L", "-n", "60", "-T", "10000", "any"], path, "dump"))
    time.sleep(0.3)  # the dump's server listening
    started(procs, Sim(path, *traffic, connect=dump_port, name="sim-dump"))
    wait_until("the dump to end", lambda: dump.proc.poll() is not None, timeout=20)
    expected = log_frames(dump.output())
    assert len(expected) == 60
    assert log_frames(recording) == expected
    rows = page_state(browser, "rows()")
    assert [row_frame_text(r) for r in rows] == expected

    # The rows on screen: the error frames carry the text dump gives them, with the
    # counters of their data bytes.
    browser.find_element(By.ID, "time-mode").send_keys("delta")
    shown = screen_rows(browser, ".error-frame")
    assert shown
    for cells in shown:
        assert cells[3].startswith("ERR EXT")
        data = cells[5].split()
        m = re.fullmatch(r"(bus state|bus error: [a-zA-Z ]+|(bus|controller|device|unclassified) error( \(sub-type \d+\))?)"
                         r"(, error-active|, error-warning|, error-passive|, bus-off)?, rx errors (\d+), tx errors (\d+)",
                         cells[6])
        assert m, cells[6]
        assert (int(m.group(5)), int(m.group(6))) == (int(data[7], 16), int(data[6], 16))
        assert re.fullmatch(r"\d+\.\d{6}", cells[0])


def test_filters_text_filter_and_pause(browser, work):
    path, procs = work
    sim = started(procs, Sim(path, "--traffic", "can", "--channels", "0,1", "--rate", "200", "--duration", "20"))
    web = started(procs, Web(path, sim_port=sim.port))
    open_page(browser, web)
    wait_until("rows of both channels", lambda: {r[1] for r in page_state(browser, "rows()")} == {0, 1})

    def rows_after_filter(text):
        browser.find_element(By.ID, "filter").clear()
        browser.find_element(By.ID, "filter").send_keys(text)
        browser.find_element(By.ID, "apply-filter").click()
        updates = page_state(browser, "updates()")
        wait_until("the filter to take", lambda: page_state(browser, "updates()") >= updates + 4)
        mark = len(page_state(browser, "rows()"))
        wait_until("new rows", lambda: len(page_state(browser, "rows()")) > mark + 20)
        return page_state(browser, "rows()")[mark:]

    for text, expected in [("can1", {(1, 0x101)}), ("any,100:7FF", {(0, 0x100)}), ("any,100~7FF", {(1, 0x101)}),
                           ("", {(0, 0x100), (1, 0x101)})]:
        assert {(r[1], r[2]) for r in rows_after_filter(text)} == expected, text

    browser.find_element(By.ID, "filter").send_keys("can0,12G:7FF")
    browser.find_element(By.ID, "apply-filter").click()
    wait_until("the filter's mistake", lambda: "bad" in browser.find_element(By.ID, "filter-error").text)

    browser.find_element(By.ID, "text-filter").send_keys("can1")
    wait_until("only can1 rows on screen", lambda: all(cells[1] == "can1" for cells in screen_rows(browser)))

    browser.find_element(By.ID, "pause").click()
    paused = len(page_state(browser, "rows()"))
    updates = page_state(browser, "updates()")
    wait_until("updates while paused", lambda: page_state(browser, "updates()") >= updates + 3)
    assert len(page_state(browser, "rows()")) == paused
    assert browser.find_element(By.ID, "listing").text.startswith("paused")
    browser.find_element(By.ID, "pause").click()
    wait_until("rows after resuming", lambda: len(page_state(browser, "rows()")) > paused)


def wait_for_update(web, text, timeout=10.0):
    """Reads the tool's update stream until an update holds text."""
    st = web.stream()
    try:
        st.settimeout(timeout)
        end = time.monotonic() + timeout
        seen = b""
        while text.encode() not in seen:
            if time.monotonic() > end:
                raise AssertionError(f"timed out after {timeout} s waiting for an update with {text}")
            chunk = st.recv(65536)
            if not chunk:
                raise AssertionError(f"the update stream ended without {text}")
            seen = seen[-len(text):] + chunk
    finally:
        st.close()


def test_identifier_counts_and_plots(browser, work):
    path, procs = work
    # The device connects only once the signal is set: the signal plot takes the frames
    # that arrive after that, and a page slow to load must not see the traffic end first.
    port = free_port()
    web = started(procs, Web(path, "--mode", "server", "--local-port", str(port)))
    open_page(browser, web)
    browser.find_element(By.CSS_SELECTOR, "#signal-form input[name=id]").clear()
    browser.find_element(By.CSS_SELECTOR, "#signal-form input[name=id]").send_keys("100")
    browser.find_element(By.CSS_SELECTOR, "#signal-form input[name=start]").clear()
    browser.find_element(By.CSS_SELECTOR, "#signal-form input[name=start]").send_keys("3")
    browser.find_element(By.CSS_SELECTOR, "#signal-form button[type=submit]").click()
    wait_for_update(web, '"signal":{"on":true')
    # 600 packets taking turns over three kinds on two channels: 100 of each.
    started(procs, Sim(path, "--traffic", "can,error,bus-usage", "--channels", "0,1", "--count", "600",
                       "--rate", "200", connect=port))
    wait_until("400 frames", lambda: page_state(browser, "total()") == 400, timeout=15)

    def counts():
        return {(r[0], r[1]): r[3] for r in page_state(browser, "ids()")}

    wait_until("the identifier table", lambda: counts() == {(0, 0x100): 100, (1, 0x101): 100})
    # Read at once, as every update redraws the table.
    cells = wait_until("the table on screen", lambda: browser.execute_script(
        "return Array.from(document.querySelectorAll('#ids td.count')).map(c => c.textContent);"))
    assert cells == ["100", "100"]
    points = wait_until("points of every plot", lambda: (lambda p: p if p["load"] and p["errors"] and p["signal"]
                                                         else None)(page_state(browser, "plotPoints()")))
    assert points["fps"] > 0
    # Sorted by identifier, then (a second click) descending.
    browser.find_element(By.CSS_SELECTOR, "#ids th[data-key=id]").click()
    first = browser.execute_script("return document.querySelector('#ids tbody tr').dataset.id;")
    assert int(first) == 0x101
    shot = os.environ.get("TERNLINK_WEB_SCREENSHOT")
    if shot:
        browser.find_element(By.ID, "text-filter").clear()
        browser.save_screenshot(shot)


def test_transmit_periodic_and_read_only(browser, work):
    path, procs = work
    sim = started(procs, Sim(path))
    web = started(procs, Web(path, sim_port=sim.port))
    open_page(browser, web)
    wait_until("the transmit form", lambda: browser.find_element(By.ID, "transmit-section").is_displayed())

    form = browser.find_element(By.ID, "send-form")
    form.find_element(By.NAME, "id").clear()
    form.find_element(By.NAME, "id").send_keys("1abcdef")
    form.find_element(By.NAME, "extended").click()
    form.find_element(By.NAME, "kind").send_keys("CAN FD, bit")
    form.find_element(By.NAME, "data").clear()
    form.find_element(By.NAME, "data").send_keys("11 22 33 44 55 66 77 88 99")
    form.find_element(By.ID, "send-button").click()
    wait_until("the mistake shown", lambda: "CAN FD frame has" in browser.find_element(By.ID, "send-error").text)
    form.find_element(By.NAME, "data").send_keys(" AA BB CC")
    form.find_element(By.ID, "send-button").click()
    wait_until("the FD frame at the simulator", lambda: re.search(
        r"id=0x1ABCDEF .*len=12 data=11 22 33 44 55 66 77 88 99 AA BB CC", sim.text(), re.I))
    wait_until("its echo in the trace", lambda: any(r[2] == 0x1ABCDEF and r[3] & 32 and r[3] & 4
                                                    for r in page_state(browser, "rows()")))

    text = browser.find_element(By.ID, "text-form")
    for frame, expect in [("123#DEADBEEF", r"id=0x123 .*len=4 data=DE AD BE EF"), ("7FF#R", r"id=0x7FF flags=\S* len=0")]:
        text.find_element(By.NAME, "frame").clear()
        text.find_element(By.NAME, "frame").send_keys(frame)
        text.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        wait_until(frame + " at the simulator", lambda: re.search(expect, sim.text()))
    text.find_element(By.NAME, "frame").clear()
    text.find_element(By.NAME, "frame").send_keys("321#0102")
    text.find_element(By.NAME, "interval").clear()
    text.find_element(By.NAME, "interval").send_keys("250")
    browser.find_element(By.ID, "periodic-button").click()
    wait_until("the periodic send in the device's table",
               lambda: re.search(r"index=0 enable=1 interval=250 ch=0 id=0x321", sim.text()))
    # The device plays it every 250 ms: about 8 frames in 2 s.
    played = re.compile(r"auto-send index=0 ch=0 id=0x321 flags=\S+ len=2 data=01 02")
    first = wait_until("the first frame played", lambda: len(played.findall(sim.text())))
    time.sleep(2.0)
    assert 3 <= len(played.findall(sim.text())) - first <= 16, sim.text()[-2000:]
    # Clicked from the page's script: every update redraws the list.
    wait_until("its stop button", lambda: browser.execute_script(
        "const b = document.querySelector('#periodic button.stop'); if (b) b.click(); return !!b;"))
    wait_until("the periodic send stopped", lambda: re.search(r"index=0 enable=0 interval=250 ch=0 id=0x321",
                                                              sim.text()))
    wait_until("the list emptied", lambda: not browser.find_elements(By.CSS_SELECTOR, "#periodic button.stop"))
    last = len(played.findall(sim.text()))
    time.sleep(0.6)
    assert len(played.findall(sim.text())) == last, "played after it was disabled"
    for fields, mistake in [({"channel": "can2", "frame": "123#11"}, "bad channel"),
                            ({"channel": "can0", "frame": "12#11"}, "bad identifier"),
                            ({"channel": "can0", "frame": "123#112233445566778899"}, "more than 8"),
                            ({"channel": "can0", "frame": "123#11", "interval": "0"}, "interval")]:
        status, body = post_from_page(browser, "/api/periodic" if "interval" in fields else "/api/send", fields)
        assert status == 400 and mistake in json.loads(body)["error"], (fields, body)

    # Read-only: no form, and the commands refused whoever sends them.
    one = "id=0x123 flags=0x0008 len=1 data=11"
    before = sim.text().count(one)
    ro = started(procs, Web(path, "--read-only", sim_port=sim.port, name="web-ro"))
    open_page(browser, ro)
    assert not browser.find_element(By.ID, "transmit-section").is_displayed()
    for route, fields in [("/api/send", {"channel": "can0", "frame": "123#11"}),
                          ("/api/periodic", {"channel": "can0", "frame": "123#11", "interval": "100"})]:
        status, body = post_from_page(browser, route, fields)
        assert status == 403 and "read-only" in body
    time.sleep(0.3)
    assert sim.text().count(one) == before


def test_link_goes_down_and_up_with_the_simulator(browser, work):
    path, procs = work
    sim = started(procs, Sim(path))
    web = started(procs, Web(path, sim_port=sim.port))
    open_page(browser, web)
    link = browser.find_element(By.ID, "link")
    wait_until("connected", lambda: link.get_attribute("data-state") == "connected")
    sim.stop()
    wait_until("reconnecting", lambda: link.get_attribute("data-state") == "reconnecting", timeout=15)
    started(procs, Sim(path, port=sim.port, name="sim-again"))
    wait_until("connected again", lambda: link.get_attribute("data-state") == "connected", timeout=15)
    assert link.get_attribute("data-reconnects") == "1"
    assert "1 reconnects" in browser.find_element(By.ID, "device").text


def test_a_hundred_thousand_frames_a_second(browser, work):
    path, procs = work
    # 20,000 packets of 50 frames at 2,000 packets/s: 1,000,000 frames in 10 s.
    sim = started(procs, Sim(path, "--traffic", "can", "--items", "50", "--rate", "2000", "--count", "20000"))
    web = started(procs, Web(path, sim_port=sim.port))
    # A page that reads nothing holds up neither the reading nor the other page.
    stuck = web.stream(read_buffer=4096)
    open_page(browser, web)
    wait_until("the traffic", lambda: page_state(browser, "total()") > 100000, timeout=15)
    # A click is answered while the frames pour in: the page's own control and a command.
    start = time.monotonic()
    browser.find_element(By.ID, "pause").click()
    wait_until("the pause", lambda: browser.find_element(By.ID, "pause").text == "Resume", timeout=5)
    status, _ = post_from_page(browser, "/api/filter", {"client": page_state(browser, "hello().client"),
                                                        "filter": "any"})
    assert status == 200
    answered = time.monotonic() - start
    assert answered < 5, f"the page took {answered:.1f} s to answer"
    listing = wait_until("the listing note", lambda: browser.find_element(By.ID, "listing").text)
    assert "frames/s" in listing
    browser.find_element(By.ID, "pause").click()
    wait_until("listing fewer than arrive",
               lambda: browser.find_element(By.ID, "listing").text.startswith("listing"), timeout=10)
    wait_until("1,000,000 frames", lambda: page_state(browser, "total()") == 1000000, timeout=30)
    ids = wait_until("the count of the identifier", lambda: [r[3] for r in page_state(browser, "ids()")
                                                             if r[3] == 1000000])
    assert ids == [1000000]
    counters = page_state(browser, "status().counters")
    assert counters["dropped"] == 0
    stuck.close()
