// The byte store of a stream decoder: a ring that holds up to a fixed limit of bytes
// (10 MiB for a decoder). Its storage starts empty and grows on demand as bytes
// arrive; Trim gives a large storage back once the ring is drained, so an idle stream
// costs little. Trimming is left to the owner's pace: a busy stream that drains after
// every burst keeps its storage warm in between.
// Not locked itself; the owning CPacketDecoder holds its lock around every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/memory.h"

namespace ternlink {

inline constexpr uint64_t DECODER_RING_CAPACITY = 10485760;  // 10 MiB

class RingBuffer {
public:
    // Storage a drained ring keeps through Trim.
    static constexpr uint64_t kKeptStorage = 65536;
    // The smallest storage allocated.
    static constexpr uint64_t kMinStorage = 4096;

    // capacity is the most bytes the ring holds (at least 1); nothing is allocated yet.
    explicit RingBuffer(uint64_t capacity = DECODER_RING_CAPACITY);
    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;

    // Stores min(count, Capacity() - Size()) bytes and returns that number, growing the
    // storage as needed. Never throws: when growth fails, only what fits the storage
    // there is is stored.
    uint64_t Write(const uint8_t* bytes, uint64_t count);
    // Appends the first n bytes held to out without removing them; false, with
    // nothing appended, when fewer than n are held.
    bool Peek(std::vector<uint8_t>& out, uint64_t n) const;
    // The same into a caller's array of at least n bytes.
    bool Peek(uint8_t* out, uint64_t n) const;
    // The first n bytes held, in place: the run from the oldest byte up to the end of
    // the storage, then the rest from its start (empty unless they wrap). Only when
    // n <= Size(); the pointers stay valid until the next Write, Skip or Trim.
    struct Piece {
        const uint8_t* bytes;
        uint64_t size;
    };
    struct Pieces {
        Piece first;
        Piece second;
    };
    Pieces FrontPieces(uint64_t n) const {
        const uint64_t first = n < allocated - readPos ? n : allocated - readPos;
        return {{data.get() + readPos, first}, {data.get(), n - first}};
    }
    // Removes the first min(n, Size()) bytes and returns how many went.
    uint64_t Skip(uint64_t n);
    // An empty ring with more than kKeptStorage of storage releases it all.
    void Trim();

    uint64_t Size() const { return size; }
    uint64_t Capacity() const { return capacity; }
    // Bytes of storage allocated now.
    uint64_t Storage() const { return allocated; }
    // The oldest byte held; only when Size() > 0.
    uint8_t Front() const { return data[readPos]; }

private:
    // Makes room for at least want bytes in all (want <= capacity); false when the
    // allocation failed (the ring is unchanged).
    bool Grow(uint64_t want);

    uint64_t readPos = 0;               // oldest byte held
    uint64_t writePos = 0;              // where the next byte goes
    uint64_t size = 0;                  // bytes held; tells a full ring from an empty one
    uint64_t capacity;                  // the most bytes held
    uint64_t allocated = 0;             // bytes of data; indices wrap here
    platform::PageArray<uint8_t> data;  // pages: a trimmed or freed ring shrinks the process
};

}  // namespace ternlink
