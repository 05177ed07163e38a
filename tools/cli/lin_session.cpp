// The LIN channels of a session and `ternlink send lin0 12#0102`.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "lin.h"

namespace ternlink::cli {

uint32_t Session::LinChannelCount() const {
    const ModelInfo* model = FindModel(options_.model);
    return model ? model->linChannels : 0;
}

std::string Session::CheckLinChannels(const std::vector<uint8_t>& linChannels) const {
    const uint32_t count = LinChannelCount();
    for (uint8_t lin : linChannels) {
        if (lin < count) continue;
        if (count == 0)
            return LinChannelName(lin) + ": model " + std::to_string(options_.model) + " has no LIN channels";
        return LinChannelName(lin) + ": model " + std::to_string(options_.model) + " has " + std::to_string(count) +
               " LIN channels (lin0 to " + LinChannelName(static_cast<uint8_t>(count - 1)) + ")";
    }
    return "";
}

bool Session::StartLin(const std::vector<uint8_t>& linChannels, bool master, std::string* error) {
    for (uint8_t lin : linChannels) {
        tagYCANLinInit init{};
        init.master = master ? 1 : 0;
        init.baudRate = kLinBitrate;
        const YCANChannelHandle chn = YCAN_InitLIN(dev_, lin, &init);
        if (std::find(linStarted_.begin(), linStarted_.end(), chn) != linStarted_.end()) continue;
        if (chn == 0 || YCAN_StartLIN(chn) != 1) {
            *error = "cannot start " + LinChannelName(lin) + " on " + Where() + " (the device did not take its setup)";
            return false;
        }
        linStarted_.push_back(chn);
    }
    return true;
}

bool Session::TransmitLin(const Frame& frame, std::string* error) {
    tagYCANLinInit init{};
    init.master = 1;
    init.baudRate = kLinBitrate;
    const YCANChannelHandle chn = YCAN_InitLIN(dev_, frame.channel, &init);
    if (frame.len > 0) {
        tagYCANLinPublish entry{};
        entry.pid = static_cast<uint8_t>(frame.id);
        entry.dataLength = frame.len;
        std::memcpy(entry.data, frame.data.data(), frame.len);
        if (YCAN_SetLINPublish(chn, &entry, 1) != 1) {
            *error = "the data of " + LinFrameText(frame) + " did not go out to " + Where();
            return false;
        }
    }
    tagYCANLinMsg header{};
    header.channel = frame.channel;
    header.payload.msg.pid = static_cast<uint8_t>(frame.id);
    if (YCAN_TransmitLIN(chn, &header, 1) != 1) {
        *error = "the header of " + LinFrameText(frame) + " did not go out to " + Where();
        return false;
    }
    return true;
}

void PrintLinChannels(const Session& session) {
    const uint32_t count = session.LinChannelCount();
    std::printf("LIN channels: %u\n", count);
    for (uint32_t lin = 0; lin < count; ++lin) {
        uint32_t size = 0;
        uint32_t remain = 0;
        const std::string name = LinChannelName(static_cast<uint8_t>(lin));
        if (YCAN_GetReference(session.Model(), session.Index(), lin, YCAN_REF_LIN_SIZE, &size) == 1 &&
            YCAN_GetReference(session.Model(), session.Index(), lin, YCAN_REF_LIN_REMAIN, &remain) == 1) {
            std::printf("%s: size %u, remain %u\n", name.c_str(), size, remain);
        } else {
            std::printf("%s: size and remain unavailable\n", name.c_str());
        }
    }
}

bool StartLinOrFail(const char* command, Session& session, const std::vector<uint8_t>& linChannels, bool master,
                    int* code) {
    std::string error = session.CheckLinChannels(linChannels);
    if (!error.empty()) {
        *code = Fail(command, kExitUsage, error);
        return false;
    }
    if (!session.StartLin(linChannels, master, &error)) {
        *code = Fail(command, kExitDevice, error);
        return false;
    }
    return true;
}

int RunSendLin(const SendOptions& o) {
    uint8_t lin = 0;
    if (!ParseLinChannelName(o.channel, &lin)) {
        return Fail("send", kExitUsage, "bad channel '" + o.channel + "': lin0 to lin3");
    }
    if (o.echo) return Fail("send", kExitUsage, "--echo: LIN frames have no echo");
    std::vector<Frame> frames;
    for (const std::string& text : o.frames) {
        Frame f;
        std::string error;
        if (!ParseLinFrameText(text, &f, &error)) return Fail("send", kExitUsage, error);
        f.channel = lin;
        frames.push_back(f);
    }
    int code = kExitOk;
    std::unique_ptr<Session> session = OpenOrFail("send", o.device, &code);
    if (!session || !StartLinOrFail("send", *session, {lin}, true, &code)) return code;
    std::string error;
    for (const Frame& f : frames) {
        if (!session->TransmitLin(f, &error)) return Fail("send", kExitDevice, error);
    }
    return kExitOk;
}

}  // namespace ternlink::cli
