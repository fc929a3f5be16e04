// The backend's streams: a pw_stream handle that notes its state and failure, the audio format a
// sink runs at, and the node properties of playback, pacing and capture. Created and dropped under
// the Core's lock from the playback and capture threads; the process callbacks run on PipeWire's
// data thread, which that lock does not hold back.
#pragma once

#include <spa/param/audio/raw.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/pipewire/core.hpp"
#include "platform/pipewire/graph.hpp"

namespace quillotone::platform::pipewire {

// The graph runs in quanta: every node of a driver's group is called once per quantum, and the
// group runs at the smallest quantum its nodes ask for (PipeWire rounds it down to a power of two,
// so one wire block's 160 frames become 128: 2.7 ms at 48 kHz). Playback and capture ask for one
// wire block; pipewire-pulse would clamp the same request to 256 frames.
inline constexpr const char* block_latency = "160/48000";
// Pacing keeps a virtual device running with silence at a short period.
inline constexpr const char* pacing_latency = "64/48000";
// The largest buffer a process callback fills or reads: 16,384 stereo frames.
inline constexpr std::size_t scratch_values = 32768;

class Stream {
public:
    // Called once per graph cycle on the data thread with the stream's own handle, so that it never
    // has to reach the handle through an owner that may be dropping it.
    using Process = void (*)(pw_stream* stream, void* data);

    // A new, unconnected stream on the connection with these properties (taken over). `process`
    // gets `data`, which must outlive the Stream.
    static Result<std::unique_ptr<Stream>> create(Core& core, const char* name, pw_properties* props,
                                                  Process process, void* data);
    // Under the lock: disconnects the stream, which waits until the data thread is out of the
    // process callback and calls it no more, then destroys it.
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    pw_stream* get() const { return stream_; }
    // Connects with one interleaved float format; the daemon links it by its properties.
    Status connect(pw_direction direction, const spa_audio_info_raw& format);
    // Under the lock: waits until the stream runs (or is paused, linked but idle), or failed.
    Status wait_ready(Millis timeout = Millis(5000)) const;
    // True once the stream failed; any thread.
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    // Under the lock: why.
    const std::string& error() const { return error_; }

private:
    explicit Stream(Core& core) : core_(core) {}
    static void on_state(void* data, pw_stream_state old, pw_stream_state state, const char* error);
    static void on_process(void* data);

    Core& core_;
    pw_stream* stream_ = nullptr;
    Process process_ = nullptr;
    void* data_ = nullptr;
    spa_hook listener_{};
    pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;  // loop lock
    std::atomic<bool> failed_{false};
    std::string error_;  // loop lock
};

// The format a sink runs at (its rate, channels and their positions), from its EnumFormat.
Result<spa_audio_info_raw> sink_format(Graph& graph, const Node& sink);

// The positions for a stream into a sink of `sink` positions: front-left and front-right first,
// the sink's others after them, so that left and right land where the sink has them and our
// silent channels nowhere else. Unchanged when the sink lacks either.
spa_audio_info_raw stream_format(const spa_audio_info_raw& sink);

// The errors users see for a stream.
inline constexpr const char* device_gone_text =
    "The requested device is no longer available. For example, it has been unplugged.";
std::string stream_error_text(const std::string& daemon_text);

}  // namespace quillotone::platform::pipewire
