// `ternlink info`: what the device says about itself and what the library counted.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "commands.h"
#include "interrupt.h"

namespace ternlink::cli {

namespace {

std::string StateText(const Session& s, uint32_t code) {
    std::string text(4096, '\0');
    tagYCANTextBuffer buffer{};
    buffer.buffer = text.data();
    buffer.bufferSize = static_cast<uint32_t>(text.size());
    if (YCAN_GetReference(s.Model(), s.Index(), 0, code, &buffer) != 1) return "(no answer)";
    text.resize(std::min<size_t>(buffer.length > 0 ? buffer.length - 1 : 0, text.size()));
    text.resize(FieldText(text.data(), text.size()).size());
    // One line per state text: line breaks inside become blanks.
    for (char& c : text) {
        if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    }
    return text;
}

void PrintInfoCounters(const Session& s) {
    tagYCANDeviceCounters c;
    if (!s.Counters(&c)) {
        std::printf("counters unavailable\n");
        return;
    }
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    std::printf("counters: tx %llu bytes (%llu failed), rx %llu bytes, merged %llu (%llu dropped, %llu read)\n",
                u(c.txBytes), u(c.txFailedBytes), u(c.rxBytes), u(c.rxMerge), u(c.rxMergeDropped), u(c.appRxMerge));
    std::printf("counters: %s\n", DamageText(c).c_str());
    for (uint32_t ch = 0; ch < s.ChannelCount() && ch < YCAN_MAX_CAN_CHANNELS; ++ch) {
        const tagYCANChannelCounters& k = c.channels[ch];
        std::printf(
            "counters: %s: rx CAN %llu (%llu dropped), rx CAN FD %llu (%llu dropped), tx CAN %llu, tx CAN FD %llu, "
            "echoes sent %llu/%llu, errors %llu, own echoes %llu\n",
            ChannelName(static_cast<uint8_t>(ch)).c_str(), u(k.rxCAN), u(k.rxCANDropped), u(k.rxCANFD),
            u(k.rxCANFDDropped), u(k.txCAN), u(k.txCANFD), u(k.echoCAN), u(k.echoCANFD), u(k.errors), u(k.txEcho));
    }
}

}  // namespace

std::string VersionText(uint16_t word) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "V%u.%02u.%02u (0x%04X)", (word >> 12) & 7u, (word >> 8) & 0xFu, word & 0xFFu, word);
    return buf;
}

int RunInfo(const InfoOptions& o) {
    int code = kExitOk;
    std::unique_ptr<Session> session = OpenOrFail("info", o.device, &code);
    if (!session) return code;
    std::vector<uint8_t> channels;
    for (uint32_t ch = 0; ch < session->ChannelCount(); ++ch) channels.push_back(static_cast<uint8_t>(ch));
    if (!StartOrFail("info", *session, channels, true, &code)) return code;
    const auto started = std::chrono::steady_clock::now();

    tagYCAN_DEVICE_INF inf{};
    YCAN_GetDeviceInf(session->Handle(), &inf);
    if ((inf.hwVersion & 0x8000) == 0) {
        return Fail("info", kExitDevice, "the device at " + session->Where() + " did not tell its identity");
    }
    std::printf("model: %s (%s, index %u)\n", FieldText(inf.modelName, sizeof inf.modelName).c_str(),
                ModelText(session->Model()).c_str(), session->Index());
    std::printf("serial number: %s\n", FieldText(inf.serialNumber, sizeof inf.serialNumber).c_str());
    std::printf("hardware: %s\n", VersionText(inf.hwVersion).c_str());
    std::printf("firmware: %s\n", VersionText(inf.fwVersion).c_str());
    std::printf("CAN channels: %u\n", inf.canChannels);
    PrintLinChannels(*session);
    const uint32_t stateCodes[] = {YCAN_REF_STATE_TEXT_1, YCAN_REF_STATE_TEXT_2, YCAN_REF_STATE_TEXT_3,
                                   YCAN_REF_STATE_TEXT_4};
    for (int kind = 0; kind < 4; ++kind) {
        std::printf("state %d: %s\n", kind + 1, StateText(*session, stateCodes[kind]).c_str());
    }

    // Bus-usage reports come when the device sends them: wait a while for one per channel.
    std::vector<bool> reported(channels.size(), false);
    std::vector<tagYCANBusUsage> usage(channels.size());
    const auto until = started + std::chrono::milliseconds(o.busWaitMs);
    for (;;) {
        bool all = true;
        for (size_t i = 0; i < channels.size(); ++i) {
            if (!reported[i]) {
                reported[i] = YCAN_GetReference(session->Model(), session->Index(), channels[i], YCAN_REF_BUS_USAGE,
                                                &usage[i]) == 1;
            }
            all = all && reported[i];
        }
        if (all || std::chrono::steady_clock::now() >= until || Interrupted()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (size_t i = 0; i < channels.size(); ++i) {
        uint32_t remain = 0;
        const bool haveRemain =
            YCAN_GetReference(session->Model(), session->Index(), channels[i], YCAN_REF_CHANNEL_REMAIN, &remain) == 1;
        std::string line =
            ChannelName(channels[i]) + ": remain " + (haveRemain ? std::to_string(remain) : "(no answer)");
        if (reported[i]) {
            const tagYCANBusUsage& b = usage[i];
            line += ", bus usage " + std::to_string(b.busUsage) + " with " + std::to_string(b.frameCount) +
                    " frames in " + std::to_string(b.endTime >= b.beginTime ? b.endTime - b.beginTime : 0) + " us";
        } else {
            line += ", bus usage: no report";
        }
        std::printf("%s\n", line.c_str());
    }
    PrintInfoCounters(*session);
    return kExitOk;
}

}  // namespace ternlink::cli
