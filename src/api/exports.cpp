// Placeholder until the registry lands: every export answers 0.
#include "platform/export.h"
#include "ternlink.h"

TERNLINK_EXPORT YCANDeviceHandle YCAN_OpenDevice(uint32_t, uint32_t, uint32_t) { return 0; }
TERNLINK_EXPORT uint32_t YCAN_CloseDevice(YCANDeviceHandle) { return 0; }
TERNLINK_EXPORT uint32_t YCAN_GetDeviceInf(YCANDeviceHandle, tagYCAN_DEVICE_INF*) { return 0; }
TERNLINK_EXPORT YCANChannelHandle YCAN_InitCAN(YCANDeviceHandle, uint32_t, const void*) { return 0; }
TERNLINK_EXPORT uint32_t YCAN_StartCAN(YCANChannelHandle) { return 0; }
TERNLINK_EXPORT uint32_t YCAN_ResetCAN(YCANChannelHandle) { return 0; }
TERNLINK_EXPORT uint32_t YCAN_ClearBuffer(YCANChannelHandle) { return 0; }
TERNLINK_EXPORT uint32_t YCAN_ReadChannelErrInfo(YCANChannelHandle, tagYCAN_CHANNEL_ERR_INFO*) { return 0; }
TERNLINK_EXPORT uint32_t YCAN_ReadChannelStatus(YCANChannelHandle, tagYCAN_CHANNEL_STATUS*) { return 0; }
TERNLINK_EXPORT uint32_t YCAN_Transmit(YCANChannelHandle, const tagYCANTxFrame*, uint32_t) { return 0; }
TERNLINK_EXPORT uint32_t YCAN_Receive(YCANChannelHandle, tagYCANRxFrame*, uint32_t, int32_t) { return 0; }
TERNLINK_EXPORT uint32_t YCAN_TransmitFD(YCANChannelHandle, const tagYCANTxFrameFD*, uint32_t) { return 0; }
TERNLINK_EXPORT uint32_t YCAN_ReceiveFD(YCANChannelHandle, tagYCANRxFrameFD*, uint32_t, int32_t) { return 0; }
TERNLINK_EXPORT uint32_t GetIProperty(void*) { return 0; }
TERNLINK_EXPORT uint32_t ReleaseIProperty(void*) { return 0; }
TERNLINK_EXPORT uint32_t YCAN_GetReceiveNum(YCANChannelHandle, uint8_t) { return 0; }
TERNLINK_EXPORT uint32_t YCAN_GetReference(uint32_t, uint32_t, uint32_t, uint32_t, void*) { return 0; }
TERNLINK_EXPORT uint32_t YCAN_SetReference(uint32_t, uint32_t, uint32_t, uint32_t, void*) { return 0; }
TERNLINK_EXPORT YCANChannelHandle YCAN_InitLIN(YCANDeviceHandle, uint32_t, const tagYCANLinInit*) { return 0; }
TERNLINK_EXPORT uint32_t YCAN_StartLIN(YCANChannelHandle) { return 0; }
TERNLINK_EXPORT uint32_t YCAN_ResetLIN(YCANChannelHandle) { return 0; }
TERNLINK_EXPORT uint32_t YCAN_TransmitLIN(YCANChannelHandle, const tagYCANLinMsg*, uint32_t) { return 0; }
TERNLINK_EXPORT uint32_t YCAN_GetLINReceiveNum(YCANChannelHandle) { return 0; }
TERNLINK_EXPORT uint32_t YCAN_ReceiveLIN(YCANChannelHandle, tagYCANLinMsg*, uint32_t, int32_t) { return 0; }
TERNLINK_EXPORT uint32_t YCAN_SetLINSlaveMsg(void*) { return 0; }
TERNLINK_EXPORT uint32_t YCAN_ClearLINSlaveMsg(void*) { return 0; }
TERNLINK_EXPORT uint32_t YCAN_TransmitData(YCANDeviceHandle, const tagYCANDataObj*, uint32_t) { return 0; }
TERNLINK_EXPORT uint32_t YCAN_ReceiveData(YCANDeviceHandle, tagYCANDataObj*, uint32_t, int32_t) { return 0; }
TERNLINK_EXPORT uint32_t YCAN_UDS_Request(YCANDeviceHandle, const tagYCANUdsRequest*, tagYCANUdsResponse*, uint8_t*, uint32_t) { return 0; }
TERNLINK_EXPORT uint32_t YCAN_UDS_Control(YCANDeviceHandle, const tagYCANUdsCtrlRequest*, tagYCANUdsCtrlResponse*) { return 0; }
TERNLINK_EXPORT uint32_t YCAN_SetLINSubscribe(YCANChannelHandle, const tagYCANLinSubscribe*, uint32_t) { return 0; }
TERNLINK_EXPORT uint32_t YCAN_SetLINPublish(YCANChannelHandle, const tagYCANLinPublish*, uint32_t) { return 0; }
