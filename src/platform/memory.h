// Blocks taken from the system in whole pages and given back to it when freed.
//
// The heap may keep a large freed block for later use, and after a few large blocks
// have come and gone it stops giving them back at all. Storage that grows large and
// is freed while the process goes on (decoder rings, receive queues, inflation
// buffers) comes from here instead, so a process that opens and closes devices for
// hours stays flat. Pages come zero-filled and take memory only once touched.
// Any thread.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace ternlink::platform {

// At least bytes of page-aligned, zero-filled memory; nullptr when the system has none
// or bytes is 0.
void* AllocatePages(size_t bytes);
// Gives a block of AllocatePages back to the system; bytes is the size it was asked
// for. A null block does nothing.
void FreePages(void* block, size_t bytes);

// Sole owner of an array of count items in pages; empty (null, count 0) when default
// built, moved from, or when TryAllocate failed.
template <typename T>
class PageArray {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                  "items are copied in as bytes and never destroyed");

public:
    PageArray() = default;
    // Throws std::bad_alloc when the system has no memory.
    explicit PageArray(size_t count) : PageArray(TryAllocate(count)) {
        if (count != 0 && data_ == nullptr) {
            throw std::bad_alloc();
        }
    }
    static PageArray TryAllocate(size_t count) {
        PageArray array;
        if (count != 0 && count <= static_cast<size_t>(-1) / sizeof(T)) {
            array.data_ = static_cast<T*>(AllocatePages(count * sizeof(T)));
            array.count_ = array.data_ != nullptr ? count : 0;
        }
        return array;
    }
    ~PageArray() { FreePages(data_, count_ * sizeof(T)); }
    PageArray(PageArray&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), count_(std::exchange(other.count_, 0)) {}
    PageArray& operator=(PageArray&& other) noexcept {
        if (this != &other) {
            FreePages(data_, count_ * sizeof(T));
            data_ = std::exchange(other.data_, nullptr);
            count_ = std::exchange(other.count_, 0);
        }
        return *this;
    }
    PageArray(const PageArray&) = delete;
    PageArray& operator=(const PageArray&) = delete;

    T* get() const { return data_; }
    T& operator[](size_t i) const { return data_[i]; }
    size_t size() const { return count_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    T* data_ = nullptr;
    size_t count_ = 0;
};

}  // namespace ternlink::platform
