// One connection to the PipeWire daemon on its own thread loop, with RAII for the loop's lock.
// Any thread may use it while holding its Lock; events run on the loop thread. Not real-time safe:
// it connects, allocates and waits.
#pragma once

#include <pipewire/pipewire.h>
#include <spa/utils/result.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace quillotone::platform::pipewire {

// Holds the thread loop's lock for as long as it lives. The lock is recursive; it must never be
// taken on the loop thread (inside an event).
class Lock {
public:
    explicit Lock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
    ~Lock() { pw_thread_loop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    pw_thread_loop* loop_;
};

class Core {
public:
    // Connects to the default remote ($PIPEWIRE_REMOTE, else pipewire-0 in the runtime directory)
    // and waits for the daemon's first answer. The error is the system's text for the failed
    // connection, e.g. "Connection refused".
    static Result<std::unique_ptr<Core>> open(Millis timeout = Millis(2000));
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    pw_thread_loop* loop() const { return loop_; }
    pw_core* core() const { return core_; }

    // The rest runs under the lock.
    // False once the daemon closed the connection or reported an error on it.
    bool good() const { return !broken_.load(std::memory_order_acquire); }
    // The daemon's text for that.
    Error error() const { return Error(error_.empty() ? "Connection to the sound server lost" : error_); }
    // Wakes every waiter; called by events.
    void signal() const { pw_thread_loop_signal(loop_, false); }
    // Waits (releasing the lock meanwhile) until `done()` holds; false when the connection broke
    // first or the deadline passed.
    bool wait_until(const std::function<bool()>& done, Instant deadline = Instant::max()) const;
    // A round trip: every event the daemon sent before this call has been handled on return.
    Status sync(Millis timeout = Millis(5000));

private:
    Core() = default;
    static void on_done(void* data, std::uint32_t id, int seq);
    static void on_error(void* data, std::uint32_t id, int seq, int res, const char* message);

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    spa_hook listener_{};
    int last_done_ = -1;  // loop lock
    std::atomic<bool> broken_{false};
    std::string error_;   // loop lock
};

}  // namespace quillotone::platform::pipewire
