"""A Pythonic layer over the library: devices, channels, frames and settings.

One ``_DeviceCore`` stands for one library device (model, index) in this process and
is shared by every ``Device``, ``Channel`` and python-can bus that opens it:

- it is reference-counted, so closing one user leaves the device open for the others;
  the library device is closed with its last user;
- each CAN channel is started by its first user and reset by its last;
- it switches the library to merged receive and reads that one queue for all its
  users (``_Receiver``), handing each frame to the users of the frame's channel, so
  users of different channels never take each other's frames and classic frames,
  CAN FD frames and error frames of a channel keep their order. LIN frames and LIN
  errors go to the users of their LIN channel (ternlink.lin); the latest bus-usage
  report of each channel is kept (``_Receiver.bus_usage``); GPS items are counted
  (``_Receiver.other_items``) and not kept. In merged receive the library does not
  fill the per-channel error queues and status records, so error counters come from
  the error frames read here (``Channel.error_counters``);
- a frame that one python-can bus sends is handed to the other buses of its channel
  as well (local delivery, as SocketCAN does), stamped with the host time of the send
  and in order with the frames received around it;
- it keeps the state of the connection as seen from here (``_Link``): up once
  something was received or sent, down when a send finds no connection.

Time stamps: the device stamps frames with its own clock in microseconds. Host time
stamps (seconds since the epoch) are the device time plus an offset taken from the
first read: host time of that read minus the latest device time it returned. The offset is lowered
whenever an item would otherwise lie in the future, and taken afresh when the device
clock steps back by more than a second (the device restarted). A host time stamp is
therefore never later than the moment its frame was read, and too late by at most the
delay with which the first item was read after it arrived.
"""

import collections
import ctypes
import errno
import heapq
import ipaddress
import math
import os
import socket
import struct
import threading
import time
from dataclasses import dataclass, field
from typing import Optional

from . import lib as _lib
from . import references
from .constants import (
    AUTO_SEND_SLOTS,
    DATA_BITRATES,
    FD_LENGTHS,
    FRAME_BRS,
    FRAME_ECHO,
    FRAME_ESI,
    ID_EXTENDED,
    ID_MASK,
    ID_REMOTE,
    MODELS,
    NOMINAL_BITRATES,
    OBJECT_ECHO,
    OBJECT_FD,
    WORK_MODE_CLIENT,
    WORK_MODE_SERVER,
    DataType,
    Ref,
)
from .errors import ConfigError, DeviceError

# Longest single wait inside the library; bounds how long a closed user or Ctrl-C waits.
_WAIT_SLICE = 0.1
# The same while buses share a channel: frames one sends wait for the end of the other's
# wait (to take their place among the received ones), so that wait is kept short.
_LOCAL_WAIT_SLICE = 0.01
# Data objects read from the library per call.
_BATCH = 512
# Items a user's queue holds before it drops its oldest (only when the user never reads
# while another user of the device keeps reading).
_USER_QUEUE_LIMIT = 1_000_000

# tagYCANDataObj with data type CAN: dataType, channel, timestamp, frameFlags, then the
# embedded tagYCANFrameFD (id word, length, flags, delay, 64 data bytes).
_OBJECT = struct.Struct("<BB6xQI4xIBBH64s4x")
# The error part of a data type CAN_ERROR object: type, sub-type, node state, counters.
_ERROR = struct.Struct("<16xBBBBB")
_TX = struct.Struct("<IBBH8sI")
_TX_FD = struct.Struct("<IBBH64sI")

assert _OBJECT.size == ctypes.sizeof(_lib.tagYCANDataObj)
assert _TX.size == ctypes.sizeof(_lib.tagYCANTxFrame)
assert _TX_FD.size == ctypes.sizeof(_lib.tagYCANTxFrameFD)

MODES = ("client", "server", "udp")

# frameFlags bit of a queued item (beyond those of the library) that marks a frame sent
# by another bus of this process.
LOCAL = 1 << 30


@dataclass
class Frame:
    """One CAN or CAN FD frame, sent or received.

    ``length`` is the data length code of a remote frame (data frames use len(data)).
    On send, ``echo`` asks the device to echo the frame back; on receive it marks that
    echo. ``timestamp`` is host time in seconds since the epoch, ``device_time`` the
    device's own microseconds.
    """

    id: int
    data: bytes = b""
    extended: bool = False
    remote: bool = False
    fd: bool = False
    brs: bool = False
    esi: bool = False
    echo: bool = False
    length: Optional[int] = None
    channel: int = 0
    timestamp: float = 0.0
    device_time: int = 0


@dataclass
class ErrorReport:
    """An error frame of a channel, as the device classified it.

    error_type: 0 unclassified, 1 bus error, 2 controller error, 3 device error.
    node_state: 1 active, 2 warning, 3 passive, 4 bus off, 0 not reported.
    """

    channel: int
    error_type: int
    sub_type: int
    node_state: int
    rx_errors: int
    tx_errors: int
    timestamp: float = 0.0
    device_time: int = 0


@dataclass
class DeviceInfo:
    hardware_version: str
    firmware_version: str
    serial_number: str
    model_name: str
    can_channels: int
    record: _lib.tagYCAN_DEVICE_INF = field(repr=False)


def node_state(rx_errors, tx_errors):
    """The node state that two error counters mean (1 active ... 4 bus off)."""
    if tx_errors <= 127 and rx_errors <= 127:
        return 2 if tx_errors > 96 or rx_errors > 96 else 1
    return 4 if tx_errors >= 255 or rx_errors >= 255 else 3


def _version_text(word):
    return f"{(word >> 12) & 7}.{(word >> 8) & 0xF}.{word & 0xFF:02d}"


def _text(raw):
    return raw.split(b"\0", 1)[0].decode("latin-1")


def check_model(model):
    try:
        return MODELS[int(model)]
    except (KeyError, TypeError, ValueError):
        known = ", ".join(str(m) for m in sorted(MODELS))
        raise ConfigError(f"unknown device model {model!r}; the library knows models {known}") from None


def parse_channel(channel):
    """A CAN channel number from a number, its text, or a name "can0" to "can31" as the
    command-line tool writes it; anything else is returned as it is, for the range check
    to name."""
    if isinstance(channel, str):
        text = channel.strip()
        if text.startswith("can") and text[3:].isdigit() and (len(text) == 4 or text[3] != "0"):
            return int(text[3:])
        if text.isdigit():
            return int(text)
    return channel


def _check_port(name, port, allow_zero):
    try:
        value = int(port)
    except (TypeError, ValueError):
        raise ConfigError(f"{name} {port!r} is not a port number") from None
    if not (0 if allow_zero else 1) <= value <= 65535:
        raise ConfigError(f"{name} {port!r} is outside {0 if allow_zero else 1}..65535")
    return value


def _check_host(host):
    try:
        return str(ipaddress.IPv4Address(str(host)))
    except ValueError:
        raise ConfigError(f"host {host!r} is not a dotted IPv4 address (the library takes no names)") from None


def resolve_mode(model, mode):
    """The work mode number for a transport name, checked against the model's transport."""
    if mode is None:
        mode = "client" if model.tcp else "udp"
    if mode not in MODES:
        raise ConfigError(f"mode {mode!r} is not one of {', '.join(MODES)}")
    if (mode == "udp") == model.tcp:
        twin = model.type + 1 if model.tcp else model.type - 1
        kind = "TCP" if model.tcp else "UDP"
        raise ConfigError(
            f"model {model.type} ({model.name}) is a {kind} model and cannot work in mode {mode!r}; "
            f"its {'UDP' if model.tcp else 'TCP'} twin is model {twin}"
        )
    return mode


class _Settings:
    """Connection settings of one device, checked once, applied before its first start."""

    def __init__(self, model, host, port, mode, local_port):
        self.mode = resolve_mode(model, mode)
        self.host = None if host is None else _check_host(host)
        self.port = None if port is None else _check_port("port", port, False)
        self.local_port = _check_port("local_port", local_port or 0, True)
        if self.mode in ("client", "udp") and (self.host is None or self.port is None):
            raise ConfigError(f"mode {self.mode!r} needs the device's host and port")
        if self.mode == "server" and self.local_port == 0:
            raise ConfigError("mode 'server' needs local_port, the port the library listens on")

    def describe(self):
        if self.mode == "server":
            return f"TCP server on port {self.local_port}"
        kind = "TCP client to" if self.mode == "client" else "UDP with"
        return f"{kind} {self.host}:{self.port}"

    def same(self, other):
        return (self.mode, self.host, self.port, self.local_port) == (
            other.mode,
            other.host,
            other.port,
            other.local_port,
        )


class _Clock:
    """Device microseconds to host epoch seconds (see the module's notes)."""

    def __init__(self):
        self.offset = None
        self.last = 0.0


class _Link:
    """The state of a device's connection as this process sees it: up once something
    arrives or a send goes out, down when a send finds no connection, up again at the
    next send that goes out. Counts the outages and the reconnects (a return to up
    after an outage)."""

    def __init__(self):
        self._lock = threading.Lock()
        self.up = None  # guarded by _lock
        self.outages = 0  # guarded by _lock
        self.reconnects = 0  # guarded by _lock
        self.since = None  # guarded by _lock; time.time() of the last change

    def mark(self, up):
        if self.up is up:  # the common case, without the lock
            return
        with self._lock:
            if self.up is up:
                return
            if up and self.up is False:
                self.reconnects += 1
            elif not up:
                self.outages += 1
            self.up = up
            self.since = time.time()

    def seen(self):
        """Something arrived: the link was up when it was sent. Counts only as the first
        sign of the link, since what arrives may have waited in a queue for long."""
        if self.up is None:
            self.mark(True)

    def snapshot(self):
        with self._lock:
            return {"up": self.up, "outages": self.outages, "reconnects": self.reconnects, "since": self.since}

    def describe(self):
        state = self.snapshot()
        text = {None: "link not yet seen", True: "link up", False: "link down"}[state["up"]]
        if state["since"] is not None:
            text += " since " + time.strftime("%H:%M:%S", time.localtime(state["since"]))
        return f"{text}, {state['outages']} outages, {state['reconnects']} reconnects"


class _Receiver:
    """Reads the device's merged queue for all users and hands items to their channels.

    One caller at a time reads the library (leader); the others wait on the condition
    and are woken when the leader has handed out what it read. Items are tuples:
    (DataType.CAN, channel, host time, device time, object flags, id word, length,
    frame flags, 64 data bytes), (DataType.CAN_ERROR, channel, host time, device
    time, error type, sub-type, node state, rx count, tx count), or (DataType.LIN or
    LIN_ERROR, ("lin", LIN channel), host time, device time, the 46 payload bytes).
    Frames sent by a bus (``deliver``) are CAN items whose object flags carry LOCAL.
    """

    def __init__(self, core):
        self._core = core
        self._cond = threading.Condition(threading.Lock())
        self._reading = False  # guarded by _cond
        self._users = {}  # channel or ("lin", channel) -> list of _User; guarded by _cond
        self._pending = []  # (sender, item) sent while a read ran; guarded by _cond
        self._slice = _WAIT_SLICE  # guarded by _cond
        self._buffer = (_lib.tagYCANDataObj * _BATCH)()  # used only by the leader
        self._view = memoryview(self._buffer).cast("B")
        self._clock = _Clock()
        self.error_counters = {}  # channel -> (rx, tx, node state); guarded by _cond
        self.bus_usage = {}  # channel -> dict of its latest report (written by the leader)
        self.other_items = 0  # GPS objects, which no user takes
        self.closed = False

    def add(self, user):
        with self._cond:
            self._users.setdefault(user.channel, []).append(user)
            self._choose_slice()

    def remove(self, user):
        with self._cond:
            user.closed = True
            users = self._users.get(user.channel, [])
            if user in users:
                users.remove(user)
            self._choose_slice()
            self._cond.notify_all()

    def _choose_slice(self):
        shared = any(sum(user.local for user in users) > 1 for users in self._users.values())
        self._slice = _LOCAL_WAIT_SLICE if shared else _WAIT_SLICE

    def close(self):
        with self._cond:
            self.closed = True
            self._cond.notify_all()

    def has_local_peers(self, sender):
        """Whether another bus shares the sender's channel (read without the lock: a bus
        opened during the send may miss that one frame)."""
        return any(user.local and user is not sender for user in self._users.get(sender.channel, ()))

    def deliver(self, sender, item):
        """Hands a frame that ``sender`` sent to the other local users of its channel; while
        a read runs, after that read, merged by time stamp with what it brought."""
        with self._cond:
            if self._reading:
                self._pending.append((sender, item))
                return
            self._give((item,), sender)
            self._cond.notify_all()

    def take(self, user, timeout):
        """The user's next item, waiting up to timeout seconds (None: no limit)."""
        try:
            return user.items.popleft()  # deques are safe to pop without the lock
        except IndexError:
            pass
        deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
        cond = self._cond
        polled = False
        with cond:
            while True:
                if user.items:
                    return user.items.popleft()
                if user.closed or self.closed:
                    return None
                wait_slice = self._slice
                if deadline is None:
                    remaining = wait_slice
                else:
                    remaining = deadline - time.monotonic()
                    if remaining <= 0 and polled:
                        return None
                if self._reading:
                    if remaining <= 0:
                        return None
                    cond.wait(min(remaining, wait_slice))
                    continue
                self._reading = True
                polled = True
                cond.release()
                try:
                    wait_ms = math.ceil(min(remaining, wait_slice) * 1000) if remaining > 0 else 0
                    count = self._core.lib.YCAN_ReceiveData(self._core.handle, self._buffer, _BATCH, wait_ms)
                    items = self._decode(count) if count else ()
                finally:
                    cond.acquire()
                    self._reading = False
                self._hand_out(items)
                cond.notify_all()

    def _host_time(self, stamp, now):
        offset = self._clock.offset
        return now if offset is None else min(now, stamp * 1e-6 + offset)

    def _decode(self, count):
        now = time.time()
        clock = self._clock
        view = self._view
        self._core.link.seen()
        rows = [
            (i, row)
            for i, row in enumerate(_OBJECT.iter_unpack(view[: count * _OBJECT.size]))
            if row[0] == DataType.CAN or row[0] == DataType.CAN_ERROR
        ]
        side = self._decode_side(count, now) if len(rows) != count else []
        if not rows:
            return side
        if clock.offset is None:
            clock.offset = now - max(row[2] for _, row in rows) * 1e-6
        items = []
        append = items.append
        for n, (i, (kind, channel, stamp, flags, word, length, fflags, _, data)) in enumerate(rows):
            seconds = stamp * 1e-6
            if seconds < clock.last - 1.0:  # the device clock restarted
                clock.offset = now - max(row[2] for _, row in rows[n:]) * 1e-6
            host = seconds + clock.offset
            if host > now:
                clock.offset = now - seconds
                host = now
            clock.last = seconds
            if kind == DataType.CAN:
                append((kind, channel, host, stamp, flags, word, length, fflags, data))
            else:
                append((kind, channel, host, stamp) + _ERROR.unpack_from(view, i * _OBJECT.size))
        if side:  # LIN items go to other users than frames: their order among frames is moot
            items += side
        return items

    def _decode_side(self, count, now):
        """The LIN items of the batch; keeps bus-usage reports and counts the rest."""
        items = []
        size = _OBJECT.size
        for i in range(count):
            kind, channel = self._view[i * size], self._view[i * size + 1]
            if kind == DataType.LIN or kind == DataType.LIN_ERROR:
                payload = bytes(self._view[i * size + 8 : i * size + 54])
                offset = 1 if kind == DataType.LIN else 0  # where the u64 time stamp sits
                (stamp,) = struct.unpack_from("<Q", payload, offset)
                items.append((kind, ("lin", channel), self._host_time(stamp, now), stamp, payload))
            elif kind == DataType.BUS_USAGE:
                self.latest_bus_usage(channel, self._buffer[i].payload.busUsage, now)
                self.other_items += 1
            elif kind != DataType.CAN and kind != DataType.CAN_ERROR:
                self.other_items += 1
        return items

    def latest_bus_usage(self, channel, report=None, now=None):
        """Keeps report (a tagYCANBusUsage) as the channel's latest when it is newer than
        the one kept; returns the kept one as a dict, or None."""
        if report is not None:
            kept = self.bus_usage.get(channel)
            if kept is None or report.endTime >= kept["endTime"]:
                self.bus_usage[channel] = {
                    "channel": report.channel,
                    "busUsage": report.busUsage,
                    "frameCount": report.frameCount,
                    "beginTime": report.beginTime,
                    "endTime": report.endTime,
                    "timestamp": time.time() if now is None else now,
                }
        return self.bus_usage.get(channel)

    def _give(self, items, sender=None):
        """Hands items to the users of their channels; items that a bus sent (sender
        given) to the other buses of the channel only. Called with _cond held."""
        users = self._users
        for item in items:
            channel = item[1]
            if item[0] == DataType.CAN_ERROR:
                self.error_counters[channel] = (item[7], item[8], item[6] or node_state(item[7], item[8]))
            targets = users.get(channel, ())
            if sender is not None:
                targets = [user for user in targets if user.local and user is not sender]
            for user in targets:
                converted = user.convert(item)
                if converted is not None:
                    if len(user.items) >= _USER_QUEUE_LIMIT:
                        user.dropped += 1
                        user.items.popleft()
                    user.items.append(converted)

    def _hand_out(self, items):
        if not self._pending:
            self._give(items)
            return
        pending, self._pending = self._pending, []
        ordered = heapq.merge(
            ((item, None) for item in items),
            ((item, sender) for sender, item in pending),
            key=lambda pair: pair[0][2],
        )
        for item, sender in ordered:
            self._give((item,), sender)


class _User:
    """One reader of a channel; convert() turns an item into what it hands out, or None.
    ``local`` users (python-can buses) also receive what the other local users send."""

    def __init__(self, channel, convert, local=False):
        self.channel = channel
        self.convert = convert
        self.local = local
        self.items = collections.deque()
        self.closed = False
        self.dropped = 0


class _DeviceCore:
    """One library device shared by all its users in this process."""

    def __init__(self, library, model, index, settings):
        self.lib = library
        self.model = model
        self.index = index
        self.settings = settings
        self.users = 0  # guarded by _registry_lock
        self.lock = threading.Lock()  # guards channel_users, periodic_slots, closed
        self.channel_users = {}
        self.periodic_slots = {}
        self.closed = False
        self.handle = library.YCAN_OpenDevice(model.type, index, settings.local_port)
        if not self.handle:
            raise DeviceError(f"the library refused to open model {model.type} index {index}")
        self.link = _Link()
        self.receiver = _Receiver(self)
        try:
            if settings.host is not None:
                self.set(Ref.DEST_IP, settings.host)
            if settings.port is not None:
                self.set(Ref.DEST_PORT, settings.port)
            self.set(Ref.SRC_PORT, settings.local_port)
            if model.tcp:
                mode = WORK_MODE_SERVER if settings.mode == "server" else WORK_MODE_CLIENT
                self.set(Ref.WORK_MODE, mode)
            self.set(Ref.SET_RECV_MERGE, 1)
        except Exception:
            library.YCAN_CloseDevice(self.handle)
            raise

    def name(self):
        return f"model {self.model.type} ({self.model.name}) index {self.index}"

    def channel_handle(self, channel):
        return (self.handle & ~0xFF) | channel

    # -- reference codes

    def _call(self, function, code, channel, data):
        if not function(self.model.type, self.index, channel, int(code), data):
            raise DeviceError(f"reference code {int(code)} ({Ref(code).name}) failed on channel {channel}")

    def get(self, code, channel=0, arg=None):
        try:
            row = references.GET[code]
        except KeyError:
            raise ConfigError(f"reference code {code!r} has no get form") from None
        return row.get(lambda c, ch, d: self._call(self.lib.YCAN_GetReference, c, ch, d), code, channel, arg)

    def set(self, code, value=None, channel=0):
        try:
            row = references.SET[code]
        except KeyError:
            raise ConfigError(f"reference code {code!r} has no set form") from None
        row.set(lambda c, ch, d: self._call(self.lib.YCAN_SetReference, c, ch, d), code, channel, value)

    def bus_usage(self, channel):
        """The channel's bus-usage report that the library holds, once, or None."""
        try:
            return self.get(Ref.BUS_USAGE, channel)
        except DeviceError:
            return None

    # -- channels

    def check_channel(self, channel):
        try:
            number = int(channel)
        except (TypeError, ValueError):
            raise ConfigError(f"channel {channel!r} is not a channel number") from None
        if not 0 <= number < self.model.can_channels:
            raise ConfigError(
                f"channel {number} does not exist: {self.name()} has CAN channels 0..{self.model.can_channels - 1}"
            )
        return number

    def start_channel(self, channel):
        with self.lock:
            count = self.channel_users.get(channel, 0)
            if count == 0:
                self.keep_merged_receive()
            if count == 0 and not self.lib.YCAN_StartCAN(self.channel_handle(channel)):
                # A failed first start leaves the library's service in place; resetting
                # drops it so that the next start uses the settings of that moment.
                if not any(self.channel_users.values()):
                    self.lib.YCAN_ResetCAN(self.channel_handle(channel))
                reason = connection_failure(self.settings)
                raise DeviceError(
                    f"could not start channel {channel} of {self.name()} ({self.settings.describe()})"
                    + (f": {reason}" if reason else "")
                )
            self.channel_users[channel] = count + 1

    def keep_merged_receive(self):
        """Merged receive is a switch of one run of the library's device: a stop (its last
        channel reset) clears it, so every start sets it again."""
        self.set(Ref.SET_RECV_MERGE, 1)

    def stop_channel(self, channel):
        with self.lock:
            count = self.channel_users.get(channel, 0)
            if count == 0:
                return
            self.channel_users[channel] = count - 1
            if count == 1 and not self.closed:
                self.lib.YCAN_ResetCAN(self.channel_handle(channel))

    def client_count(self):
        return self.get(Ref.CLIENT_COUNT)

    def wait_connected(self, timeout):
        """Server mode: waits until a device has connected; True when one has."""
        deadline = time.monotonic() + timeout
        while True:
            if self.client_count() > 0:
                return True
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.005)

    # -- sending

    def transmit(self, channel, frames, sender=None):
        """Sends Frame objects in order; returns how many the library sent. Each frame sent
        goes to the other local users of the channel when ``sender`` (a _User) is given."""
        handle = self.channel_handle(channel)
        sent = 0
        for frame in frames:
            record, fd = tx_record(frame)
            if fd:
                n = self.lib.YCAN_TransmitFD(handle, record, 1)
            else:
                n = self.lib.YCAN_Transmit(handle, record, 1)
            if n != 1:
                self.link.mark(False)
                break
            self.link.mark(True)
            sent += 1
            if sender is not None and self.receiver.has_local_peers(sender):
                self.receiver.deliver(sender, _local_item(channel, record, fd))
        return sent

    # -- periodic send table

    def take_periodic_slot(self, channel):
        with self.lock:
            used = self.periodic_slots.setdefault(channel, set())
            for slot in range(AUTO_SEND_SLOTS):
                if slot not in used:
                    used.add(slot)
                    return slot
            return None

    def free_periodic_slot(self, channel, slot):
        with self.lock:
            self.periodic_slots.get(channel, set()).discard(slot)

    def send_periodic_entry(self, channel, slot, frame, interval_ms, enable):
        record, fd = tx_record(frame)
        if fd:
            entry = _lib.tagYCANAutoSendFD(enable, slot, interval_ms, record)
            self.set(Ref.SEND_AUTO_SEND_FD, entry, channel)
        else:
            entry = _lib.tagYCANAutoSend(enable, slot, interval_ms, record)
            self.set(Ref.SEND_AUTO_SEND, entry, channel)

    # -- dynamic configuration

    def configure_bitrates(self, channel, bitrate=None, data_bitrate=None):
        if bitrate is None and data_bitrate is None:
            return
        if channel > 7:
            raise ConfigError(f"bit rates can be set on channels 0..7 only, not on channel {channel}")
        for name, value, table, suffix in (
            ("bitrate", bitrate, NOMINAL_BITRATES, "NOMINALBAUD"),
            ("data_bitrate", data_bitrate, DATA_BITRATES, "DATABAUD"),
        ):
            if value is None:
                continue
            if int(value) not in table:
                rates = ", ".join(str(r) for r in table)
                raise ConfigError(f"{name} {value} is not one the device offers ({rates})")
            self.set(Ref.DYNAMIC_CFG, (f"CAN{channel}_{suffix}", int(value)), channel)
        self.set(Ref.APPLY_DYNAMIC_CFG, 0, channel)

    def close(self):
        with self.lock:
            self.closed = True
        self.receiver.close()
        self.lib.YCAN_CloseDevice(self.handle)


def _local_item(channel, record, fd):
    """The queued form of a frame just sent, stamped now, as the receiver's CAN items."""
    word, length, flags, _, data, _ = (_TX_FD if fd else _TX).unpack(bytes(record))
    return (
        DataType.CAN,
        channel,
        time.time(),
        0,
        LOCAL | (OBJECT_FD if fd else 0),
        word,
        length,
        flags & FRAME_BRS,
        data,
    )


def connection_failure(settings, timeout=3.0):
    """Why the device's transport could not start, as the system words it ("Connection
    refused"), found by trying what the library tried: connecting to the device (TCP
    client) or taking the local port (TCP server, UDP). None when the attempt works now."""
    try:
        if settings.mode == "client":
            with socket.create_connection((settings.host, settings.port), timeout=timeout):
                return None
        kind = socket.SOCK_STREAM if settings.mode == "server" else socket.SOCK_DGRAM
        with socket.socket(socket.AF_INET, kind) as probe:
            probe.bind(("0.0.0.0", settings.local_port))
        return None
    except socket.timeout:
        return os.strerror(errno.ETIMEDOUT)
    except OSError as exc:
        return exc.strerror or str(exc)


def tx_record(frame):
    """The library's transmit record for a Frame, and whether it is a CAN FD one."""
    word = frame.id
    limit = 0x1FFFFFFF if frame.extended else 0x7FF
    if not 0 <= word <= limit:
        kind = "extended" if frame.extended else "standard"
        raise ConfigError(f"identifier 0x{word:X} does not fit a {kind} frame (at most 0x{limit:X})")
    if frame.extended:
        word |= ID_EXTENDED
    data = bytes(frame.data)
    flags = FRAME_ECHO if frame.echo else 0
    if frame.remote:
        if frame.fd:
            raise ConfigError("a CAN FD frame cannot be a remote frame")
        length = len(data) if frame.length is None else frame.length
        if not 0 <= length <= 8:
            raise ConfigError(f"a remote frame has a length of 0..8, not {length}")
        return _lib.tagYCANTxFrame.from_buffer_copy(_TX.pack(word | ID_REMOTE, length, flags, 0, b"", 0)), False
    if frame.fd:
        if len(data) > 64:
            raise ConfigError(f"a CAN FD frame carries at most 64 data bytes, not {len(data)}")
        length = next(n for n in FD_LENGTHS if n >= len(data))  # padded with zeros
        if frame.brs:
            flags |= FRAME_BRS
        return _lib.tagYCANTxFrameFD.from_buffer_copy(_TX_FD.pack(word, length, flags, 0, data, 0)), True
    if len(data) > 8:
        raise ConfigError(f"a classic frame carries at most 8 data bytes, not {len(data)}")
    return _lib.tagYCANTxFrame.from_buffer_copy(_TX.pack(word, len(data), flags, 0, data, 0)), False


_registry = {}
_registry_lock = threading.Lock()


def acquire_core(model, index=0, host=None, port=None, mode=None, local_port=0, library=None):
    """The shared core of (model, index), opened on first use; settings must agree."""
    model = check_model(model)
    try:
        index = int(index)
    except (TypeError, ValueError):
        raise ConfigError(f"device index {index!r} is not a number") from None
    if not 0 <= index <= 255:
        raise ConfigError(f"device index {index} is outside 0..255")
    settings = _Settings(model, host, port, mode, local_port)
    loaded = library if isinstance(library, _lib.Library) else _lib.load(library)
    key = (loaded.path, model.type, index)
    with _registry_lock:
        core = _registry.get(key)
        if core is None:
            core = _DeviceCore(loaded, model, index, settings)
            _registry[key] = core
        elif not core.settings.same(settings):
            raise ConfigError(
                f"{core.name()} is already open with {core.settings.describe()}, "
                f"not {settings.describe()}"
            )
        core.users += 1
        return core


def release_core(core):
    with _registry_lock:
        core.users -= 1
        if core.users > 0:
            return
        _registry.pop((core.lib.path, core.model.type, core.index), None)
    core.close()


def _frame_of(item):
    kind, channel, host, stamp = item[:4]
    if kind == DataType.CAN_ERROR:
        return ErrorReport(channel, item[4], item[5], item[6], item[7], item[8], host, stamp)
    flags, word, length, fflags, data = item[4:]
    remote = bool(word & ID_REMOTE)
    return Frame(
        id=word & ID_MASK,
        data=b"" if remote else data[:length],
        extended=bool(word & ID_EXTENDED),
        remote=remote,
        fd=bool(flags & OBJECT_FD),
        brs=bool(fflags & FRAME_BRS),
        esi=bool(fflags & FRAME_ESI),
        echo=bool(flags & OBJECT_ECHO),
        length=length,
        channel=channel,
        timestamp=host,
        device_time=stamp,
    )


class Closing:
    """A context manager that calls close() at its end."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Channel(Closing):
    """A started CAN channel of a Device: send and receive frames and error reports.

    Not thread-safe for concurrent recv calls of one Channel; separate Channels (also of
    one channel number) each receive every frame of that channel.
    """

    def __init__(self, device, number):
        self.device = device
        self._core = core = device._core
        self.number = core.check_channel(number)
        self._user = _User(self.number, _frame_of)
        core.receiver.add(self._user)
        try:
            core.start_channel(self.number)
        except Exception:
            core.receiver.remove(self._user)
            raise
        self._open = True

    def send(self, frames):
        """Sends a Frame or a list of them; raises DeviceError unless all went out."""
        if isinstance(frames, Frame):
            frames = [frames]
        if not self._open:
            raise DeviceError(f"channel {self.number} is closed")
        sent = self._core.transmit(self.number, frames)
        if sent != len(frames):
            raise DeviceError(f"channel {self.number}: only {sent} of {len(frames)} frames were sent")

    def recv(self, timeout=None):
        """The next Frame or ErrorReport, or None after timeout seconds (None: no limit)."""
        return self._core.receiver.take(self._user, timeout)

    def error_counters(self):
        """(rx errors, tx errors, node state) of the last error frame, or None."""
        with self._core.receiver._cond:
            return self._core.receiver.error_counters.get(self.number)

    def close(self):
        if self._open:
            self._open = False
            core = self._core
            core.receiver.remove(self._user)
            core.stop_channel(self.number)


class Device(Closing):
    """An opened device; a context manager.

    ``Device(48, host="127.0.0.1", port=8000)`` opens model 48 index 0 as a TCP
    client. ``mode`` is "client", "server" (listen on ``local_port``) or "udp"
    (the transport must match the model's); ``work_mode`` 0 or 1 is the library's
    number for "client" and "server". Nothing connects until a channel starts.
    Opening the same model and index again shares the device; it stays open until its
    last user closes.
    """

    def __init__(self, model, index=0, host=None, port=None, mode=None, local_port=0, library=None, work_mode=None):
        if work_mode is not None:
            if mode is not None:
                raise ConfigError("give mode or work_mode, not both")
            mode = {WORK_MODE_CLIENT: "client", WORK_MODE_SERVER: "server"}.get(work_mode, work_mode)
        self._core = acquire_core(model, index, host, port, mode, local_port, library)
        self._channels = []

    @property
    def model(self):
        return self._core.model

    @property
    def index(self):
        return self._core.index

    @property
    def handle(self):
        return self._core.handle

    @property
    def library(self):
        return self._core.lib

    def channel(self, number):
        """Starts channel ``number`` (connecting the device on the first start)."""
        self._check_open()
        channel = Channel(self, number)
        self._channels.append(channel)
        return channel

    def send(self, channel, frames):
        self._check_open()
        number = self._core.check_channel(channel)
        if isinstance(frames, Frame):
            frames = [frames]
        return self._core.transmit(number, frames)

    def get(self, code, channel=0, arg=None):
        """The value of get reference ``code`` in its type; raises DeviceError on failure."""
        self._check_open()
        return self._core.get(Ref(code), channel, arg)

    def set(self, code, value=None, channel=0):
        """Sets reference ``code`` to ``value`` in its type; raises DeviceError on failure."""
        self._check_open()
        self._core.set(Ref(code), value, channel)

    def info(self):
        """The device's identity (asked of the device after every start)."""
        self._check_open()
        record = _lib.tagYCAN_DEVICE_INF()
        if not self._core.lib.YCAN_GetDeviceInf(self._core.handle, ctypes.byref(record)):
            raise DeviceError(f"the library has no information on {self._core.name()}")
        return DeviceInfo(
            hardware_version=_version_text(record.hwVersion),
            firmware_version=_version_text(record.fwVersion),
            serial_number=_text(bytes(record.serialNumber)),
            model_name=_text(bytes(record.modelName)),
            can_channels=record.canChannels,
            record=record,
        )

    def bus_usage(self, channel):
        """The channel's latest bus-usage report (once), or None when none came since."""
        self._check_open()
        return self._core.bus_usage(channel)

    def channel_status(self, channel):
        self._check_open()
        record = _lib.tagYCAN_CHANNEL_STATUS()
        handle = self._core.channel_handle(self._core.check_channel(channel))
        if not self._core.lib.YCAN_ReadChannelStatus(handle, ctypes.byref(record)):
            raise DeviceError(f"no status for channel {channel} of {self._core.name()}")
        return record

    def counters(self):
        """The library's run-time counters of this device (tagYCANDeviceCounters)."""
        return self.get(Ref.DEVICE_COUNTERS)

    def auto_send_table(self, channel):
        """The device's enabled periodic-send entries: (classic records, CAN FD records)."""
        return self.get(Ref.AUTO_SEND_RECORDS, channel), self.get(Ref.AUTO_SEND_RECORDS_FD, channel)

    def configure(self, channel, bitrate=None, data_bitrate=None):
        """Sets the channel's bit rates through the device's dynamic configuration."""
        self._check_open()
        self._core.configure_bitrates(self._core.check_channel(channel), bitrate, data_bitrate)

    def wait_connected(self, timeout):
        return self._core.wait_connected(timeout)

    def close(self):
        """Stops this Device's channels and lets go of the device; may be called twice."""
        if self._core is None:
            return
        for channel in self._channels:
            channel.close()
        self._channels.clear()
        core, self._core = self._core, None
        release_core(core)

    def _check_open(self):
        if self._core is None:
            raise DeviceError("the device is closed")

    def __repr__(self):
        if self._core is None:
            return "<ternlink.Device closed>"
        return f"<ternlink.Device {self._core.name()} {self._core.settings.describe()}>"
