// The audio layer's seam: output listing, playback, pacing and system-mix capture. One declaration
// for every backend; the backend serving them is chosen at run time (PipeWire natively where its
// daemon answers, else PulseAudio, unless a test chose another: backend.hpp). Called from the
// command line, the playback thread and the capture thread; nothing here is real-time safe (the
// callbacks behind it are). It moves frames and knows nothing of what they carry.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/guarded.hpp"

namespace quillotone::platform {

// The calling thread in real time at `priority` (audio_priority, network_priority): directly where
// the user's limits allow (root, RLIMIT_RTPRIO), else through RealtimeKit on the system bus, which
// desktops run for users without such rights. RealtimeKit serves only processes that limit the CPU
// time of their real-time threads, so when it is asked the process's RLIMIT_RTTIME becomes 200 ms
// (or RealtimeKit's own limit, when lower) for good; every real-time thread of ours blocks far more
// often. On an error the thread runs on as before.
Status make_realtime(int priority);

struct Output {
    // Stable across runs: "pipewire:" + node name natively on PipeWire, "pulse:" + sink name on
    // PulseAudio (names.hpp); a test's backend may use another prefix.
    std::string id;
    std::string name;  // human-readable
    bool operator==(const Output&) const = default;
};

// When the frames of one render sound, as far as the server says: the output still holds `ahead`
// frames (the server's buffer and the device's) before the first of them, which reaches the speaker
// at `sounds` (CLOCK_MONOTONIC); the others follow at `rate`, the output's rate. Before the
// server's first timing report `ahead` is 0 and `sounds` the moment of the call.
struct RenderTime {
    std::uint32_t rate = 0;
    std::uint32_t ahead = 0;
    Instant sounds{};
};

// The span of `frames` frames at `rate`, to the nanosecond.
inline Clock::duration frames_span(std::int64_t frames, std::uint32_t rate) {
    return std::chrono::nanoseconds(frames * 1'000'000'000 / static_cast<std::int64_t>(rate));
}

// What playback asks of the activity that runs it: a stop test, the selected output and the render
// callback, which fills interleaved stereo frames at the output's rate, told when they will sound.
// The callback runs on the audio thread: it must not allocate, and may wait only for a lock that is
// never held across I/O.
struct PlaybackLink {
    std::function<bool()> running;
    Guarded<std::string>& output;
    std::function<void(std::span<float> stereo, const RenderTime& time)> render;
};

// Every output in the server's order, without our own capture sink.
Result<std::vector<Output>> outputs();
// outputs() with duplicate names numbered.
Result<std::vector<Output>> named_outputs();
// The numbering rule alone: each name shared by several entries gets " (n)", n counting from 1 in
// list order; unique names and the order stay as they are.
std::vector<Output> name_outputs(std::vector<Output> list);
// Tells the one who keeps a copy of the output list when to read it again: it hears the sound
// server announce every output that appears or leaves, on a connection and a thread of its own.
// Reading it is two atomic loads: any thread, never blocks, touches no stream.
class OutputWatch {
public:
    virtual ~OutputWatch() = default;
    // Moves on (from 0) for every output that appeared or left since the watch began.
    virtual std::uint64_t changes() const = 0;
    // False once the watch no longer hears the server (its connection went): changes() stops.
    virtual bool live() const = 0;
};
// A watch on the outputs; an error when no server answers or the sound system announces nothing.
Result<std::unique_ptr<OutputWatch>> watch_outputs();
// A saved output id as outputs() lists it: the PulseAudio and native PipeWire ids of one sink name
// the same output (a selection saved under one backend keeps working under the other).
std::string listed_id(const std::string& id);

// Plays the link's render callback on the selected output (the default output when `selection` is
// empty) until the stream fails or the selection, the default output or `running` changes. Success
// means "open the output again".
Status play(const PlaybackLink& link, const std::string& selection);
// Keeps the output whose name equals `name` running with silence. Returns only with an error.
Status pace(const std::string& name);

// What capture hands its audio to (the sender's input adapter, adapted).
struct CaptureTarget {
    std::function<void(std::uint32_t rate)> set_source_rate;  // called once before the first block
    // Interleaved float samples, at most 320 values per call, whose first frame entered the capture
    // sink (was played into it) at `captured` (CLOCK_MONOTONIC, as far as the server says), the others
    // following at the source rate. Runs on the audio thread, must not block.
    std::function<void(const float* samples, std::size_t count, unsigned channels, Instant captured)> deliver;
};

// Captures everything the computer plays, muted locally while captured, until running() is false
// (success) or an error.
Status capture(const std::function<bool()>& running, CaptureTarget target);

}  // namespace quillotone::platform
