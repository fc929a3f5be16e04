// A value with its own mutex, reachable only through a lock. Threads share these inside the run
// state; `try_lock` serves a loop that must not wait (the sender loop, for the remote state). The
// audio callback waits with `lock` on the engine's, so every other holder of that one keeps it only
// for a copy or one short engine call: no I/O, formatting or allocation under it.
#pragma once

#include <mutex>
#include <utility>

namespace quillotone {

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
        Access(std::unique_lock<std::mutex> lock, T* value) : lock_(std::move(lock)), value_(value) {}
        explicit operator bool() const { return lock_.owns_lock(); }
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Access lock() { return Access(std::unique_lock(mutex_), &value_); }
    Access try_lock() { return Access(std::unique_lock(mutex_, std::try_to_lock), &value_); }

private:
    std::mutex mutex_;
    T value_;
};

}  // namespace quillotone
