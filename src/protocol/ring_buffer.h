// The byte store of a stream decoder: a fixed ring allocated once, never grown.
// Not locked itself; the owning CPacketDecoder holds its lock around every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace ternlink {

inline constexpr uint64_t DECODER_RING_CAPACITY = 10485760;  // 10 MiB

class RingBuffer {
public:
    // Allocates capacity bytes (at least 1); throws std::bad_alloc when it cannot.
    explicit RingBuffer(uint64_t capacity = DECODER_RING_CAPACITY);
    RingBuffer(const RingBuffer&) = delete;
    RingBuffer& operator=(const RingBuffer&) = delete;

    // Stores min(count, free room) bytes and returns that number; never allocates.
    uint64_t Write(const uint8_t* bytes, uint64_t count);
    // Appends the first n bytes held to out without removing them; false, with
    // nothing appended, when fewer than n are held.
    bool Peek(std::vector<uint8_t>& out, uint64_t n) const;
    // The same into a caller's array of at least n bytes.
    bool Peek(uint8_t* out, uint64_t n) const;
    // The first n bytes held, in place: the run from the oldest byte up to the end of
    // the storage, then the rest from its start (empty unless they wrap). Only when
    // n <= Size(); the pointers stay valid until the next Write or Skip.
    struct Piece {
        const uint8_t* bytes;
        uint64_t size;
    };
    struct Pieces {
        Piece first;
        Piece second;
    };
    Pieces FrontPieces(uint64_t n) const {
        const uint64_t first = n < capacity - readPos ? n : capacity - readPos;
        return {{data.get() + readPos, first}, {data.get(), n - first}};
    }
    // Removes the first min(n, Size()) bytes and returns how many went.
    uint64_t Skip(uint64_t n);

    uint64_t Size() const { return size; }
    uint64_t Capacity() const { return capacity; }
    // The oldest byte held; only when Size() > 0.
    uint8_t Front() const { return data[readPos]; }

private:
    uint64_t readPos = 0;   // oldest byte held
    uint64_t writePos = 0;  // where the next byte goes
    uint64_t size = 0;      // bytes held; tells a full ring from an empty one
    uint64_t capacity;
    std::unique_ptr<uint8_t[]> data;
};

}  // namespace ternlink
