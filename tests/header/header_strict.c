/* Compiled with -fsyntax-only as strict C99 and as strict C++11, warnings as errors:
 * the public header must stay usable by either. The names are used where only
 * constant expressions may stand, so a macro that stops being one fails here too. */
#include "ternlink.h"

#define CHECK(name, cond) typedef char name[(cond) ? 1 : -1]

CHECK(version_parts,
      TERNLINK_VERSION == TERNLINK_VERSION_MAJOR * 10000 + TERNLINK_VERSION_MINOR * 100 + TERNLINK_VERSION_PATCH);
CHECK(frame_size, sizeof(tagYCANFrame) == 16);
CHECK(object_size, sizeof(tagYCANDataObj) == 100);
CHECK(id_bits_disjoint, (YCAN_ID_MASK & (YCAN_ID_ERROR | YCAN_ID_REMOTE | YCAN_ID_EXTENDED)) == 0);
CHECK(frame_flags_fit,
      ((YCAN_FRAME_BRS | YCAN_FRAME_ESI | YCAN_FRAME_ECHO | YCAN_FRAME_DELAY_RAW | YCAN_FRAME_DELAYED) & ~0xFFu) == 0);
CHECK(counters_cover_channels,
      sizeof(((tagYCANDeviceCounters*)0)->channels) == YCAN_MAX_CAN_CHANNELS * sizeof(tagYCANChannelCounters));

static const char kKey[] = "CAN0" YCAN_CFG_NOMINAL_BAUD;
CHECK(key_concatenates, sizeof kKey == sizeof "CAN0_NOMINALBAUD");

static const unsigned kNames[] = {
    YCAN_MODEL_TERNLINK_A2_TCP, YCAN_MODEL_TERNBOX_CHAIN_UDP,
    YCAN_REF_DYNAMIC_CFG,       YCAN_REF_DEVICE_COUNTERS,
    YCAN_DATA_LIN_ERROR,        YCAN_OBJ_ECHO,
    YCAN_OBJ_TX_TYPE_MASK,      YCAN_ERR_CODE_BUS_OFF,
    YCAN_NODE_BUS_OFF,          YCAN_NOMINAL_BAUD_50K,
    YCAN_DATA_BAUD_5M,          YCAN_TX_TYPE_MASK,
    YCAN_RECV_MERGED,           YCAN_WORK_MODE_SERVER,
    YCAN_LIN_TYPE_ERROR,        YCAN_GPS_HEIGHT_FLAG,
};

unsigned header_strict_names(void);
unsigned header_strict_names(void) { return kNames[0] + (unsigned)sizeof kKey + (unsigned)(YCAN_WAIT_INFINITE + 1); }
