"""python-can's own tools with the interface: can.logger writes a log that reads back."""

import signal
import subprocess
import sys

import can
import pytest
from conftest import python_env, wait_until


def expected_frames(count):
    """What the simulator's can,canfd traffic sends on channel 0: alternating kinds."""
    frames = []
    for n in range(count):
        fd, sequence = n % 2 == 1, n // 2
        length = 64 if fd else 8
        data = bytearray(length)
        data[0:4] = sequence.to_bytes(4, "big")
        for i in range(5, length):
            data[i] = (sequence + i) & 0xFF
        frames.append((0x100, fd, fd, bytes(data)))
    return frames


def logger_options(form, sim, home):
    """The logger's command line for a form of passing the interface's options, and the
    configuration file the form needs (written to the home folder)."""
    if form == "options":  # python-can 4.1 to 4.5; 4.6 takes --bus-kwargs model=48 ...
        return ["-i", "ternlink", "-c", "can0", "--fd", "--model=48", "--host=127.0.0.1", f"--port={sim.port}"]
    (home / ".canrc").write_text(
        f"[default]\ninterface = ternlink\nchannel = can0\nfd = True\nmodel = 48\nhost = 127.0.0.1\nport = {sim.port}\n"
    )
    return []


@pytest.mark.parametrize("form", ["options", "config file"])
def test_logger_writes_an_asc_file_that_reads_back(client_link, tmp_path, form):
    sim = client_link.start("--traffic", "can,canfd", "--count", "40", "--rate", "200").sim
    out = tmp_path / "out.asc"
    env = python_env()
    env["HOME"] = str(tmp_path)  # where python-can looks for ~/.canrc
    logger = subprocess.Popen(
        [sys.executable, "-m", "can.logger", "-f", str(out), *logger_options(form, sim, tmp_path)],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        # The logger ends on SIGINT, which a shell may have set to be ignored for us.
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    try:
        assert sim.wait_log("traffic done, 40 packets", timeout=20), sim.log()
        # Give the logger a moment to read what is queued; the file is written at its end.
        wait_until(lambda: False, 2.0)
        logger.send_signal(signal.SIGINT)
        output, _ = logger.communicate(timeout=20)
    finally:
        if logger.poll() is None:
            logger.kill()
            logger.wait()
    assert logger.returncode == 0, output
    assert "Connected to TernlinkBus: TERNLINK TERNLINK-A2-TCP index 0 channel 0" in output

    read = [m for m in can.LogReader(str(out)) if not m.is_error_frame]
    assert [(m.arbitration_id, m.is_fd, m.bitrate_switch, bytes(m.data)) for m in read] == expected_frames(40)
    stamps = [m.timestamp for m in read]
    assert stamps == sorted(stamps)
