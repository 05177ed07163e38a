// Names for numbers of the public interface that the tool uses. Each is defined only
// where the public header does not define it yet, so the header's own names win and
// these lines can go once it has them all.
#pragma once

#include "ternlink.h"

// Identifier word of tagYCANFrame and tagYCANFrameFD.
#ifndef YCAN_ID_MASK
#define YCAN_ID_MASK 0x1FFFFFFFu
#endif
#ifndef YCAN_ID_MASK_STD
#define YCAN_ID_MASK_STD 0x000007FFu
#endif
#ifndef YCAN_ID_ERROR
#define YCAN_ID_ERROR 0x20000000u
#endif
#ifndef YCAN_ID_REMOTE
#define YCAN_ID_REMOTE 0x40000000u
#endif
#ifndef YCAN_ID_EXTENDED
#define YCAN_ID_EXTENDED 0x80000000u
#endif

// Flags byte of tagYCANFrame and tagYCANFrameFD.
#ifndef YCAN_FRAME_BRS
#define YCAN_FRAME_BRS 0x01u
#endif
#ifndef YCAN_FRAME_ESI
#define YCAN_FRAME_ESI 0x02u
#endif
#ifndef YCAN_FRAME_ECHO
#define YCAN_FRAME_ECHO 0x20u
#endif

// frameFlags of a data object of type YCAN_DATA_CAN.
#ifndef YCAN_OBJ_FD
#define YCAN_OBJ_FD 0x001u
#endif
#ifndef YCAN_OBJ_ECHO_REQUEST
#define YCAN_OBJ_ECHO_REQUEST 0x100u
#endif
#ifndef YCAN_OBJ_ECHO
#define YCAN_OBJ_ECHO 0x200u
#endif

// errorType and nodeState of a data object of type YCAN_DATA_CAN_ERROR.
#ifndef YCAN_ERR_TYPE_NONE
#define YCAN_ERR_TYPE_NONE 0
#endif
#ifndef YCAN_ERR_TYPE_BUS
#define YCAN_ERR_TYPE_BUS 1
#endif
#ifndef YCAN_ERR_TYPE_CONTROLLER
#define YCAN_ERR_TYPE_CONTROLLER 2
#endif
#ifndef YCAN_ERR_TYPE_DEVICE
#define YCAN_ERR_TYPE_DEVICE 3
#endif
#ifndef YCAN_NODE_ACTIVE
#define YCAN_NODE_ACTIVE 1
#endif
#ifndef YCAN_NODE_WARNING
#define YCAN_NODE_WARNING 2
#endif
#ifndef YCAN_NODE_PASSIVE
#define YCAN_NODE_PASSIVE 3
#endif
#ifndef YCAN_NODE_BUS_OFF
#define YCAN_NODE_BUS_OFF 4
#endif

// Work mode of YCAN_REF_WORK_MODE.
#ifndef YCAN_WORK_MODE_CLIENT
#define YCAN_WORK_MODE_CLIENT 0
#endif
#ifndef YCAN_WORK_MODE_SERVER
#define YCAN_WORK_MODE_SERVER 1
#endif

// Channel counts.
#ifndef YCAN_MAX_CAN_CHANNELS
#define YCAN_MAX_CAN_CHANNELS 32
#endif
#ifndef YCAN_MAX_CFG_CHANNELS
#define YCAN_MAX_CFG_CHANNELS 8
#endif

// Dynamic-configuration keys (YCAN_REF_DYNAMIC_CFG), after "CAN" and the channel digit.
#ifndef YCAN_CFG_NOMINAL_BAUD
#define YCAN_CFG_NOMINAL_BAUD "_NOMINALBAUD"
#endif
#ifndef YCAN_CFG_DATA_BAUD
#define YCAN_CFG_DATA_BAUD "_DATABAUD"
#endif

// Accepted nominal bit rates, bit/s.
#ifndef YCAN_NOMINAL_BAUD_1M
#define YCAN_NOMINAL_BAUD_1M 1000000
#endif
#ifndef YCAN_NOMINAL_BAUD_800K
#define YCAN_NOMINAL_BAUD_800K 800000
#endif
#ifndef YCAN_NOMINAL_BAUD_500K
#define YCAN_NOMINAL_BAUD_500K 500000
#endif
#ifndef YCAN_NOMINAL_BAUD_250K
#define YCAN_NOMINAL_BAUD_250K 250000
#endif
#ifndef YCAN_NOMINAL_BAUD_125K
#define YCAN_NOMINAL_BAUD_125K 125000
#endif
#ifndef YCAN_NOMINAL_BAUD_100K
#define YCAN_NOMINAL_BAUD_100K 100000
#endif
#ifndef YCAN_NOMINAL_BAUD_50K
#define YCAN_NOMINAL_BAUD_50K 50000
#endif

// Accepted CAN FD data bit rates, bit/s.
#ifndef YCAN_DATA_BAUD_5M
#define YCAN_DATA_BAUD_5M 5000000
#endif
#ifndef YCAN_DATA_BAUD_4M
#define YCAN_DATA_BAUD_4M 4000000
#endif
#ifndef YCAN_DATA_BAUD_2M
#define YCAN_DATA_BAUD_2M 2000000
#endif
#ifndef YCAN_DATA_BAUD_1M
#define YCAN_DATA_BAUD_1M 1000000
#endif
#ifndef YCAN_DATA_BAUD_800K
#define YCAN_DATA_BAUD_800K 800000
#endif
#ifndef YCAN_DATA_BAUD_500K
#define YCAN_DATA_BAUD_500K 500000
#endif
#ifndef YCAN_DATA_BAUD_250K
#define YCAN_DATA_BAUD_250K 250000
#endif
#ifndef YCAN_DATA_BAUD_125K
#define YCAN_DATA_BAUD_125K 125000
#endif
#ifndef YCAN_DATA_BAUD_100K
#define YCAN_DATA_BAUD_100K 100000
#endif

// Device models.
#ifndef YCAN_MODEL_TERNLINK_A2_TCP
#define YCAN_MODEL_TERNLINK_A2_TCP 48
#endif
#ifndef YCAN_MODEL_TERNLINK_A2_UDP
#define YCAN_MODEL_TERNLINK_A2_UDP 49
#endif
#ifndef YCAN_MODEL_TERNAIR_A1_TCP
#define YCAN_MODEL_TERNAIR_A1_TCP 50
#endif
#ifndef YCAN_MODEL_TERNAIR_A1_UDP
#define YCAN_MODEL_TERNAIR_A1_UDP 51
#endif
#ifndef YCAN_MODEL_TERNLINK_A4_TCP
#define YCAN_MODEL_TERNLINK_A4_TCP 52
#endif
#ifndef YCAN_MODEL_TERNLINK_A4_UDP
#define YCAN_MODEL_TERNLINK_A4_UDP 53
#endif
#ifndef YCAN_MODEL_TERNLINK_M1_TCP
#define YCAN_MODEL_TERNLINK_M1_TCP 55
#endif
#ifndef YCAN_MODEL_TERNLINK_M1_UDP
#define YCAN_MODEL_TERNLINK_M1_UDP 56
#endif
#ifndef YCAN_MODEL_TERNLINK_A8_TCP
#define YCAN_MODEL_TERNLINK_A8_TCP 57
#endif
#ifndef YCAN_MODEL_TERNLINK_A8_UDP
#define YCAN_MODEL_TERNLINK_A8_UDP 58
#endif
#ifndef YCAN_MODEL_TERNBOX_B4_TCP
#define YCAN_MODEL_TERNBOX_B4_TCP 64
#endif
#ifndef YCAN_MODEL_TERNBOX_B4_UDP
#define YCAN_MODEL_TERNBOX_B4_UDP 65
#endif
#ifndef YCAN_MODEL_TERNAIR_A2_TCP
#define YCAN_MODEL_TERNAIR_A2_TCP 66
#endif
#ifndef YCAN_MODEL_TERNAIR_A2_UDP
#define YCAN_MODEL_TERNAIR_A2_UDP 67
#endif
#ifndef YCAN_MODEL_TERNBOX_B8_TCP
#define YCAN_MODEL_TERNBOX_B8_TCP 68
#endif
#ifndef YCAN_MODEL_TERNBOX_B8_UDP
#define YCAN_MODEL_TERNBOX_B8_UDP 69
#endif
#ifndef YCAN_MODEL_TERNBOX_B8W_TCP
#define YCAN_MODEL_TERNBOX_B8W_TCP 70
#endif
#ifndef YCAN_MODEL_TERNBOX_B8W_UDP
#define YCAN_MODEL_TERNBOX_B8W_UDP 71
#endif
#ifndef YCAN_MODEL_TERNBOX_B6W_TCP
#define YCAN_MODEL_TERNBOX_B6W_TCP 72
#endif
#ifndef YCAN_MODEL_TERNBOX_B6W_UDP
#define YCAN_MODEL_TERNBOX_B6W_UDP 73
#endif
#ifndef YCAN_MODEL_TERNBOX_CHAIN_TCP
#define YCAN_MODEL_TERNBOX_CHAIN_TCP 74
#endif
#ifndef YCAN_MODEL_TERNBOX_CHAIN_UDP
#define YCAN_MODEL_TERNBOX_CHAIN_UDP 75
#endif
