// Throughput of the packet protocol's hot paths, each beside a memcpy of the same
// bytes as the ceiling; after the runs, each path's speed is printed as a fraction of
// memcpy's (1.0 would be as fast as copying the bytes once).
//
//   build/bench/bench/bench_protocol_bench --benchmark_repetitions=10
//       --benchmark_report_aggregates_only=true
//
// CAN, CANFD:     GetPackets + GetPacketDataCAN(FD) on a stream of full packets (60 classic
//                 or 18 CAN FD items); the ceiling copies the same wire bytes.
// CANCompressed:  the same for compressed packets of 1000 classic items; the ceiling
//                 copies the inflated item bytes.
// BuildPacketCAN: 600 frames into 10 packets; the ceiling copies the 10 packets' bytes.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "protocol/packet_decoder.h"
#include "protocol/packet_encoder.h"
#include "protocol/packet_util.h"
#include "transport/byte_order.h"

namespace ternlink {
namespace {

using Bytes = std::vector<uint8_t>;

// Wire items with varied contents: rising time stamps, a few ids, random data.
template <typename Item>
Bytes WireItems(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    for (size_t i = 0; i < count; ++i) {
        Item item{};
        item.timestamp = cc_htonll(1000000 + i * 125);
        item.id = cc_htonl(0x100 + static_cast<uint32_t>(rng() % 16));
        item.flags = cc_htons(sizeof(Item) == sizeof(_tagPacketDataCANFD) ? CAN_FLAG_FD : 0);
        item.channel = static_cast<uint8_t>(i % 4);
        item.len = sizeof item.data;
        for (uint8_t& b : item.data) {
            b = static_cast<uint8_t>(rng());
        }
        const auto* raw = reinterpret_cast<const uint8_t*>(&item);
        out.insert(out.end(), raw, raw + sizeof item);
    }
    return out;
}

Bytes Frame(uint8_t type, uint8_t param, const Bytes& payload) {
    Bytes out(PACKET_HEAD_SIZE + payload.size());
    out[0] = PACKET_START;
    out[1] = type;
    out[2] = param;
    out[4] = static_cast<uint8_t>(payload.size() >> 8);
    out[5] = static_cast<uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), out.begin() + PACKET_HEAD_SIZE);
    CPacketUtil::AppendCheckByte(out);
    return out;
}

// About 8 MiB of packets, appended to the decoder whenever it runs dry.
struct PacketStream {
    Bytes bytes;
    size_t packets = 0;
    size_t itemsPerPacket = 0;
    size_t wireBytesPerCall = 0;  // bytes of 50 packets
};

PacketStream MakeStream(const Bytes& packet, size_t itemsPerPacket) {
    PacketStream s;
    s.packets = (8u << 20) / packet.size();
    s.packets -= s.packets % DECODER_PACKETS_PER_CALL;
    for (size_t i = 0; i < s.packets; ++i) {
        s.bytes.insert(s.bytes.end(), packet.begin(), packet.end());
    }
    s.itemsPerPacket = itemsPerPacket;
    s.wireBytesPerCall = packet.size() * DECODER_PACKETS_PER_CALL;
    return s;
}

template <typename Item, typename Decode>
void DecodeStream(benchmark::State& state, const PacketStream& stream, Decode decode) {
    CPacketDecoder decoder("bench:1");
    std::vector<PacketBytes> packets;
    std::vector<Item> items;
    FrameDamage damage;               // reported as the device asks for it
    size_t drained = stream.packets;  // forces the first fill
    size_t decoded = 0;
    for (auto _ : state) {
        if (drained == stream.packets) {
            state.PauseTiming();
            decoder.AppendData(stream.bytes.data(), static_cast<uint32_t>(stream.bytes.size()));
            drained = 0;
            state.ResumeTiming();
        }
        decoder.GetPackets(packets);
        for (const PacketBytes& p : packets) {
            decoded += static_cast<size_t>(decode(p, items, &damage));
        }
        drained += packets.size();
        benchmark::DoNotOptimize(items.data());
    }
    benchmark::DoNotOptimize(damage);
    state.SetItemsProcessed(static_cast<int64_t>(decoded));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.wireBytesPerCall));
}

// The ceiling: the same number of bytes per iteration, read from a source as large as
// the decoder's stream so that both see the same caches.
void CopyStream(benchmark::State& state, const Bytes& source, size_t bytesPerIteration, size_t itemsPerIteration) {
    Bytes target(bytesPerIteration);
    size_t at = 0;
    for (auto _ : state) {
        if (at + bytesPerIteration > source.size()) {
            at = 0;
        }
        std::memcpy(target.data(), source.data() + at, bytesPerIteration);
        at += bytesPerIteration;
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * itemsPerIteration));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytesPerIteration));
}

const PacketStream& CanStream() {
    static const PacketStream s = MakeStream(Frame(PACKET_TYPE_CAN, 0, WireItems<_tagPacketDataCAN>(60, 1)), 60);
    return s;
}

const PacketStream& CanFdStream() {
    static const PacketStream s = MakeStream(Frame(PACKET_TYPE_CANFD, 0, WireItems<_tagPacketDataCANFD>(18, 2)), 18);
    return s;
}

constexpr size_t kCompressedItems = 1000;

const Bytes& CompressedRaw() {
    static const Bytes raw = WireItems<_tagPacketDataCAN>(kCompressedItems, 3);
    return raw;
}

const PacketStream& CompressedStream() {
    static const PacketStream s = [] {
        const Bytes& raw = CompressedRaw();
        uLongf size = compressBound(static_cast<uLong>(raw.size()));
        Bytes z(size);
        compress(z.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
        z.resize(size);
        return MakeStream(Frame(PACKET_TYPE_CAN, PACKET_PARAM_COMPRESSED, z), kCompressedItems);
    }();
    return s;
}

void BM_CanDecode(benchmark::State& state) {
    DecodeStream<_tagPacketDataCAN>(state, CanStream(), CPacketUtil::GetPacketDataCAN);
}
void BM_CanMemcpy(benchmark::State& state) {
    CopyStream(state, CanStream().bytes, CanStream().wireBytesPerCall, 60 * DECODER_PACKETS_PER_CALL);
}
void BM_CanFdDecode(benchmark::State& state) {
    DecodeStream<_tagPacketDataCANFD>(state, CanFdStream(), CPacketUtil::GetPacketDataCANFD);
}
void BM_CanFdMemcpy(benchmark::State& state) {
    CopyStream(state, CanFdStream().bytes, CanFdStream().wireBytesPerCall, 18 * DECODER_PACKETS_PER_CALL);
}
void BM_CompressedDecode(benchmark::State& state) {
    DecodeStream<_tagPacketDataCAN>(state, CompressedStream(), CPacketUtil::GetPacketDataCAN);
}
void BM_CompressedMemcpy(benchmark::State& state) {
    // The inflated bytes of 50 packets.
    static const Bytes source = [] {
        Bytes s;
        for (int i = 0; i < 100; ++i) {
            s.insert(s.end(), CompressedRaw().begin(), CompressedRaw().end());
        }
        return s;
    }();
    CopyStream(state, source, CompressedRaw().size() * DECODER_PACKETS_PER_CALL,
               kCompressedItems * DECODER_PACKETS_PER_CALL);
}

constexpr uint32_t kBuildFrames = 600;

const std::vector<tagYCANTxFrame>& TxFrames() {
    static const std::vector<tagYCANTxFrame> frames = [] {
        std::vector<tagYCANTxFrame> f(kBuildFrames);
        for (uint32_t i = 0; i < kBuildFrames; ++i) {
            std::memset(&f[i], 0, sizeof f[i]);
            f[i].frame.id = 0x100 + (i % 16);
            f[i].frame.length = 8;
            f[i].frame.data[0] = static_cast<uint8_t>(i);
        }
        return f;
    }();
    return frames;
}

void BM_BuildPacketCan(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) {
        auto packets = CPacketEncoder::BuildPacketCAN(0, TxFrames().data(), kBuildFrames, false);
        benchmark::DoNotOptimize(packets.data());
        bytes += packets.size() * packets[0].size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBuildFrames));
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
void BM_BuildPacketCanMemcpy(benchmark::State& state) {
    const size_t packetBytes = (kBuildFrames / 60) * (60 * 24 + 7);
    static const Bytes source(8u << 20, 0x5A);
    CopyStream(state, source, packetBytes, kBuildFrames);
}

BENCHMARK(BM_CanDecode);
BENCHMARK(BM_CanMemcpy);
BENCHMARK(BM_CanFdDecode);
BENCHMARK(BM_CanFdMemcpy);
BENCHMARK(BM_CompressedDecode);
BENCHMARK(BM_CompressedMemcpy);
BENCHMARK(BM_BuildPacketCan);
BENCHMARK(BM_BuildPacketCanMemcpy);

// Prints, after the usual table, each measured path's time per iteration against its
// memcpy ceiling (medians when repetitions were asked for).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (median || single) {
                times_[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        // The ratio is the path's speed as a fraction of memcpy's over the same bytes.
        std::printf("\n%-22s %14s %14s %16s\n", "path", "time", "memcpy", "speed vs memcpy");
        for (const char* path : {"BM_CanDecode", "BM_CanFdDecode", "BM_CompressedDecode", "BM_BuildPacketCan"}) {
            std::string ceiling = path;
            if (ceiling.size() > 6 && ceiling.compare(ceiling.size() - 6, 6, "Decode") == 0) {
                ceiling.replace(ceiling.size() - 6, 6, "Memcpy");
            } else {
                ceiling += "Memcpy";
            }
            if (times_.count(path) != 0 && times_.count(ceiling) != 0) {
                std::printf("%-22s %11.0f ns %11.0f ns %16.3f\n", path, times_[path], times_[ceiling],
                            times_[ceiling] / times_[path]);
            }
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace
}  // namespace ternlink

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    ternlink::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
