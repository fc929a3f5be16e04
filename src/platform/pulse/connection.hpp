// One connection to the sound server (PulseAudio, or PipeWire through pipewire-pulse) on libpulse's
// threaded mainloop, with RAII for its handles. Any thread may use it while holding its Lock;
// callbacks run on the mainloop thread. Not real-time safe: it connects, allocates and waits.
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace quillotone::platform::pulse {

// Holds the mainloop lock for as long as it lives. The lock is recursive; it must never be taken
// on the mainloop thread (inside a callback).
class Lock {
public:
    explicit Lock(pa_threaded_mainloop* mainloop) : mainloop_(mainloop) { pa_threaded_mainloop_lock(mainloop_); }
    ~Lock() { pa_threaded_mainloop_unlock(mainloop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    pa_threaded_mainloop* mainloop_;
};

// A reference to a pending operation. Dropping it while it still runs cancels its callback, whose
// data may be gone by then. Create and drop it under the lock.
class Operation {
public:
    Operation() = default;
    explicit Operation(pa_operation* op) : op_(op) {}
    Operation(Operation&& other) noexcept : op_(std::exchange(other.op_, nullptr)) {}
    Operation& operator=(Operation&& other) noexcept;
    ~Operation() { reset(); }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    explicit operator bool() const { return op_ != nullptr; }
    bool running() const { return op_ && pa_operation_get_state(op_) == PA_OPERATION_RUNNING; }
    void reset();

private:
    pa_operation* op_ = nullptr;
};

class Connection {
public:
    // Connects without autospawn to `server` (libpulse's default lookup when null: $PULSE_SERVER,
    // then the user's runtime directory) and waits until the context is ready. The error is the
    // server's text, e.g. "Connection refused", or a timeout past `deadline`.
    static Result<std::unique_ptr<Connection>> open(const char* server = nullptr, Instant deadline = Instant::max());
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    pa_context* context() const { return context_; }
    pa_threaded_mainloop* mainloop() const { return mainloop_; }

    // The server actually reached, as libpulse names it.
    std::string server() const;
    // True when the server is PipeWire's PulseAudio service.
    bool pipewire() const { return pipewire_; }

    // The rest runs under the lock.
    // Moves the event loop thread, where the stream callbacks run, to real-time scheduling (soon
    // after, on that thread; where that is not permitted it stays as it is).
    void realtime() const;
    bool good() const;
    // The context's last error as the server's text.
    Error error() const;
    // Wakes every waiter; called by callbacks.
    void signal() const { pa_threaded_mainloop_signal(mainloop_, 0); }
    // Waits (releasing the lock meanwhile) until `done()` holds; false when the connection failed
    // first or the deadline passed.
    bool wait_until(const std::function<bool()>& done, Instant deadline = Instant::max()) const;
    // Waits until the operation has finished; false when the connection failed first.
    bool wait(const Operation& op) const;

private:
    Connection() = default;
    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    bool pipewire_ = false;
};

// A stream handle that notes its failure; dropping it disconnects and releases the stream (taking
// the lock itself). Create it under the lock.
class Stream {
public:
    // A new, unconnected stream; null when the server refused the format.
    static std::unique_ptr<Stream> create(const Connection& connection, const char* name, const pa_sample_spec& format,
                                          const pa_channel_map* map);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    pa_stream* get() const { return stream_; }
    // Under the lock: waits until the stream is ready; the stream error when it failed.
    Status wait_ready() const;
    // The server's error code once the stream has failed, else 0. Any thread.
    int failure() const { return failure_.load(std::memory_order_acquire); }

private:
    Stream(const Connection& connection, pa_stream* stream) : connection_(&connection), stream_(stream) {}
    const Connection* connection_;
    pa_stream* stream_;
    std::atomic<int> failure_{0};
};

// The stream errors users see: the lost-device text for a sink that went away, else the server's
// text after "A backend-specific error has occurred: ".
std::string stream_error_text(int pa_error);

inline constexpr const char* device_gone_text =
    "The requested device is no longer available. For example, it has been unplugged.";

}  // namespace quillotone::platform::pulse
