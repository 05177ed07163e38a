#include "protocol/ring_buffer.h"

#include <algorithm>
#include <cstring>

namespace ternlink {

RingBuffer::RingBuffer(uint64_t capacity)
    : capacity(std::max<uint64_t>(capacity, 1)), data(new uint8_t[this->capacity]) {}

uint64_t RingBuffer::Write(const uint8_t* bytes, uint64_t count) {
    if (count == 0 || bytes == nullptr) {
        return 0;
    }
    const uint64_t n = std::min(count, capacity - size);
    const uint64_t room = capacity - writePos;  // contiguous space up to the end
    if (n > room) {
        std::memcpy(data.get() + writePos, bytes, room);
        std::memcpy(data.get(), bytes + room, n - room);
        writePos = n - room;
    } else {
        std::memcpy(data.get() + writePos, bytes, n);
        writePos += n;
        if (writePos == capacity) {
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
    const uint64_t first = std::min(n, capacity - readPos);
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
    const uint64_t first = std::min(n, capacity - readPos);
    std::memcpy(out, data.get() + readPos, first);
    std::memcpy(out + first, data.get(), n - first);
    return true;
}

uint64_t RingBuffer::Skip(uint64_t n) {
    n = std::min(n, size);
    readPos += n;
    if (readPos >= capacity) {
        readPos -= capacity;
    }
    size -= n;
    return n;
}

}  // namespace ternlink
