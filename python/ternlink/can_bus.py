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

Buses on channels of one device share the device (see ternlink.device). With
``receive_own_messages=True`` every frame sent asks the device for an echo, and the
echo comes back as a message with ``is_rx=False``.

Error frames arrive as messages with ``is_error_frame=True`` in the layout of Linux
SocketCAN error frames, ``dlc`` 8, as ternlink.error_frames maps them.

Time stamps are host seconds since the epoch, derived from the device's clock as
ternlink.device describes.
"""

import logging


from can import BusABC, BusState, CanInitializationError, CanOperationError, Message
from can.broadcastmanager import ModifiableCyclicTaskABC, RestartableCyclicTaskABC

from .constants import DataType, ID_EXTENDED, ID_MASK, ID_REMOTE, OBJECT_ECHO, OBJECT_FD
from .device import Frame, _User, acquire_core, release_core, tx_record
from .error_frames import socketcan_error
from .errors import TernlinkError

log = logging.getLogger(__name__)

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
        super().__init__(channel=channel, can_filters=can_filters)
        self._fd = bool(fd)
        self._own = bool(receive_own_messages)
        try:
            self._core = acquire_core(model, index, host, port, mode, local_port, library)
            self.channel = self._core.check_channel(channel)
            self._user = _User(self.channel, self._convert)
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
            self._release()
            if isinstance(exc, CanInitializationError):
                raise
            raise CanInitializationError(f"ternlink: {exc}") from exc
        self.channel_info = (
            f"TERNLINK {self._core.model.name} index {self._core.index} channel {self.channel} "
            f"({self._core.settings.describe()})"
        )

    # -- receiving

    def _convert(self, item):
        if item[0] == DataType.CAN:
            _, channel, host, _, flags, word, length, fflags, data = item
            echo = flags & OBJECT_ECHO
            if echo and not self._own:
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
        if not self._started:
            raise CanOperationError("ternlink: the bus is shut down")
        if msg.is_error_frame:
            raise CanOperationError("ternlink: error frames cannot be sent")
        if msg.is_fd and not self._fd:
            raise CanOperationError("ternlink: a CAN FD frame needs a bus opened with fd=True")
        try:
            sent = self._core.transmit(self.channel, [_frame_from_message(msg, self._own)])
        except TernlinkError as exc:
            raise CanOperationError(f"ternlink: cannot send {msg}: {exc}") from exc
        if sent != 1:
            raise CanOperationError(
                f"ternlink: the frame was not sent, the device is not connected "
                f"({self._core.settings.describe()})"
            )

    def _send_periodic_internal(self, msgs, period, duration=None, **kwargs):
        """On the device's own periodic-send table when one message repeats for ever at a
        whole number of milliseconds and a slot is free; else python-can's thread."""
        if isinstance(msgs, Message):
            msgs = [msgs]
        interval = period * 1000.0
        whole = round(interval)
        fits = (
            len(msgs) == 1
            and duration is None
            and not kwargs.get("modifier_callback")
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
        if fits:
            slot = self._core.take_periodic_slot(self.channel)
            if slot is not None:
                return DevicePeriodicTask(self, slot, msgs, period)
        return super()._send_periodic_internal(msgs, period, duration)

    # -- state

    @property
    def state(self):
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

    def shutdown(self):
        if self._core is None:
            return
        super().shutdown()  # stops periodic tasks while the channel still runs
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

    def __init__(self, bus, slot, messages, period):
        super().__init__(messages, period)
        self._bus = bus
        self._core = bus._core
        self._channel = bus.channel
        self.slot = slot
        self._interval = round(period * 1000.0)
        self._running = False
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
