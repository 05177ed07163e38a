// A growable ring of fixed-size items with its own lock and a wait for its first item.
// It starts at 1000 items, doubles up to a fixed largest capacity, and once there
// makes room by discarding its oldest item: a push never blocks and never fails.
//
// Threads: the processing thread pushes, application threads pop; both hold Mutex()
// (a plain mutex: taken once, never again inside a call; the methods that need it say
// so, and the thread-safety build checks it) around every call except
// WaitNotEmpty and WakeWaiters, which take it themselves, and WakeAfterPushes. A reader
// waits, without the lock, until the queue holds an item, its time runs out or its
// owner wakes every waiter at once (a device that stops or closes). Pushes do not wake
// readers themselves: the pusher calls WakeAfterPushes once a run of pushes is done.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "log/log.h"
#include "platform/event.h"
#include "platform/memory.h"
#include "platform/mutex.h"
#include "platform/thread.h"

namespace ternlink {

template <typename T>
class CanDataQueue {
public:
    static constexpr uint64_t kInitialCapacity = 1000;

    // logName names the queue in its log lines, e.g. "CanDataQueue<struct _tagPacketDataCAN>".
    CanDataQueue(uint64_t capMax, const char* logName) : cap_max_(capMax), name_(logName), storage_(kInitialCapacity) {}

    CanDataQueue(const CanDataQueue&) = delete;
    CanDataQueue& operator=(const CanDataQueue&) = delete;

    platform::Mutex& Mutex() TL_RETURN_CAPABILITY(mutex_) { return mutex_; }

    // Lock held. True when the oldest item was discarded to make room.
    bool Push(const T& item) TL_REQUIRES(mutex_) {
        bool dropped = false;
        if (size_ > 0 && size_ == cap_) {
            reallocMemory();
            if (size_ == cap_) {
                front_ = Next(front_);
                --size_;
                dropped = true;
            }
        }
        storage_[rear_] = item;
        ++size_;
        rear_ = Next(rear_);
        if (waiters_ > 0) {
            wakePending_.store(true, std::memory_order_relaxed);  // woken by WakeAfterPushes
        }
        return dropped;
    }

    // Lock held. Pushes n items in order, as n calls of Push would, and returns how
    // many oldest items were discarded. Items that fit the free room go in at most two
    // block copies, so a long run holds the lock briefly; a full queue takes the next
    // item through Push, which grows it or discards.
    uint64_t PushMany(const T* items, uint64_t n) TL_REQUIRES(mutex_) {
        uint64_t dropped = 0;
        uint64_t i = 0;
        while (i < n) {
            if (size_ == cap_) {
                dropped += Push(items[i++]) ? 1 : 0;
                continue;
            }
            const uint64_t k = std::min<uint64_t>(cap_ - size_, n - i);
            const uint64_t first = std::min<uint64_t>(k, cap_ - rear_);
            std::copy_n(items + i, first, &storage_[rear_]);
            std::copy_n(items + i + first, k - first, &storage_[0]);
            rear_ = static_cast<uint32_t>((rear_ + k) % cap_);
            size_ += k;
            i += k;
        }
        if (n != 0 && waiters_ > 0) {
            wakePending_.store(true, std::memory_order_relaxed);
        }
        return dropped;
    }

    // Lock held and Size() > 0. Moves the oldest item out.
    void Pop(T* out) TL_REQUIRES(mutex_) {
        *out = storage_[front_];
        front_ = Next(front_);
        --size_;
    }

    // Lock held and n <= Size(). Moves the n oldest items out, in order, in at most
    // two block copies.
    void PopMany(T* out, uint64_t n) TL_REQUIRES(mutex_) {
        const uint64_t first = std::min<uint64_t>(n, cap_ - front_);
        std::copy_n(&storage_[front_], first, out);
        std::copy_n(&storage_[0], n - first, out + first);
        front_ = static_cast<uint32_t>((front_ + n) % cap_);
        size_ -= n;
    }

    // Lock held. Storage and capacity stay.
    void Clear() TL_REQUIRES(mutex_) {
        size_ = 0;
        front_ = 0;
        rear_ = 0;
    }

    // Lock held.
    uint64_t Size() const TL_REQUIRES(mutex_) { return size_; }
    uint64_t Capacity() const TL_REQUIRES(mutex_) { return cap_; }
    uint64_t MaxCapacity() const { return cap_max_; }

    // Called without the lock. Waits until the queue holds an item, timeoutMs pass
    // (platform::kWaitForever: no limit) or cancelled() is true; cancelled is checked
    // under the lock, at the start and after every wake-up. True when an item is there.
    template <typename Cancelled>
    bool WaitNotEmpty(uint32_t timeoutMs, Cancelled cancelled) TL_EXCLUDES(mutex_) {
        platform::MutexLock held(mutex_);
        std::unique_lock<std::mutex>& lock = held.Native();
        const auto done = [&]() TL_REQUIRES(mutex_) { return size_ > 0 || cancelled(); };
        if (!done() && timeoutMs != 0) {  // a poll does not wait, not even for a system call
            ++waiters_;
            if (timeoutMs == platform::kWaitForever) {
                notEmpty_.wait(lock, done);
            } else {
                notEmpty_.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
            }
            --waiters_;
        }
        return size_ > 0;
    }

    // Called without the lock, by the pusher once its run of pushes is done and the lock
    // released: wakes the readers that were waiting for those items. A reader woken
    // here finds the lock free; waking it from inside Push, under the lock, would only
    // let it block on the lock again.
    void WakeAfterPushes() {
        if (wakePending_.load(std::memory_order_relaxed) && wakePending_.exchange(false)) {
            notEmpty_.notify_all();
        }
    }

    // Called without the lock. Wakes every waiter so that it checks its cancellation;
    // whoever changed what cancelled() reads did so before this call.
    void WakeWaiters() TL_EXCLUDES(mutex_) {
        platform::MutexLock lock(mutex_);
        notEmpty_.notify_all();
    }

private:
    // The slot after slot i, without a division on the hot path.
    uint32_t Next(uint32_t i) const TL_REQUIRES(mutex_) { return i + 1 == cap_ ? 0 : i + 1; }

    void reallocMemory() TL_REQUIRES(mutex_) {
        if (cap_ == cap_max_) {
            return;
        }
        uint64_t newCap;
        if (size_ >= cap_max_ / 2) {
            newCap = size_ < cap_max_ ? cap_max_ : size_;
        } else {
            newCap = 2 * size_;
        }
        if (newCap == size_) {
            return;
        }
        char stamp[log::kTimestampSize];
        char line[log::kLineSize];
        log::FormatTimestamp(stamp, sizeof stamp);
        log::FormatLogText(line, sizeof line,
                           "%s %s::reallocMemory<%d> : tid = %u, realloc to %d, cap:%d cap_max:%d front:%d rear:%d "
                           "size:%d \n",
                           stamp, name_, __LINE__, platform::CurrentThreadId(), static_cast<int>(newCap),
                           static_cast<int>(cap_), static_cast<int>(cap_max_), static_cast<int>(front_),
                           static_cast<int>(rear_), static_cast<int>(size_));
        log::EmitLine(line);

        auto grown = platform::PageArray<T>::TryAllocate(newCap);
        if (grown) {
            for (uint64_t i = 0; i < size_; ++i) {
                grown[i] = storage_[(front_ + i) % cap_];
            }
            storage_ = std::move(grown);
            front_ = 0;
            rear_ = static_cast<uint32_t>(size_);
            cap_ = newCap;
        } else {
            log::FormatTimestamp(stamp, sizeof stamp);
            log::FormatLogText(line, sizeof line, "%s [ERR] %s::reallocMemory<%d> : realloc failed\n", stamp, name_,
                               __LINE__);
            log::EmitLine(line);
        }

        // The separator before "realloc done" is a full-width comma (GBK bytes A3 AC).
        log::FormatTimestamp(stamp, sizeof stamp);
        log::FormatLogText(line, sizeof line,
                           "%s %s::reallocMemory<%d> : tid = %u\xA3\xAC"
                           "realloc done, cap:%d cap_max:%d front:%d rear:%d size:%d \n",
                           stamp, name_, __LINE__, platform::CurrentThreadId(), static_cast<int>(cap_),
                           static_cast<int>(cap_max_), static_cast<int>(front_), static_cast<int>(rear_),
                           static_cast<int>(size_));
        log::EmitLine(line);
    }

    const uint64_t cap_max_;
    const char* const name_;
    platform::Mutex mutex_;
    uint64_t cap_ TL_GUARDED_BY(mutex_) = kInitialCapacity;
    uint64_t size_ TL_GUARDED_BY(mutex_) = 0;
    uint32_t front_ TL_GUARDED_BY(mutex_) = 0;
    uint32_t rear_ TL_GUARDED_BY(mutex_) = 0;
    // Pages: a queue grown large gives it all back when freed.
    platform::PageArray<T> storage_ TL_GUARDED_BY(mutex_);
    std::condition_variable notEmpty_;            // waited on with mutex_ by WaitNotEmpty
    uint32_t waiters_ TL_GUARDED_BY(mutex_) = 0;  // readers in WaitNotEmpty; a push wakes them only if any
    std::atomic<bool> wakePending_{false};        // a push found waiters; WakeAfterPushes wakes them
};

}  // namespace ternlink
