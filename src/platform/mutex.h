// Mutexes the compiler checks. With clang and -Wthread-safety (the tsa preset) every
// member marked TL_GUARDED_BY(m) may be touched only while m is held, every function
// marked TL_REQUIRES(m) may be called only with m held, and TL_EXCLUDES(m) only
// without it. Other compilers (GCC, MinGW) see plain std mutexes and no attributes.
//
//   class Queue {
//   public:
//       void Push(int v) TL_EXCLUDES(mutex_) {
//           platform::MutexLock lock(mutex_);
//           items_.push_back(v);
//           cv_.notify_one();
//       }
//       int Pop() TL_EXCLUDES(mutex_) {
//           platform::MutexLock lock(mutex_);
//           cv_.wait(lock.Native(), [this]() TL_REQUIRES(mutex_) { return !items_.empty(); });
//           return PopLocked();
//       }
//   private:
//       int PopLocked() TL_REQUIRES(mutex_);
//       platform::Mutex mutex_;  // guards items_
//       std::condition_variable cv_;
//       std::deque<int> items_ TL_GUARDED_BY(mutex_);
//   };
//
// A predicate lambda is analysed as a function of its own, so it states the lock it
// runs under (TL_REQUIRES); the wait itself is not seen by the analysis.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(capability)
#define TL_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef TL_THREAD_ANNOTATION
#define TL_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks (the name is only used in messages).
#define TL_CAPABILITY(name) TL_THREAD_ANNOTATION(capability(name))
// On a class: its objects hold a lock from construction to destruction.
#define TL_SCOPED_CAPABILITY TL_THREAD_ANNOTATION(scoped_lockable)
// On a member: read and written only with the lock held.
#define TL_GUARDED_BY(m) TL_THREAD_ANNOTATION(guarded_by(m))
// On a pointer member: what it points to is read and written only with the lock held.
#define TL_PT_GUARDED_BY(m) TL_THREAD_ANNOTATION(pt_guarded_by(m))
// On a function: callers hold the lock (exclusively, or at least shared).
#define TL_REQUIRES(...) TL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TL_REQUIRES_SHARED(...) TL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: it takes the lock and returns with it held.
#define TL_ACQUIRE(...) TL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TL_ACQUIRE_SHARED(...) TL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// On a function: it releases a lock the caller held.
#define TL_RELEASE(...) TL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TL_RELEASE_SHARED(...) TL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// On a function: it takes the lock when it returns the given value.
#define TL_TRY_ACQUIRE(...) TL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: it takes the lock itself, so callers must not hold it.
#define TL_EXCLUDES(...) TL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it checks at run time that the lock is held; the analysis trusts it.
#define TL_ASSERT_CAPABILITY(m) TL_THREAD_ANNOTATION(assert_capability(m))
// On a function: it returns a reference to the given lock.
#define TL_RETURN_CAPABILITY(m) TL_THREAD_ANNOTATION(lock_returned(m))
// On a function: not analysed. Say next to it why the analysis cannot follow it.
#define TL_NO_THREAD_SAFETY_ANALYSIS TL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace ternlink::platform {

class MutexLock;

// A std::mutex the analysis knows. Not re-entrant.
class TL_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock() TL_ACQUIRE() { mutex_.lock(); }
    void Unlock() TL_RELEASE() { mutex_.unlock(); }
    bool TryLock() TL_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    friend class MutexLock;
    std::mutex mutex_;
};

// Holds a Mutex for its scope. Native() is the std::unique_lock underneath, for the
// waits of a std::condition_variable; a wait gives the lock back before it returns.
class TL_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) TL_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLock() TL_RELEASE() = default;
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // Lets the lock go for a while (a callback run without it) and takes it again.
    void Unlock() TL_RELEASE() { lock_.unlock(); }
    void Lock() TL_ACQUIRE() { lock_.lock(); }

    std::unique_lock<std::mutex>& Native() { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};

// A std::recursive_mutex the analysis knows. Only for a lock that a thread holding it
// really takes again (through a callback); the analysis does not model re-entry, so
// the nested take must not be visible in one function.
class TL_CAPABILITY("mutex") RecursiveMutex {
public:
    RecursiveMutex() = default;
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    void Lock() TL_ACQUIRE() { mutex_.lock(); }
    void Unlock() TL_RELEASE() { mutex_.unlock(); }

private:
    std::recursive_mutex mutex_;
};

class TL_SCOPED_CAPABILITY RecursiveMutexLock {
public:
    explicit RecursiveMutexLock(RecursiveMutex& mutex) TL_ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
    ~RecursiveMutexLock() TL_RELEASE() { mutex_.Unlock(); }
    RecursiveMutexLock(const RecursiveMutexLock&) = delete;
    RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

private:
    RecursiveMutex& mutex_;
};

// A std::shared_mutex the analysis knows: many readers (SharedLock) or one writer
// (WriterLock).
class TL_CAPABILITY("shared mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void Lock() TL_ACQUIRE() { mutex_.lock(); }
    void Unlock() TL_RELEASE() { mutex_.unlock(); }
    void LockShared() TL_ACQUIRE_SHARED() { mutex_.lock_shared(); }
    void UnlockShared() TL_RELEASE_SHARED() { mutex_.unlock_shared(); }

private:
    std::shared_mutex mutex_;
};

// Holds a SharedMutex exclusively for its scope.
class TL_SCOPED_CAPABILITY WriterLock {
public:
    explicit WriterLock(SharedMutex& mutex) TL_ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
    ~WriterLock() TL_RELEASE() { mutex_.Unlock(); }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

private:
    SharedMutex& mutex_;
};

// Holds a SharedMutex shared for its scope.
class TL_SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex& mutex) TL_ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.LockShared(); }
    ~ReaderLock() TL_RELEASE() { mutex_.UnlockShared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

private:
    SharedMutex& mutex_;
};

}  // namespace ternlink::platform
