/*
 * Stores a byte stream in circular storage that doubles up to a fixed capacity. Write copies in at
 * writePos, calling Grow when the free space is too small; both Peeks copy out from readPos
 * without consuming, and Skip consumes. Size, not the positions, tells full from empty, since the
 * two positions are equal in both cases.
 */
#include "protocol/ring_buffer.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace ternlink {

RingBuffer::RingBuffer(uint64_t capacity) : capacity(std::max<uint64_t>(capacity, 1)) {}

bool RingBuffer::Grow(uint64_t want) {
    // At least doubling keeps repeated small writes from copying the contents every time: with
    // 4096 allocated and 5000 wanted, this gives 8192. The cap may leave a size that is no power
    // of two.
    uint64_t grown = std::max(std::bit_ceil(std::max(want, kMinStorage)), allocated * 2);
    grown = std::min(grown, capacity);
    platform::PageArray<uint8_t> fresh = platform::PageArray<uint8_t>::TryAllocate(grown);
    if (!fresh) {
        return false;
    }
    // The bytes held move to the start of the new storage, oldest first.
    Peek(fresh.get(), size);
    // Only after the Peek above, which still reads through the old storage, readPos and allocated.
    data = std::move(fresh);
    allocated = grown;
    readPos = 0;
    writePos = size == grown ? 0 : size;
    return true;
}

uint64_t RingBuffer::Write(const uint8_t* bytes, uint64_t count) {
    if (count == 0 || bytes == nullptr) {
        return 0;
    }
    uint64_t n = std::min(count, capacity - size);
    if (n > allocated - size && !Grow(size + n)) {
        n = allocated - size;
    }
    if (n == 0) {
        return 0;
    }
    // With 4096 allocated, writePos 4000 and n 200, 96 bytes go to the end and 104 to the start,
    // leaving writePos at 104.
    const uint64_t room = allocated - writePos;  // contiguous space up to the end
    if (n > room) {
        std::memcpy(data.get() + writePos, bytes, room);
        std::memcpy(data.get(), bytes + room, n - room);
        writePos = n - room;
    } else {
        std::memcpy(data.get() + writePos, bytes, n);
        writePos += n;
        if (writePos == allocated) {
            writePos = 0;
        }
    }
    size += n;
    return n;
}

bool RingBuffer::Peek(std::vector<uint8_t>& out, uint64_t n) const {
    if (n > size) {
        return false;
    }
    if (n == 0) {
        return true;
    }
    const uint64_t first = std::min(n, allocated - readPos);
    const uint8_t* base = data.get();
    out.insert(out.end(), base + readPos, base + readPos + first);
    out.insert(out.end(), base, base + (n - first));
    return true;
}

bool RingBuffer::Peek(uint8_t* out, uint64_t n) const {
    if (n > size) {
        return false;
    }
    if (n == 0) {
        return true;
    }
    const uint64_t first = std::min(n, allocated - readPos);
    std::memcpy(out, data.get() + readPos, first);
    std::memcpy(out + first, data.get(), n - first);
    return true;
}

uint64_t RingBuffer::Skip(uint64_t n) {
    n = std::min(n, size);
    readPos += n;
    // One subtraction is enough, because n never exceeds allocated.
    if (readPos >= allocated) {
        readPos -= allocated;
    }
    size -= n;
    if (size == 0) {
        // A drained ring starts over at the front, so the next packet lies in one piece.
        readPos = 0;
        writePos = 0;
    }
    return n;
}

void RingBuffer::Trim() {
    if (size == 0 && allocated > kKeptStorage) {
        data = {};
        allocated = 0;
    }
}

}  // namespace ternlink
