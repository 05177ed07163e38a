"""Exceptions of the ternlink package; every one names what was wrong."""


class TernlinkError(Exception):
    """Base class of every error this package raises."""


class LibraryError(TernlinkError, OSError):
    """The shared library could not be found or loaded."""


class ConfigError(TernlinkError, ValueError):
    """A model, address, port, channel or setting that cannot work."""


class DeviceError(TernlinkError):
    """The library refused an operation on an open device (it reports no cause)."""
