"""Named numbers of the interface: reference codes, data types, frame bits, models.

Reference codes and data types carry the names of include/ternlink.h without their
YCAN_REF_ and YCAN_DATA_ prefixes; the tests compare both tables with the header.
"""

import enum
from collections import namedtuple


class Ref(enum.IntEnum):
    """Reference codes of YCAN_SetReference and YCAN_GetReference."""

# generated from facts/reference_codes.txt by scripts/facts.py: reference codes
    DEST_IP = 0
    DEST_PORT = 1
    SRC_PORT = 2
    WORK_MODE = 4
    CLIENT_COUNT = 5
    CLIENT_INFO = 6
    CLOSE_CLIENT = 7
    NOTHING = 9
    MULTICAST_LOOPBACK = 10
    SEND_AUTO_SEND = 11
    SEND_AUTO_SEND_FD = 12
    VERIFY_DEVICE = 20
    ADD_AUTO_SEND = 21
    ADD_AUTO_SEND_FD = 22
    APPLY_AUTO_SEND = 23
    CLEAR_AUTO_SEND = 24
    DEVICE_TIME = 25
    SET_TX_ECHO_ALL = 26
    CODE_27 = 27
    BUS_USAGE = 28
    CHANNEL_REMAIN = 29
    CHANNEL_COMMAND = 30
    AUTO_SEND_COUNT = 31
    AUTO_SEND_RECORDS = 32
    AUTO_SEND_COUNT_FD = 33
    AUTO_SEND_RECORDS_FD = 34
    STATE_TEXT_1 = 35
    STATE_TEXT_2 = 36
    STATE_TEXT_3 = 37
    STATE_TEXT_4 = 38
    GPS_COUNT = 39
    GPS_READ = 40
    LIN_SIZE = 41
    LIN_REMAIN = 42
    SET_RECV_MERGE = 43
    GET_RECV_MERGE = 44
    GET_TX_ECHO_ALL = 45
    DYNAMIC_CFG = 46
    APPLY_DYNAMIC_CFG = 47
    DEVICE_COUNTERS = 1000
# end of generated reference codes


class DataType(enum.IntEnum):
    """dataType of tagYCANDataObj."""

    CAN = 1
    CAN_ERROR = 2
    GPS = 3
    LIN = 4
    BUS_USAGE = 5
    LIN_ERROR = 6


# Identifier word of tagYCANFrame and tagYCANFrameFD.
ID_MASK = 0x1FFFFFFF
ID_ERROR = 1 << 29
ID_REMOTE = 1 << 30
ID_EXTENDED = 1 << 31

# flags byte of tagYCANFrame and tagYCANFrameFD.
FRAME_BRS = 0x01  # CAN FD only: bit-rate switch
FRAME_ESI = 0x02  # CAN FD only, on receive: error-state indicator
FRAME_ECHO = 0x20  # transmit: ask for an echo; receive: the echo of an own frame
FRAME_DELAY_DEVICE_UNITS = 0x40
FRAME_DELAYED = 0x80

# frameFlags of a data object of data type CAN.
OBJECT_FD = 1 << 0
OBJECT_ECHO = 1 << 9

# Work modes (reference code WORK_MODE).
WORK_MODE_CLIENT = 0
WORK_MODE_SERVER = 1

# Auto-send table slots per CAN channel.
AUTO_SEND_SLOTS = 32

Model = namedtuple("Model", "type can_channels lin_channels tcp name")

# The device models the library knows: type, CAN channels, LIN channels, TCP (else UDP), name.
MODELS = {
    m.type: m
    for m in (
# generated from facts/models.txt by scripts/facts.py: models
        Model(48, 2, 0, True, "TERNLINK-A2-TCP"),
        Model(49, 2, 0, False, "TERNLINK-A2-UDP"),
        Model(50, 1, 0, True, "TERNAIR-A1-TCP"),
        Model(51, 1, 0, False, "TERNAIR-A1-UDP"),
        Model(52, 4, 0, True, "TERNLINK-A4-TCP"),
        Model(53, 4, 0, False, "TERNLINK-A4-UDP"),
        Model(55, 1, 0, True, "TERNLINK-M1-TCP"),
        Model(56, 1, 0, False, "TERNLINK-M1-UDP"),
        Model(57, 8, 0, True, "TERNLINK-A8-TCP"),
        Model(58, 8, 0, False, "TERNLINK-A8-UDP"),
        Model(64, 4, 4, True, "TERNBOX-B4-TCP"),
        Model(65, 4, 4, False, "TERNBOX-B4-UDP"),
        Model(66, 2, 0, True, "TERNAIR-A2-TCP"),
        Model(67, 2, 0, False, "TERNAIR-A2-UDP"),
        Model(68, 8, 4, True, "TERNBOX-B8-TCP"),
        Model(69, 8, 4, False, "TERNBOX-B8-UDP"),
        Model(70, 8, 4, True, "TERNBOX-B8W-TCP"),
        Model(71, 8, 4, False, "TERNBOX-B8W-UDP"),
        Model(72, 6, 0, True, "TERNBOX-B6W-TCP"),
        Model(73, 6, 0, False, "TERNBOX-B6W-UDP"),
        Model(74, 30, 0, True, "TERNBOX_CHAIN_TCP"),
        Model(75, 30, 0, False, "TERNBOX_CHAIN_UDP"),
# end of generated models
    )
}

# Bit rates the device's timing tables hold (dynamic configuration NOMINALBAUD, DATABAUD).
# generated from facts/bit_rates.txt by scripts/facts.py: bit rates
NOMINAL_BITRATES = (1000000, 800000, 500000, 250000, 125000, 100000, 50000)
DATA_BITRATES = (5000000, 4000000, 2000000, 1000000, 800000, 500000, 250000, 125000, 100000)
# end of generated bit rates

# Frame lengths a CAN FD frame can have.
FD_LENGTHS = (0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64)
