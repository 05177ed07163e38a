// A growable ring of fixed-size items with a wait for its first item. It starts at
// 1000 items, doubles up to a fixed largest capacity, and once there makes room by
// discarding its oldest items: a push never blocks and never fails.
//
// Threads: one producer, the processing thread, pushes (Push, PushMany) without the
// lock: it copies items into the free slots behind the newest and then publishes them
// by raising the item count, an atomic that every reader reads. The lock (Mutex(), a
// plain mutex taken once, never again inside a call) belongs to the readers, who hold
// it around Pop, PopMany, ConsumeMany, Size, Capacity and Clear; the producer takes it
// only to discard the oldest items of a full queue and around the two short steps of a
// growth (the copy into the new storage runs while readers go on reading the old one),
// so a reader never sleeps on a lock held for a copy of the producer's. A reader waits
// (WaitNotEmpty) until the queue holds an item, its time runs out or its owner wakes
// every waiter (a device that stops or closes). Pushes do not wake readers
// themselves: the producer calls WakeAfterPushes when a run of pushes is done.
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

    // Producer, without the lock. True when the oldest item was discarded to make room.
    bool Push(const T& item) TL_EXCLUDES(mutex_) { return PushMany(&item, 1) != 0; }

    // Producer, without the lock. Pushes n items in order, as n calls of Push would
    // (growing at the same sizes, with the same log lines), and returns how many oldest
    // items were discarded. counted(filed, discarded) runs for each step of the run
    // before its items become visible, so a reader that got an item also sees it
    // counted.
    uint64_t PushMany(const T* items, uint64_t n) TL_EXCLUDES(mutex_) {
        return PushMany(items, n, [](uint64_t, uint64_t) {});
    }
    template <typename Counted>
    uint64_t PushMany(const T* items, uint64_t n, Counted counted) TL_EXCLUDES(mutex_) {
        uint64_t dropped = 0;
        uint64_t i = 0;
        while (i < n) {
            // Readers only ever lower the count, so the room seen here is there.
            const uint64_t cap = cap_;
            const uint64_t room = cap - size_.load();
            if (room != 0) {
                const uint64_t k = std::min<uint64_t>(room, n - i);
                CopyIn(items + i, k, cap);
                counted(k, uint64_t{0});
                size_.fetch_add(k);  // publishes the copy
                i += k;
                continue;
            }
            if (cap < cap_max_ && reallocMemory()) {
                continue;
            }
            // Full at the largest capacity (or growth failed): the oldest items make
            // room for the rest of the run, at most a whole queue at a time.
            // Discarding is the readers' end of the queue, so it takes their lock; the
            // copy that follows goes to slots no reader can see yet.
            uint64_t discard;
            uint64_t k;
            {
                platform::MutexLock lock(mutex_);
                const uint64_t held = size_.load();
                discard = std::min<uint64_t>(held, held + (n - i) > cap ? held + (n - i) - cap : 0);
                k = std::min<uint64_t>(cap - held + discard, n - i);
                front_ = static_cast<uint32_t>((front_ + discard) % cap);
                size_.fetch_sub(discard);
            }
            CopyIn(items + i, k, cap);
            counted(k, discard);
            size_.fetch_add(k);
            dropped += discard;
            i += k;
        }
        return dropped;
    }

    // Lock held and Size() > 0. Moves the oldest item out.
    void Pop(T* out) TL_REQUIRES(mutex_) { PopMany(out, 1); }

    // Lock held and n <= Size(). Moves the n oldest items out, in order, in at most
    // two block copies.
    void PopMany(T* out, uint64_t n) TL_REQUIRES(mutex_) {
        ConsumeMany(n, [&out](const T* items, uint64_t k) { out = std::copy_n(items, k, out); });
    }

    // Lock held and n <= Size(). Hands the n oldest items to take(items, k), oldest
    // first, in at most two runs of the ring, and then removes them: a reader converts
    // them where they lie instead of copying them out first.
    template <typename Take>
    void ConsumeMany(uint64_t n, Take take) TL_REQUIRES(mutex_) {
        const uint64_t first = std::min<uint64_t>(n, cap_ - front_);
        take(&storage_[front_], first);
        if (n > first) {
            take(&storage_[0], n - first);
        }
        front_ = static_cast<uint32_t>((front_ + n) % cap_);
        size_.fetch_sub(n);  // the slots are the producer's again
    }

    // Lock held. Removes every item; storage and capacity stay.
    void Clear() TL_REQUIRES(mutex_) {
        const uint64_t held = size_.load();
        front_ = static_cast<uint32_t>((front_ + held) % cap_);
        size_.fetch_sub(held);
    }

    // Lock held.
    uint64_t Size() const TL_REQUIRES(mutex_) { return size_.load(); }
    uint64_t Capacity() const TL_REQUIRES(mutex_) { return cap_; }
    uint64_t MaxCapacity() const { return cap_max_; }
    // Any thread, without the lock: the items held a moment ago.
    uint64_t Held() const { return size_.load(); }

    // Called without the lock. Waits until the queue holds an item, timeoutMs pass
    // (platform::kWaitForever: no limit) or cancelled() is true; cancelled is checked
    // under the lock, at the start and after every wake-up. wanted is the number of
    // items the reader will take: the producer may hold a reader's wake-up back
    // until that many are there (see WakeAfterPushes). True when an item is there.
    template <typename Cancelled>
    bool WaitNotEmpty(uint32_t timeoutMs, uint32_t wanted, Cancelled cancelled) TL_EXCLUDES(mutex_) {
        platform::MutexLock held(mutex_);
        std::unique_lock<std::mutex>& lock = held.Native();
        const auto done = [&]() TL_REQUIRES(mutex_) { return size_.load() > 0 || cancelled(); };
        if (!done() && timeoutMs != 0) {  // a poll does not wait, not even for a system call
            wanted_.store(std::max<uint32_t>(wanted, 1));
            // Counted before the predicate is checked again inside wait: a producer that
            // published after that check sees the waiter and wakes it under the lock.
            waiters_.fetch_add(1);
            if (timeoutMs == platform::kWaitForever) {
                notEmpty_.wait(lock, done);
            } else {
                notEmpty_.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
            }
            waiters_.fetch_sub(1);
        }
        return size_.load() > 0;
    }

    // Whether a reader waits, and how many items the last one to wait asked for.
    bool HasWaiters() const { return waiters_.load() != 0; }
    uint32_t WaitWanted() const { return wanted_.load(); }

    // Producer, called without the lock once a run of pushes is published: wakes the
    // readers waiting for those items, if any; true when there were. The lock is taken
    // and released first, so a reader that checked for items before they were
    // published is inside its wait by now and gets the notification. A reader woken
    // here finds the lock free; waking it from inside a push would let it block on the
    // lock again.
    bool WakeAfterPushes() TL_EXCLUDES(mutex_) {
        if (!HasWaiters()) {
            return false;
        }
        { platform::MutexLock lock(mutex_); }
        notEmpty_.notify_all();
        return true;
    }

    // Called without the lock. Wakes every waiter so that it checks its cancellation;
    // whoever changed what cancelled() reads did so before this call.
    void WakeWaiters() TL_EXCLUDES(mutex_) {
        platform::MutexLock lock(mutex_);
        notEmpty_.notify_all();
    }

private:
    // Producer: copies k items into the free slots behind the newest, in at most two
    // block copies, and moves rear_ past them. Not yet visible to readers.
    void CopyIn(const T* items, uint64_t k, uint64_t cap) TL_NO_THREAD_SAFETY_ANALYSIS {
        // storage_ and cap_ change only on this thread, under the lock; readers use
        // only slots already published, which these are not.
        const uint64_t first = std::min<uint64_t>(k, cap - rear_);
        std::copy_n(items, first, &storage_[rear_]);
        std::copy_n(items + first, k - first, &storage_[0]);
        rear_ = static_cast<uint32_t>((rear_ + k) % cap);
    }

    // Producer, queue full below its largest capacity: grows it as a push onto a full
    // queue always has. The held items are copied into the new storage without the
    // lock (readers keep taking items from the old one meanwhile, the producer adds
    // none); the lock is taken only to read where the items start and to switch to the
    // new storage, skipping what readers took during the copy. False when it could not
    // grow: the queue stays as it was.
    bool reallocMemory() TL_EXCLUDES(mutex_) TL_NO_THREAD_SAFETY_ANALYSIS {
        uint64_t newCap;
        uint64_t held;
        uint32_t front;
        {
            platform::MutexLock lock(mutex_);
            held = size_.load();
            front = front_;
        }
        if (held != cap_) {
            return true;  // a reader made room meanwhile
        }
        if (held >= cap_max_ / 2) {
            newCap = held < cap_max_ ? cap_max_ : held;
        } else {
            newCap = 2 * held;
        }
        if (newCap == held) {
            return false;
        }
        LogGrowth("%s %s::reallocMemory<%d> : tid = %u, realloc to %d, cap:%d cap_max:%d front:%d rear:%d size:%d \n",
                  newCap, front, held);

        auto grown = platform::PageArray<T>::TryAllocate(newCap);
        if (grown) {
            const uint64_t first = std::min<uint64_t>(held, cap_ - front);
            std::copy_n(&storage_[front], first, grown.get());
            std::copy_n(&storage_[0], held - first, grown.get() + first);
            {
                platform::MutexLock lock(mutex_);
                const uint64_t left = size_.load();
                std::swap(storage_, grown);  // the old storage is freed after the lock
                front_ = static_cast<uint32_t>(held - left);
                rear_ = static_cast<uint32_t>(held);
                cap_ = newCap;
                front = front_;
                held = left;
            }
        } else {
            char stamp[log::kTimestampSize];
            char line[log::kLineSize];
            log::FormatTimestamp(stamp, sizeof stamp);
            log::FormatLogText(line, sizeof line, "%s [ERR] %s::reallocMemory<%d> : realloc failed\n", stamp, name_,
                               __LINE__);
            log::EmitLine(line);
        }
        // The separator before "realloc done" is a full-width comma (GBK bytes A3 AC).
        LogGrowth(
            "%s %s::reallocMemory<%d> : tid = %u\xA3\xAC"
            "realloc done, cap:%d cap_max:%d front:%d rear:%d size:%d \n",
            0, front, held);
        return cap_ == newCap;
    }

    // One growth line; newCap 0 leaves that field out (the "realloc done" line).
    void LogGrowth(const char* format, uint64_t newCap, uint32_t front, uint64_t held) TL_NO_THREAD_SAFETY_ANALYSIS {
        char stamp[log::kTimestampSize];
        char line[log::kLineSize];
        log::FormatTimestamp(stamp, sizeof stamp);
        if (newCap != 0) {
            log::FormatLogText(line, sizeof line, format, stamp, name_, __LINE__, platform::CurrentThreadId(),
                               static_cast<int>(newCap), static_cast<int>(cap_), static_cast<int>(cap_max_),
                               static_cast<int>(front), static_cast<int>(rear_), static_cast<int>(held));
        } else {
            log::FormatLogText(line, sizeof line, format, stamp, name_, __LINE__, platform::CurrentThreadId(),
                               static_cast<int>(cap_), static_cast<int>(cap_max_), static_cast<int>(front),
                               static_cast<int>(rear_), static_cast<int>(held));
        }
        log::EmitLine(line);
    }

    const uint64_t cap_max_;
    const char* const name_;
    platform::Mutex mutex_;  // the readers' end: front_, and the switch to grown storage
    // Items held: raised by the producer to publish items it copied in, lowered by
    // readers (under the lock) and by the producer's discards (under the lock).
    std::atomic<uint64_t> size_{0};
    // cap_ and storage_ change only on the producer's thread, under the lock; the
    // producer reads them without it, readers with it.
    uint64_t cap_ = kInitialCapacity;
    uint32_t front_ TL_GUARDED_BY(mutex_) = 0;
    uint32_t rear_ = 0;  // the producer's alone
    // Pages: a queue grown large gives it all back when freed.
    platform::PageArray<T> storage_;
    std::condition_variable notEmpty_;  // waited on with mutex_ by WaitNotEmpty
    std::atomic<uint32_t> waiters_{0};  // readers in WaitNotEmpty
    std::atomic<uint32_t> wanted_{1};   // items the last reader to wait asked for
};

}  // namespace ternlink
