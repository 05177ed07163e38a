"""The python-can interface ``ternlink``.

    bus = can.Bus(interface="ternlink", channel=0, model=48, index=0,
                  host="127.0.0.1", port=8000)

Options beyond python-can's own:

- ``model``, ``index``: the device (model number and an index of the caller's choice);
- ``mode``: "client" (connect to ``host``:``port``, the default for TCP models),
  "server" (listen on ``local_port`` for the device) or "udp" (UDP models);
- ``local_port``: the library's own port (server mode; UDP source port);
- ``fd``: receive and send CAN FD frames as well;
- ``bitrate``, ``data_bitrate``: set through the device's dynamic configuration;
- ``connect_timeout``: server mode, seconds to wait for the device to connect;
- ``library``: the path of the shared library (else $TERNLINK_LIBRARY, else the
  system loader's search).

``channel`` is a number or a name "can0" to "can31". Switches (``fd``,
``receive_own_messages``) may be texts such as "True", as configuration files give them.

Buses on channels of one device share the device (see ternlink.device). As on
SocketCAN, a frame that one bus sends is received by every other bus of that channel
in the process, with ``is_rx=False`` and the host time of the send. With
``receive_own_messages=True`` every frame sent asks the device for an echo, and the
echo comes back to the sending bus as a message with ``is_rx=False``.

Beyond python-can's bus: ``bus_load()`` (the latest bus-usage report), ``counters()``
(the library's run-time counters), ``error_counters()`` and ``link`` (the connection as
this process saw it); ``state`` follows the device's error reports. The one place that
adapts to the installed python-can release is ternlink._compat.

Error frames arrive as messages with ``is_error_frame=True`` in the layout of Linux
SocketCAN error frames, ``dlc`` 8, as ternlink.error_frames maps them.

Time stamps are host seconds since the epoch, derived from the device's clock as
ternlink.device describes.
"""

import logging
import threading

from can import BusABC, BusState, CanInitializationError, CanOperationError, Message
from can.broadcastmanager import ModifiableCyclicTaskABC, RestartableCyclicTaskABC

from . import _compat
from ._compat import CanProtocol
from .constants import DataType, ID_EXTENDED, ID_MASK, ID_REMOTE, OBJECT_ECHO, OBJECT_FD, Ref
from .device import LOCAL, Frame, _User, acquire_core, parse_channel, release_core, tx_record
from .error_frames import socketcan_error
from .errors import DeviceError, TernlinkError

log = logging.getLogger(__name__)

# Object flags of a frame this process sent: the device's echo, or another bus's frame.
_SENT = OBJECT_ECHO | LOCAL

# Keyword arguments python-can's tools pass to every interface, which this one ignores.
_IGNORED_OPTIONS = {"single_handle", "timing", "app_name", "serial", "poll_interval", "rx_queue_size"}


def _frame_from_message(msg, echo):
    return Frame(
        id=msg.arbitration_id,
        data=msg.data,
        extended=msg.is_extended_id,
        remote=msg.is_remote_frame,
        fd=msg.is_fd,
        brs=msg.bitrate_switch,
        echo=echo,
        length=msg.dlc,
    )


def _as_bool(name, value):
    """A switch given as a bool, a number or a text (configuration files give texts)."""
    if isinstance(value, str):
        text = value.strip().lower()
        if text in ("1", "true", "yes", "on"):
            return True
        if text in ("", "0", "false", "no", "off"):
            return False
        raise CanInitializationError(f"ternlink: {name}={value!r} is neither true nor false")
    return bool(value)


class TernlinkBus(BusABC):
    """A CAN channel of a TERNLINK device as a python-can bus."""

    def __init__(
        self,
        channel=0,
        can_filters=None,
        *,
        model=48,
        index=0,
        host=None,
        port=None,
        mode=None,
        local_port=0,
        fd=False,
        bitrate=None,
        data_bitrate=None,
        receive_own_messages=False,
        connect_timeout=0.0,
        library=None,
        **kwargs,
    ):
        unknown = sorted(set(kwargs) - _IGNORED_OPTIONS)
        if unknown:
            log.warning("ternlink: ignoring unknown options %s", ", ".join(unknown))
        self._core = None
        self._user = None
        self._started = False
        self._periodic_lock = threading.Lock()
        super().__init__(channel=channel, can_filters=can_filters)
        try:
            self._fd = _as_bool("fd", fd)
            self._own = _as_bool("receive_own_messages", receive_own_messages)
            self._can_protocol = CanProtocol.CAN_FD if self._fd else CanProtocol.CAN_20
            self._core = acquire_core(model, index, host, port, mode, local_port, library)
            self.channel = self._core.check_channel(parse_channel(channel))
            self._user = _User(self.channel, self._convert, local=True)
            self._core.receiver.add(self._user)
            self._core.start_channel(self.channel)
            self._started = True
            if self._core.settings.mode == "server" and connect_timeout:
                if not self._core.wait_connected(float(connect_timeout)):
                    raise CanInitializationError(
                        f"no device connected to {self._core.settings.describe()} within {connect_timeout} s"
                    )
            self._core.configure_bitrates(self.channel, bitrate, data_bitrate)
        except (TernlinkError, CanInitializationError) as exc:
            self.shutdown()
            if isinstance(exc, CanInitializationError):
                raise
            raise CanInitializationError(f"ternlink: {exc}") from exc
        self.channel_info = (
            f"TERNLINK {self._core.model.name} index {self._core.index} channel {self.channel} "
            f"({self._core.settings.describe()})"
        )

    @property
    def protocol(self):
        """CanProtocol.CAN_FD for a bus opened with fd=True, else CanProtocol.CAN_20."""
        return self._can_protocol

    # -- receiving

    def _convert(self, item):
        if item[0] == DataType.CAN:
            _, channel, host, _, flags, word, length, fflags, data = item
            echo = flags & _SENT
            if echo and not self._own and not flags & LOCAL:
                return None
            fd = flags & OBJECT_FD
            if fd and not self._fd:
                return None
            remote = word & ID_REMOTE
            # Positional: timestamp, arbitration_id, is_extended_id, is_remote_frame,
            # is_error_frame, channel, dlc, data, is_fd, is_rx, bitrate_switch,
            # error_state_indicator (keywords cost a third of the conversion).
            return Message(
                host,
                word & ID_MASK,
                word & ID_EXTENDED != 0,
                remote != 0,
                False,
                channel,
                length,
                None if remote else bytearray(data[:length]),
                fd != 0,
                not echo,
                fflags & 0x01 != 0,
                fflags & 0x02 != 0,
            )
        _, channel, host, _, error_type, sub_type, state, rx_errors, tx_errors = item
        identifier, data = socketcan_error(error_type, sub_type, state, rx_errors, tx_errors)
        return Message(
            timestamp=host,
            arbitration_id=identifier,
            is_extended_id=False,
            is_error_frame=True,
            channel=channel,
            dlc=8,
            data=data,
        )

    def _recv_internal(self, timeout):
        if self._user is None or self._user.closed:
            raise CanOperationError("ternlink: the bus is shut down")
        return self._core.receiver.take(self._user, timeout), False

    # -- sending

    def send(self, msg, timeout=None):
        """Sends msg at once; the other buses of this channel in this process receive it
        too (is_rx=False), this bus only as the device's echo with receive_own_messages."""
        if not self._started:
            raise CanOperationError("ternlink: the bus is shut down")
        if msg.is_error_frame:
            raise CanOperationError("ternlink: error frames cannot be sent")
        if msg.is_fd and not self._fd:
            raise CanOperationError("ternlink: a CAN FD frame needs a bus opened with fd=True")
        try:
            sent = self._core.transmit(self.channel, [_frame_from_message(msg, self._own)], self._user)
        except TernlinkError as exc:
            raise CanOperationError(f"ternlink: cannot send {msg}: {exc}") from exc
        if sent != 1:
            raise CanOperationError(
                f"ternlink: the frame was not sent, the device is not connected "
                f"({self._core.settings.describe()}; {self._core.link.describe()})"
            )

    def _send_periodic_internal(self, msgs, period, duration=None, *args, **kwargs):
        """On the device's own periodic-send table when one message repeats for ever at a
        whole number of milliseconds, unmodified, and a slot is free; else on a thread.

        Takes the argument shapes of every python-can release (see ternlink._compat)."""
        autostart, modifier = _compat.periodic_options(args, kwargs)
        if isinstance(msgs, Message):
            msgs = [msgs]
        interval = period * 1000.0
        whole = round(interval)
        fits = (
            len(msgs) == 1
            and duration is None
            and modifier is None
            and abs(interval - whole) < 1e-6
            and 1 <= whole <= 0xFFFF
            and not msgs[0].is_error_frame
            and (self._fd or not msgs[0].is_fd)
        )
        if fits:
            try:
                tx_record(_frame_from_message(msgs[0], self._own))
            except TernlinkError:
                fits = False
        if fits and self._core is not None:
            slot = self._core.take_periodic_slot(self.channel) if autostart else None
            if slot is not None or not autostart:
                return DevicePeriodicTask(self, slot, msgs, period, autostart)
        return _compat.thread_task(self, self._periodic_lock, msgs, period, duration, autostart, modifier)

    # -- state

    @property
    def state(self):
        """BusState.ERROR when the device last reported bus-off, PASSIVE for error
        passive, else ACTIVE (also before any report)."""
        counters = self._core.receiver.error_counters.get(self.channel) if self._core else None
        if counters is None:
            return BusState.ACTIVE
        state = counters[2]
        if state == 4:
            return BusState.ERROR
        if state == 3:
            return BusState.PASSIVE
        return BusState.ACTIVE

    @state.setter
    def state(self, new_state):
        if new_state != BusState.ACTIVE:
            raise NotImplementedError("ternlink: the device offers no listen-only mode")

    def error_counters(self):
        """(rx errors, tx errors, node state 1..4) of the latest error report, or None."""
        return self._core.receiver.error_counters.get(self.channel) if self._core else None

    def bus_load(self):
        """The channel's latest bus-usage report as a dict, or None when none came yet:
        busUsage (hundredths of a percent), frameCount, beginTime and endTime (device
        microseconds), named as the library's tagYCANBusUsage names them, and timestamp
        (host time when it was read). Current whether or not the bus is being read."""
        core = self._open_core()
        return core.receiver.latest_bus_usage(self.channel, core.bus_usage(self.channel))

    def counters(self):
        """The library's run-time counters of this channel (tagYCANChannelCounters) and of
        the device, as a dict named as the library names them; the channel part is under
        "channel"."""
        core = self._open_core()
        try:
            record = core.get(Ref.DEVICE_COUNTERS)
        except DeviceError as exc:
            raise CanOperationError(f"ternlink: {exc}") from exc
        names = [name for name, _ in type(record)._fields_ if name not in ("reserved", "channels")]
        result = {name: getattr(record, name) for name in names}
        channel = record.channels[self.channel]
        result["channel"] = {name: getattr(channel, name) for name, _ in type(channel)._fields_}
        return result

    @property
    def link(self):
        """The connection as this process has seen it: ``up`` (True, False, or None before
        anything was sent or received), ``outages`` and ``reconnects`` counted since open."""
        return self._open_core().link.snapshot()

    def _open_core(self):
        if self._core is None:
            raise CanOperationError("ternlink: the bus is shut down")
        return self._core

    def shutdown(self):
        """Stops this bus's periodic tasks and lets go of its channel; may be called again.
        Always reaches python-can's own shutdown, also for a bus that never opened."""
        try:
            super().shutdown()  # stops periodic tasks while the channel still runs
        finally:
            self._release()

    def _release(self):
        core, self._core = self._core, None
        if core is None:
            return
        if self._user is not None:
            core.receiver.remove(self._user)
        if self._started:
            self._started = False
            core.stop_channel(self.channel)
        release_core(core)


class DevicePeriodicTask(ModifiableCyclicTaskABC, RestartableCyclicTaskABC):
    """One message repeated by the device itself from a slot of its periodic-send table."""

    def __init__(self, bus, slot, messages, period, autostart=True):
        super().__init__(messages, period)
        self._bus = bus
        self._core = bus._core
        self._channel = bus.channel
        self.slot = slot
        self._interval = round(period * 1000.0)
        self._running = False
        if autostart:
            self._write(True)

    def _write(self, enable):
        frame = _frame_from_message(self.messages[0], self._bus._own)
        try:
            self._core.send_periodic_entry(self._channel, self.slot, frame, self._interval, int(enable))
        except TernlinkError as exc:
            raise CanOperationError(f"ternlink: periodic-send slot {self.slot}: {exc}") from exc
        self._running = enable

    def start(self):
        if self._running:
            return
        if self.slot is None:
            self.slot = self._core.take_periodic_slot(self._channel)
            if self.slot is None:
                raise CanOperationError("ternlink: no free periodic-send slot on the device")
        self._write(True)

    def stop(self):
        if not self._running:
            return
        try:
            self._write(False)
        except CanOperationError as exc:
            log.warning("%s; the device may go on sending", exc)
            self._running = False
        self._core.free_periodic_slot(self._channel, self.slot)
        self.slot = None

    def modify_data(self, messages):
        super().modify_data(messages)
        if self._running:
            self._write(True)


__all__ = ["TernlinkBus", "DevicePeriodicTask", "socketcan_error"]
