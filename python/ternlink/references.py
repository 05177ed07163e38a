"""Typed reference codes: what each get and set code reads or writes, as data.

Each row names the kind of value its code passes through the data pointer; the
kinds print as the header's comments spell them ("uint32_t", "text",
"tagYCANBusUsage"), and the tests compare the two tables with include/ternlink.h.
"""

import ctypes

from . import lib
from .constants import Ref
from .errors import ConfigError


class _Scalar:
    def __init__(self, ctype, kind):
        self.ctype = ctype
        self.kind = kind

    def get(self, call, code, channel, arg):
        value = self.ctype()
        call(code, channel, ctypes.byref(value))
        return value.value

    def set(self, call, code, channel, value):
        call(code, channel, ctypes.byref(self.ctype(value)))


class _Nothing:
    """A code whose data the library does not read; a dummy value is passed anyway."""

    kind = "not read"

    def get(self, call, code, channel, arg):
        call(code, channel, ctypes.byref(ctypes.c_uint32()))

    def set(self, call, code, channel, value):
        call(code, channel, ctypes.byref(ctypes.c_uint32()))


class _Text:
    kind = "text"
    size = 256  # the library writes the stored text, which it keeps below this size

    def get(self, call, code, channel, arg):
        buffer = ctypes.create_string_buffer(self.size)
        call(code, channel, buffer)
        return buffer.value.decode("latin-1")

    def set(self, call, code, channel, value):
        call(code, channel, ctypes.create_string_buffer(str(value).encode("latin-1")))


class _Record:
    """A record in and out; ``arg`` is a record whose input fields the caller filled."""

    def __init__(self, cls):
        self.cls = cls
        self.kind = cls.__name__

    def get(self, call, code, channel, arg):
        record = arg if arg is not None else self.cls()
        call(code, channel, ctypes.byref(record))
        return record

    def set(self, call, code, channel, value):
        if not isinstance(value, self.cls):
            raise ConfigError(f"reference code {code} takes a {self.cls.__name__}, not {type(value).__name__}")
        call(code, channel, ctypes.byref(value))


class _Block:
    kind = "32-byte block"

    def get(self, call, code, channel, arg):
        block = (ctypes.c_uint8 * 32).from_buffer_copy(bytes(arg or b"").ljust(32, b"\0"))
        call(code, channel, block)
        return bytes(block)

    def set(self, call, code, channel, value):
        value = bytes(value)
        if len(value) != 32:
            raise ConfigError(f"reference code {code} takes 32 bytes, not {len(value)}")
        call(code, channel, (ctypes.c_uint8 * 32).from_buffer_copy(value))


class _StateText:
    kind = "tagYCANTextBuffer"

    def get(self, call, code, channel, arg):
        text = ctypes.create_string_buffer(4096)
        record = lib.tagYCANTextBuffer(ctypes.cast(text, ctypes.POINTER(ctypes.c_char)), len(text), 0)
        call(code, channel, ctypes.byref(record))
        return text.raw[: max(0, min(record.length, len(text)) - 1)].decode("latin-1")


class _Array:
    """The auto-send read-back: the count code first, then the records it announced."""

    def __init__(self, cls, count_code):
        self.cls = cls
        self.count_code = count_code
        self.kind = cls.__name__ + " array"

    def get(self, call, code, channel, arg):
        count = ctypes.c_uint32()
        call(self.count_code, channel, ctypes.byref(count))
        records = (self.cls * max(1, count.value))()
        call(code, channel, records)
        return list(records[: count.value])


class _Gps:
    kind = "tagYCANGpsRead"

    def get(self, call, code, channel, arg):
        wait_ms = int(arg or 0)
        records = (lib.tagYCANGpsData * 64)()
        request = lib.tagYCANGpsRead(records, len(records), 0, wait_ms)
        call(code, channel, ctypes.byref(request))
        return list(records[: request.read])


class _Property:
    kind = "tagYCANProperty"

    def set(self, call, code, channel, value):
        key, text = value
        key = str(key).encode("ascii")
        if len(key) > 63:
            raise ConfigError(f"configuration key {key!r} is longer than 63 characters")
        record = key.ljust(64, b"\0") + str(text).encode("ascii") + b"\0"
        call(code, channel, ctypes.create_string_buffer(record, len(record)))


_u16 = _Scalar(ctypes.c_uint16, "uint16_t")
_u32 = _Scalar(ctypes.c_uint32, "uint32_t")
_i32 = _Scalar(ctypes.c_int32, "int32_t")
_u64 = _Scalar(ctypes.c_uint64, "uint64_t")

GET = {
    Ref.DEST_IP: _Text(),
    Ref.DEST_PORT: _u32,
    Ref.SRC_PORT: _u32,
    Ref.WORK_MODE: _u32,
    Ref.CLIENT_COUNT: _u32,
    Ref.CLIENT_INFO: _Record(lib.tagYCANClientInfo),
    Ref.NOTHING: _Nothing(),
    Ref.MULTICAST_LOOPBACK: _u32,
    Ref.VERIFY_DEVICE: _Block(),
    Ref.BUS_USAGE: _Record(lib.tagYCANBusUsage),
    Ref.CHANNEL_REMAIN: _u32,
    Ref.AUTO_SEND_COUNT: _u32,
    Ref.AUTO_SEND_RECORDS: _Array(lib.tagYCANAutoSend, Ref.AUTO_SEND_COUNT),
    Ref.AUTO_SEND_COUNT_FD: _u32,
    Ref.AUTO_SEND_RECORDS_FD: _Array(lib.tagYCANAutoSendFD, Ref.AUTO_SEND_COUNT_FD),
    Ref.STATE_TEXT_1: _StateText(),
    Ref.STATE_TEXT_2: _StateText(),
    Ref.STATE_TEXT_3: _StateText(),
    Ref.STATE_TEXT_4: _StateText(),
    Ref.GPS_COUNT: _u32,
    Ref.GPS_READ: _Gps(),
    Ref.LIN_SIZE: _u32,
    Ref.LIN_REMAIN: _u32,
    Ref.GET_RECV_MERGE: _u32,
    Ref.GET_TX_ECHO_ALL: _u32,
    Ref.DEVICE_COUNTERS: _Record(lib.tagYCANDeviceCounters),
}

SET = {
    Ref.DEST_IP: _Text(),
    Ref.DEST_PORT: _u16,
    Ref.SRC_PORT: _u16,
    Ref.WORK_MODE: _u32,
    Ref.CLOSE_CLIENT: _Record(lib.tagYCANClientInfo),
    Ref.NOTHING: _Nothing(),
    Ref.MULTICAST_LOOPBACK: _u32,
    Ref.SEND_AUTO_SEND: _Record(lib.tagYCANAutoSend),
    Ref.SEND_AUTO_SEND_FD: _Record(lib.tagYCANAutoSendFD),
    Ref.VERIFY_DEVICE: _Block(),
    Ref.ADD_AUTO_SEND: _Record(lib.tagYCANAutoSend),
    Ref.ADD_AUTO_SEND_FD: _Record(lib.tagYCANAutoSendFD),
    Ref.APPLY_AUTO_SEND: _Nothing(),
    Ref.CLEAR_AUTO_SEND: _Nothing(),
    Ref.DEVICE_TIME: _u64,
    Ref.SET_TX_ECHO_ALL: _u32,
    Ref.CHANNEL_COMMAND: _Nothing(),
    Ref.SET_RECV_MERGE: _u32,
    Ref.DYNAMIC_CFG: _Property(),
    Ref.APPLY_DYNAMIC_CFG: _i32,
}
