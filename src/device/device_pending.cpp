// Operations whose transport, data path or device service is not built yet. Each
// answers as a failure, so the exports report 0 until its part of the device lands.
#include "device/device.h"

namespace ternlink {

// Drops the response without reading it: nothing is stored and no waiting caller is woken from
// here.
void Device::HandleResponseData(uint8_t, const DevResponse&) {}
void Device::HandleAuthDataResponse(const std::vector<uint8_t>&, uint8_t) {}


// Fails without writing to the caller's structure, which keeps its earlier contents, so the result
// must be tested before any field is read.
bool Device::GetDeviceInf(tagYCAN_DEVICE_INF*) { return false; }
bool Device::QueryDeviceInf() { return false; }
bool Device::InitLIN(uint32_t, const tagYCANLinInit*) { return false; }
// Returns 0 without touching startedChannels_, so no LIN channel's bit is set here and no
// transport is started.
int32_t Device::StartLIN(uint32_t) { return 0; }
int32_t Device::ResetLIN(uint32_t) { return 0; }
// The result is a count: 0 says that none of the messages was taken, whatever count was passed.
uint32_t Device::TransmitLIN(uint32_t, const tagYCANLinMsg*, uint32_t) { return 0; }
uint32_t Device::SetLINPublish(uint32_t, const tagYCANLinPublish*, uint32_t) { return 0; }
uint32_t Device::SetLINSubscribe(uint32_t, const tagYCANLinSubscribe*, uint32_t) { return 0; }
// Neither the response nor the data buffer is written, and the call returns at once instead of
// waiting for an answer.
uint32_t Device::UDS_Request(const tagYCANUdsRequest*, tagYCANUdsResponse*, uint8_t*, uint32_t) { return 0; }
uint32_t Device::UDS_Control(const tagYCANUdsCtrlRequest*, tagYCANUdsCtrlResponse*) { return 0; }

// The setters from here on ignore the data pointer, so a null one gives the same false as a filled
// one.
bool Device::SetCloseClient(uint32_t, void*) { return false; }
bool Device::SetSendAutoSendCan(uint32_t, void*) { return false; }
bool Device::SetSendAutoSendCanFd(uint32_t, void*) { return false; }
bool Device::SetVerifyDevice(uint32_t, void*) { return false; }
bool Device::SetAddAutoSendCan(uint32_t, void*) { return false; }
bool Device::SetAddAutoSendCanFd(uint32_t, void*) { return false; }
bool Device::SetApplyAutoSendList(uint32_t, void*) { return false; }
bool Device::SetClearAutoSendList(uint32_t, void*) { return false; }
bool Device::SetDevRequestTime(uint32_t, void*) { return false; }
// Differs from its neighbours in reading the channel: one beyond the model's CAN channels succeeds
// with nothing done. With 2 channels, 0 and 1 give false, 2 and above give true.
bool Device::SetChannelCommand(uint32_t channel, void*) { return channel >= canChannelCount_; }
bool Device::SetDynamicCfgCode(uint32_t, void*) { return false; }
bool Device::SetApplyDynamicCfg(uint32_t, void*) { return false; }

// The getters from here on leave the output untouched; a count or record the caller reads after
// false is its own old value.
bool Device::GetClientCountCode(uint32_t, void*) { return false; }
bool Device::GetClientInfo(uint32_t, void*) { return false; }
bool Device::GetVerifyDevice(uint32_t, void*) { return false; }
bool Device::GetBusUsageCode(uint32_t, void*) { return false; }
bool Device::GetChannelRemainCode(uint32_t, void*) { return false; }
bool Device::GetAutoSendCountCan(uint32_t, void*) { return false; }
bool Device::GetAutoSendRecordsCan(uint32_t, void*) { return false; }
bool Device::GetAutoSendCountCanFd(uint32_t, void*) { return false; }
bool Device::GetAutoSendRecordsCanFd(uint32_t, void*) { return false; }
bool Device::GetStateText1(uint32_t, void*) { return false; }
bool Device::GetStateText2(uint32_t, void*) { return false; }
bool Device::GetStateText3(uint32_t, void*) { return false; }
bool Device::GetStateText4(uint32_t, void*) { return false; }
bool Device::GetGpsRead(uint32_t, void*) { return false; }
bool Device::GetLinSize(uint32_t, void*) { return false; }
bool Device::GetLinRemain(uint32_t, void*) { return false; }

}  // namespace ternlink
