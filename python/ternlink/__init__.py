"""Python access to TERNLINK CAN, CAN FD and LIN interface devices.

- ``ternlink.lib``: the C interface through ctypes (records and the 32 exports);
- ``ternlink.Device``: an opened device with channels, frames and typed settings;
- ``ternlink.can_bus.TernlinkBus``: the python-can interface, opened with
  ``can.Bus(interface="ternlink", channel=0, model=48, host=..., port=...)``;
- ``ternlink.LinChannel``: a LIN channel (the package's own API: python-can has no
  LIN message type).
"""

from .constants import DATA_BITRATES, MODELS, NOMINAL_BITRATES, DataType, Model, Ref
from .device import Channel, Device, DeviceInfo, ErrorReport, Frame, node_state
from .errors import ConfigError, DeviceError, LibraryError, TernlinkError
from .lib import load as load_library
from ._version import __version__
from .lin import LinChannel, LinFrame

__all__ = [
    "Channel",
    "ConfigError",
    "DATA_BITRATES",
    "DataType",
    "Device",
    "DeviceError",
    "DeviceInfo",
    "ErrorReport",
    "Frame",
    "LibraryError",
    "LinChannel",
    "LinFrame",
    "MODELS",
    "Model",
    "NOMINAL_BITRATES",
    "Ref",
    "TernlinkError",
    "load_library",
    "node_state",
    "__version__",
]
