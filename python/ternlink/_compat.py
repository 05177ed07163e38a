"""The one place that adapts the interface to the installed python-can release.

python-can's bus contract grew between 4.1 and 4.6; the interface implements the newest
form and this module bridges to whatever release is installed:

- ``BusABC.send_periodic`` calls ``_send_periodic_internal`` with (msgs, period,
  duration) up to 4.2, adds ``modifier_callback`` in 4.3 and ``autostart`` before it
  in 4.5, all positionally; ``periodic_options`` reads every one of these shapes.
- python-can's thread-based periodic task takes ``modifier_callback`` and
  ``autostart`` only where the release knows them; ``thread_task`` supplies what the
  installed task lacks.
- ``CanProtocol`` (4.3) is python-can's own where it exists, else an enum of the same
  names and values.
"""

import enum
import inspect

try:
    from can import CanProtocol
except ImportError:  # python-can before 4.3

    class CanProtocol(enum.Enum):
        """The protocol a bus speaks, as python-can 4.3 and later name it."""

        CAN_20 = 0
        CAN_FD = 1
        CAN_FD_NON_ISO = 2
        CAN_XL = 3


from can.broadcastmanager import ThreadBasedCyclicSendTask

_TASK_PARAMETERS = set(inspect.signature(ThreadBasedCyclicSendTask.__init__).parameters)


def periodic_options(args, kwargs):
    """(autostart, modifier_callback) from what follows ``duration`` in a call of
    ``_send_periodic_internal``: nothing (4.1, 4.2), (modifier_callback) (4.3, 4.4) or
    (autostart, modifier_callback) (4.5 and later), positionally or by keyword."""
    autostart, modifier = True, None
    if len(args) == 1:
        if isinstance(args[0], bool):
            autostart = args[0]
        else:
            modifier = args[0]
    elif len(args) == 2:
        autostart, modifier = args
    elif args:
        raise TypeError(f"_send_periodic_internal() takes at most 5 arguments after self, not {3 + len(args)}")
    unknown = set(kwargs) - {"autostart", "modifier_callback"}
    if unknown:
        raise TypeError(f"_send_periodic_internal() got unexpected keyword arguments {', '.join(sorted(unknown))}")
    autostart = bool(kwargs.get("autostart", autostart))
    modifier = kwargs.get("modifier_callback", modifier)
    if modifier is not None and not callable(modifier):
        raise TypeError(f"modifier_callback {modifier!r} is not callable")
    return autostart, modifier


class _Sender:
    """Stands for the bus in a periodic task of a release that lacks an option: calls the
    modifier before each send, and sends nothing until the task is first started."""

    def __init__(self, bus, modifier, enabled):
        self._bus = bus
        self._modifier = modifier
        self.enabled = enabled

    def send(self, msg, timeout=None):
        if not self.enabled:
            return
        if self._modifier is not None:
            self._modifier(msg)
        self._bus.send(msg, timeout)

    def __getattr__(self, name):
        return getattr(self._bus, name)


def thread_task(bus, lock, msgs, period, duration, autostart, modifier):
    """python-can's thread-based periodic task with both options honoured on any release."""
    options = {}
    target = bus
    if "modifier_callback" in _TASK_PARAMETERS:
        options["modifier_callback"] = modifier
        modifier = None
    if "autostart" in _TASK_PARAMETERS:
        options["autostart"] = autostart
        autostart = True
    if modifier is not None or not autostart:
        target = _Sender(bus, modifier, enabled=autostart)
    task = ThreadBasedCyclicSendTask(target, lock, msgs, period, duration, **options)
    if not autostart:
        task.stop()  # the task started on creation; the gate kept it from sending
        start = task.start

        def start_sending():
            target.enabled = True
            start()

        task.start = start_sending
    return task
