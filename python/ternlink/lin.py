"""LIN channels of a TERNLINK device: the package's own API.

python-can has no LIN message type, so LIN is not a python-can bus: ``LinChannel`` is
this package's class over the library's LIN exports, and ``LinFrame`` its message.

    with ternlink.LinChannel(0, model=64, host="127.0.0.1", port=8000, baudrate=19200) as lin:
        lin.publish([(0x10, b"\\x01\\x02")])    # what this node answers for PID 0x10
        lin.send([0x10, 0x11])                  # master: header requests
        frame = lin.recv(1.0)                   # a LinFrame, or None after the time-out

A channel shares its device with every other user of that model and index in the
process (CAN buses, ternlink.Device), as ternlink.device describes; it receives the
LIN frames and LIN error reports of its LIN channel. ``python -m ternlink.lin dump``
prints them.
"""

import argparse
import ctypes
import sys
from dataclasses import dataclass
from typing import Optional

from . import lib as _lib
from .constants import DataType, Ref
from .device import Closing, _User, acquire_core, release_core
from .errors import ConfigError, DeviceError

# Checksum modes of the initialisation and of the table entries.
CHECKSUM_CLASSIC = 1
CHECKSUM_ENHANCED = 2
CHECKSUM_AUTO = 3  # subscribe entries: whichever the frame carries
LENGTH_ANY = 0xFF  # subscribe entries: any data length


@dataclass
class LinFrame:
    """A LIN frame or LIN error report received on a LIN channel.

    ``error_bits`` is None for a frame and the device's error bits for a report.
    ``timestamp`` is host time in seconds since the epoch, ``device_time`` the device's
    microseconds.
    """

    channel: int
    pid: int
    data: bytes
    direction: int
    checksum: int
    error_bits: Optional[int] = None
    timestamp: float = 0.0
    device_time: int = 0

    @property
    def is_error(self):
        return self.error_bits is not None


def _lin_frame(item):
    kind, (_, channel), host, stamp, payload = item
    record = _lib.tagYCANLinPayload.from_buffer_copy(payload)
    if kind == DataType.LIN:
        m = record.msg
        length = min(m.dataLength, 8)
        return LinFrame(channel, m.pid, bytes(m.data[:length]), m.direction, m.checksum, None, host, stamp)
    e = record.err
    length = min(e.dataLength, 8)
    return LinFrame(channel, e.pid, bytes(e.data[:length]), e.direction, e.checksum, e.errorBits, host, stamp)


def _check_pid(pid):
    if not 0 <= int(pid) <= 63:
        raise ConfigError(f"LIN PID {pid} is outside 0..63")
    return int(pid)


class LinChannel(Closing):
    """One LIN channel: initialised (master or slave, baud rate, checksum mode) and,
    unless start=False, started. The connection options are those of the CAN bus
    (ternlink.can_bus); in server mode connect_timeout is how long a start waits for
    the device to connect. A context manager; close() resets it."""

    def __init__(
        self,
        channel=0,
        *,
        model=64,
        index=0,
        host=None,
        port=None,
        mode=None,
        local_port=0,
        library=None,
        master=True,
        baudrate=19200,
        checksum_mode=CHECKSUM_ENHANCED,
        start=True,
        connect_timeout=0.0,
    ):
        self._core = acquire_core(model, index, host, port, mode, local_port, library)
        self._connect_timeout = float(connect_timeout)
        self._started = False
        self._user = None
        try:
            lin_channels = self._core.model.lin_channels
            if not isinstance(channel, int) or not 0 <= channel < lin_channels:
                raise ConfigError(
                    f"LIN channel {channel!r} does not exist: {self._core.name()} has "
                    + (f"LIN channels 0..{lin_channels - 1}" if lin_channels else "no LIN channels")
                )
            self.number = channel
            self._handle = self._core.channel_handle(channel)
            self._user = _User(("lin", channel), _lin_frame)
            self._core.receiver.add(self._user)
            self.init(master, baudrate, checksum_mode)
            if start:
                self.start()
        except Exception:
            self.close()
            raise

    def init(self, master=True, baudrate=19200, checksum_mode=CHECKSUM_ENHANCED):
        """Sets master or slave, the baud rate and the checksum mode; takes effect at the
        next start (the device is told when the channel starts)."""
        self._check_open()
        record = _lib.tagYCANLinInit(1 if master else 0, int(checksum_mode), 0, int(baudrate))
        if not self._core.lib.YCAN_InitLIN(self._core.handle, self.number, ctypes.byref(record)):
            raise DeviceError(f"LIN channel {self.number} of {self._core.name()} cannot be initialised")
        self.master = bool(master)
        self.baudrate = int(baudrate)

    def start(self):
        """Starts the channel (connecting the device if nothing else has)."""
        self._check_open()
        if self._started:
            return
        core = self._core
        core.keep_merged_receive()
        started = core.lib.YCAN_StartLIN(self._handle)
        if not started and core.settings.mode == "server" and self._connect_timeout:
            # The configuration went out before the device connected: again once it has.
            started = core.wait_connected(self._connect_timeout) and core.lib.YCAN_StartLIN(self._handle)
        if not started:
            core.lib.YCAN_ResetLIN(self._handle)  # a device started for nothing stops again
            raise DeviceError(
                f"could not start LIN channel {self.number} of {self._core.name()} "
                f"({self._core.settings.describe()}): the device did not take its configuration"
            )
        self._started = True

    def reset(self):
        """Stops the channel; start() starts it again."""
        if self._started:
            self._started = False
            self._core.lib.YCAN_ResetLIN(self._handle)

    def send(self, pids):
        """Master: sends a header request for each PID (one or a list); returns how many
        went out, raising DeviceError unless all did."""
        self._check_started()
        if isinstance(pids, int):
            pids = [pids]
        records = (_lib.tagYCANLinMsg * len(pids))()
        for record, pid in zip(records, pids):
            record.channel = self.number
            record.payload.msg.pid = _check_pid(pid)
        sent = self._core.lib.YCAN_TransmitLIN(self._handle, records, len(pids)) if pids else 0
        if sent != len(pids):
            why = "" if self.master else " (a slave sends no headers)"
            raise DeviceError(f"LIN channel {self.number}: {sent} of {len(pids)} header requests sent{why}")
        return sent

    def recv(self, timeout=None):
        """The next LinFrame of this channel, or None after timeout seconds (None: no limit)."""
        self._check_open()
        return self._core.receiver.take(self._user, timeout)

    def publish(self, entries):
        """Hands the device the frames this node answers with: (pid, data) or (pid, data,
        checksum mode) for each entry. Returns the number sent."""
        entries = list(entries)
        table = (_lib.tagYCANLinPublish * len(entries))()
        for record, entry in zip(table, entries):
            pid, data = entry[0], bytes(entry[1])
            if not 1 <= len(data) <= 8:
                raise ConfigError(f"a LIN frame carries 1 to 8 data bytes, not {len(data)}")
            record.pid = _check_pid(pid)
            record.dataLength = len(data)
            record.data[: len(data)] = list(data)
            record.checksumMode = entry[2] if len(entry) > 2 else CHECKSUM_ENHANCED
        return self._send_table(self._core.lib.YCAN_SetLINPublish, table, "publish")

    def subscribe(self, entries):
        """Tells the device the frames this node takes: (pid, length) or (pid, length,
        checksum mode); length LENGTH_ANY takes any. Returns the number sent."""
        entries = list(entries)
        table = (_lib.tagYCANLinSubscribe * len(entries))()
        for record, entry in zip(table, entries):
            record.pid = _check_pid(entry[0])
            record.dataLength = entry[1]
            record.checksumMode = entry[2] if len(entry) > 2 else CHECKSUM_AUTO
        return self._send_table(self._core.lib.YCAN_SetLINSubscribe, table, "subscribe")

    def _send_table(self, function, table, name):
        self._check_started()
        sent = function(self._handle, table, len(table)) if len(table) else 0
        if sent != len(table):
            raise DeviceError(f"LIN channel {self.number}: {sent} of {len(table)} {name} entries sent")
        return sent

    def info(self):
        """(size, remain) as the device reports them for this LIN channel."""
        self._check_started()
        return self._core.get(Ref.LIN_SIZE, self.number), self._core.get(Ref.LIN_REMAIN, self.number)

    def close(self):
        """Resets the channel and lets go of the device; may be called again."""
        core, self._core = self._core, None
        if core is None:
            return
        if self._started:
            self._started = False
            core.lib.YCAN_ResetLIN(self._handle)
        if self._user is not None:
            core.receiver.remove(self._user)
        release_core(core)

    def _check_open(self):
        if self._core is None:
            raise DeviceError("the LIN channel is closed")

    def _check_started(self):
        self._check_open()
        if not self._started:
            raise DeviceError(f"LIN channel {self.number} is not started")

    def __repr__(self):
        if self._core is None:
            return "<ternlink.LinChannel closed>"
        role = "master" if self.master else "slave"
        return f"<ternlink.LinChannel {self.number} {role} {self.baudrate} Bd of {self._core.name()}>"


def format_frame(frame):
    data = " ".join(f"{b:02X}" for b in frame.data)
    text = f"{frame.timestamp:.6f} lin{frame.channel} {frame.pid:02X} [{len(frame.data)}] {data}"
    if frame.is_error:
        text += f" error 0x{frame.error_bits:02X}"
    return text


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m ternlink.lin", description="LIN channels of a TERNLINK device.")
    commands = parser.add_subparsers(dest="command", required=True)
    dump = commands.add_parser("dump", help="print the frames a LIN channel receives until Ctrl-C")
    dump.add_argument("--model", type=int, default=64)
    dump.add_argument("--index", type=int, default=0)
    dump.add_argument("--host")
    dump.add_argument("--port", type=int)
    dump.add_argument("--mode", choices=("client", "server", "udp"))
    dump.add_argument("--local-port", type=int, default=0)
    dump.add_argument("-c", "--channel", type=int, default=0, help="LIN channel (default 0)")
    dump.add_argument("--baudrate", type=int, default=19200)
    dump.add_argument("--slave", action="store_true", help="initialise as a slave (default master)")
    dump.add_argument("-n", "--count", type=int, help="stop after this many frames")
    dump.add_argument("-T", "--timeout", type=float, help="stop after this many seconds without a frame")
    args = parser.parse_args(argv)
    try:
        channel = LinChannel(
            args.channel,
            model=args.model,
            index=args.index,
            host=args.host,
            port=args.port,
            mode=args.mode,
            local_port=args.local_port,
            master=not args.slave,
            baudrate=args.baudrate,
        )
    except (ConfigError, DeviceError) as exc:
        print(f"ternlink.lin: {exc}", file=sys.stderr)
        return 1
    with channel:
        printed = 0
        try:
            while args.count is None or printed < args.count:
                frame = channel.recv(args.timeout)
                if frame is None:
                    break
                print(format_frame(frame), flush=True)
                printed += 1
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
