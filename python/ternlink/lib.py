"""The library's C interface through ctypes: every public record and the 32 exports.

The records mirror include/ternlink.h field for field (byte-packed, little-endian);
the tests compile the header and compare every size and offset, so the two cannot
drift apart. Nested unions and structures that the header leaves unnamed carry a
leading underscore here.

``load()`` finds the library: an explicit path first, then the environment variable
TERNLINK_LIBRARY, then the system loader's own search (which honours LD_LIBRARY_PATH
on Linux and PATH on Windows).
"""

import ctypes
import os
import sys
import threading
from ctypes import (
    POINTER,
    c_char,
    c_double,
    c_float,
    c_int32,
    c_size_t,
    c_uint8,
    c_uint16,
    c_uint32,
    c_uint64,
    c_void_p,
)

from .errors import LibraryError

# Handles are pointer-sized numbers (uintptr_t).
YCANDeviceHandle = c_size_t
YCANChannelHandle = c_size_t


class _Record(ctypes.LittleEndianStructure):
    _pack_ = 1


class _Union(ctypes.Union):
    _pack_ = 1


class tagYCANFrame(_Record):
    _fields_ = [
        ("id", c_uint32),
        ("length", c_uint8),
        ("flags", c_uint8),
        ("delay", c_uint16),
        ("data", c_uint8 * 8),
    ]


class tagYCANFrameFD(_Record):
    _fields_ = [
        ("id", c_uint32),
        ("length", c_uint8),
        ("flags", c_uint8),
        ("delay", c_uint16),
        ("data", c_uint8 * 64),
    ]


class tagYCANTxFrame(_Record):
    _fields_ = [("frame", tagYCANFrame), ("transmitType", c_uint32)]


class tagYCANRxFrame(_Record):
    _fields_ = [("frame", tagYCANFrame), ("timestamp", c_uint64)]


class tagYCANTxFrameFD(_Record):
    _fields_ = [("frame", tagYCANFrameFD), ("transmitType", c_uint32)]


class tagYCANRxFrameFD(_Record):
    _fields_ = [("frame", tagYCANFrameFD), ("timestamp", c_uint64)]


class tagYCANAutoSend(_Record):
    _fields_ = [
        ("enable", c_uint16),
        ("index", c_uint16),
        ("interval", c_uint32),
        ("frame", tagYCANTxFrame),
    ]


class tagYCANAutoSendFD(_Record):
    _fields_ = [
        ("enable", c_uint16),
        ("index", c_uint16),
        ("interval", c_uint32),
        ("frame", tagYCANTxFrameFD),
    ]


class tagYCANBusUsage(_Record):
    _fields_ = [
        ("beginTime", c_uint64),
        ("endTime", c_uint64),
        ("channel", c_uint8),
        ("reserved", c_uint8),
        ("busUsage", c_uint16),
        ("frameCount", c_uint32),
    ]


class tagYCANDataObjCAN(_Record):
    _fields_ = [
        ("timestamp", c_uint64),
        ("frameFlags", c_uint32),
        ("reserved", c_uint8 * 4),
        ("frame", tagYCANFrameFD),
    ]


class tagYCANDataObjErr(_Record):
    _fields_ = [
        ("timestamp", c_uint64),
        ("errorType", c_uint8),
        ("errorSubType", c_uint8),
        ("nodeState", c_uint8),
        ("rxErrorCount", c_uint8),
        ("txErrorCount", c_uint8),
    ]


class tagYCANDataObjGPS(_Record):
    _fields_ = [
        ("year", c_uint16),
        ("month", c_uint16),
        ("day", c_uint16),
        ("hour", c_uint16),
        ("minute", c_uint16),
        ("second", c_uint16),
        ("millisecond", c_uint16),
        ("gpsFlags", c_uint16),
        ("reserved", c_uint16),
        ("coordinate2", c_double),
        ("coordinate1", c_double),
        ("height", c_double),
        ("speed", c_double),
        ("course", c_double),
    ]


class _LinMsgPayload(_Record):
    _fields_ = [
        ("pid", c_uint8),
        ("timestamp", c_uint64),
        ("dataLength", c_uint8),
        ("direction", c_uint8),
        ("checksum", c_uint8),
        ("reserved1", c_uint8 * 13),
        ("data", c_uint8 * 8),
        ("reserved2", c_uint8 * 13),
    ]


class _LinErrPayload(_Record):
    _fields_ = [
        ("timestamp", c_uint64),
        ("pid", c_uint8),
        ("dataLength", c_uint8),
        ("data", c_uint8 * 8),
        ("errorBits", c_uint16),
        ("direction", c_uint8),
        ("checksum", c_uint8),
        ("reserved", c_uint8 * 24),
    ]


class tagYCANLinPayload(_Union):
    _fields_ = [("msg", _LinMsgPayload), ("err", _LinErrPayload), ("raw", c_uint8 * 46)]


class _DataObjPayload(_Union):
    _fields_ = [
        ("can", tagYCANDataObjCAN),
        ("err", tagYCANDataObjErr),
        ("gps", tagYCANDataObjGPS),
        ("lin", tagYCANLinPayload),
        ("busUsage", tagYCANBusUsage),
        ("raw", c_uint8 * 92),
    ]


class tagYCANDataObj(_Record):
    _fields_ = [
        ("dataType", c_uint8),
        ("channel", c_uint8),
        ("reserved", c_uint8 * 6),
        ("payload", _DataObjPayload),
    ]


class tagYCAN_CHANNEL_ERR_INFO(_Record):
    _fields_ = [
        ("errorCode", c_uint32),
        ("errorDetail", c_uint8),
        ("rxErrorCount", c_uint8),
        ("txErrorCount", c_uint8),
        ("reserved", c_uint8),
    ]


class tagYCAN_CHANNEL_STATUS(_Record):
    _fields_ = [
        ("reserved1", c_uint8 * 6),
        ("rxErrorCounter", c_uint8),
        ("txErrorCounter", c_uint8),
        ("reserved2", c_uint32),
    ]


class tagYCAN_DEVICE_INF(_Record):
    _fields_ = [
        ("hwVersion", c_uint16),
        ("fwVersion", c_uint16),
        ("version3", c_uint16),
        ("version4", c_uint16),
        ("reserved1", c_uint16),
        ("canChannels", c_uint8),
        ("serialNumber", c_char * 20),
        ("modelName", c_char * 40),
        ("reserved2", c_uint8 * 9),
    ]


class tagYCANGpsData(_Record):
    _fields_ = [
        ("gpsFlags", c_uint32),
        ("year", c_uint16),
        ("month", c_uint16),
        ("day", c_uint16),
        ("hour", c_uint16),
        ("minute", c_uint16),
        ("second", c_uint16),
        ("coordinate2", c_float),
        ("coordinate1", c_float),
        ("speed", c_float),
        ("course", c_float),
        ("height", c_float),
        ("reserved", c_uint32),
    ]


class tagYCANLinMsg(_Record):
    _fields_ = [("channel", c_uint8), ("linType", c_uint8), ("payload", tagYCANLinPayload)]


class tagYCANLinInit(_Record):
    _fields_ = [
        ("master", c_uint8),
        ("checksumMode", c_uint8),
        ("reserved", c_uint16),
        ("baudRate", c_uint32),
    ]


class tagYCANLinPublish(_Record):
    _fields_ = [
        ("pid", c_uint8),
        ("dataLength", c_uint8),
        ("data", c_uint8 * 8),
        ("checksumMode", c_uint8),
        ("reserved", c_uint8 * 5),
    ]


class tagYCANLinSubscribe(_Record):
    _fields_ = [
        ("pid", c_uint8),
        ("dataLength", c_uint8),
        ("checksumMode", c_uint8),
        ("reserved", c_uint8 * 5),
    ]


class tagYCANClientInfo(_Record):
    _fields_ = [
        ("index", c_int32),
        ("port", c_uint32),
        ("handle", c_uint32),
        ("address", c_char * 32),
    ]


class tagYCANTextBuffer(_Record):
    _fields_ = [("buffer", POINTER(c_char)), ("bufferSize", c_uint32), ("length", c_uint32)]


class tagYCANGpsRead(_Record):
    _fields_ = [
        ("buffer", POINTER(tagYCANGpsData)),
        ("count", c_uint32),
        ("read", c_uint32),
        ("waitTime", c_int32),
        ("reserved", c_uint8 * 4),
    ]


class tagYCANProperty(_Record):
    """The fixed head of the property record; the value text runs on past `value`."""

    _fields_ = [("key", c_char * 64), ("value", c_char * 1)]


class tagYCANUdsRequest(_Record):
    _fields_ = [
        ("ReqID", c_uint32),
        ("Chn", c_uint8),
        ("FrameType", c_uint8),
        ("reserved1", c_uint8 * 2),
        ("SrcAddr", c_uint32),
        ("DstAddr", c_uint32),
        ("SuppressResp", c_uint8),
        ("SID", c_uint8),
        ("reserved2", c_uint8 * 6),
        ("Timeout", c_uint32),
        ("EnhancedTimeout", c_uint32),
        ("SessionFlags", c_uint8),
        ("reserved3", c_uint8 * 7),
        ("Version", c_uint8),
        ("MaxDataLen", c_uint8),
        ("LocalStMin", c_uint8),
        ("BlockSize", c_uint8),
        ("FillByte", c_uint8),
        ("Ext", c_uint8),
        ("IsModifyEcuStMin", c_uint8),
        ("RemoteStMin", c_uint8),
        ("FCTimeout", c_uint32),
        ("reserved4", c_uint8 * 4),
        ("Data", POINTER(c_uint8)),
        ("DateLen", c_uint32),
        ("reserved5", c_uint8 * 4),
    ]


class _UdsPositive(_Record):
    _fields_ = [("SID", c_uint8), ("DateLen", c_uint32)]


class _UdsNegative(_Record):
    _fields_ = [("NegCode", c_uint8), ("SID", c_uint8), ("NegErr", c_uint8)]


class _UdsResponseBody(_Union):
    _fields_ = [("pos", _UdsPositive), ("neg", _UdsNegative)]


class tagYCANUdsResponse(_Record):
    _fields_ = [
        ("Status", c_uint8),
        ("reserved1", c_uint8 * 6),
        ("RespType", c_uint8),
        ("u", _UdsResponseBody),
        ("reserved2", c_uint8 * 3),
    ]


class tagYCANUdsCtrlRequest(_Record):
    _fields_ = [("ReqID", c_uint32), ("CtrlType", c_uint32)]


class tagYCANUdsCtrlResponse(_Record):
    _fields_ = [("Status", c_uint32), ("reserved", c_uint32)]


class tagYCANChannelCounters(_Record):
    _fields_ = [
        ("rxCAN", c_uint64),
        ("rxCANDropped", c_uint64),
        ("rxCANFD", c_uint64),
        ("rxCANFDDropped", c_uint64),
        ("txCAN", c_uint64),
        ("txCANFD", c_uint64),
        ("echoCAN", c_uint64),
        ("echoCANFD", c_uint64),
        ("errors", c_uint64),
        ("txEcho", c_uint64),
    ]


class tagYCANDeviceCounters(_Record):
    _fields_ = [
        ("txBytes", c_uint64),
        ("txFailedBytes", c_uint64),
        ("rxBytes", c_uint64),
        ("rxMerge", c_uint64),
        ("rxMergeDropped", c_uint64),
        ("appRxMerge", c_uint64),
        ("skippedBytes", c_uint64),
        ("badCheckPackets", c_uint64),
        ("inflateFailures", c_uint64),
        ("noWholeFramePackets", c_uint64),
        ("partialFramePackets", c_uint64),
        ("reserved", c_uint64 * 5),
        ("channels", tagYCANChannelCounters * 32),
    ]


# Every record the header declares, by its C name.
RECORDS = {
    name: obj
    for name, obj in list(globals().items())
    if name.startswith("tag") and isinstance(obj, type) and issubclass(obj, (_Record, _Union))
}

_dev = YCANDeviceHandle
_chn = YCANChannelHandle
_u32 = c_uint32
_p = POINTER

# name: (result, argument types), in ordinal order.
EXPORTS = {
    "YCAN_OpenDevice": (_dev, [_u32, _u32, _u32]),
    "YCAN_CloseDevice": (_u32, [_dev]),
    "YCAN_GetDeviceInf": (_u32, [_dev, _p(tagYCAN_DEVICE_INF)]),
    "YCAN_InitCAN": (_chn, [_dev, _u32, c_void_p]),
    "YCAN_StartCAN": (_u32, [_chn]),
    "YCAN_ResetCAN": (_u32, [_chn]),
    "YCAN_ClearBuffer": (_u32, [_chn]),
    "YCAN_ReadChannelErrInfo": (_u32, [_chn, _p(tagYCAN_CHANNEL_ERR_INFO)]),
    "YCAN_ReadChannelStatus": (_u32, [_chn, _p(tagYCAN_CHANNEL_STATUS)]),
    "YCAN_Transmit": (_u32, [_chn, _p(tagYCANTxFrame), _u32]),
    "YCAN_Receive": (_u32, [_chn, _p(tagYCANRxFrame), _u32, c_int32]),
    "YCAN_TransmitFD": (_u32, [_chn, _p(tagYCANTxFrameFD), _u32]),
    "YCAN_ReceiveFD": (_u32, [_chn, _p(tagYCANRxFrameFD), _u32, c_int32]),
    "GetIProperty": (_u32, [c_void_p]),
    "ReleaseIProperty": (_u32, [c_void_p]),
    "YCAN_GetReceiveNum": (_u32, [_chn, c_uint8]),
    "YCAN_GetReference": (_u32, [_u32, _u32, _u32, _u32, c_void_p]),
    "YCAN_SetReference": (_u32, [_u32, _u32, _u32, _u32, c_void_p]),
    "YCAN_InitLIN": (_chn, [_dev, _u32, _p(tagYCANLinInit)]),
    "YCAN_StartLIN": (_u32, [_chn]),
    "YCAN_ResetLIN": (_u32, [_chn]),
    "YCAN_TransmitLIN": (_u32, [_chn, _p(tagYCANLinMsg), _u32]),
    "YCAN_GetLINReceiveNum": (_u32, [_chn]),
    "YCAN_ReceiveLIN": (_u32, [_chn, _p(tagYCANLinMsg), _u32, c_int32]),
    "YCAN_SetLINSlaveMsg": (_u32, [c_void_p]),
    "YCAN_ClearLINSlaveMsg": (_u32, [c_void_p]),
    "YCAN_TransmitData": (_u32, [_dev, _p(tagYCANDataObj), _u32]),
    "YCAN_ReceiveData": (_u32, [_dev, _p(tagYCANDataObj), _u32, c_int32]),
    "YCAN_UDS_Request": (
        _u32,
        [_dev, _p(tagYCANUdsRequest), _p(tagYCANUdsResponse), _p(c_uint8), _u32],
    ),
    "YCAN_UDS_Control": (_u32, [_dev, _p(tagYCANUdsCtrlRequest), _p(tagYCANUdsCtrlResponse)]),
    "YCAN_SetLINSubscribe": (_u32, [_chn, _p(tagYCANLinSubscribe), _u32]),
    "YCAN_SetLINPublish": (_u32, [_chn, _p(tagYCANLinPublish), _u32]),
}

ENV_VARIABLE = "TERNLINK_LIBRARY"


def default_name():
    """The file name the system loader is asked for on this platform."""
    if sys.platform == "win32":
        return "TERNLINK.dll"
    if sys.platform == "darwin":
        return "libTERNLINK.dylib"
    return "libTERNLINK.so"


class Library:
    """One loaded copy of the library with every export typed.

    Attributes are the exports by name (``lib.YCAN_OpenDevice(48, 0, 0)``); ``path``
    is what was loaded. Calls release the interpreter lock while they run, so a
    blocking receive does not hold up other Python threads.
    """

    def __init__(self, path):
        self.path = path
        try:
            self._dll = ctypes.CDLL(path)
        except OSError as exc:
            raise LibraryError(f"cannot load the TERNLINK library {path!r}: {exc}") from exc
        missing = [name for name in EXPORTS if not hasattr(self._dll, name)]
        if missing:
            raise LibraryError(f"{path!r} is not the TERNLINK library: it lacks {', '.join(missing)}")
        for name, (restype, argtypes) in EXPORTS.items():
            function = getattr(self._dll, name)
            function.restype = restype
            function.argtypes = argtypes
            setattr(self, name, function)

    def __repr__(self):
        return f"<ternlink.lib.Library {self.path!r}>"


_loaded = {}
_loaded_lock = threading.Lock()


def load(path=None):
    """The library, loaded once per path: ``path``, else $TERNLINK_LIBRARY, else by name.

    Raises LibraryError naming the path and how it was chosen when loading fails.
    """
    if path is None:
        path = os.environ.get(ENV_VARIABLE) or None
        origin = f"from ${ENV_VARIABLE}" if path else "through the system loader's search"
    else:
        origin = "as given"
    if path is None:
        path = default_name()
    path = os.fspath(path)
    with _loaded_lock:
        library = _loaded.get(path)
        if library is None:
            if os.sep in path and not os.path.exists(path):
                raise LibraryError(f"the TERNLINK library {path!r} ({origin}) does not exist")
            try:
                library = Library(path)
            except LibraryError as exc:
                raise LibraryError(f"{exc} (path {origin})") from None
            _loaded[path] = library
    return library
