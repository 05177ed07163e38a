"""Device error reports as SocketCAN error frames, and the words that describe them.

A report is what the library hands over for an error frame: (error type, sub-type,
node state, rx errors, tx errors). The frame follows linux/can/error.h:

- identifier: the error classes; CAN_ERR_CNT always, the counters being known;
- byte 1: controller state (warning, passive, back to active);
- bytes 2 and 3: protocol error type and location of a bus error;
- byte 5: the device's own classification, error type << 4 | sub-type (SocketCAN
  leaves the byte unused; keeping the classification there lets a frame read back
  from a log be described as it was received);
- bytes 6 and 7: the tx and rx error counters.

A node state of 0 (not told) is taken from the counters. The warning and passive bits
name the side whose counter is the higher one (both when they are equal); the
error-active bit marks a state report only, as it means "back to error-active".
The command-line tool maps reports the same way; tests/vectors/error_frames.txt binds
the two.
"""

from .device import node_state

# Error classes of the identifier.
CAN_ERR_CRTL = 0x004
CAN_ERR_PROT = 0x008
CAN_ERR_ACK = 0x020
CAN_ERR_BUSOFF = 0x040
CAN_ERR_BUSERROR = 0x080
CAN_ERR_CNT = 0x200
# Data byte 1: controller state.
CAN_ERR_CRTL_RX_WARNING = 0x04
CAN_ERR_CRTL_TX_WARNING = 0x08
CAN_ERR_CRTL_RX_PASSIVE = 0x10
CAN_ERR_CRTL_TX_PASSIVE = 0x20
CAN_ERR_CRTL_ACTIVE = 0x40
# Data byte 2: protocol error type; byte 3: its location.
CAN_ERR_PROT_BIT = 0x01
CAN_ERR_PROT_FORM = 0x02
CAN_ERR_PROT_STUFF = 0x04
CAN_ERR_PROT_OVERLOAD = 0x20
CAN_ERR_PROT_LOC_CRC_SEQ = 0x08
CAN_ERR_PROT_LOC_ACK = 0x19

BUS_ERROR, CONTROLLER_ERROR, DEVICE_ERROR = 1, 2, 3
STATE_REPORT = 8  # bus-error sub-type of a state and counter report
WARNING, PASSIVE, BUS_OFF = 2, 3, 4

# Bus-error sub-type: (words, extra classes, protocol type byte, location byte).
_BUS_ERRORS = {
    1: ("bit error", 0, CAN_ERR_PROT_BIT, 0),
    2: ("ACK error", CAN_ERR_ACK, 0, CAN_ERR_PROT_LOC_ACK),
    3: ("CRC error", 0, 0, CAN_ERR_PROT_LOC_CRC_SEQ),
    4: ("form error", 0, CAN_ERR_PROT_FORM, 0),
    5: ("stuff error", 0, CAN_ERR_PROT_STUFF, 0),
    6: ("overload", 0, CAN_ERR_PROT_OVERLOAD, 0),
}
_KINDS = {BUS_ERROR: "bus error", CONTROLLER_ERROR: "controller error", DEVICE_ERROR: "device error"}


def _sides(rx_errors, tx_errors, rx_bit, tx_bit):
    return (rx_bit if rx_errors >= tx_errors else 0) | (tx_bit if tx_errors >= rx_errors else 0)


def socketcan_error(error_type, sub_type, state, rx_errors, tx_errors):
    """(identifier, 8 data bytes) of the SocketCAN error frame for a device error report."""
    classes = CAN_ERR_CNT
    data = bytearray(8)
    data[5] = ((error_type & 0xF) << 4) | (sub_type & 0xF)
    data[6] = tx_errors
    data[7] = rx_errors
    if error_type == BUS_ERROR and sub_type != STATE_REPORT:
        _, extra, data[2], data[3] = _BUS_ERRORS.get(sub_type, ("", 0, 0, 0))
        classes |= CAN_ERR_PROT | CAN_ERR_BUSERROR | extra
    elif error_type in (CONTROLLER_ERROR, DEVICE_ERROR):
        classes |= CAN_ERR_CRTL
    state = state or node_state(rx_errors, tx_errors)
    if state == BUS_OFF:
        classes |= CAN_ERR_BUSOFF
    elif state == PASSIVE:
        classes |= CAN_ERR_CRTL
        data[1] |= _sides(rx_errors, tx_errors, CAN_ERR_CRTL_RX_PASSIVE, CAN_ERR_CRTL_TX_PASSIVE)
    elif state == WARNING:
        classes |= CAN_ERR_CRTL
        data[1] |= _sides(rx_errors, tx_errors, CAN_ERR_CRTL_RX_WARNING, CAN_ERR_CRTL_TX_WARNING)
    elif error_type == BUS_ERROR and sub_type == STATE_REPORT:
        classes |= CAN_ERR_CRTL
        data[1] |= CAN_ERR_CRTL_ACTIVE
    return classes, data


def describe(identifier, data):
    """The words of an error frame: "bus error: CRC error, error-passive, rx errors 5, tx errors 130"."""
    error_type, sub_type = data[5] >> 4, data[5] & 0xF
    if error_type == BUS_ERROR and sub_type == STATE_REPORT:
        words = "bus state"
    elif error_type == BUS_ERROR and sub_type in _BUS_ERRORS:
        words = "bus error: " + _BUS_ERRORS[sub_type][0]
    else:
        words = _KINDS.get(error_type, "unclassified error")
        if sub_type:
            words += f" (sub-type {sub_type})"
    if identifier & CAN_ERR_BUSOFF:
        words += ", bus-off"
    elif data[1] & (CAN_ERR_CRTL_RX_PASSIVE | CAN_ERR_CRTL_TX_PASSIVE):
        words += ", error-passive"
    elif data[1] & (CAN_ERR_CRTL_RX_WARNING | CAN_ERR_CRTL_TX_WARNING):
        words += ", error-warning"
    elif data[1] & CAN_ERR_CRTL_ACTIVE:
        words += ", error-active"
    return f"{words}, rx errors {data[7]}, tx errors {data[6]}"


__all__ = ["socketcan_error", "describe"]
