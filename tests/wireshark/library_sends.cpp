// The packets the library itself sends, built by its own encoder: transmitted frames
// (with and without an echo request), periodic-send entries, echoes, LIN header
// requests, publish and subscribe entries, an authentication block, requests and the
// keep-alive answer.
#include <cstring>
#include <string>

#include "protocol/packet_encoder.h"
#include "samples.h"

namespace {

using ternlink::CPacketEncoder;
using ternlink::PacketBytes;

// The letter 'l' goes with every packet printed from this file.
void Print(const std::string& name, const PacketBytes& packet) { PrintPacket(name, 'l', packet); }

// The index is appended even when there is a single packet, so a list of one is printed under its
// name followed by 0.
void PrintAll(const std::string& name, const std::vector<PacketBytes>& packets) {
    for (size_t i = 0; i < packets.size(); ++i) Print(name + std::to_string(i), packets[i]);
}

}  // namespace

// The structures start zeroed, so a field that isn't assigned goes to the encoder as zero.
void PrintLibrarySends() {
    // 61 frames go out as packets of 60 and 1, which gives lib_can0 and lib_can1.
    tagYCANTxFrame can[61] = {};
    for (uint32_t i = 0; i < 61; ++i) {
        can[i].frame.id = 0x100 + i;
        can[i].frame.length = 8;
        can[i].frame.data[0] = static_cast<uint8_t>(i);
    }
    // Replaces the 0x101 set by the loop. Bit 31 marks the identifier as extended, and the lower
    // 29 bits carry its value.
    can[1].frame.id = 0x80000000u | 0x18DAF110u;  // extended identifier
    can[2].frame.flags = 0x20;                    // echo request
    PrintAll("lib_can", CPacketEncoder::BuildPacketCAN(0, can, 61, false));

    tagYCANTxFrameFD fd[2] = {};
    fd[0].frame.id = 0x456;
    fd[0].frame.length = 64;
    fd[0].frame.flags = 0x01;  // bit rate switch
    // Fills all 64 bytes, to match the length above. The second frame has 3 bytes, all zero.
    std::memset(fd[0].frame.data, 0xEE, sizeof fd[0].frame.data);
    fd[1].frame.id = 0x457;
    fd[1].frame.length = 3;
    PrintAll("lib_canfd", CPacketEncoder::BuildPacketCANFD(1, fd, 2, true));

    tagYCANAutoSend autoSend = {};
    autoSend.enable = 1;
    autoSend.index = 4;
    autoSend.interval = 100;
    autoSend.frame.frame.id = 0x300;
    autoSend.frame.frame.length = 2;
    Print("lib_auto_send", CPacketEncoder::BuildPacketAutoSendCAN(0, autoSend, false));

    ternlink::_tagPacketDataCAN received = {};
    received.id = 0x77;
    // The echo request has a different bit here than in the frames handed to the library, where it
    // is 0x20.
    received.flags = 0x0008;  // the device asked for an echo
    received.len = 1;
    Print("lib_echo", CPacketEncoder::BuildPacketEchoCAN(received));

    tagYCANLinMsg header = {};
    header.payload.msg.pid = 0x21;
    PrintAll("lib_lin_header", CPacketEncoder::BuildPacketLIN(2, &header, 1));
    tagYCANLinPublish publish = {};
    publish.pid = 0x22;
    publish.dataLength = 2;
    publish.data[0] = 0x01;
    publish.checksumMode = 1;
    PrintAll("lib_lin_publish", CPacketEncoder::BuildPacketLINPublish(2, &publish, 1));
    tagYCANLinSubscribe subscribe = {};
    subscribe.pid = 0x23;
    subscribe.dataLength = 0xFF;
    subscribe.checksumMode = 2;
    PrintAll("lib_lin_subscribe", CPacketEncoder::BuildPacketLINSubscribe(2, &subscribe, 1));

    uint8_t block[16];
    // The low four bits of 0xF0 are clear, so the block runs from 0xF0 to 0xFF with no byte
    // repeated.
    for (uint8_t i = 0; i < 16; ++i) block[i] = static_cast<uint8_t>(0xF0 | i);
    Print("lib_auth", CPacketEncoder::BuildPacketAuth(true, block, sizeof block, 9));

    ternlink::DevRequest request;
    request.tid = 5;
    request.command = 4;
    const char text[] = "{\r\n\"Chn\":0\r\n}";
    // An array's sizeof counts the terminating zero, so the body is 14 bytes: 13 characters and
    // the zero.
    request.body.assign(text, text + sizeof text);  // with its terminating zero
    Print("lib_request", CPacketEncoder::BuildPacketRequest(6, request));
    // The same request is encoded again as a response, so both samples share transaction 5,
    // command 4 and the body.
    Print("lib_emulated_response", CPacketEncoder::BuildPacketResponse(6, request));

    // There is no body, hence the null pointer with a length of 0.
    Print("lib_keepalive_response", CPacketEncoder::BuildPacketDev(false, nullptr, 0, 0));
}
