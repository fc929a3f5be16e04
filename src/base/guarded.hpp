// A value with its own mutex, reachable only through a lock. Threads share these inside the run
// state; `try_lock` serves a loop that must not wait (the sender loop, for the remote state). The
// audio callback waits with `lock` on the engine's, so every other holder of that one keeps it only
// for a copy or one short engine call: no I/O, formatting or allocation under it.
#pragma once

#include <pthread.h>

#include <mutex>
#include <utility>

namespace quillotone {

// A mutex whose holder runs at the priority of its most urgent waiter: the real-time audio
// callback waiting on the engine lifts a normal thread holding it past the compile that would
// otherwise keep that thread off the CPU.
class InheritingMutex {
public:
    InheritingMutex() {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
        pthread_mutex_init(&mutex_, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~InheritingMutex() { pthread_mutex_destroy(&mutex_); }
    InheritingMutex(const InheritingMutex&) = delete;
    InheritingMutex& operator=(const InheritingMutex&) = delete;

    void lock() { pthread_mutex_lock(&mutex_); }
    bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
    void unlock() { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};

template <class T>
class Guarded {
public:
    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Holds the lock for as long as it lives; empty (false) when a try_lock found it taken.
    class Access {
    public:
        Access(std::unique_lock<InheritingMutex> lock, T* value) : lock_(std::move(lock)), value_(value) {}
        explicit operator bool() const { return lock_.owns_lock(); }
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        std::unique_lock<InheritingMutex> lock_;
        T* value_;
    };

    Access lock() { return Access(std::unique_lock(mutex_), &value_); }
    Access try_lock() { return Access(std::unique_lock(mutex_, std::try_to_lock), &value_); }

private:
    InheritingMutex mutex_;
    T value_;
};

}  // namespace quillotone
